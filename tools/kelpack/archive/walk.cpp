/*
 * Drives an archive reader from its open to the point where it can go no further, handing what it
 * decodes to the caller's callbacks. WalkArchive alternates ReadEntryHeader and ReadEntryData; the
 * decoded data comes back in pieces through TakeData, which finds the reader, callbacks and bar in
 * a DataSink on WalkArchive's stack. A reader failure ends the loop as a stop position and a code,
 * and is sorted out after it.
 */
#include "archive/walk.h"

#include <memory>
#include <optional>

#include "support/errors.h"
#include "support/progress.h"
#include "support/text.h"

namespace kelpack {

namespace {

struct ReaderDeleter {
  void operator()(ArchiveReader* reader) const { DestroyArchiveReader(reader); }
};

struct DataSink {
  ArchiveReader* Reader;
  const ArchiveWalkEvents* Events;
  ProgressBar* Bar;        // null: no bar
  uint64_t StreamLength;   // from ArchiveLength, for the bar only
};

// Always reports success, so a Data callback cannot end the decoding by a return value. A failed
// query costs one bar update and nothing else.
DWORD TakeData(void* context, const BYTE* data, DWORD length) {
  DataSink* sink = static_cast<DataSink*>(context);
  ArchiveStreamInfo info;
  if (sink->Bar != nullptr && QueryArchiveStream(sink->Reader, &info) == ERROR_SUCCESS) {
    sink->Bar->Update(info.CompressedBytes, sink->StreamLength);
  }
  if (sink->Events->Data) sink->Events->Data(data, length);
  return ERROR_SUCCESS;
}

}  // namespace

ArchiveWalk WalkArchive(const ArchiveLocation& location, const ArchiveWalkEvents& events,
                        const char* progressLabel) {
  std::unique_ptr<ArchiveReader, ReaderDeleter> reader(CreateArchiveReader());
  if (!reader) throw Failure(location.Path, "cannot create an archive reader", ERROR_NOT_ENOUGH_MEMORY);
  ArchiveWalk walk;
  WideString path = Widen(location.Path);
  walk.Code = OpenArchive(reader.get(), path.c_str(), location.Offset);
  if (walk.Code != ERROR_SUCCESS) {
    walk.Stop = WalkStop::Open;
    return walk;
  }
  if (events.Opened) events.Opened();
  walk.ArchiveLength = LoadU64(reader->Header.ArchiveLength);
  std::optional<ProgressBar> bar;
  if (progressLabel != nullptr) bar.emplace(progressLabel);
  // A stated length at or below ArchiveStreamOffset gives 0, since the unsigned subtraction would
  // otherwise wrap to a huge total.
  DataSink sink{reader.get(), &events, bar ? &*bar : nullptr,
                walk.ArchiveLength > ArchiveStreamOffset ? walk.ArchiveLength - ArchiveStreamOffset
                                                         : 0};
  uint64_t streamOffset = 0;
  for (;;) {
    EntryHeader header;
    walk.Code = ReadEntryHeader(reader.get(), &header);
    if (walk.Code != ERROR_SUCCESS) {
      walk.Stop = WalkStop::Header;
      break;
    }
    ++walk.Entries;
    // Kept before the data is decoded, so that a data failure can still name its entry.
    walk.Last = header;
    if (events.Entry) events.Entry(header, streamOffset);
    walk.Code = ReadEntryData(reader.get(), &header, TakeData, &sink);
    if (walk.Code != ERROR_SUCCESS) {
      walk.Stop = WalkStop::Data;
      break;
    }
    walk.DataBytes += GetEntrySize(header);
    streamOffset += sizeof(EntryHeader) + GetEntrySize(header);
  }
  // Must precede the test below, which reads EndMarkerReached from it.
  QueryArchiveStream(reader.get(), &walk.Stream);
  // A header cut short by the end marker is the archive's regular end; the
  // data of an entry cut short by it is not.
  if (walk.Stop == WalkStop::Header && walk.Code == ERROR_READ_FAULT &&
      walk.Stream.EndMarkerReached) {
    walk.Stop = WalkStop::EndMarker;
    walk.Code = ERROR_SUCCESS;
  }
  if (bar) bar->Finish();
  return walk;
}

}  // namespace kelpack
