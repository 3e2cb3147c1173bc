// Sets the Windows attribute bits of a host file as the platform layer keeps
// them, so that kelpack packs them: kel-e2e-attributes PATH BITS
#include "kel/platform.h"

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: kel-e2e-attributes PATH BITS\n");
    return 2;
  }
  std::string path = argv[1];
  std::u16string wide(path.begin(), path.end());
  DWORD bits = static_cast<DWORD>(std::strtoul(argv[2], nullptr, 0));
  if (!SetFileAttributesW(wide.c_str(), bits)) {
    std::fprintf(stderr, "kel-e2e-attributes: %s: error %u\n", argv[1], GetLastError());
    return 1;
  }
  return 0;
}
