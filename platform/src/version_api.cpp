// The binding of the version-information calls; see kel/version_api.h.
#include "kel/version_api.h"

#if defined(_WIN32)

DWORD VersionApiOpen(VersionApi* api) {
  if (api == nullptr) return ERROR_INVALID_PARAMETER;
  *api = VersionApi{};
  static const WCHAR kName[] = L"\\version.dll";
  WCHAR path[MAX_PATH + sizeof(kName) / sizeof(WCHAR)];
  DWORD result = ERROR_SUCCESS;
  UINT n = GetSystemDirectoryW(path, MAX_PATH);
  if (n == 0) {
    result = FailedCallCode(ERROR_PATH_NOT_FOUND);
  } else if (n >= MAX_PATH) {
    result = ERROR_FILENAME_EXCED_RANGE;
  }
  if (result == ERROR_SUCCESS) {
    for (UINT i = 0; i < sizeof(kName) / sizeof(WCHAR); ++i) path[n + i] = kName[i];
    // The full path names the one file; the search flag keeps version.dll's own
    // imports to the system folder. Systems that predate the flag refuse it
    // with ERROR_INVALID_PARAMETER, and the full path alone still holds there.
    api->Module = LoadLibraryExW(path, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (api->Module == nullptr && GetLastError() == ERROR_INVALID_PARAMETER) {
      api->Module = LoadLibraryExW(path, nullptr, 0);
    }
    if (api->Module == nullptr) result = FailedCallCode(ERROR_MOD_NOT_FOUND);
  }
  if (result == ERROR_SUCCESS) {
    api->GetFileVersionInfoSize =
        BindProc<GetFileVersionInfoSizeWFn>(api->Module, "GetFileVersionInfoSizeW");
    api->GetFileVersionInfo = BindProc<GetFileVersionInfoWFn>(api->Module, "GetFileVersionInfoW");
    api->VerQueryValue = BindProc<VerQueryValueWFn>(api->Module, "VerQueryValueW");
    if (api->GetFileVersionInfoSize == nullptr || api->GetFileVersionInfo == nullptr ||
        api->VerQueryValue == nullptr) {
      result = FailedCallCode(ERROR_PROC_NOT_FOUND);
    }
  }

  // The library is stored in the record as soon as it is loaded, so that the
  // one close releases it whichever step fails.
  if (result != ERROR_SUCCESS) VersionApiClose(api);
  return result;
}

#else

// The host's calls are the platform's own stand-ins (posix/version.cpp).
DWORD VersionApiOpen(VersionApi* api) {
  if (api == nullptr) return ERROR_INVALID_PARAMETER;
  *api = VersionApi{};
  api->GetFileVersionInfoSize = &GetFileVersionInfoSizeW;
  api->GetFileVersionInfo = &GetFileVersionInfoW;
  api->VerQueryValue = &VerQueryValueW;
  return ERROR_SUCCESS;
}

#endif

void VersionApiClose(VersionApi* api) {
  if (api == nullptr) return;
  if (api->Module != nullptr) FreeLibrary(api->Module);
  *api = VersionApi{};
}
