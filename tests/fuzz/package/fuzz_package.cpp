// The package parts that read bytes from outside: the manifest parser (an
// engine reads it from any package), and the PE writer's readers, which
// inspect and verify run over any file.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "kel/manifest.h"
#include "kel/pe_writer.h"

namespace {
DWORD Visit(void* context, const ManifestItem* item) {
  // Touch every byte the parser hands out.
  unsigned sum = 0;
  for (DWORD i = 0; i < item->PathBytes; ++i) sum += static_cast<unsigned char>(item->Path[i]);
  *static_cast<unsigned*>(context) += sum;
  return ERROR_SUCCESS;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1u << 20) return 0;
  unsigned sum = 0;
  ParseManifest(data, static_cast<DWORD>(size), Visit, &sum);
  IsSafeManifestPath(reinterpret_cast<const char*>(data), static_cast<DWORD>(size));

  std::string message;
  DWORD n = static_cast<DWORD>(size);
  PeCheckPayloadHost(data, n, &message);
  std::vector<VersionSlot> slots;
  PeListVersionStrings(data, n, &slots, &message);
  VersionFixedInfo fixed;
  PeReadFixedVersion(data, n, &fixed);
  PeLocateTrailer(data, size, size);

  std::vector<BYTE> image(data, data + size);
  PayloadLayout layout;
  PeAddPayloadSections(&image, 100, 100, &layout, &message);
  std::vector<BYTE> file(data, data + size);
  PeWriteVersionStrings(&file, {{u"ProductName", u"fuzz"}}, &message);
  std::vector<BYTE> trailer;
  if (MakeTrailerBytes(TrailerForm::Ansi, "fuzz", &trailer, &message) == ERROR_SUCCESS) {
    PeWriteTrailer(&file, trailer, &message);
  }
  return 0;
}
