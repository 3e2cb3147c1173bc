// Loading a DLL of the system folder by its full path, for the bindings that
// must not take a planted copy from the setup's own folder (version.dll,
// bcrypt.dll: neither is a KnownDLL).
#pragma once

#include "kel/platform.h"

#if defined(_WIN32)

// `name` is the file name with its leading separator, e.g. L"\\version.dll".
// *module is the library, or null with the platform's code returned.
template <int NameChars>
DWORD LoadSystemLibrary(const WCHAR (&name)[NameChars], HMODULE* module) {
  *module = nullptr;
  WCHAR path[MAX_PATH + NameChars];
  UINT n = GetSystemDirectoryW(path, MAX_PATH);
  if (n == 0) return FailedCallCode(ERROR_PATH_NOT_FOUND);
  if (n >= MAX_PATH) return ERROR_FILENAME_EXCED_RANGE;
  for (int i = 0; i < NameChars; ++i) path[n + i] = name[i];
  // The full path names the one file; the search flag keeps the library's own
  // imports to the system folder. Systems that predate the flag refuse it
  // with ERROR_INVALID_PARAMETER, and the full path alone still holds there.
  *module = LoadLibraryExW(path, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (*module == nullptr && GetLastError() == ERROR_INVALID_PARAMETER) {
    *module = LoadLibraryExW(path, nullptr, 0);
  }
  return *module == nullptr ? FailedCallCode(ERROR_MOD_NOT_FOUND) : ERROR_SUCCESS;
}

#endif
