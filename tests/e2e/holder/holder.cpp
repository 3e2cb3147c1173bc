// Holds a file open as a running program holds one of its files (reading,
// sharing reading only), so that an installation that must move it fails:
//   kel-e2e-holder FILE READY STOP
// opens FILE, creates READY, and closes FILE once STOP exists (or after five
// minutes). Exit code 0, or the error of the open.
#include <windows.h>

#include <cstdio>

namespace {

bool Exists(const char* path) { return GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES; }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: kel-e2e-holder FILE READY STOP\n");
    return 2;
  }
  HANDLE file = CreateFileA(argv[1], GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    DWORD code = GetLastError();
    std::fprintf(stderr, "kel-e2e-holder: %s: error %lu\n", argv[1], code);
    return static_cast<int>(code);
  }
  HANDLE ready = CreateFileA(argv[2], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (ready != INVALID_HANDLE_VALUE) CloseHandle(ready);
  for (int waited = 0; waited < 3000 && !Exists(argv[3]); ++waited) Sleep(100);
  CloseHandle(file);
  return 0;
}
