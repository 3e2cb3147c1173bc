#include "support/reproducible.h"

#include <cstdlib>
#include <string>

#include "support/errors.h"
#include "cli/options.h"

namespace kelpack {

std::optional<uint64_t> ReadSourceDateEpoch() {
  const char* text = std::getenv("SOURCE_DATE_EPOCH");
  if (text == nullptr || *text == 0) return std::nullopt;
  uint64_t seconds = 0;
  std::string s = text;
  if (s.find_first_not_of("0123456789") != std::string::npos || !ParseUnsigned(s, &seconds) ||
      seconds > (UINT64_MAX - UnixEpochAsFileTime) / 10000000ull) {
    throw UsageError("SOURCE_DATE_EPOCH is not a count of seconds: " + s);
  }
  return seconds * 10000000ull + UnixEpochAsFileTime;
}

uint64_t ClampToSourceDate(uint64_t fileTime, const std::optional<uint64_t>& sourceDate) {
  return sourceDate && fileTime > *sourceDate ? *sourceDate : fileTime;
}

void UseSourceDate(const std::optional<uint64_t>& sourceDate, ArchiveWriterOptions* options) {
  if (sourceDate) options->DefaultTimestamp = FileTimeFromTicks(*sourceDate);
}

}  // namespace kelpack
