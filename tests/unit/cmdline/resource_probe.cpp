// A Windows test executable that carries the loader's resources and does the
// loader's composition step on itself: it writes the engine command line made
// from its own path and its own process command line, as UTF-16LE bytes, to
// the file named by KEL_PROBE_OUT. Without that variable it only exits, so
// it can also serve as a plain PE file with the loader's resources.
#include <cstdio>
#include <cstdlib>

#include "kel/cmdline.h"
#include "kel/common.h"

int main() {
  const char* outPath = std::getenv("KEL_PROBE_OUT");
  if (outPath == nullptr) return 0;
  WCHAR path[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return 3;
  WCHAR* line = ComposeEngineCommandLine(path);
  if (line == nullptr) return 4;
  FILE* out = std::fopen(outPath, "wb");
  if (out == nullptr) return 5;
  std::fwrite(line, sizeof(WCHAR), static_cast<size_t>(lstrlenW(line)), out);
  std::fclose(out);
  HeapRelease(line);
  return 0;
}
