#include "kel/engine_options.h"

#include "kel/common.h"

namespace {

WCHAR LowerAscii(WCHAR c) { return c >= u'A' && c <= u'Z' ? static_cast<WCHAR>(c + 32) : c; }

// Whether the token [start, end) begins with `prefix` (lower-case ASCII).
bool HasPrefix(const WCHAR* start, const WCHAR* end, const char* prefix) {
  for (; *prefix != 0; ++prefix, ++start) {
    if (start == end || LowerAscii(*start) != static_cast<WCHAR>(*prefix)) return false;
  }
  return true;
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

DWORD TakeToken(const WCHAR* start, const WCHAR* end, EngineOptions* options) {
  static const char kSetup[] = "/d:";
  static const char kTarget[] = "/target:";
  static const char kLog[] = "/log:";
  static const char kExitCode[] = "/exitcode:";
  static const char kParent[] = "/kel-parent:";

  // Flags are whole words: "/quietly" is another component's option.
  if (end - start == 6 && HasPrefix(start, end, "/quiet")) {
    options->Quiet = TRUE;
    return ERROR_SUCCESS;
  }
  if (end - start == 8 && HasPrefix(start, end, "/passive")) {
    options->Passive = TRUE;
    return ERROR_SUCCESS;
  }

  if (end - start == 10 && HasPrefix(start, end, "/uninstall")) {
    options->Uninstall = TRUE;
    return ERROR_SUCCESS;
  }
  if (HasPrefix(start, end, kParent)) {
    options->HasParent = TRUE;
    return ParseDecimal(start + sizeof kParent - 1, end, &options->Parent);
  }

  if (HasPrefix(start, end, kSetup)) {
    return CopyValue(start + sizeof kSetup - 1, end, options->SetupPath, EnginePathChars);
  }
  if (HasPrefix(start, end, kTarget)) {
    DWORD result =
        CopyValue(start + sizeof kTarget - 1, end, options->TargetPath, EnginePathChars);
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
  if (HasPrefix(start, end, kLog)) {
    DWORD result = CopyValue(start + sizeof kLog - 1, end, options->LogPath, EnginePathChars);
    if (result == ERROR_SUCCESS && options->LogPath[0] == 0) result = ERROR_INVALID_PARAMETER;
    return result;
  }
  if (HasPrefix(start, end, kExitCode)) {
    options->HasExitCode = TRUE;
    return ParseDecimal(start + sizeof kExitCode - 1, end, &options->ExitCode);
  }
  return ERROR_SUCCESS;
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

DWORD ParseEngineOptions(LPCWSTR commandLine, EngineOptions* options) {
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
  if (commandLine == nullptr) return ERROR_SUCCESS;

  const WCHAR* end = commandLine + lstrlenW(commandLine);
  const WCHAR* setupPath = nullptr;
  const WCHAR* fieldsEnd = FindLoaderSuffix(commandLine, end, &setupPath);

  DWORD result = ERROR_SUCCESS;
  const WCHAR* c = commandLine;
  while (c != fieldsEnd) {
    while (c != fieldsEnd && *c == u' ') ++c;
    if (c == fieldsEnd) break;
    const WCHAR* start = c;
    bool quoted = false;
    while (c != fieldsEnd && (quoted || *c != u' ')) {
      if (*c == u'"') quoted = !quoted;
      ++c;
    }
    KeepFirst(result, TakeToken(start, c, options));
  }
  if (setupPath != nullptr) {
    KeepFirst(result, CopyValue(setupPath, end - 1, options->SetupPath, EnginePathChars));
  }
  return result;
}
