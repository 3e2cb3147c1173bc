/*
 * Parses a package's "ui" part into a UiConfig and answers which text to show for a language.
 * ParseUiPart walks the bytes line by line, Split cuts each line at its tabs, and ParseLine hands
 * the fields to the parser of their keyword; DecodeText turns the free texts into UTF-16. The
 * config must have been through InitUiConfig first, since lines only add to it and a text slot
 * counts as free when it is null. Rules that span several lines are checked after the last one,
 * and any failure puts the config back to its defaults.
 */
#include "kel/ui_part.h"

#include "kel/common.h"

namespace {

// The index is the bit number of the UiPage constants and also the order ParsePages demands, so
// the names, the constants and the order must change together.
const char* const kPageNames[UiPageCount] = {"welcome", "license", "folder", "ready", "progress", "finish"};
const char kMagic[] = "kel-ui 1";

// A field of a line: [Start, Start + Length).
struct Field {
  // Points into the part's own bytes and has no terminator: only Length tells where it ends.
  const char* Start;
  DWORD Length;
};

bool Is(const Field& field, const char* word) {
  DWORD i = 0;
  for (; i < field.Length; ++i) {
    // The test for 0 keeps a field longer than the word from reading past the word; the test after
    // the loop refuses one that is shorter, such as "page" for "pages".
    if (word[i] == 0 || word[i] != field.Start[i]) return false;
  }
  return word[i] == 0;
}

// Splits [start, end) at `separator` into at most `room` fields; false when
// there are more.
bool Split(const char* start, const char* end, char separator, Field* fields, int room, int* count) {
  *count = 0;
  const char* at = start;
  for (;;) {
    const char* stop = at;
    while (stop < end && *stop != separator) ++stop;
    // Tested before the write, so `fields` is never filled beyond `room`. Empty fields count too:
    // "a<TAB><TAB>b" gives three.
    if (*count == room) return false;
    fields[(*count)++] = Field{at, static_cast<DWORD>(stop - at)};
    if (stop == end) return true;
    at = stop + 1;
  }
}

// UTF-8 to UTF-16 with the format's escapes, into a heap copy (*text) or into
// `fixed` (room characters) when that is given. A control character other
// than the escaped ones, and invalid UTF-8, are refused.
DWORD DecodeText(const Field& field, bool escapes, WCHAR* fixed, int room, WCHAR** text) {
  // An escape turns two bytes into one, so the decoded text is never longer than the field.
  char* plain = static_cast<char*>(HeapAllocZero(field.Length + 1));
  if (plain == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  DWORD result = ERROR_SUCCESS;
  DWORD length = 0;
  for (DWORD i = 0; result == ERROR_SUCCESS && i < field.Length; ++i) {
    char c = field.Start[i];
    // The cast matters where char is signed: the bytes of a non-ASCII character would be negative
    // and pass for control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      result = ERROR_INVALID_DATA;
    } else if (c == '\\' && escapes) {
      // A backslash at the end of the field gets 0 here and is refused below.
      char next = i + 1 < field.Length ? field.Start[++i] : 0;
      if (next == 'n') {
        plain[length++] = '\n';
      } else if (next == 't') {
        plain[length++] = '\t';
      } else if (next == '\\') {
        plain[length++] = '\\';
      } else {
        result = ERROR_INVALID_DATA;
      }
    } else {
      plain[length++] = c;
    }
  }
  int chars = 0;
  // MultiByteToWideChar fails on a length of 0, so an empty field skips it and becomes an empty
  // string.
  if (result == ERROR_SUCCESS && length > 0) {
    chars = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, plain, static_cast<int>(length), nullptr, 0);
    if (chars <= 0) result = ERROR_INVALID_DATA;
  }
  WCHAR* out = fixed;
  // `chars` leaves out the terminator, so it must stay below `room`; a text too long is refused,
  // not cut.
  if (result == ERROR_SUCCESS && fixed != nullptr && chars >= room) result = ERROR_INVALID_DATA;
  if (result == ERROR_SUCCESS && fixed == nullptr) {
    out = static_cast<WCHAR*>(HeapAllocZero((static_cast<SIZE_T>(chars) + 1) * sizeof(WCHAR)));
    if (out == nullptr) result = ERROR_NOT_ENOUGH_MEMORY;
  }
  if (result == ERROR_SUCCESS && chars > 0 &&
      MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, plain, static_cast<int>(length), out, chars) != chars) {
    result = ERROR_INVALID_DATA;
  }
  if (result == ERROR_SUCCESS) {
    out[chars] = 0;
    // Set only on success, so a failed line leaves its slot null.
    if (fixed == nullptr) *text = out;
  } else if (fixed == nullptr) {
    HeapRelease(out);
  }
  HeapRelease(plain);
  return result;
}

// Each name is looked for only after the one before it, which refuses a wrong order and a repeat
// alike. "license progress finish" gives 0x02 | 0x10 | 0x20 = 0x32; in "finish progress" the
// search for the second name starts at 6 and finds nothing. Two spaces in a row make an empty
// name, which matches none.
DWORD ParsePages(const Field& value, UiConfig* config) {
  Field names[UiPageCount + 1];
  int count = 0;
  if (value.Length == 0 || !Split(value.Start, value.Start + value.Length, ' ', names, UiPageCount, &count)) {
    return ERROR_INVALID_DATA;
  }
  DWORD pages = 0;
  int next = 0;  // the canonical order: each name after the one before
  for (int i = 0; i < count; ++i) {
    int page = next;
    while (page < UiPageCount && !Is(names[i], kPageNames[page])) ++page;
    if (page == UiPageCount) return ERROR_INVALID_DATA;
    pages |= 1u << page;
    next = page + 1;
  }
  if ((pages & UiPageProgress) == 0) return ERROR_INVALID_DATA;
  config->Pages = pages;
  return ERROR_SUCCESS;
}

// A path inside the installation: relative, no empty, "." or ".." part, no
// drive or stream colon. Turned into the engine's separators.
DWORD ParseRun(const Field& program, const Field& arguments, UiConfig* config) {
  // Without escapes a backslash stays as it is: the check below refuses it in the path, while the
  // arguments may hold it.
  DWORD result = DecodeText(program, false, config->RunProgram, UiRunChars, nullptr);
  if (result == ERROR_SUCCESS) result = DecodeText(arguments, false, config->RunArguments, UiRunChars, nullptr);
  WCHAR* path = config->RunProgram;
  if (result == ERROR_SUCCESS && path[0] == 0) result = ERROR_INVALID_DATA;
  int partStart = 0;
  for (int i = 0; result == ERROR_SUCCESS; ++i) {
    WCHAR c = path[i];
    if (c == u'\\' || c == u':' || c == u'*' || c == u'?' || c == u'"' || c == u'<' || c == u'>' ||
        c == u'|') {
      // The separators written below are not met here again, as the loop has already passed them.
      result = ERROR_INVALID_DATA;
    } else if (c == u'/' || c == 0) {
      int length = i - partStart;
      bool dots = (length == 1 && path[partStart] == u'.') ||
                  (length == 2 && path[partStart] == u'.' && path[partStart + 1] == u'.');
      if (length == 0 || dots) result = ERROR_INVALID_DATA;
      // The terminator closes the last part, so that part is checked like the others; leaving here
      // keeps the terminator from being overwritten. "bin/app.exe" is checked as "bin" and
      // "app.exe" and becomes "bin\app.exe".
      if (c == 0) break;
      path[i] = u'\\';
      partStart = i + 1;
    }
  }
  return result;
}

// `seen` carries over from line to line. A repeated keyword or a wrong number of fields fails its
// condition and falls through to the refusal at the end, as an unknown keyword does.
DWORD ParseLine(const Field* fields, int count, UiConfig* config, DWORD* seen) {
  constexpr DWORD SeenPages = 1, SeenLicense = 2, SeenRun = 4;
  const Field& keyword = fields[0];
  if (Is(keyword, "pages") && count == 2 && (*seen & SeenPages) == 0) {
    *seen |= SeenPages;
    return ParsePages(fields[1], config);
  }
  if (Is(keyword, "license") && count == 2 && (*seen & SeenLicense) == 0) {
    *seen |= SeenLicense;
    if (Is(fields[1], "text")) {
      config->License = UiLicenseKind::Text;
    } else if (Is(fields[1], "rtf")) {
      config->License = UiLicenseKind::Rtf;
    } else {
      return ERROR_INVALID_DATA;
    }
    return ERROR_SUCCESS;
  }
  if (Is(keyword, "run") && count == 3 && (*seen & SeenRun) == 0) {
    *seen |= SeenRun;
    return ParseRun(fields[1], fields[2], config);
  }
  if (Is(keyword, "string") && count == 4) {
    TextLanguage language;
    TextId id;
    if (!FindLanguageKey(fields[1].Start, fields[1].Length, &language) ||
        !FindTextKey(fields[2].Start, fields[2].Length, &id)) {
      return ERROR_INVALID_DATA;
    }
    WCHAR** slot = &config->Strings[static_cast<int>(language)][static_cast<int>(id)];
    if (*slot != nullptr) return ERROR_INVALID_DATA;  // one text per language and key
    return DecodeText(fields[3], true, nullptr, 0, slot);
  }
  return ERROR_INVALID_DATA;
}

}  // namespace

const char* UiPageName(DWORD page) {
  for (int i = 0; i < UiPageCount; ++i) {
    if (page == (1u << i)) return kPageNames[i];
  }
  return nullptr;
}

// Overwrites the text pointers without freeing them, so a config that holds texts needs
// ReleaseUiConfig first.
void InitUiConfig(UiConfig* config) {
  ZeroBytes(config, sizeof *config);
  config->Pages = UiDefaultPages;
}

void ReleaseUiConfig(UiConfig* config) {
  for (auto& language : config->Strings) {
    // By reference, so that the null reaches the config and a second call finds nothing to free.
    for (WCHAR*& text : language) {
      HeapRelease(text);
      text = nullptr;
    }
  }
}

DWORD ParseUiPart(const BYTE* data, DWORD size, UiConfig* config, DWORD* line) {
  DWORD number = 0;
  DWORD result = size > UiPartLimit ? ERROR_INVALID_DATA : ERROR_SUCCESS;
  const char* text = reinterpret_cast<const char*>(data);
  const char* end = text + size;
  DWORD seen = 0;
  const char* at = text;
  while (result == ERROR_SUCCESS && at < end) {
    const char* stop = at;
    while (stop < end && *stop != '\n') ++stop;
    ++number;
    if (stop == end) {
      result = ERROR_INVALID_DATA;  // every line ends with its line feed
    } else if (number == 1) {
      Field magic = {at, static_cast<DWORD>(stop - at)};
      if (!Is(magic, kMagic)) result = ERROR_INVALID_DATA;
    } else {
      Field fields[5];
      int count = 0;
      if (!Split(at, stop, '\t', fields, 4, &count)) {
        result = ERROR_INVALID_DATA;
      } else {
        result = ParseLine(fields, count, config, &seen);
      }
    }
    // At the end of the data this would step past it, but the missing line feed has already set
    // `result`, which ends the loop.
    at = stop + 1;
  }
  if (result == ERROR_SUCCESS && number == 0) result = ERROR_INVALID_DATA;
  // Only now, because the two lines may come in either order. Without a "pages" line the default
  // pages stand, which have no license page, so a license alone is refused.
  if (result == ERROR_SUCCESS && config->License != UiLicenseKind::None && (config->Pages & UiPageLicense) == 0) {
    result = ERROR_INVALID_DATA;
  }
  if (result == ERROR_SUCCESS && config->License == UiLicenseKind::None && (config->Pages & UiPageLicense) != 0) {
    result = ERROR_INVALID_DATA;  // a license page needs a license
  }
  if (result != ERROR_SUCCESS) {
    ReleaseUiConfig(config);
    InitUiConfig(config);
  }
  // A rule that spans lines reports the last line read; a part that is empty or over the limit
  // reports 0, as no line was read.
  if (line != nullptr) *line = result == ERROR_SUCCESS ? 0 : number;
  return result;
}

LPCWSTR UiText(const UiConfig& config, TextLanguage language, TextId id) {
  const WCHAR* own = config.Strings[static_cast<int>(language)][static_cast<int>(id)];
  // An empty text from the packager is a heap copy and not null, so it replaces the table's.
  return own != nullptr ? own : BuiltInText(language, id);
}
