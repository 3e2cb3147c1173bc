// The .ico reader over arbitrary files, and what kelpack does with what it
// accepts: the icon group it makes and the resource section that holds it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "kel/pe_writer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1u << 20) return 0;
  std::vector<IconImage> images;
  std::string message;
  if (IcoRead(data, size, &images, &message) != ERROR_SUCCESS) return 0;
  std::vector<ResourceItem> items;
  if (PeSetIconGroup(&items, images, &message) != ERROR_SUCCESS) return 0;
  std::vector<BYTE> section;
  PeBuildResourceSection(items, 0x1000, &section, &message);
  return 0;
}
