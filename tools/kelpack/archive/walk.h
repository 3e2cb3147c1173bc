// The walk of an archive through its end marker: every entry header, then its
// data decoded, in stream order. `archive list` and `archive test` print and
// check what it reports, `inspect` and `verify` turn it into findings; each
// says a failure in its own words, from where the walk stopped.
#pragma once

#include <cstdint>
#include <functional>

#include "archive/location.h"
#include "kel/archive.h"

namespace kelpack {

struct ArchiveWalkEvents {
  // The archive opened; nothing was decoded yet.
  std::function<void()> Opened;
  // Each header as it is read, before its data; streamOffset is where it
  // stands in the decoded entry stream.
  std::function<void(const EntryHeader& header, uint64_t streamOffset)> Entry;
  // Each decoded piece of the data of the entry last handed to Entry (valid
  // during the call only).
  std::function<void(const BYTE* data, DWORD length)> Data;
};

// Where a walk ended.
enum class WalkStop {
  EndMarker,  // the end marker stands where the next header would begin
  Open,       // the reader refused the archive
  Header,     // an entry header could not be read
  Data,       // the data of the entry in Last could not be decoded
};

struct ArchiveWalk {
  WalkStop Stop = WalkStop::EndMarker;
  DWORD Code = ERROR_SUCCESS;  // 0 exactly when Stop is EndMarker
  uint64_t Entries = 0;        // headers read, the one whose data failed included
  uint64_t DataBytes = 0;      // data bytes of the entries decoded whole
  EntryHeader Last{};          // the last header read
  uint64_t ArchiveLength = 0;  // as the archive header states it
  ArchiveStreamInfo Stream{};  // the decoder where the walk ended (zero when not opened)
};

// Walks the archive at `location`. With a progress label, a bar on standard
// error follows the compressed bytes. Throws Failure only when no reader can
// be had; every other failure is reported in the result.
ArchiveWalk WalkArchive(const ArchiveLocation& location, const ArchiveWalkEvents& events,
                        const char* progressLabel = nullptr);

}  // namespace kelpack
