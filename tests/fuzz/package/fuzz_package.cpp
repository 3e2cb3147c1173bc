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
  ManifestItem one, other;
  bool collide = false;
  FindCaseCollision(data, static_cast<DWORD>(size), &one, &other, &collide);
  const char* text = reinterpret_cast<const char*>(data);
  ManifestPathsCollide(text, static_cast<DWORD>(size / 2), text + size / 2,
                       static_cast<DWORD>(size - size / 2));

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
  // The resource tree read back and rewritten, with a version resource
  // built anew, as kelpack build does for texts past their slots.
  std::vector<ResourceItem> items;
  if (PeReadResources(data, n, &items, &message) == ERROR_SUCCESS) {
    VersionFixedInfo info{};
    PeReadFixedVersion(data, n, &info);
    std::vector<BYTE> block;
    if (PeBuildVersionBlock(info, 0, 0x4B0, {{u"LegalCopyright", std::u16string(120, u'c')}},
                            &block, &message) == ERROR_SUCCESS) {
      for (ResourceItem& item : items) {
        if (!item.Type.IsNamed && item.Type.Id == PeRtVersion) item.Data = block;
      }
    }
    std::vector<BYTE> rebuilt(data, data + size);
    if (PeReplaceResources(&rebuilt, items, &message) == ERROR_SUCCESS) {
      std::vector<VersionSlot> back;
      PeListVersionStrings(rebuilt.data(), static_cast<DWORD>(rebuilt.size()), &back, &message);
      PeCheckPayloadHost(rebuilt.data(), static_cast<DWORD>(rebuilt.size()), &message);
    }
  }
  VersionTranslation translation;
  PeReadVersionTranslation(data, n, &translation, &message);
  std::vector<BYTE> trailer;
  if (MakeTrailerBytes(TrailerForm::Ansi, "fuzz", &trailer, &message) == ERROR_SUCCESS) {
    PeWriteTrailer(&file, trailer, &message);
  }
  return 0;
}
