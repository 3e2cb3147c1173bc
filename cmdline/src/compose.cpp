#include "kel/cmdline.h"
#include "kel/common.h"

namespace {

constexpr WCHAR kSpace = 0x20;
constexpr WCHAR kQuote = 0x22;
const WCHAR kEmpty[1] = {0};

DWORD Length(const WCHAR* text) { return static_cast<DWORD>(lstrlenW(text)); }

// Copies up to the NUL; the buffer was sized for every piece, so there is no
// cut at any length (the platform's formatter would stop at 1,024 characters).
void Append(WCHAR* line, DWORD* at, const WCHAR* text) {
  for (const WCHAR* c = text; *c != 0; ++c) line[(*at)++] = *c;
}

WCHAR* Compose(const WCHAR* setupPath, const WCHAR* commandLine, bool fromProcess) {
  if (setupPath == nullptr) return nullptr;
  WCHAR* arguments = ReadVersionArguments(setupPath);
  WCHAR* trailer = ReadTrailerText(setupPath);
  if (fromProcess) commandLine = GetCommandLineW();
  const WCHAR* user = FindUserArguments(commandLine);

  const WCHAR* a = arguments != nullptr ? arguments : kEmpty;
  const WCHAR* t = trailer != nullptr ? trailer : kEmpty;
  const WCHAR* u = user != nullptr ? user : kEmpty;
  uint64_t characters = static_cast<uint64_t>(Length(a)) + Length(t) + Length(u) +
                        Length(setupPath) + 64;
  WCHAR* line = nullptr;
  if (characters * sizeof(WCHAR) <= static_cast<uint64_t>(static_cast<SIZE_T>(-1))) {
    line = static_cast<WCHAR*>(HeapAllocZero(static_cast<SIZE_T>(characters * sizeof(WCHAR))));
  }
  if (line != nullptr) {
    static const WCHAR option[] = {kSpace, '/', 'd', ':', kQuote, 0};
    DWORD at = 0;
    Append(line, &at, a);
    line[at++] = kSpace;
    Append(line, &at, t);
    line[at++] = kSpace;
    Append(line, &at, u);
    Append(line, &at, option);
    Append(line, &at, setupPath);
    line[at++] = kQuote;
    line[at] = 0;
  }
  HeapRelease(arguments);
  HeapRelease(trailer);
  return line;
}

}  // namespace

const WCHAR* FindUserArguments(const WCHAR* commandLine) {
  if (commandLine == nullptr) return nullptr;
  const WCHAR* p = commandLine;
  while (*p == kSpace) ++p;
  // Only the space ends an unquoted name; tabs are ordinary characters and a
  // quotation mark inside an unquoted name means nothing.
  WCHAR end = kSpace;
  if (*p == kQuote) {
    end = kQuote;
    ++p;
  }
  while (*p != 0) {
    if (*p++ == end) break;
  }
  while (*p == kSpace) ++p;
  return p;
}

WCHAR* ComposeEngineCommandLine(const WCHAR* setupPath) {
  return Compose(setupPath, nullptr, true);
}

WCHAR* ComposeEngineCommandLineFrom(const WCHAR* setupPath, const WCHAR* commandLine) {
  return Compose(setupPath, commandLine, false);
}
