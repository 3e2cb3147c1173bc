#include "kel/launch.h"

namespace {
// wvsprintfW writes at most 1,024 characters; the extra room is the buffer
// size the launch sequence has always used.
constexpr int ReportChars = 1032;
}  // namespace

void ReportError(LPCWSTR format, ...) {
  WCHAR text[ReportChars];
  text[0] = 0;
  va_list arguments;
  va_start(arguments, format);
  wvsprintfW(text, format, arguments);
  va_end(arguments);
  OutputDebugStringW(text);
  MessageBoxW(nullptr, text, KEL_W("KEL Loader"), MB_OK | MB_ICONERROR | MB_SERVICE_NOTIFICATION);
}
