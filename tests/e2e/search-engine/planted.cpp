// The DLL a test plants beside a setup: loadable, and nothing else.
#include "kel/platform.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
