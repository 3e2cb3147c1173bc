// The binding of the version-information calls; see kel/version_api.h.
#include "kel/version_api.h"

#if defined(_WIN32)

namespace {

template <typename Fn>
Fn Bind(HMODULE module, const char* name) {
  // Through a generic function pointer type: the documented way to convert
  // GetProcAddress's result without a cast-function-type warning.
  return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

}  // namespace

DWORD VersionApiOpen(VersionApi* api) {
  if (api == nullptr) return ERROR_INVALID_PARAMETER;
  *api = VersionApi{};
  static const WCHAR kName[] = L"\\version.dll";
  WCHAR path[MAX_PATH + sizeof(kName) / sizeof(WCHAR)];
  UINT n = GetSystemDirectoryW(path, MAX_PATH);
  if (n == 0) return FailedCallCode(ERROR_PATH_NOT_FOUND);
  if (n >= MAX_PATH) return ERROR_FILENAME_EXCED_RANGE;
  for (UINT i = 0; i < sizeof(kName) / sizeof(WCHAR); ++i) path[n + i] = kName[i];

  // The full path names the one file; the search flag keeps version.dll's own
  // imports to the system folder. Systems that predate the flag refuse it
  // with ERROR_INVALID_PARAMETER, and the full path alone still holds there.
  HMODULE module = LoadLibraryExW(path, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (module == nullptr && GetLastError() == ERROR_INVALID_PARAMETER) {
    module = LoadLibraryExW(path, nullptr, 0);
  }
  if (module == nullptr) return FailedCallCode(ERROR_MOD_NOT_FOUND);

  api->GetFileVersionInfoSize = Bind<GetFileVersionInfoSizeWFn>(module, "GetFileVersionInfoSizeW");
  api->GetFileVersionInfo = Bind<GetFileVersionInfoWFn>(module, "GetFileVersionInfoW");
  api->VerQueryValue = Bind<VerQueryValueWFn>(module, "VerQueryValueW");
  if (api->GetFileVersionInfoSize == nullptr || api->GetFileVersionInfo == nullptr ||
      api->VerQueryValue == nullptr) {
    DWORD code = FailedCallCode(ERROR_PROC_NOT_FOUND);
    FreeLibrary(module);
    *api = VersionApi{};
    return code;
  }
  api->Module = module;
  return ERROR_SUCCESS;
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
