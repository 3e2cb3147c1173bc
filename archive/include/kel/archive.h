// Archives: the on-disk records, the buffered file streams and the reader
// that opens an archive at an offset inside a file, checks it, decodes its
// LZMA1 stream and skips or extracts its entries.
//
// Every operation returns a 32-bit Windows error code, 0 for success, unless
// said otherwise. All on-disk integers are little-endian; the records below
// are byte arrays so that their layout is the file's on every host, and their
// fields are read with LoadU32/LoadU64 (kel/common.h) or the accessors here.
#pragma once

#include "kel/common.h"
#include "kel/platform.h"

#include <stdint.h>

// ---- Constants -------------------------------------------------------------

// The block of every file stream and the decoding chunk.
constexpr DWORD StreamBlockSize = 65536;

typedef uint64_t EntryId;
// The engine library, the single entry of the .kelstub archive.
constexpr EntryId EngineEntryId = 0xFFFFFFFFFFFF000Full;

// "kla3" and "kle3" as they stand in the file.
constexpr BYTE ArchiveMagic[4] = {0x6B, 0x6C, 0x61, 0x33};
constexpr BYTE EntryMagic[4] = {0x6B, 0x6C, 0x65, 0x33};
constexpr uint32_t ArchiveVersion = 0x00070003u;

// Bit 0 of ArchiveHeader.Flags: a CheckBlock mismatch means "encrypted"
// (6001) rather than "corrupt" (13).
constexpr uint32_t ArchiveFlagEncrypted = 0x1u;

// The exclusive-or that every writer and reader of the format shares: the two
// words of a CheckBlock differ from archive to archive, their exclusive-or is
// always this.
constexpr uint32_t CheckValue = 0x4B1E5A3Cu;

// The standard LZMA1 properties byte is (pb * 5 + lp) * 9 + lc; 225 and above
// cannot be split into lc < 9, lp < 5, pb < 5.
constexpr DWORD PropertiesByteLimit = 225;

// Offset of the LZMA1 stream from the archive start (header, check block and
// properties before it).
constexpr DWORD ArchiveStreamOffset = 77;

// Progress messages posted to ProgressWindow (wParam always 0).
constexpr UINT ProgressMsgName = WM_USER + 0x1000;  // lParam: const WCHAR* name
constexpr UINT ProgressMsgSize = 0x1401;            // lParam: const BYTE* of EntryHeader.Size
constexpr UINT ProgressMsgChunk = 0x1402;           // lParam: bytes in the chunk just done
constexpr UINT ProgressMsgDone = 0x1403;            // lParam: the operation's result code
static_assert(ProgressMsgName == 0x1400, "progress messages start at 0x1400");

// ---- On-disk records ---------------------------------------------------------

struct ArchiveHeader {
  BYTE Prefix[16];       // differs from archive to archive; not read
  BYTE Magic[4];         // ArchiveMagic
  BYTE Version[4];       // u32 ArchiveVersion
  BYTE Flags[4];         // u32; bit 0 consulted only on a CheckBlock mismatch
  BYTE Reserved1[4];     // u32 0; not read
  BYTE ArchiveLength[8]; // u64: 77 + compressed stream length; not read by the reader
  BYTE Reserved2[8];     // zero; not read
  BYTE PackageCode[16];  // GUID in Windows layout; not read
};
static_assert(sizeof(ArchiveHeader) == 64, "ArchiveHeader is 64 bytes on disk");

struct CheckBlock {
  BYTE CheckWord1[4];
  BYTE CheckWord2[4];
};
static_assert(sizeof(CheckBlock) == 8, "CheckBlock is 8 bytes on disk");

struct LzmaProperties {
  BYTE PropertiesByte;
  BYTE DictionarySize[4];
};
static_assert(sizeof(LzmaProperties) == 5, "LzmaProperties is 5 bytes on disk");

// The largest dictionary a package may use. The Loader and the engine decode
// in a 32-bit process, whose decoder needs the whole dictionary as one block
// of address space: under Wine 544 MiB still ran and 576 MiB no longer did
// (the allocation fails with 8), so the limit keeps a margin below that. The
// encoder would take up to 1.5 GiB; kelpack refuses more than this, and
// verify reports a package that has more.
constexpr DWORD ArchiveDictionaryLimit = 512u << 20;

struct EntryHeader {
  BYTE Magic[4];               // EntryMagic
  BYTE Reserved1[4];           // u32, must be 0
  BYTE Id[8];                  // u64 EntryId
  BYTE Size[8];                // u64 data bytes that follow
  BYTE Timestamp[8];           // FILETIME, never zero; not read
  BYTE LastWriteTime[8];       // FILETIME given to the extracted file
  BYTE Attributes[4];          // u32 FILE_ATTRIBUTE_* applied after close
  BYTE Reserved2[4];           // u32 0; not read
  BYTE FixedProductVersion[8]; // u64: MS half high, LS half low; not read
  BYTE FixedFileVersion[8];    // u64, same shape; not read
};
static_assert(sizeof(EntryHeader) == 64, "EntryHeader is 64 bytes on disk");

inline EntryId GetEntryId(const EntryHeader& h) { return LoadU64(h.Id); }
inline uint64_t GetEntrySize(const EntryHeader& h) { return LoadU64(h.Size); }
inline DWORD GetEntryAttributes(const EntryHeader& h) { return LoadU32(h.Attributes); }
inline FILETIME GetEntryLastWriteTime(const EntryHeader& h) {
  FILETIME t;
  t.dwLowDateTime = LoadU32(h.LastWriteTime);
  t.dwHighDateTime = LoadU32(h.LastWriteTime + 4);
  return t;
}

// ---- Buffered file streams ---------------------------------------------------

// One record for both directions. ReadBuffer: unread bytes are [Cursor, End).
// WriteBuffer: pending bytes are [Start, Cursor), free space [Cursor, End).
// The record owns its block and, unless Borrowed, its handle; the owner opens
// the file and stores the handle. A closed record has null pointers,
// INVALID_HANDLE_VALUE and Borrowed FALSE.
struct FileBuffer {
  HANDLE Handle;
  BYTE* Start;
  BYTE* Cursor;
  BYTE* End;
  BOOL Borrowed;  // the handle is the caller's: closing the record leaves it open
};

// Prepares an empty ReadBuffer over a new block of `capacity` bytes.
// 87: null buffer, or a capacity below StreamBlockSize (a refill always asks
//     for StreamBlockSize bytes, so a smaller block would be overrun).
// 8:  the block cannot be allocated.
// On failure the record is left closed.
DWORD InitReadBuffer(FileBuffer* buffer, DWORD capacity);

// Does nothing while unread bytes remain. Otherwise restarts at Start and
// reads until the block holds StreamBlockSize bytes or the file ends; short
// reads are followed by further reads.
// 0:     bytes are available (also a short block at end of file).
// 38:    end of file before any byte.
// other: ReadFile failed (GetLastError); bytes read before stay unread.
// 87:    null buffer or no block.
DWORD RefillReadBuffer(FileBuffer* buffer);

// Copies `count` bytes to `destination`, refilling as needed.
// 87: null buffer or null destination (also with count 0).
// 38: the file ends first; bytes copied before stay in destination and are
//     consumed. other: a refill's ReadFile failure that left the buffer empty.
DWORD ReadExactly(FileBuffer* buffer, void* destination, DWORD count);

// Prepares a WriteBuffer: Cursor = Start, End = Start + capacity.
// 87: null buffer or capacity 0. 8: no block. On failure the record is closed.
DWORD InitWriteBuffer(FileBuffer* buffer, DWORD capacity);

// Writes every pending byte; with nothing pending no WriteFile is made.
// 0: all written, Cursor = Start. 39: WriteFile succeeded with 0 bytes.
// other: WriteFile failed (GetLastError). 87: null buffer or no block.
// After a failure the stream may only be closed.
DWORD FlushWriteBuffer(FileBuffer* buffer);

// Closes the handle (if any, and not Borrowed) and releases the block; does
// not flush. Always 0; a null buffer or a second close does nothing.
DWORD CloseFileBuffer(FileBuffer* buffer);

// ---- Archive reader ------------------------------------------------------------

// Asked after each decoded chunk whether to go on: 0 stops the operation with
// 1223 (ERROR_CANCELLED). Called only while a ProgressWindow is attached.
typedef INT(CALLBACK* ProgressCallback)();

// The LZMA1 decoder of one open archive (owned by its reader; opaque).
struct DecoderState;

struct ArchiveReader {
  ArchiveHeader Header;      // the archive's first 64 bytes as read
  FileBuffer Input;          // the ReadBuffer over the archive file
  DecoderState* Decoder;     // null while closed
  HWND ProgressWindow;       // null: no messages, no callback
  ::ProgressCallback ProgressCallback;
};

// Where a decoding step gets its input: PullInput over a reader's Input.
struct InputSource;
typedef DWORD (*InputPuller)(const InputSource* source, const BYTE** block, DWORD* length);
struct InputSource {
  InputPuller Pull;
  ArchiveReader* Reader;
};

// Hands the decoder every unread byte of the reader's Input (the block
// itself, no copy) and marks them consumed; refills first when none are left.
// Returns 0 with a non-empty block, or 1 (not a Windows code) with nothing
// when no byte can be had (end of file or a failed read).
DWORD PullInput(const InputSource* source, const BYTE** block, DWORD* length);

// Decodes up to n bytes of the entry stream to `output`, *produced set to the
// count. 0 with n bytes: progress. 0 with fewer: the end marker was reached in
// this step; every later step gives 0 with 0 bytes. 87: a null decoder, input,
// puller or `produced`, or a null output for n > 0 (nothing decoded). Any
// other non-zero value ends the step: the puller's own value when it failed
// (PullInput's 1, not a Windows code), 1 when it handed over nothing, or the
// decoding library's failure as a Windows code (30 corrupt or truncated
// stream, 8 memory short). Input is pulled only once everything handed over
// before is consumed.
DWORD DecodeStep(DecoderState* decoder, const InputSource* input, void* output, DWORD n,
                 DWORD* produced);

// A new, closed reader (no window, no callback), or null when memory is short.
ArchiveReader* CreateArchiveReader();

// Attaches (or, with nulls, detaches) the progress window and callback.
// 87: null reader.
DWORD SetArchiveProgress(ArchiveReader* reader, HWND window, ::ProgressCallback callback);

// Opens the archive that starts at `offset` in the file at `path` and
// positions it before the first EntryHeader. Tests in this order:
// 87 null reader or path (nothing else happens); 8 no read block; CreateFileW's
// code; offset != 0: SetFilePointer's code (an offset of 2^31 or more is a
// negative distance and fails there); the 64-byte header: 38 if the file ends
// (also offset at or beyond the end), ReadFile's code; 13 wrong Magic or
// Version; the CheckBlock: 38/ReadFile's code, mismatch 6001 with Flags bit 0
// set, else 13; the LzmaProperties: 38/ReadFile's code; 8 no DecoderState;
// 1114 PropertiesByte >= 225, or lc + lp > 4, which the decoding library
// cannot take; 8 the library's coder or dictionary cannot be allocated (a
// very large DictionarySize ends here). A DictionarySize of 0 is taken as 1.
// On failure the reader is closed again (Header keeps what was read).
DWORD OpenArchive(ArchiveReader* reader, LPCWSTR path, DWORD offset);

// OpenArchive over a file the caller has open for reading and keeps owning:
// the reader reads through `file` from `offset` (moving its file pointer)
// and never closes it, so that the caller can read the file it holds, not
// whatever its path names by then. The same tests and codes, with 87 for a
// null reader or a file that is null or INVALID_HANDLE_VALUE in place of the
// path's, and no CreateFileW. `file` must stay open until the reader is
// closed; after CloseArchive (or a failed open) it is still open and usable.
DWORD OpenArchiveOnFile(ArchiveReader* reader, HANDLE file, DWORD offset);

// OpenArchiveOnFile at any offset of the file, 2 GiB and beyond (a payload's
// later blocks in a large package): the same codes.
DWORD OpenArchiveOnFileAt(ArchiveReader* reader, HANDLE file, uint64_t offset);

// Zero-fills *header (when given), decodes the next 64 bytes into it and
// tests them. 87 null reader or header (also a reader that is not open);
// 30 fewer than 64 bytes (end marker: the archive is exhausted, or a corrupt
// or truncated stream); 13 Magic not "kle3"; 23 Reserved1 not 0.
DWORD ReadEntryHeader(ArchiveReader* reader, EntryHeader* header);

// Reads headers, skipping entries, until one has Id == id; the first match is
// taken and the stream stands at its data. 87 null reader or header; the
// codes of ReadEntryHeader (30 when the id is absent) and of SkipEntry.
DWORD FindEntry(ArchiveReader* reader, EntryHeader* header, EntryId id);

// Decodes and discards header->Size bytes in StreamBlockSize chunks through
// one scratch block. 87 null reader or header (nothing else happens, also for
// a reader that is not open); 8 no scratch block (nothing decoded); 30
// decoding failed; 38 the end marker came first; 1223 the callback asked to
// stop. Progress: Name "---", Size, per chunk Chunk + callback, Done.
DWORD SkipEntry(ArchiveReader* reader, const EntryHeader* header);

// Receives each decoded chunk of ReadEntryData (at most StreamBlockSize
// bytes, valid only during the call). A non-zero return stops the operation
// with that code.
typedef DWORD (*EntryDataSink)(void* context, const BYTE* data, DWORD length);

// Like SkipEntry, with the same codes and progress, but hands every chunk to
// `sink` (null: discard) before the progress of that chunk; a sink's non-zero
// code ends it with that code.
DWORD ReadEntryData(ArchiveReader* reader, const EntryHeader* header, EntryDataSink sink,
                    void* context);

// Writes the entry's data to `destination`: clears read-only and system on an
// existing destination that is not a link or junction, creates it anew
// without following a link at the name (under Wine and the host the open
// refuses one: 1921; Windows replaces the link itself), decodes each chunk straight into the
// write block and flushes it, then sets LastWriteTime (through the handle),
// and Attributes (both through the handle), and closes.
// 87 null reader, header or destination, or a reader that is not open
// (nothing else happens); 8 no write block (destination not created);
// CreateFileW's code; 30 decoding failed; 38 end marker first; 39 or
// WriteFile's code; 1223 callback asked to stop. On failure the
// destination stays with the chunks flushed so far, without time and
// attributes. Results of setting the time and the attributes are not looked at.
DWORD ExtractEntryToFile(ArchiveReader* reader, const EntryHeader* header, LPCWSTR destination);

// ExtractEntryToFile with an observer: `sink` (null: none) sees each chunk as
// it is decoded, before it is written, so a caller can count its own
// progress or stop (a non-zero code ends the extraction with that code, the
// destination left as a failed ExtractEntryToFile leaves it). The codes and
// the window's progress are ExtractEntryToFile's.
DWORD ExtractEntryToFileObserved(ArchiveReader* reader, const EntryHeader* header,
                                 LPCWSTR destination, EntryDataSink sink, void* context);

// ExtractEntryToFileObserved for a destination that must not stand: the
// file is created new (80 when anything stands at its name, a link
// included: nothing there is written through or replaced), without a look
// at its name first. For a folder of the caller's own, which the caller
// knows holds nothing at that name.
DWORD ExtractEntryToNewFileObserved(ArchiveReader* reader, const EntryHeader* header,
                                    LPCWSTR destination, EntryDataSink sink, void* context);

// Releases the decoder and closes Input. 87 null reader; else 0, also twice.
DWORD CloseArchive(ArchiveReader* reader);

// CloseArchive, then frees the reader. 87 null reader; else 0.
DWORD DestroyArchiveReader(ArchiveReader* reader);

// Creates a reader, opens the archive, finds `id` and writes it to
// `destination`; destroys the reader on every path. 8 no reader; otherwise
// the first failure of OpenArchive, FindEntry, ExtractEntryToFile.
DWORD ExtractEntry(LPCWSTR archivePath, DWORD archiveOffset, EntryId id, LPCWSTR destination);

// What an extraction wrote, kept in one heap block of at least Size bytes
// (the owner releases Data with HeapRelease).
struct EntryBytes {
  BYTE* Data;
  DWORD Size;
};

// ExtractEntry that also keeps a copy of the bytes it writes, so that a
// caller can check the written file without decoding the archive again.
// With a null `kept` it is ExtractEntry. Once the entry is found, a first
// block of its size, but at most 4 MiB, is allocated before the destination
// is created (8 when it cannot be had); the block grows as more decodes (8
// when it cannot, the destination then left as by a failed write). So a
// Size that claims more than the stream holds, 4 GiB or more included,
// fails with the stream's 38 or 30 as ExtractEntry does. On success *kept
// holds every byte of the entry; on failure it is empty (null, 0), the block
// released.
DWORD ExtractEntryKeeping(LPCWSTR archivePath, DWORD archiveOffset, EntryId id,
                          LPCWSTR destination, EntryBytes* kept);

// ExtractEntryKeeping through a file the caller has open and keeps owning
// (OpenArchiveOnFile): the same codes, with OpenArchiveOnFile's for the open.
DWORD ExtractEntryKeepingOnFile(HANDLE archiveFile, DWORD archiveOffset, EntryId id,
                                LPCWSTR destination, EntryBytes* kept);

// Decodes on after the last entry a caller wants and tests that the stream
// ends there: 0 when the end marker comes at once; 13 (ERROR_INVALID_DATA)
// when more bytes decode (another entry, or what a damaged stream decodes
// to); 30 when decoding fails or the input ends before the marker. 87 null
// reader or a reader that is not open.
DWORD ReadArchiveEnd(ArchiveReader* reader);

// ExtractEntryKeepingOnFile for the entry that must end the archive (the
// engine, the only entry of .kelstub): once it is written, ReadArchiveEnd's
// test; its 13 or 30 fail the extraction like any failure after the
// destination was created (the destination stays, the kept block is
// released). The format carries no checksum, so only a stream decoded to its
// end marker shows that a damaged byte did not decode to other data.
DWORD ExtractFinalEntryKeepingOnFile(HANDLE archiveFile, DWORD archiveOffset, EntryId id,
                                     LPCWSTR destination, EntryBytes* kept);

// What the decoder has done so far, for tools that check an archive's
// structure (the Loader does not need it).
struct ArchiveStreamInfo {
  BOOL EndMarkerReached;     // the end marker has been decoded
  uint64_t CompressedBytes;  // stream bytes the decoder consumed (from offset 77)
  uint64_t DecodedBytes;     // entry-stream bytes produced
};
// 87 null reader or info; 6 (ERROR_INVALID_HANDLE) the reader is not open.
DWORD QueryArchiveStream(const ArchiveReader* reader, ArchiveStreamInfo* info);
