// Holds a file open as a running program holds one of its files (reading,
// sharing reading only), so that an installation that must move it fails:
//   kel-e2e-holder FILE READY STOP
// opens FILE, creates READY, and closes FILE once STOP exists (or after five
// minutes). Exit code 0, or the error of the open. A FILE whose name ends in
// ".dll" is loaded as a library instead, as a program holds one it runs:
// then it can be moved but not deleted.
//   kel-e2e-holder mutex|event NAME SDDL READY STOP
// makes the named object NAME first, with the security descriptor SDDL (a
// mutex owned by this program), as another program that took a setup's
// name would, and holds it as above.
#include <windows.h>
#include <sddl.h>

#include <cstdio>
#include <cstring>

namespace {

bool Exists(const char* path) { return GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES; }

void Touch(const char* path) {
  HANDLE ready = CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (ready != INVALID_HANDLE_VALUE) CloseHandle(ready);
}

int HoldObject(char** argv) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(argv[3], SDDL_REVISION_1, &descriptor, nullptr)) {
    std::fprintf(stderr, "kel-e2e-holder: %s: error %lu\n", argv[3], GetLastError());
    return 2;
  }
  SECURITY_ATTRIBUTES security = {sizeof security, descriptor, FALSE};
  bool mutex = std::strcmp(argv[1], "mutex") == 0;
  HANDLE object = mutex ? CreateMutexA(&security, TRUE, argv[2]) : CreateEventA(&security, TRUE, FALSE, argv[2]);
  DWORD code = GetLastError();
  if (object == nullptr || code == ERROR_ALREADY_EXISTS) {
    std::fprintf(stderr, "kel-e2e-holder: %s: error %lu\n", argv[2], code);
    return static_cast<int>(code != 0 ? code : 1);
  }
  Touch(argv[4]);
  for (int waited = 0; waited < 3000 && !Exists(argv[5]); ++waited) Sleep(100);
  CloseHandle(object);
  LocalFree(descriptor);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && (std::strcmp(argv[1], "mutex") == 0 || std::strcmp(argv[1], "event") == 0)) return HoldObject(argv);
  if (argc != 4) {
    std::fprintf(stderr, "usage: kel-e2e-holder FILE READY STOP | mutex|event NAME SDDL READY STOP\n");
    return 2;
  }
  size_t length = std::strlen(argv[1]);
  bool library = length > 4 && _stricmp(argv[1] + length - 4, ".dll") == 0;
  HMODULE loaded = library ? LoadLibraryExA(argv[1], nullptr, DONT_RESOLVE_DLL_REFERENCES) : nullptr;
  HANDLE file = library ? nullptr
                        : CreateFileA(argv[1], GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (library ? loaded == nullptr : file == INVALID_HANDLE_VALUE) {
    DWORD code = GetLastError();
    std::fprintf(stderr, "kel-e2e-holder: %s: error %lu\n", argv[1], code);
    return static_cast<int>(code);
  }
  Touch(argv[2]);
  for (int waited = 0; waited < 3000 && !Exists(argv[3]); ++waited) Sleep(100);
  if (library) {
    FreeLibrary(loaded);
  } else {
    CloseHandle(file);
  }
  return 0;
}
