// The three version-information calls, reached without a static import of
// version.dll. version.dll is not a KnownDLL, so an import would be resolved
// from the folder the setup was started from, and a planted DLL there would
// run elevated. On Windows the functions are bound at run time from the
// system folder by full path; on the host they are the platform's own.
#pragma once

#include "kel/platform.h"

#if defined(_WIN32)
#define KEL_VERSION_API WINAPI
#else
#define KEL_VERSION_API
#endif

typedef DWORD(KEL_VERSION_API* GetFileVersionInfoSizeWFn)(LPCWSTR path, LPDWORD handle);
typedef BOOL(KEL_VERSION_API* GetFileVersionInfoWFn)(LPCWSTR path, DWORD handle, DWORD size,
                                                     LPVOID block);
typedef BOOL(KEL_VERSION_API* VerQueryValueWFn)(LPCVOID block, LPCWSTR subBlock, LPVOID* value,
                                               PUINT length);

struct VersionApi {
  HMODULE Module;  // Windows: the library loaded by VersionApiOpen; host: null
  GetFileVersionInfoSizeWFn GetFileVersionInfoSize;
  GetFileVersionInfoWFn GetFileVersionInfo;
  VerQueryValueWFn VerQueryValue;
};

// Fills `api`. Windows: loads <system folder>\version.dll by full path
// (LOAD_LIBRARY_SEARCH_SYSTEM32) and looks the three functions up; fails with
// the platform's code (the library is released again on failure). Host:
// always succeeds. Null gives ERROR_INVALID_PARAMETER.
DWORD VersionApiOpen(VersionApi* api);

// Releases the library; harmless on a closed or zeroed record.
void VersionApiClose(VersionApi* api);
