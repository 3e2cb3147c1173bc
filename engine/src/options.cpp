/*
 * Reads a command line in one pass and stores the recognised option values in the caller's
 * EngineOptions. ParseEngineOptions resets fields, marks each token as a half-open range inside
 * the original string, and hands it to TakeToken, which picks the option by prefix and has
 * CopyValue or ParseDecimal write the field. A bad value does not stop the scan: later tokens are
 * still applied, and the first error is what the caller gets.
 */
#include "options.h"

namespace {

WCHAR LowerAscii(WCHAR c) { return c >= u'A' && c <= u'Z' ? static_cast<WCHAR>(c + 32) : c; }

// Whether the token [start, end) begins with `prefix` (lower-case ASCII).
bool HasPrefix(const WCHAR* start, const WCHAR* end, const char* prefix) {
  for (; *prefix != 0; ++prefix, ++start) {
    // The end test comes first, so a token shorter than the prefix fails without a read past its
    // range.
    if (start == end || LowerAscii(*start) != static_cast<WCHAR>(*prefix)) return false;
  }
  return true;
}

// Copies [start, end) without its quotation marks; 87 when it does not fit.
DWORD CopyValue(const WCHAR* start, const WCHAR* end, WCHAR* destination, DWORD room) {
  DWORD length = 0;
  for (const WCHAR* c = start; c != end; ++c) {
    if (*c == u'"') continue;
    // The + 1 reserves the terminator's place: with room 1024, 1023 characters fit, not counting
    // dropped quotation marks.
    if (length + 1 >= room) return ERROR_INVALID_PARAMETER;
    destination[length++] = *c;
  }
  destination[length] = 0;
  return ERROR_SUCCESS;
}

DWORD ParseDecimal(const WCHAR* start, const WCHAR* end, DWORD* value) {
  DWORD number = 0;
  DWORD digits = 0;
  for (const WCHAR* c = start; c != end; ++c) {
    if (*c == u'"') continue;
    if (*c < u'0' || *c > u'9') return ERROR_INVALID_PARAMETER;
    DWORD digit = static_cast<DWORD>(*c - u'0');
    // Checked before multiplying, so number cannot wrap: after 429496729 a digit 5 passes
    // (4294967295), but a 6 lowers the limit to 429496728 and is refused.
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

  if (HasPrefix(start, end, kSetup)) {
    // sizeof counts the literal's terminator, so 4 - 1 skips the three characters of "/d:".
    return CopyValue(start + sizeof kSetup - 1, end, options->SetupPath, EnginePathChars);
  }
  if (HasPrefix(start, end, kTarget)) {
    DWORD result =
        CopyValue(start + sizeof kTarget - 1, end, options->TargetPath, EnginePathChars);
    if (result != ERROR_SUCCESS) return result;
    // "C:\dir\" and "C:\dir" name the same folder; files are joined with one
    // separator.
    int length = lstrlenW(options->TargetPath);
    // A value made only of separators shrinks to nothing here and is then refused as empty.
    while (length > 0 && options->TargetPath[length - 1] == EnginePathSeparator) {
      options->TargetPath[--length] = 0;
    }
    return length == 0 ? ERROR_INVALID_PARAMETER : ERROR_SUCCESS;
  }
  if (HasPrefix(start, end, kLog)) {
    DWORD result = CopyValue(start + sizeof kLog - 1, end, options->LogPath, EnginePathChars);
    if (result == ERROR_SUCCESS && options->LogPath[0] == 0) result = ERROR_INVALID_PARAMETER;
    return result;
  }
  if (HasPrefix(start, end, kExitCode)) {
    // Set before parsing, so HasExitCode stays TRUE for a malformed number, while ExitCode keeps
    // its previous value.
    options->HasExitCode = TRUE;
    return ParseDecimal(start + sizeof kExitCode - 1, end, &options->ExitCode);
  }
  return ERROR_SUCCESS;
}

}  // namespace

DWORD ParseEngineOptions(LPCWSTR commandLine, EngineOptions* options) {
  options->SetupPath[0] = 0;
  options->TargetPath[0] = 0;
  options->LogPath[0] = 0;
  options->HasExitCode = FALSE;
  options->ExitCode = 0;
  if (commandLine == nullptr) return ERROR_SUCCESS;

  DWORD result = ERROR_SUCCESS;
  const WCHAR* c = commandLine;
  while (*c != 0) {
    while (*c == u' ') ++c;
    if (*c == 0) break;
    const WCHAR* start = c;
    bool quoted = false;
    // /log:"a b" stays one token; an unclosed quotation mark extends the token to the end of the
    // line.
    while (*c != 0 && (quoted || *c != u' ')) {
      if (*c == u'"') quoted = !quoted;
      ++c;
    }
    DWORD code = TakeToken(start, c, options);
    if (result == ERROR_SUCCESS) result = code;
  }
  return result;
}
