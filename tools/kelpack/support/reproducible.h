// Reproducible output: the one place where kelpack reads SOURCE_DATE_EPOCH,
// once, at the start of each command whose output depends on it (build,
// archive create). The time then travels as a value: to the archive writer
// through ArchiveWriterOptions.DefaultTimestamp, to the package's file times
// through ClampToSourceDate. The content hash and the mixing function that
// derive values from the inputs are the writer's (kel/archive_writer.h).
#pragma once

#include <cstdint>
#include <optional>

#include "kel/archive_writer.h"

namespace kelpack {

// SOURCE_DATE_EPOCH (seconds since 1970, decimal digits only) as FILETIME
// ticks; nothing when it is unset or empty. A malformed value throws
// UsageError "SOURCE_DATE_EPOCH is not a count of seconds: VALUE".
std::optional<uint64_t> ReadSourceDateEpoch();

// The reproducible-builds convention: a file time later than the source date
// is clamped to it (a fresh checkout has new times, yet must give the same
// output). Without a source date the time stays as it is.
uint64_t ClampToSourceDate(uint64_t fileTime, const std::optional<uint64_t>& sourceDate);

// Every entry without a Timestamp of its own gets the source date.
void UseSourceDate(const std::optional<uint64_t>& sourceDate, ArchiveWriterOptions* options);

}  // namespace kelpack
