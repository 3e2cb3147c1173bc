// A test engine that shows what the Loader's DLL search leaves an engine:
// it loads kel-e2e-planted.dll by its bare name, as a careless engine would,
// while the test has put that DLL beside the setup. It returns that load's
// error (126 when the setup's folder is not searched), 0 when the planted
// DLL was loaded, or 1 when the planted DLL does not load even by its full
// path (so a 126 cannot come from a DLL that loads nowhere).
#include "kel/platform.h"

namespace {

constexpr DWORD PathChars = 1100;
const WCHAR PlantedName[] = L"kel-e2e-planted.dll";

// The folder of /d:"<setup path>" in `commandLine`, with a trailing
// separator, then the planted DLL's name; false when there is no /d:.
bool PlantedPath(LPCWSTR commandLine, WCHAR* path) {
  const WCHAR* at = commandLine;
  for (; *at != 0; ++at) {
    if (at[0] == L'/' && at[1] == L'd' && at[2] == L':' && at[3] == L'"') break;
  }
  if (*at == 0) return false;
  at += 4;
  DWORD length = 0, folder = 0;
  for (; at[length] != 0 && at[length] != L'"'; ++length) {
    if (length + 1 >= PathChars - 32) return false;
    path[length] = at[length];
    if (at[length] == L'\\') folder = length + 1;
  }
  if (folder == 0) return false;
  lstrcpyW(path + folder, PlantedName);
  return true;
}

}  // namespace

extern "C" DWORD WINAPI KelRunInstallerW(LPCWSTR commandLine, DWORD) {
  // By bare name first: once loaded by path, the name would find that module.
  HMODULE planted = LoadLibraryW(PlantedName);
  if (planted != nullptr) {
    FreeLibrary(planted);
    return ERROR_SUCCESS;
  }
  DWORD bareName = GetLastError();
  WCHAR path[PathChars];
  if (!PlantedPath(commandLine, path)) return 1;
  planted = LoadLibraryW(path);
  if (planted == nullptr) return 1;
  FreeLibrary(planted);
  return bareName;
}
