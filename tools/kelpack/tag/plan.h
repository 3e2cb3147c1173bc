// The tag as a plan: for a package and a text, the bytes in which the tagged
// file differs from the untagged one (kel/pe_writer.h's PeTrailerPlan). `tag`
// applies it to write the file, `tag --plan` prints it, and `serve` streams
// it, so the three give the same bytes. The functions throw Failure naming
// the file.
#pragma once

#include <string>
#include <vector>

#include "support/errors.h"
#include "support/json_output.h"
#include "kel/pe_writer.h"

namespace kelpack {

// The trailer bytes of `text` in `form` (MakeTrailerBytes); a refusal names
// `path`, the package it was meant for.
std::vector<BYTE> TagTrailerBytes(const std::string& path, const std::string& text, TrailerForm form);

// A PeReadAt over bytes in memory.
PeReadAt MemoryReader(const std::vector<BYTE>& bytes);

// The base of the plans for one untagged file, and one plan over it.
PeTrailerBase ReadTagBase(const std::string& path, uint64_t size, const PeReadAt& read,
                          const std::function<void(const BYTE*, size_t)>& observe = {});
PeTrailerPlan PlanTag(const std::string& path, const PeTrailerBase& base, const PeReadAt& read,
                      const std::vector<BYTE>& trailer);

// The piece of the planned file that starts at `offset` (below plan.Size()):
// how long it runs, and whether its bytes are the untagged file's own at the
// same offsets, which a server can send from the file without reading them.
// The others (a patched field, the zeros, the trailer) come from
// PeReadPlanned.
struct PlannedPiece {
  bool FromFile = false;
  uint64_t Length = 0;
};
PlannedPiece PlannedPieceAt(const PeTrailerPlan& plan, uint64_t offset);

// "8-bit", "8-bit UTF-8", "UTF-16LE", "none": the trailer forms as kelpack names them.
const char* TrailerFormName(TrailerForm form);

// tag --plan --json (support/json_output.h), and the same facts as text.
constexpr int TagPlanSchemaVersion = 1;
JsonDocument TagPlanJson(const std::string& path, const PeTrailerPlan& plan, TrailerForm form,
                         const std::string& text);
std::string TagPlanText(const std::string& path, const PeTrailerPlan& plan, TrailerForm form,
                        const std::string& text);

}  // namespace kelpack
