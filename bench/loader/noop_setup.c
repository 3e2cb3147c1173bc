/* The reference of the large-engine benchmark: does nothing either, but
   imports every DLL the Loader imports (kernel32, user32, msvcrt) and links
   the Loader's resources (manifest, version slots), so that a package of it
   with the setup's own archives costs the system what the setup costs it:
   Wine reads an image of that size whole when it maps it. */
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <wchar.h>

void __stdcall NoopMain(void) {
  /* Never true; the calls only put user32 and msvcrt into the import table. */
  if (GetCommandLineW() == NULL) MessageBeep((UINT)_wcsicmp(L"", L""));
  ExitProcess(0);
}
