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
// Security descriptors from their text, and reading one back.
#include <aclapi.h>
#include <sddl.h>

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

// A function of a loaded module bound at run time, as the type Fn, or null
// (with the last error set) when the module or the function is missing. A
// null module is refused here: GetProcAddress would take it for the
// executable itself.
template <typename Fn>
Fn BindProc(HMODULE module, const char* name) {
  if (module == nullptr) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  // Through a generic function pointer type: the documented way to convert
  // GetProcAddress's result without a cast-function-type warning.
  return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

// ntdll's NtAreMappedFilesTheSame, which kernel32 does not offer, so it is
// bound at run time (ntdll is loaded into every process). STATUS_SUCCESS when
// `imageAddress` lies in an image mapping and `fileAddress` in a mapping of
// the same file; the order matters. Its results are NTSTATUS values, not
// Windows error codes, and set no last error.
typedef LONG NTSTATUS;
typedef NTSTATUS(WINAPI* NtAreMappedFilesTheSameFn)(PVOID imageAddress, PVOID fileAddress);
#ifndef STATUS_SUCCESS
#define STATUS_SUCCESS ((NTSTATUS)0x00000000L)
#endif
#ifndef STATUS_CONFLICTING_ADDRESSES
#define STATUS_CONFLICTING_ADDRESSES ((NTSTATUS)0xC0000018L)
#endif
#ifndef STATUS_NOT_SAME_DEVICE
#define STATUS_NOT_SAME_DEVICE ((NTSTATUS)0xC00000D4L)
#endif
#ifndef STATUS_INVALID_ADDRESS
#define STATUS_INVALID_ADDRESS ((NTSTATUS)0xC0000141L)
#endif
