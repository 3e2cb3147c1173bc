// The one header through which the rest of the code reaches the operating
// system. On Windows it is the real Win32 API; elsewhere it is our POSIX
// implementation of exactly the subset the product calls, so that the host
// can test and fuzz the same code.
#pragma once

#if defined(_WIN32)

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

// Wide literals: UTF-16 on every build.
#define KEL_W(s) L##s

#else

#include "kel/win32_posix.h"

#define KEL_W(s) u##s

#endif

static_assert(sizeof(WCHAR) == 2, "wide text is UTF-16 on every build");

// The code of a platform call that has just failed: its last error, or
// `fallback` when it set none, so that a failure never reads as success.
inline DWORD FailedCallCode(DWORD fallback) {
  DWORD code = GetLastError();
  return code != ERROR_SUCCESS ? code : fallback;
}
