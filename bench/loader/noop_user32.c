/* The second reference: does nothing either, but imports user32 like the
   Loader, so the benchmark can tell Wine's cost of user32 from the Loader's
   own work. */
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

void __stdcall NoopMain(void) {
  /* Never true; the call only puts user32 into the import table. */
  if (GetCommandLineW() == NULL) MessageBeep(0);
  ExitProcess(0);
}
