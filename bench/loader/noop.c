/* The reference of the Loader benchmark: a Windows program that starts and
   ends, with no C runtime and nothing but kernel32. */
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

void __stdcall NoopMain(void) { ExitProcess(0); }
