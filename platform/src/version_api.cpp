// The binding of the version-information calls; see kel/version_api.h.
#include "kel/version_api.h"

#include "system_library.h"

#if defined(_WIN32)

DWORD VersionApiOpen(VersionApi* api) {
  if (api == nullptr) return ERROR_INVALID_PARAMETER;
  *api = VersionApi{};
  static const WCHAR kName[] = L"\\version.dll";
  DWORD result = LoadSystemLibrary(kName, &api->Module);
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

// The host's calls are the stand-ins of version-host/version.cpp.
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
