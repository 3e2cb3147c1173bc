/* The engine of the large-engine benchmark: returns at once, like an engine
   told to do nothing, but is as large as a real one. Its ".bulk" section is
   4 MiB of zeros here; the benchmark fills it with machine-code-like bytes of
   its own making before packing, so that it compresses as real code does and
   no such blob is kept in the sources. */
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

__attribute__((section(".bulk"), used)) const unsigned char BenchEngineBulk[4 << 20] = {1};

BOOL __stdcall BenchEngineEntry(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  (void)instance;
  (void)reason;
  (void)reserved;
  return TRUE;
}

DWORD __stdcall KelRunInstallerW(LPCWSTR commandLine, DWORD reserved) {
  (void)commandLine;
  (void)reserved;
  return 0;
}
