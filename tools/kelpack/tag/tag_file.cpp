// kelpack tag: the per-download trailer text at the very end of a package,
// inside the certificate table when the package is signed.
#include "support/file_io.h"
#include "tag/tag_file.h"

#include <algorithm>

#include "tag/plan.h"

namespace kelpack {

TagResult TagPackage(const std::string& path, const std::string& text, TrailerForm form) {
  std::vector<BYTE> trailer = TagTrailerBytes(path, text, form);
  std::vector<BYTE> file = ReadWholeFile(path);
  PeReadAt read = MemoryReader(file);
  PeTrailerPlan plan = PlanTag(path, ReadTagBase(path, file.size(), read), read, trailer);
  // The file as a download of it would be streamed: the same plan, the same bytes.
  OutputFile out(path);
  std::vector<BYTE> chunk(1024 * 1024);
  for (uint64_t at = 0; at < plan.Size();) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), plan.Size() - at));
    Check(PeReadPlanned(plan, read, at, chunk.data(), n), path, "cannot read the package");
    out.Write(chunk.data(), n);
    at += n;
  }
  out.Commit();
  return TagResult{plan.Signed, plan.Replaced};
}

PlannedTag PlanPackageTag(const std::string& path, const std::string& text, TrailerForm form) {
  std::vector<BYTE> trailer = TagTrailerBytes(path, text, form);
  std::vector<BYTE> file = ReadWholeFile(path);
  PeReadAt read = MemoryReader(file);
  return PlannedTag{PlanTag(path, ReadTagBase(path, file.size(), read), read, trailer), form, text};
}

TrailerForm DefaultTrailerForm(const std::string& utf8Text) {
  for (char c : utf8Text) {
    if (static_cast<unsigned char>(c) >= 0x80) return TrailerForm::Utf8;
  }
  return TrailerForm::Ansi;
}

}  // namespace kelpack
