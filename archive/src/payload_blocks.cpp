#include "kel/payload_blocks.h"

namespace {

const char IndexHeader[] = "KEL-BLOCKS 1\n";
constexpr DWORD IndexHeaderBytes = sizeof(IndexHeader) - 1;

// A decimal number of 1 to 20 digits ending at `stop`; false on anything
// else or past 64 bits.
bool ReadNumber(const BYTE* text, DWORD size, DWORD* at, BYTE stop, uint64_t* value) {
  DWORD start = *at;
  uint64_t v = 0;
  while (*at < size && text[*at] >= '0' && text[*at] <= '9') {
    uint64_t digit = static_cast<uint64_t>(text[*at] - '0');
    if (v > (UINT64_MAX - digit) / 10) return false;
    v = v * 10 + digit;
    ++*at;
  }
  if (*at == start || *at - start > 20 || *at == size || text[*at] != stop) return false;
  ++*at;
  *value = v;
  return true;
}

}  // namespace

DWORD ParsePayloadBlocks(const BYTE* text, DWORD size, PayloadBlock* blocks, DWORD room,
                         DWORD* count) {
  if (count == nullptr || (text == nullptr && size != 0)) return ERROR_INVALID_PARAMETER;
  *count = 0;
  if (size < IndexHeaderBytes || CompareBytes(text, IndexHeader, IndexHeaderBytes) != 0) {
    return ERROR_INVALID_DATA;
  }
  DWORD at = IndexHeaderBytes;
  DWORD lines = 0;
  uint64_t entries = 0;
  uint64_t bytes = 0;
  while (at < size) {
    uint64_t n = 0;
    uint64_t b = 0;
    if (lines == PayloadBlockLimit || !ReadNumber(text, size, &at, '\t', &n) ||
        !ReadNumber(text, size, &at, '\n', &b) || n == 0 || n > 0xFFFFFFFFu ||
        entries > UINT64_MAX - n || bytes > UINT64_MAX - b) {
      return ERROR_INVALID_DATA;
    }
    entries += n;
    bytes += b;
    if (blocks != nullptr && lines < room) {
      blocks[lines].Entries = static_cast<DWORD>(n);
      blocks[lines].Bytes = b;
    }
    ++lines;
  }
  *count = lines;
  return blocks != nullptr && lines > room ? ERROR_INSUFFICIENT_BUFFER : ERROR_SUCCESS;
}

DWORD ReadPayloadBlockIndex(const BYTE* text, DWORD size, uint64_t files, PayloadBlockIndex* index,
                            uint64_t* firstEntries) {
  if (index == nullptr || firstEntries == nullptr) return ERROR_INVALID_PARAMETER;
  ReleasePayloadBlockIndex(index);
  *firstEntries = files;
  if (text == nullptr && size == 0) return ERROR_SUCCESS;
  DWORD count = 0;
  DWORD result = ParsePayloadBlocks(text, size, nullptr, 0, &count);
  if (result == ERROR_SUCCESS && count > 0) {
    index->Items = static_cast<PayloadBlock*>(HeapAllocZero(SIZE_T{count} * sizeof(PayloadBlock)));
    if (index->Items == nullptr) result = ERROR_NOT_ENOUGH_MEMORY;
  }
  if (result == ERROR_SUCCESS && count > 0) {
    result = ParsePayloadBlocks(text, size, index->Items, count, &index->Count);
  }
  uint64_t listed = 0;
  for (DWORD i = 0; result == ERROR_SUCCESS && i < index->Count; ++i) listed += index->Items[i].Entries;
  if (result == ERROR_SUCCESS && listed > files) result = ERROR_INVALID_DATA;
  if (result != ERROR_SUCCESS) {
    ReleasePayloadBlockIndex(index);
    return result;
  }
  *firstEntries = files - listed;
  return ERROR_SUCCESS;
}

void ReleasePayloadBlockIndex(PayloadBlockIndex* index) {
  if (index == nullptr) return;
  HeapRelease(index->Items);
  index->Items = nullptr;
  index->Count = 0;
}

void BeginPayloadBlocks(PayloadBlockCursor* cursor, ArchiveReader* reader, HANDLE file,
                        uint64_t start, const PayloadBlockIndex* index, uint64_t firstEntries) {
  ZeroBytes(cursor, sizeof(*cursor));
  cursor->Reader = reader;
  cursor->File = file;
  cursor->Start = start;
  cursor->Blocks = index != nullptr ? index->Items : nullptr;
  cursor->Count = index != nullptr ? index->Count : 0;
  cursor->Left = firstEntries;
}

namespace {

// The archive at hand has given its share: it must end there, and its header
// must say where it ends, which is where the next one starts.
DWORD EndOfBlock(PayloadBlockCursor* cursor, uint64_t* end) {
  DWORD result = ReadArchiveEnd(cursor->Reader);
  ArchiveStreamInfo stream;
  if (result == ERROR_SUCCESS) result = QueryArchiveStream(cursor->Reader, &stream);
  if (result == ERROR_SUCCESS &&
      LoadU64(cursor->Reader->Header.ArchiveLength) != ArchiveStreamOffset + stream.CompressedBytes) {
    result = ERROR_INVALID_DATA;
  }
  *end = cursor->Start + ArchiveStreamOffset + stream.CompressedBytes;
  return result;
}

}  // namespace

DWORD NextPayloadEntry(PayloadBlockCursor* cursor, EntryHeader* header) {
  if (cursor == nullptr || cursor->Reader == nullptr) return ERROR_INVALID_PARAMETER;
  while (cursor->Left == 0 && cursor->Next < cursor->Count) {
    uint64_t next = 0;
    DWORD result = EndOfBlock(cursor, &next);
    if (result == ERROR_SUCCESS && next >= 0x80000000u) result = ERROR_INVALID_DATA;
    if (result == ERROR_SUCCESS) result = OpenArchiveOnFile(cursor->Reader, cursor->File, static_cast<DWORD>(next));
    if (result != ERROR_SUCCESS) return result;
    cursor->Start = next;
    cursor->Left = cursor->Blocks[cursor->Next++].Entries;
  }
  if (cursor->Left > 0) --cursor->Left;
  return ReadEntryHeader(cursor->Reader, header);
}

namespace {

DWORD ReadAt(HANDLE file, uint64_t offset, void* data, DWORD size) {
  LONG high = static_cast<LONG>(offset >> 32);
  SetLastError(ERROR_SUCCESS);
  DWORD low = SetFilePointer(file, static_cast<LONG>(static_cast<DWORD>(offset)), &high, FILE_BEGIN);
  if (low == INVALID_SET_FILE_POINTER && GetLastError() != ERROR_SUCCESS) return GetLastError();
  BYTE* out = static_cast<BYTE*>(data);
  while (size > 0) {
    DWORD got = 0;
    if (!ReadFile(file, out, size, &got, nullptr)) return FailedCallCode(ERROR_READ_FAULT);
    if (got == 0) return ERROR_HANDLE_EOF;
    if (got > size) got = size;
    out += got;
    size -= got;
  }
  return ERROR_SUCCESS;
}

}  // namespace

DWORD LocatePayloadBlocks(HANDLE file, uint64_t start, DWORD count, uint64_t* offsets) {
  if (offsets == nullptr && count > 0) return ERROR_INVALID_PARAMETER;
  uint64_t at = start;
  for (DWORD i = 0; i < count; ++i) {
    ArchiveHeader header;
    DWORD result = ReadAt(file, at, &header, sizeof(header));
    if (result != ERROR_SUCCESS) return result;
    uint64_t length = LoadU64(header.ArchiveLength);
    if (CompareBytes(header.Magic, ArchiveMagic, 4) != 0 || length < ArchiveStreamOffset ||
        length > UINT64_MAX - at) {
      return ERROR_INVALID_DATA;
    }
    at += length;
    offsets[i] = at;
  }
  return ERROR_SUCCESS;
}
