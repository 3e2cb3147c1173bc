#include "tag/plan.h"

#include <algorithm>

#include "support/format.h"
#include "kel/common.h"

namespace kelpack {

std::vector<BYTE> TagTrailerBytes(const std::string& path, const std::string& text, TrailerForm form) {
  std::vector<BYTE> trailer;
  std::string message;
  DWORD code = MakeTrailerBytes(form, text, &trailer, &message);
  if (code == ERROR_NO_UNICODE_TRANSLATION) {
    message += "; --ansi writes its bytes as they are, for the system's ANSI code page";
  }
  if (code != ERROR_SUCCESS) throw Failure(path, message, code);
  return trailer;
}

PeReadAt MemoryReader(const std::vector<BYTE>& bytes) {
  return [&bytes](uint64_t offset, BYTE* data, size_t size) -> DWORD {
    if (offset > bytes.size() || size > bytes.size() - offset) return ERROR_HANDLE_EOF;
    std::copy_n(bytes.data() + offset, size, data);
    return ERROR_SUCCESS;
  };
}

PlannedPiece PlannedPieceAt(const PeTrailerPlan& plan, uint64_t offset) {
  if (offset >= plan.Size()) return {};
  if (offset >= plan.TrailerOffset()) return {false, plan.Size() - offset};
  if (offset >= plan.Keep) return {false, plan.TrailerOffset() - offset};
  uint64_t end = plan.Keep;
  for (const PeTrailerPatch& patch : plan.Patches) {
    uint64_t first = patch.Offset;
    uint64_t last = std::min<uint64_t>(first + 4, plan.Keep);
    if (offset >= first && offset < last) return {false, last - offset};
    if (first > offset) end = std::min(end, first);
  }
  return {true, end - offset};
}

PeTrailerBase ReadTagBase(const std::string& path, uint64_t size, const PeReadAt& read,
                          const std::function<void(const BYTE*, size_t)>& observe) {
  PeTrailerBase base;
  std::string message;
  DWORD code = PeReadTrailerBase(size, read, &base, &message, observe);
  if (code != ERROR_SUCCESS) throw Failure(path, message.empty() ? "cannot read the package" : message, code);
  return base;
}

PeTrailerPlan PlanTag(const std::string& path, const PeTrailerBase& base, const PeReadAt& read,
                      const std::vector<BYTE>& trailer) {
  PeTrailerPlan plan;
  std::string message;
  DWORD code = PePlanTrailer(base, read, trailer, &plan, &message);
  if (code != ERROR_SUCCESS) throw Failure(path, message.empty() ? "cannot read the package" : message, code);
  return plan;
}

const char* TrailerFormName(TrailerForm form) {
  switch (form) {
    case TrailerForm::Ansi: return "8-bit";
    case TrailerForm::Utf8: return "8-bit UTF-8";
    case TrailerForm::Utf16: return "UTF-16LE";
    default: return "none";
  }
}

namespace {

std::string LittleEndianHex(DWORD value) {
  BYTE bytes[4];
  StoreU32(bytes, value);
  return HexBytes(bytes, 4);
}

}  // namespace

JsonDocument TagPlanJson(const std::string& path, const PeTrailerPlan& plan, TrailerForm form,
                         const std::string& text) {
  JsonDocument j;
  j["schemaVersion"] = TagPlanSchemaVersion;
  j["path"] = path;
  j["untaggedSize"] = plan.SourceSize;
  j["taggedSize"] = plan.Size();
  j["signed"] = plan.Signed;
  j["replaced"] = plan.Replaced;
  j["trailer"] = {{"form", TrailerFormName(form)}, {"text", text}, {"offset", plan.TrailerOffset()}};
  JsonDocument fields = JsonDocument::array();
  for (const PeTrailerPatch& p : plan.Patches) {
    fields.push_back({{"field", p.Field},
                      {"offset", p.Offset},
                      {"old", p.OldValue},
                      {"new", p.NewValue},
                      {"bytes", LittleEndianHex(p.NewValue)}});
  }
  j["fields"] = fields;
  j["cut"] = {{"offset", plan.Keep}, {"length", plan.SourceSize - plan.Keep}};
  // The zeros by count: a short package may take up to 128 KiB of them.
  j["appended"] = {{"offset", plan.Keep},
                   {"length", plan.Size() - plan.Keep},
                   {"zeros", plan.Zeros},
                   {"bytes", HexBytes(plan.Trailer.data(), plan.Trailer.size())}};
  return j;
}

std::string TagPlanText(const std::string& path, const PeTrailerPlan& plan, TrailerForm form,
                        const std::string& text) {
  std::string out = path + ": " + std::to_string(plan.SourceSize) + " bytes untagged, " +
                    std::to_string(plan.Size()) + " tagged" +
                    (plan.Signed ? ", signed (the signature stays valid)" : "") + "\n";
  for (const PeTrailerPatch& p : plan.Patches) {
    out += "field " + std::string(p.Field) + " at " + Hex(p.Offset) + ": " + Hex(p.OldValue) + " -> " +
           Hex(p.NewValue) + "\n";
  }
  if (plan.Keep < plan.SourceSize) {
    out += "cut at " + Hex(plan.Keep) + ": " + std::to_string(plan.SourceSize - plan.Keep) + " bytes" +
           (plan.Replaced ? " (the old trailer)" : "") + "\n";
  }
  out += "append at " + Hex(plan.Keep) + ": " + std::to_string(plan.Zeros) + " zeros, then the " +
         TrailerFormName(form) + " trailer of " + std::to_string(plan.Trailer.size()) + " bytes at " +
         Hex(plan.TrailerOffset()) + ": " + text + "\n";
  return out;
}

}  // namespace kelpack
