// A library that loads but has no "_KelRunInstallerW@8".
#include <cstdint>

extern "C" __attribute__((visibility("default"))) uint32_t KelSomethingElse(uint32_t value) {
  return value + 1;
}
