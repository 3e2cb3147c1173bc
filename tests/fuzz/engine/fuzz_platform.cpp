// The platform part's parser under libFuzzer: whatever it accepts is one
// spelling of one meaning, so writing it back gives the same bytes, and the
// decision on it never fails for a system it could be asked about.
#include "kel/platform_part.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  PlatformRequirements parsed;
  if (ParsePlatformPart(data, static_cast<DWORD>(size), &parsed) == ERROR_SUCCESS) {
    char text[PlatformPartChars];
    DWORD length = 0;
    if (FormatPlatformPart(parsed, text, sizeof text, &length) != ERROR_SUCCESS) std::abort();
    if (length != size || std::memcmp(text, data, size) != 0) std::abort();
    const SystemPlatform systems[] = {{MachineX86, {6, 1, 7601}}, {MachineX64, {10, 0, 19045}},
                                      {MachineArm64, {10, 0, 22631}}, {MachineX64, {0, 0, 0}}};
    for (const SystemPlatform& system : systems) {
      DWORD result = CheckPlatform(parsed, system);
      if (result != ERROR_SUCCESS && result != ERROR_INSTALL_PLATFORM_UNSUPPORTED && result != ERROR_OLD_WIN_VERSION) {
        std::abort();
      }
    }
  }
  WindowsVersion version;
  ParseWindowsVersion(reinterpret_cast<const char*>(data), static_cast<DWORD>(size), &version);
  return 0;
}
