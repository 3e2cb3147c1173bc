// A payload in several blocks: the .kelarch section may hold, after its
// first archive (the manifest, the package's parts and maybe files), further
// archives of the same format, each decodable on its own, so that they can be
// compressed and decoded on several cores at once.
//
// The "blocks" part of the manifest (kel/manifest.h, version 3) says how the
// payload's files (manifest order, folders not counted: they have no entry)
// are cut into those later archives; the first archive holds the files the
// index leaves over, in front of them. Its text:
//   line 1:      KEL-BLOCKS 1
//   then one line per archive after the first, in file order:
//                <entries>\t<bytes>
//   <entries>    how many file entries the archive holds, 1 or more, decimal
//   <bytes>      the sum of their sizes, decimal
// Lines end in a single line feed. An archive starts where the one before it
// ends: at its start plus the ArchiveLength of its header, which a reader
// checks against the stream it decoded (77 + the bytes consumed up to the end
// marker). A package without the part is one archive: every package of the
// earlier form reads the same.
#pragma once

#include "kel/archive.h"
#include "kel/platform.h"

#include <stdint.h>

// The part's name in the manifest.
constexpr char PayloadBlocksPartName[] = "blocks";

// Bounded, so that an index never asks for more than a few pages and a reader
// opens no more archives than a package of 4 TiB in blocks of 1 GiB.
constexpr DWORD PayloadBlockLimit = 4096;

struct PayloadBlock {
  DWORD Entries;
  uint64_t Bytes;
};

// Reads the index text: *count receives the number of archives it lists
// after the first, and, when `blocks` is not null, the first `room` of them
// are stored there (call once with null to learn the count). 0; 13 for a
// text that is not an index (header, a field that is not a decimal number,
// an archive of no entries, a sum of entries or bytes past 64 bits, more than
// PayloadBlockLimit lines); 122 (ERROR_INSUFFICIENT_BUFFER) when `room` is
// too small; 87 for a null count, or a null text with a non-zero size.
DWORD ParsePayloadBlocks(const BYTE* text, DWORD size, PayloadBlock* blocks, DWORD room,
                         DWORD* count);

// The index as a block of the heap (HeapRelease Items); zero-filled by the
// caller. A package without the part: Count 0, Items null.
struct PayloadBlockIndex {
  PayloadBlock* Items;
  DWORD Count;
};

// ParsePayloadBlocks into a new block, and the share of the first archive:
// `files`, the manifest's count of file entries, minus the index's entries,
// in *firstEntries. 0; ParsePayloadBlocks' codes; 13 when the index lists
// more entries than the manifest has files; 8. Null text with size 0: no
// index, the first archive holds every file.
DWORD ReadPayloadBlockIndex(const BYTE* text, DWORD size, uint64_t files, PayloadBlockIndex* index,
                            uint64_t* firstEntries);
void ReleasePayloadBlockIndex(PayloadBlockIndex* index);

// Reads the payload's file entries in order across its archives with one
// reader: when the archive at hand has given its share, it is checked to end
// there (its end marker, and its header's ArchiveLength against what the
// stream took) and the reader is opened anew on the next archive. Zero-filled
// by the caller, then BeginPayloadBlocks.
struct PayloadBlockCursor {
  ArchiveReader* Reader;  // the caller's; it stands in the archive at hand
  HANDLE File;            // the file the archives are read through (borrowed)
  uint64_t Start;         // the file offset of the archive at hand
  const PayloadBlock* Blocks;
  DWORD Count;
  DWORD Next;             // the index of the next archive after the first to open
  uint64_t Left;          // entries the archive at hand still holds
};

// `reader` stands in the first archive, which starts at `start` of `file`,
// after its manifest and parts; `firstEntries` of ReadPayloadBlockIndex.
void BeginPayloadBlocks(PayloadBlockCursor* cursor, ArchiveReader* reader, HANDLE file,
                        uint64_t start, const PayloadBlockIndex* index, uint64_t firstEntries);

// ReadEntryHeader of the next file entry, moving to the next archive first
// when the one at hand has given its share. Past the last share it reads on
// in the last archive (so that a caller's test for entries beyond its
// manifest works as with one archive). ReadEntryHeader's codes; 13 when an
// archive does not end after its share or its length disagrees with its
// stream; OpenArchiveOnFileAt's codes.
DWORD NextPayloadEntry(PayloadBlockCursor* cursor, EntryHeader* header);

// Where each archive after the first starts: `offsets` (`count` of them,
// the index's Count) receives the file offset of each, found from the first
// archive's `start` by reading each header's ArchiveLength through `file`
// (its pointer moves), and *largestDictionary (when given) the largest
// dictionary of them all, the first's included. 0; 13 for a header that is
// not an archive's or a length below 77; 38 when the file ends first; the
// read's and the seek's codes.
DWORD LocatePayloadBlocks(HANDLE file, uint64_t start, DWORD count, uint64_t* offsets,
                          DWORD* largestDictionary = nullptr);

// ---- Decoding the blocks on several threads -----------------------------------

// Called on a worker's thread for each file entry, in its block's order,
// with the reader standing at the entry's data (the sink decodes or skips
// them); `file` is the entry's place among the payload's files (0 first).
// Sinks of different blocks run at once. A non-zero code stops the walk.
typedef DWORD (*PayloadEntrySink)(void* context, uint64_t file, ArchiveReader* reader,
                                  const EntryHeader* header);

// Called on the caller's thread about every 50 ms while the workers run;
// FALSE stops them (1223).
typedef BOOL (*PayloadDecodeTick)(void* context);

struct PayloadDecodeRequest {
  ArchiveReader* First;   // stands after the first archive's last entry
  HANDLE File;            // the file the archives are read from (held by the caller)
  uint64_t Start;         // the first archive's offset in File
  const PayloadBlockIndex* Index;
  DWORD Threads;          // at most this many workers (fewer when threads cannot be had)
  PayloadEntrySink Sink;
  PayloadDecodeTick Tick; // null: none
  void* Context;          // for both
};

// The workers a request of `blocks` archives with a dictionary of
// `dictionary` bytes gets, out of `processors`: no more than the blocks,
// and no more dictionaries than fit 256 MiB of a 32-bit process's address
// space together (always one).
DWORD PayloadDecodeThreads(DWORD processors, DWORD blocks, DWORD dictionary);

// Checks that the first archive ends where its header says, then decodes
// the archives after it on up to Threads workers, each reading File through
// a handle of its own (ReOpenFile): a worker takes the next block not yet
// taken, so at most Threads dictionaries are held at once. Each archive
// must end after its share and where its header says. 0; else the failure of
// the earliest file in payload order (*failedFile, when given: that file's
// place, or UINT64_MAX for one of no file), with 1223 only when nothing else
// failed: ReadEntryHeader's codes (a missing entry 30), the sink's, 13 for
// an archive that does not end after its share, LocatePayloadBlocks',
// ReOpenFile's, OpenArchiveOnFileAt's, 8. Every worker has ended and released
// what it took when it returns.
DWORD DecodePayloadBlocks(const PayloadDecodeRequest* request, uint64_t* failedFile);
