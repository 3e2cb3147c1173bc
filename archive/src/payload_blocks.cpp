/*
 * Reads a payload split over several archives that lie end to end in one file. The block index
 * gives the entries of each archive after the first; the first holds the rest of the files.
 * BeginPayloadBlocks and repeated NextPayloadEntry calls go through them in order with one reader,
 * while DecodePayloadBlocks, called once the first archive's entries are read, lets worker threads
 * take whole archives. Both finish an archive through EndOfBlock, which holds its header's length
 * against the stream. The workers share one DecodeShared, with atomics for handing out blocks and
 * stopping, and a result slot for each block.
 */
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
    // Tests before multiplying, so that v * 10 + digit cannot wrap.
    if (v > (UINT64_MAX - digit) / 10) return false;
    v = v * 10 + digit;
    ++*at;
  }
  // Leading zeros pass as long as there are at most 20 digits. A text that ends before `stop`
  // fails.
  if (*at == start || *at - start > 20 || *at == size || text[*at] != stop) return false;
  ++*at;
  *value = v;
  return true;
}

}  // namespace

DWORD ParsePayloadBlocks(const BYTE* text, DWORD size, PayloadBlock* blocks, DWORD room,
                         DWORD* count) {
  // With `blocks` null the call only checks and counts. If `room` is too small, the rest is still
  // checked and *count gives the number needed; on bad text *count stays 0, though some items may
  // already be written.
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
    // Since the sum of the entries is known not to wrap, ReadPayloadBlockIndex can add them up
    // again without a test.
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
  // This frees what the index held before, so a new index must be zeroed before its first use
  // here.
  ReleasePayloadBlockIndex(index);
  *firstEntries = files;
  // No text means no split: the first archive holds all the files.
  if (text == nullptr && size == 0) return ERROR_SUCCESS;
  DWORD count = 0;
  // The first pass finds the count for the allocation, the second fills the items.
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
  // With 10 files and blocks of 3 and 5, 8 are listed and the first archive keeps 2. An index that
  // lists more files than there are is refused, as the subtraction below would wrap.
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
  // The cursor only borrows the reader, the file and the index items, so they must outlive it. The
  // reader must already be open on the archive at `start`, since only later ones are opened by
  // NextPayloadEntry.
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
  // The header's length counts from the start of the archive, so the part before the stream is
  // added to the compressed bytes.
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
  // With 2 files in the first archive and one block of 3, the first two calls bring Left to 0. The
  // third ends the first archive, opens the next at its end, sets Left to 3 and takes one, leaving
  // 2.
  while (cursor->Left == 0 && cursor->Next < cursor->Count) {
    uint64_t next = 0;
    DWORD result = EndOfBlock(cursor, &next);
    if (result == ERROR_SUCCESS) result = OpenArchiveOnFileAt(cursor->Reader, cursor->File, next);
    if (result != ERROR_SUCCESS) return result;
    cursor->Start = next;
    cursor->Left = cursor->Blocks[cursor->Next++].Entries;
  }
  // After the last block Left stays at 0, and ReadEntryHeader decides what a further call returns.
  if (cursor->Left > 0) --cursor->Left;
  return ReadEntryHeader(cursor->Reader, header);
}

namespace {

DWORD ReadAt(HANDLE file, uint64_t offset, void* data, DWORD size) {
  LONG high = static_cast<LONG>(offset >> 32);
  // INVALID_SET_FILE_POINTER is also a valid low half of an offset, so only the error code,
  // cleared beforehand, tells a failure.
  SetLastError(ERROR_SUCCESS);
  DWORD low = SetFilePointer(file, static_cast<LONG>(static_cast<DWORD>(offset)), &high, FILE_BEGIN);
  if (low == INVALID_SET_FILE_POINTER && GetLastError() != ERROR_SUCCESS) return GetLastError();
  BYTE* out = static_cast<BYTE*>(data);
  while (size > 0) {
    DWORD got = 0;
    if (!ReadFile(file, out, size, &got, nullptr)) return FailedCallCode(ERROR_READ_FAULT);
    // A read that succeeds with 0 bytes is the end of the file; without this test the loop would
    // never end.
    if (got == 0) return ERROR_HANDLE_EOF;
    if (got > size) got = size;
    out += got;
    size -= got;
  }
  return ERROR_SUCCESS;
}

}  // namespace

DWORD LocatePayloadBlocks(HANDLE file, uint64_t start, DWORD count, uint64_t* offsets, DWORD* largestDictionary) {
  if (offsets == nullptr && count > 0) return ERROR_INVALID_PARAMETER;
  if (largestDictionary != nullptr) *largestDictionary = 0;
  uint64_t at = start;
  // There is one turn more than `count`, because the first archive has no offset slot but its
  // dictionary counts too. From start 1000 with lengths 300 and 500, the offsets are 1300 and
  // 1800.
  for (DWORD i = 0; i <= count; ++i) {
    // The header, the check block and the properties.
    BYTE front[ArchiveStreamOffset];
    DWORD result = ReadAt(file, at, front, sizeof front);
    if (result != ERROR_SUCCESS) return result;
    const ArchiveHeader* header = reinterpret_cast<const ArchiveHeader*>(front);
    if (CompareBytes(header->Magic, ArchiveMagic, 4) != 0) return ERROR_INVALID_DATA;
    // The dictionary size follows the first byte of the properties.
    DWORD dictionary = LoadU32(front + sizeof(ArchiveHeader) + sizeof(CheckBlock) + 1);
    if (largestDictionary != nullptr && dictionary > *largestDictionary) *largestDictionary = dictionary;
    if (i == count) break;
    uint64_t length = LoadU64(header->ArchiveLength);
    // The lower bound makes each turn move forward, and the upper one keeps `at` from wrapping.
    if (length < ArchiveStreamOffset || length > UINT64_MAX - at) return ERROR_INVALID_DATA;
    at += length;
    offsets[i] = at;
  }
  return ERROR_SUCCESS;
}

DWORD PayloadDecodeThreads(DWORD processors, DWORD blocks, DWORD dictionary) {
  DWORD threads = processors < blocks ? processors : blocks;
  constexpr DWORD DictionaryBudget = 256u << 20;
  // Each thread is reckoned with a dictionary of its own within 256 MiB. For 8 processors, 6
  // blocks and 64 MiB dictionaries, 6 is cut to 4. A dictionary above the budget gives 0, which
  // becomes 1 thread below.
  DWORD fit = dictionary == 0 ? threads : DictionaryBudget / dictionary;
  if (threads > fit) threads = fit;
  return threads == 0 ? 1 : threads;
}

namespace {

constexpr uint64_t NoFile = UINT64_MAX;

// Lives on the stack of DecodePayloadBlocks, which waits for its workers before returning. While
// they run, a slot of Failed or Codes is written only by the worker that took that block, so the
// arrays need no atomics.
struct DecodeShared {
  const PayloadDecodeRequest* Request;
  uint64_t* Offsets;  // each archive after the first
  uint64_t* Firsts;   // the place of each one's first file
  DWORD* Codes;       // each one's result
  uint64_t* Failed;   // the file each one failed at
  DWORD Next;         // the next block to take (atomic)
  LONG Stop;          // set once the tick asked to stop (atomic)
  DWORD FailedBlock;  // the earliest block that failed so far; UINT32_MAX: none (atomic)
};

// A block behind one that failed stops; the blocks before it go on, since
// one of them may fail earlier in payload order.
bool Stopped(DecodeShared* shared, DWORD block) {
  return __atomic_load_n(&shared->Stop, __ATOMIC_ACQUIRE) != 0 ||
         block > __atomic_load_n(&shared->FailedBlock, __ATOMIC_ACQUIRE);
}

void StopAll(DecodeShared* shared) { __atomic_store_n(&shared->Stop, 1, __ATOMIC_RELEASE); }

void StopAfter(DecodeShared* shared, DWORD block) {
  DWORD seen = __atomic_load_n(&shared->FailedBlock, __ATOMIC_ACQUIRE);
  // FailedBlock only ever goes down. A failed exchange reloads `seen`: with 5 stored, block 3
  // replaces it and block 7 changes nothing.
  while (block < seen &&
         !__atomic_compare_exchange_n(&shared->FailedBlock, &seen, block, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
  }
}

// One archive after the first, through `reader` over `file`.
DWORD DecodeBlock(DecodeShared* shared, DWORD block, ArchiveReader* reader, HANDLE file) {
  const PayloadDecodeRequest* request = shared->Request;
  uint64_t start = shared->Offsets[block];
  DWORD result = OpenArchiveOnFileAt(reader, file, start);
  DWORD entries = request->Index->Items[block].Entries;
  for (DWORD k = 0; result == ERROR_SUCCESS && k < entries; ++k) {
    // Set before the file is touched, so an early return leaves the place where the block stopped.
    shared->Failed[block] = shared->Firsts[block] + k;
    if (Stopped(shared, block)) return ERROR_CANCELLED;
    EntryHeader header;
    result = ReadEntryHeader(reader, &header);
    if (result == ERROR_SUCCESS) result = request->Sink(request->Context, shared->Failed[block], reader, &header);
  }
  if (result != ERROR_SUCCESS) return result;
  // The files are done; a failure from here on belongs to the end of the archive and names no
  // file.
  shared->Failed[block] = NoFile;
  PayloadBlockCursor end;
  // This cursor only carries the reader and the start to EndOfBlock.
  BeginPayloadBlocks(&end, reader, file, start, nullptr, 0);
  uint64_t next = 0;
  return EndOfBlock(&end, &next);
}

DWORD WINAPI DecodeWorker(LPVOID parameter) {
  DecodeShared* shared = static_cast<DecodeShared*>(parameter);
  const PayloadDecodeRequest* request = shared->Request;
  HANDLE file = INVALID_HANDLE_VALUE;
  ArchiveReader* reader = nullptr;
  DWORD taken = 0;
  for (;;) {
    // Numbers are handed out once each and in rising order. Whatever a worker takes after a
    // failure of its own therefore lies behind that failure and is stopped.
    DWORD block = __atomic_fetch_add(&shared->Next, 1, __ATOMIC_ACQ_REL);
    if (block >= request->Index->Count) break;
    DWORD result = ERROR_SUCCESS;
    if (Stopped(shared, block)) {
      // A stopped block still gets a code; otherwise its zeroed slot would read as success.
      result = ERROR_CANCELLED;
    } else if (taken++ == 0) {
      // A position of its own in the file the caller holds, not a new open
      // of its name.
      file = ReOpenFile(request->File, GENERIC_READ, FILE_SHARE_READ, FILE_FLAG_SEQUENTIAL_SCAN);
      if (file == INVALID_HANDLE_VALUE) result = FailedCallCode(ERROR_INVALID_HANDLE);
      if (result == ERROR_SUCCESS) {
        // The reader and the file handle are made with the first block and serve the worker's
        // later ones.
        reader = CreateArchiveReader();
        if (reader == nullptr) result = ERROR_NOT_ENOUGH_MEMORY;
      }
    } else if (reader == nullptr) {
      result = ERROR_NOT_ENOUGH_MEMORY;
    }
    if (result == ERROR_SUCCESS) result = DecodeBlock(shared, block, reader, file);
    shared->Codes[block] = result;
    // A sink's own stop (a Cancel) stops every block; a failure only those
    // behind it.
    if (result == ERROR_CANCELLED && !Stopped(shared, block)) StopAll(shared);
    else if (result != ERROR_SUCCESS && result != ERROR_CANCELLED) StopAfter(shared, block);
  }
  if (reader != nullptr) DestroyArchiveReader(reader);
  if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
  return 0;
}

}  // namespace

DWORD DecodePayloadBlocks(const PayloadDecodeRequest* request, uint64_t* failedFile) {
  if (failedFile != nullptr) *failedFile = NoFile;
  if (request == nullptr || request->First == nullptr || request->Index == nullptr || request->Sink == nullptr) {
    return ERROR_INVALID_PARAMETER;
  }
  // The first archive holds what the caller read from it, and nothing more.
  PayloadBlockCursor first;
  // The caller must have read the entries of the first archive through request->First, as
  // EndOfBlock expects the end next.
  BeginPayloadBlocks(&first, request->First, request->File, request->Start, nullptr, 0);
  uint64_t end = 0;
  DWORD result = EndOfBlock(&first, &end);
  DWORD count = request->Index->Count;
  if (result != ERROR_SUCCESS || count == 0) return result;

  DecodeShared shared;
  ZeroBytes(&shared, sizeof shared);
  shared.Request = request;
  shared.FailedBlock = UINT32_MAX;
  shared.Offsets = static_cast<uint64_t*>(HeapAllocZero(SIZE_T{count} * sizeof(uint64_t)));
  shared.Firsts = static_cast<uint64_t*>(HeapAllocZero(SIZE_T{count} * sizeof(uint64_t)));
  shared.Failed = static_cast<uint64_t*>(HeapAllocZero(SIZE_T{count} * sizeof(uint64_t)));
  shared.Codes = static_cast<DWORD*>(HeapAllocZero(SIZE_T{count} * sizeof(DWORD)));
  DWORD threads = request->Threads == 0 ? 1 : request->Threads;
  if (threads > count) threads = count;
  HANDLE* workers = static_cast<HANDLE*>(HeapAllocZero(SIZE_T{threads} * sizeof(HANDLE)));
  if (shared.Offsets == nullptr || shared.Firsts == nullptr || shared.Failed == nullptr || shared.Codes == nullptr ||
      workers == nullptr) {
    result = ERROR_NOT_ENOUGH_MEMORY;
  }
  DWORD dictionary = 0;
  if (result == ERROR_SUCCESS) {
    result = LocatePayloadBlocks(request->File, request->Start, count, shared.Offsets, &dictionary);
  }
  // The end that the first reader reached and the length in the first header must name the same
  // place for the second archive.
  if (result == ERROR_SUCCESS && shared.Offsets[0] != end) result = ERROR_INVALID_DATA;
  // The dictionary sizes are known only now, so the thread count is cut a second time.
  DWORD fit = PayloadDecodeThreads(threads, count, dictionary);
  if (threads > fit) threads = fit;
  uint64_t place = 0;
  for (DWORD b = 0; result == ERROR_SUCCESS && b < count; ++b) {
    // Places count from the first file after the first archive: with blocks of 3 and 5 files they
    // start at 0 and 3.
    shared.Firsts[b] = place;
    shared.Failed[b] = NoFile;
    place += request->Index->Items[b].Entries;
  }
  DWORD started = 0;
  for (DWORD t = 0; result == ERROR_SUCCESS && t < threads; ++t) {
    workers[t] = CreateThread(nullptr, 0, DecodeWorker, &shared, 0, nullptr);
    if (workers[t] == nullptr) break;  // fewer workers, the same work
    ++started;
  }
  // Not even one thread: the work is done here, without ticks.
  if (result == ERROR_SUCCESS && started == 0) DecodeWorker(&shared);
  for (DWORD t = 0; t < started; ++t) {
    // The wait wakes every 50 ms for Tick, which so runs on the calling thread. After a stop the
    // wait still goes on, because the workers use `shared` until they end.
    while (WaitForSingleObject(workers[t], 50) == WAIT_TIMEOUT) {
      if (request->Tick != nullptr && !request->Tick(request->Context)) StopAll(&shared);
    }
    CloseHandle(workers[t]);
  }
  // The earliest file that failed for a reason of its own; a stop only
  // when nothing did.
  if (result == ERROR_SUCCESS) {
    DWORD stopped = ERROR_SUCCESS;
    uint64_t stoppedAt = NoFile;
    // The workers have ended, so the slots can be read plainly. Going up from block 0, the first
    // real failure wins: with failures in 2 and 4, block 2 is reported. A cancelled block met
    // earlier is only remembered.
    for (DWORD b = 0; b < count; ++b) {
      DWORD code = shared.Codes[b];
      if (code == ERROR_SUCCESS) continue;
      if (code == ERROR_CANCELLED) {
        if (stopped == ERROR_SUCCESS) {
          stopped = code;
          stoppedAt = shared.Failed[b];
        }
        continue;
      }
      result = code;
      if (failedFile != nullptr) *failedFile = shared.Failed[b];
      break;
    }
    if (result == ERROR_SUCCESS && stopped != ERROR_SUCCESS) {
      result = stopped;
      if (failedFile != nullptr) *failedFile = stoppedAt;
    }
    // A tick that asked to stop after the last block had ended stops nothing.
  }
  HeapRelease(workers);
  HeapRelease(shared.Codes);
  HeapRelease(shared.Failed);
  HeapRelease(shared.Firsts);
  HeapRelease(shared.Offsets);
  return result;
}
