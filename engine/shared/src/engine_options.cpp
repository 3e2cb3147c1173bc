#include "kel/engine_options.h"

#include "kel/cmdline.h"
#include "kel/common.h"
#include "kel/setup_files.h"

namespace {

WCHAR LowerAscii(WCHAR c) { return c >= u'A' && c <= u'Z' ? static_cast<WCHAR>(c + 32) : c; }

// Whether the token [start, end) begins with `prefix` (lower-case ASCII).
bool HasPrefix(const WCHAR* start, const WCHAR* end, const char* prefix) {
  for (; *prefix != 0; ++prefix, ++start) {
    if (start == end || LowerAscii(*start) != static_cast<WCHAR>(*prefix)) return false;
  }
  return true;
}

// Whether the token [start, end) is `word` (lower-case ASCII) and nothing more.
bool IsWord(const WCHAR* start, const WCHAR* end, const char* word) {
  ptrdiff_t length = 0;
  while (word[length] != 0) ++length;
  return end - start == length && HasPrefix(start, end, word);
}

// Copies [start, end) without its quotation marks; 87, leaving the
// destination empty, when it does not fit.
DWORD CopyValue(const WCHAR* start, const WCHAR* end, WCHAR* destination, DWORD room) {
  DWORD length = 0;
  for (const WCHAR* c = start; c != end; ++c) {
    if (*c == u'"') continue;
    if (length + 1 >= room) {
      destination[0] = 0;
      return ERROR_INVALID_PARAMETER;
    }
    destination[length++] = *c;
  }
  destination[length] = 0;
  return ERROR_SUCCESS;
}


// The Loader ends every line with ` /d:"<setup path>"`, and a path holds no
// quotation mark, so that suffix is found from the end whatever the fields
// before it hold: an unbalanced quotation mark in the trailer or the user's
// arguments cannot swallow it and let an earlier /d: name another file.
// Returns where the suffix starts (the end of the line when there is none).
const WCHAR* FindLoaderSuffix(const WCHAR* line, const WCHAR* end, const WCHAR** pathStart) {
  *pathStart = nullptr;
  if (end - line < 6 || end[-1] != u'"') return end;
  const WCHAR* open = end - 2;
  while (open > line && *open != u'"') --open;
  if (open - line < 4 || *open != u'"' || open[-4] != u' ' || open[-3] != u'/' ||
      open[-2] != u'd' || open[-1] != u':') {
    return end;
  }
  *pathStart = open + 1;
  return open - 4;
}

DWORD ParseDecimal(const WCHAR* start, const WCHAR* end, DWORD* value) {
  DWORD number = 0;
  DWORD digits = 0;
  for (const WCHAR* c = start; c != end; ++c) {
    if (*c == u'"') continue;
    if (*c < u'0' || *c > u'9') return ERROR_INVALID_PARAMETER;
    DWORD digit = static_cast<DWORD>(*c - u'0');
    if (number > (0xFFFFFFFFu - digit) / 10) return ERROR_INVALID_PARAMETER;
    number = number * 10 + digit;
    ++digits;
  }
  if (digits == 0) return ERROR_INVALID_PARAMETER;
  *value = number;
  return ERROR_SUCCESS;
}

DWORD TakeTarget(const WCHAR* start, const WCHAR* end, EngineOptions* options) {
  DWORD result = CopyValue(start, end, options->TargetPath, EnginePathChars);
  if (result != ERROR_SUCCESS) return result;
  // "C:\dir\" and "C:\dir" name the same folder; files are joined with one
  // separator.
  int length = lstrlenW(options->TargetPath);
  while (length > 0 && options->TargetPath[length - 1] == EnginePathSeparator) {
    options->TargetPath[--length] = 0;
  }
  // An elevated process often starts in the system folder: a relative
  // target would install there.
  if (length == 0 || !IsAbsolutePath(options->TargetPath)) {
    options->TargetPath[0] = 0;
    return ERROR_INVALID_PARAMETER;
  }
  return ERROR_SUCCESS;
}

void NoteUnknown(const WCHAR* start, const WCHAR* end, EngineOptions* options) {
  if (options->UnknownOption[0] != 0) return;  // the first one is named
  DWORD length = 0;
  for (const WCHAR* c = start; c != end && length + 1 < EngineWordChars; ++c) {
    options->UnknownOption[length++] = *c;
  }
  options->UnknownOption[length] = 0;
}

DWORD TakeToken(const WCHAR* start, const WCHAR* end, EngineOptions* options) {
  static const char kSetup[] = "/d:";
  static const char kTarget[] = "/target:";
  static const char kLog[] = "/log:";
  static const char kExitCode[] = "/exitcode:";
  static const char kParent[] = "/kel-parent:";

  // Flags are whole words: "/quietly" is another component's option. /S is
  // how other setups spell /quiet.
  static const struct {
    const char* Word;
    BOOL EngineOptions::*Flag;
  } kFlags[] = {
      {"/quiet", &EngineOptions::Quiet},     {"/s", &EngineOptions::Quiet},
      {"/?", &EngineOptions::Help},          {"/help", &EngineOptions::Help},
      {"/force", &EngineOptions::Force},     {"/passive", &EngineOptions::Passive},
      {"/uninstall", &EngineOptions::Uninstall}, {"/kel-registry64", &EngineOptions::Registry64},
      {"/run", &EngineOptions::Run},
  };
  for (const auto& flag : kFlags) {
    if (IsWord(start, end, flag.Word)) {
      options->*flag.Flag = TRUE;
      return ERROR_SUCCESS;
    }
  }
  if (HasPrefix(start, end, kParent)) {
    options->HasParent = TRUE;
    return ParseDecimal(start + sizeof kParent - 1, end, &options->Parent);
  }

  if (HasPrefix(start, end, kSetup)) {
    return CopyValue(start + sizeof kSetup - 1, end, options->SetupPath, EnginePathChars);
  }
  if (HasPrefix(start, end, kTarget)) return TakeTarget(start + sizeof kTarget - 1, end, options);
  if (HasPrefix(start, end, kLog)) {
    DWORD result = CopyValue(start + sizeof kLog - 1, end, options->LogPath, EnginePathChars);
    if (result == ERROR_SUCCESS && options->LogPath[0] == 0) result = ERROR_INVALID_PARAMETER;
    return result;
  }
  if (HasPrefix(start, end, kExitCode)) {
    options->HasExitCode = TRUE;
    return ParseDecimal(start + sizeof kExitCode - 1, end, &options->ExitCode);
  }
  if (*start == u'/') NoteUnknown(start, end, options);
  return ERROR_SUCCESS;
}


// The next word of [*at, end): spaces skipped, a quoted run keeps its spaces.
// False when none is left.
bool NextWord(const WCHAR** at, const WCHAR* end, const WCHAR** start) {
  const WCHAR* c = *at;
  while (c != end && *c == u' ') ++c;
  if (c == end) {
    *at = c;
    return false;
  }
  *start = c;
  bool quoted = false;
  while (c != end && (quoted || *c != u' ')) {
    if (*c == u'"') quoted = !quoted;
    ++c;
  }
  *at = c;
  return true;
}

// One field of the line: the "Arguments" or the user's words.
DWORD TakeWords(const WCHAR* at, const WCHAR* end, EngineOptions* options) {
  DWORD result = ERROR_SUCCESS;
  const WCHAR* start = nullptr;
  while (NextWord(&at, end, &start)) {
    // What follows is another component's, whatever it looks like.
    if (at - start == 2 && start[0] == u'-' && start[1] == u'-') break;
    // A program that starts the setup with an argument list quotes the one
    // that holds spaces: "/D=C:\a b" is the same folder.
    const WCHAR* option = *start == u'"' ? start + 1 : start;
    if (HasPrefix(option, at, "/d=")) {
      // As other setups have it: a folder with spaces needs no quotation
      // marks, because it runs to the end of the field.
      const WCHAR* last = end;
      while (last > option + 3 && last[-1] == u' ') --last;
      KeepFirst(result, TakeTarget(option + 3, last, options));
      break;
    }
    KeepFirst(result, TakeToken(start, at, options));
  }
  return result;
}

// Whether [at, end) begins with `text` and then a space; *after is past the space.
bool BeginsWithField(const WCHAR* at, const WCHAR* end, LPCWSTR text, const WCHAR** after) {
  for (const WCHAR* c = text; *c != 0; ++c, ++at) {
    if (at == end || *at != *c) return false;
  }
  if (at == end || *at != u' ') return false;
  *after = at + 1;
  return true;
}

void ClearOptions(EngineOptions* options) {
  options->SetupPath[0] = 0;
  options->TargetPath[0] = 0;
  options->LogPath[0] = 0;
  options->HasExitCode = FALSE;
  options->ExitCode = 0;
  options->Quiet = FALSE;
  options->Passive = FALSE;
  options->Uninstall = FALSE;
  options->HasParent = FALSE;
  options->Parent = 0;
  options->Registry64 = FALSE;
  options->TrailerMisplaced = FALSE;
  options->Help = FALSE;
  options->Force = FALSE;
  options->Run = FALSE;
  options->UnknownOption[0] = 0;
}

bool IsKeyCharacter(WCHAR c) {
  return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'_' ||
         c == u'-' || c == u'.';
}

bool SameKey(LPCWSTR a, LPCWSTR b) {
  for (; *a != 0 && LowerAscii(*a) == LowerAscii(*b); ++a, ++b) {
  }
  return *a == 0 && *b == 0;
}

}  // namespace

bool IsAbsolutePath(const WCHAR* path) {
#if defined(_WIN32)
  bool drive = ((path[0] >= L'A' && path[0] <= L'Z') || (path[0] >= L'a' && path[0] <= L'z')) &&
               path[1] == L':' && path[2] == L'\\';
  bool unc = path[0] == L'\\' && path[1] == L'\\';
  return drive || unc;
#else
  return path[0] == u'/';
#endif
}

DWORD ParseEngineOptions(LPCWSTR commandLine, LPCWSTR arguments, LPCWSTR trailer,
                         EngineOptions* options) {
  ClearOptions(options);
  if (commandLine == nullptr) return ERROR_SUCCESS;

  const WCHAR* end = commandLine + lstrlenW(commandLine);
  const WCHAR* setupPath = nullptr;
  const WCHAR* fieldsEnd = FindLoaderSuffix(commandLine, end, &setupPath);

  DWORD result = ERROR_SUCCESS;
  if (trailer != nullptr && trailer[0] != 0) {
    // Where the Loader put each field: the trailer's words are skipped by
    // their place, so no text in them (a quotation mark, an option, a space)
    // can reach the words around them.
    LPCWSTR a = arguments != nullptr ? arguments : KEL_W("");
    const WCHAR* trailerStart = nullptr;
    const WCHAR* userStart = nullptr;
    if (!BeginsWithField(commandLine, fieldsEnd, a, &trailerStart) ||
        !BeginsWithField(trailerStart, fieldsEnd, trailer, &userStart)) {
      options->TrailerMisplaced = TRUE;
      return ERROR_INVALID_PARAMETER;
    }
    KeepFirst(result, TakeWords(commandLine, trailerStart - 1, options));
    KeepFirst(result, TakeWords(userStart, fieldsEnd, options));
  } else {
    // The "Arguments" field on its own, so that a /D= there ends with it.
    const WCHAR* userStart = nullptr;
    if (arguments != nullptr && BeginsWithField(commandLine, fieldsEnd, arguments, &userStart)) {
      KeepFirst(result, TakeWords(commandLine, userStart - 1, options));
      KeepFirst(result, TakeWords(userStart, fieldsEnd, options));
    } else {
      KeepFirst(result, TakeWords(commandLine, fieldsEnd, options));
    }
  }
  if (setupPath != nullptr) {
    KeepFirst(result, CopyValue(setupPath, end - 1, options->SetupPath, EnginePathChars));
  }
  return result;
}

void FindLoaderSetupPath(LPCWSTR commandLine, WCHAR* path) {
  path[0] = 0;
  if (commandLine == nullptr) return;
  const WCHAR* end = commandLine + lstrlenW(commandLine);
  const WCHAR* setupPath = nullptr;
  FindLoaderSuffix(commandLine, end, &setupPath);
  if (setupPath != nullptr) CopyValue(setupPath, end - 1, path, EnginePathChars);
}

DWORD ReadEngineOptions(LPCWSTR commandLine, EngineOptions* options, WCHAR** trailer) {
  if (trailer != nullptr) *trailer = nullptr;
  ClearOptions(options);
  // The path lands in the options' own field first; they are filled anew below.
  FindLoaderSetupPath(commandLine, options->SetupPath);
  WCHAR* arguments = nullptr;
  WCHAR* text = nullptr;
  DWORD result = ERROR_SUCCESS;
  if (options->SetupPath[0] != 0) {
    HANDLE file = INVALID_HANDLE_VALUE;
    if (HoldSetupFile(options->SetupPath, &file) != ERROR_SUCCESS) {
      // As the Loader's reader opens it; a path that opens no more had no
      // trailer to read either.
      file = CreateFileW(options->SetupPath, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
    }
    if (file != INVALID_HANDLE_VALUE) {
      // A trailer that cannot be read is not taken for none: its words would
      // count as options.
      result = ReadTrailerFromFile(file, &text);
      CloseHandle(file);
    }
    arguments = ReadVersionArguments(options->SetupPath);
  }
  if (result != ERROR_SUCCESS) {
    ClearOptions(options);
    HeapRelease(arguments);
    return result;
  }
  result = ParseEngineOptions(commandLine, arguments, text, options);
  HeapRelease(arguments);
  if (trailer != nullptr && text != nullptr && text[0] != 0) {
    *trailer = text;
  } else {
    HeapRelease(text);
  }
  return result;
}

DWORD ParseTrailerFields(LPCWSTR trailer, TrailerFields* fields) {
  *fields = TrailerFields{nullptr, nullptr, 0};
  if (trailer == nullptr || trailer[0] == 0) return ERROR_SUCCESS;
  DWORD length = static_cast<DWORD>(lstrlenW(trailer));
  // Each word's key and value, terminated, fit in the text's length plus a
  // terminator per word; a word takes two characters at least (a letter and
  // its space), which bounds the count.
  DWORD most = length / 2 + 1;
  fields->Text = static_cast<WCHAR*>(HeapAllocZero((SIZE_T{length} * 2 + 2) * sizeof(WCHAR)));
  fields->Fields = static_cast<TrailerField*>(HeapAllocZero(SIZE_T{most} * sizeof(TrailerField)));
  if (fields->Text == nullptr || fields->Fields == nullptr) {
    ReleaseTrailerFields(fields);
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  WCHAR* pool = fields->Text;
  const WCHAR* at = trailer;
  const WCHAR* end = trailer + length;
  const WCHAR* start = nullptr;
  while (NextWord(&at, end, &start)) {
    WCHAR* key = pool;
    DWORD keyLength = 0;
    const WCHAR* c = start;
    for (; c != at && *c != u'='; ++c) {
      if (*c == u'"') continue;
      if (!IsKeyCharacter(*c) || keyLength + 1 >= TrailerKeyChars) break;
      key[keyLength++] = *c;
    }
    if (c == at || *c != u'=' || keyLength == 0) continue;  // not a field
    key[keyLength] = 0;
    WCHAR* value = key + keyLength + 1;
    DWORD valueLength = 0;
    for (++c; c != at; ++c) {
      if (*c != u'"') value[valueLength++] = *c;
    }
    value[valueLength] = 0;
    pool = value + valueLength + 1;
    DWORD index = 0;
    while (index < fields->Count && !SameKey(fields->Fields[index].Key, key)) ++index;
    if (index == fields->Count) {
      fields->Fields[fields->Count++] = TrailerField{key, value};
    } else {
      fields->Fields[index].Value = value;  // the first spelling of the key stays
    }
  }
  return ERROR_SUCCESS;
}

void ReleaseTrailerFields(TrailerFields* fields) {
  HeapRelease(fields->Text);
  HeapRelease(fields->Fields);
  *fields = TrailerFields{nullptr, nullptr, 0};
}

LPCWSTR FindTrailerField(const TrailerFields& fields, LPCWSTR key) {
  for (DWORD i = 0; i < fields.Count; ++i) {
    if (SameKey(fields.Fields[i].Key, key)) return fields.Fields[i].Value;
  }
  return nullptr;
}
