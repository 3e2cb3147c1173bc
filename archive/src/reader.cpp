#include "kel/archive.h"

#include <lzma.h>

#include "internal.h"

struct DecoderState {
  lzma_stream Stream;
  lzma_allocator Allocator;
  lzma_options_lzma Options;
  DWORD Lc, Lp, Pb;
  DWORD DictionarySize;  // as the archive gives it, 0 already taken as 1
  bool Finished;         // the end marker has been decoded
};

namespace {

const WCHAR SkipProgressName[] = KEL_W("---");

// liblzma's smallest dictionary window. A stored size below it (0 taken as 1
// included) gets this window: a larger window decodes every stream that the
// smaller one decodes, to the same bytes.
constexpr DWORD LzmaMinimumDictionary = 4096;

// Every allocation of an open archive comes from the process heap, so memory
// shortage is seen (and injected in tests) in one place.
void* LzmaAlloc(void*, size_t count, size_t size) {
  if (size != 0 && count > static_cast<size_t>(-1) / size) return nullptr;
  return HeapAllocZero(static_cast<SIZE_T>(count * size));
}

void LzmaFree(void*, void* block) { HeapRelease(block); }

void NoticeStart(ArchiveReader* reader, LPCWSTR name, const EntryHeader* header) {
  if (reader->ProgressWindow == nullptr) return;
  PostMessageW(reader->ProgressWindow, ProgressMsgName, 0, reinterpret_cast<LPARAM>(name));
  PostMessageW(reader->ProgressWindow, ProgressMsgSize, 0, reinterpret_cast<LPARAM>(header->Size));
  // A stop cannot be asked for before the first chunk.
  if (reader->ProgressCallback != nullptr) reader->ProgressCallback();
}

// False when the callback asks to stop.
bool NoticeChunk(ArchiveReader* reader, DWORD chunk) {
  if (reader->ProgressWindow == nullptr) return true;
  PostMessageW(reader->ProgressWindow, ProgressMsgChunk, 0, static_cast<LPARAM>(chunk));
  return reader->ProgressCallback == nullptr || reader->ProgressCallback() != 0;
}

void NoticeEnd(ArchiveReader* reader, DWORD result) {
  if (reader->ProgressWindow == nullptr) return;
  PostMessageW(reader->ProgressWindow, ProgressMsgDone, 0, static_cast<LPARAM>(result));
  if (reader->ProgressCallback != nullptr) reader->ProgressCallback();
}

InputSource ReaderInput(ArchiveReader* reader) {
  InputSource source;
  source.Pull = PullInput;
  source.Reader = reader;
  return source;
}

DWORD DecodeChunk(ArchiveReader* reader, void* output, DWORD chunk) {
  InputSource input = ReaderInput(reader);
  DWORD produced = 0;
  if (DecodeStep(reader->Decoder, &input, output, chunk, &produced) != 0) return ERROR_READ_FAULT;
  return produced < chunk ? ERROR_HANDLE_EOF : ERROR_SUCCESS;
}

// Sets up the decoder for the properties read from the archive. The
// probability model and the dictionary window are allocated by liblzma,
// through our allocator, here rather than at the first step, so that a
// shortage is reported by the open.
DWORD StartDecoder(DecoderState* decoder, const LzmaProperties& properties) {
  DWORD byte = properties.PropertiesByte;
  if (byte >= PropertiesByteLimit) return ERROR_DLL_INIT_FAILED;
  decoder->Lc = byte % 9;
  decoder->Lp = (byte / 9) % 5;
  decoder->Pb = byte / 45;
  // liblzma decodes lc + lp <= 4 only and reports more as a programming
  // error rather than an options error, so the test is ours.
  if (decoder->Lc + decoder->Lp > LZMA_LCLP_MAX) return ERROR_DLL_INIT_FAILED;
  decoder->DictionarySize = LoadU32(properties.DictionarySize);
  if (decoder->DictionarySize == 0) decoder->DictionarySize = 1;

  decoder->Allocator.alloc = LzmaAlloc;
  decoder->Allocator.free = LzmaFree;
  decoder->Allocator.opaque = nullptr;
  decoder->Stream.allocator = &decoder->Allocator;
  decoder->Options.lc = decoder->Lc;
  decoder->Options.lp = decoder->Lp;
  decoder->Options.pb = decoder->Pb;
  decoder->Options.dict_size = decoder->DictionarySize < LzmaMinimumDictionary
                                   ? LzmaMinimumDictionary
                                   : decoder->DictionarySize;
  decoder->Options.preset_dict = nullptr;
  lzma_filter filters[2];
  filters[0].id = LZMA_FILTER_LZMA1;
  filters[0].options = &decoder->Options;
  filters[1].id = LZMA_VLI_UNKNOWN;
  filters[1].options = nullptr;
  return LzmaResultCode(lzma_raw_decoder(&decoder->Stream, filters));
}

}  // namespace

DWORD PullInput(const InputSource* source, const BYTE** block, DWORD* length) {
  if (block != nullptr) *block = nullptr;
  if (length != nullptr) *length = 0;
  if (source == nullptr || source->Reader == nullptr || block == nullptr || length == nullptr) {
    return 1;
  }
  FileBuffer* input = &source->Reader->Input;
  if (input->Start == nullptr) return 1;
  if (input->Cursor == input->End) {
    // The refill's code does not matter: no bytes is the failure, whatever
    // the reason.
    RefillReadBuffer(input);
    if (input->Cursor == input->End) return 1;
  }
  *block = input->Cursor;
  *length = static_cast<DWORD>(input->End - input->Cursor);
  input->Cursor = input->End;
  return 0;
}

DWORD DecodeStep(DecoderState* decoder, const InputSource* input, void* output, DWORD n,
                 DWORD* produced) {
  if (produced != nullptr) *produced = 0;
  if (decoder == nullptr || input == nullptr || input->Pull == nullptr || produced == nullptr ||
      (output == nullptr && n != 0)) {
    return ERROR_INVALID_PARAMETER;
  }
  if (decoder->Finished || n == 0) return 0;
  lzma_stream* stream = &decoder->Stream;
  stream->next_out = static_cast<uint8_t*>(output);
  stream->avail_out = n;
  while (stream->avail_out > 0) {
    if (stream->avail_in == 0) {
      const BYTE* block = nullptr;
      DWORD length = 0;
      DWORD pulled = input->Pull(input, &block, &length);
      if (pulled == 0 && (length == 0 || block == nullptr)) pulled = 1;
      if (pulled != 0) {
        *produced = n - static_cast<DWORD>(stream->avail_out);
        return pulled;
      }
      stream->next_in = block;
      stream->avail_in = length;
    }
    lzma_ret r = lzma_code(stream, LZMA_RUN);
    if (r == LZMA_STREAM_END) {
      decoder->Finished = true;
      break;
    }
    if (r != LZMA_OK) {
      *produced = n - static_cast<DWORD>(stream->avail_out);
      DWORD code = LzmaResultCode(r);
      return code != 0 ? code : 1;
    }
  }
  *produced = n - static_cast<DWORD>(stream->avail_out);
  stream->next_out = nullptr;
  stream->avail_out = 0;
  return 0;
}

ArchiveReader* CreateArchiveReader() {
  ArchiveReader* reader = static_cast<ArchiveReader*>(HeapAllocZero(sizeof(ArchiveReader)));
  if (reader != nullptr) reader->Input.Handle = INVALID_HANDLE_VALUE;
  return reader;
}

DWORD SetArchiveProgress(ArchiveReader* reader, HWND window, ::ProgressCallback callback) {
  if (reader == nullptr) return ERROR_INVALID_PARAMETER;
  reader->ProgressWindow = window;
  reader->ProgressCallback = callback;
  return ERROR_SUCCESS;
}

namespace {

// The one open of both forms: `path` names the file to open, or is null for
// `file`, the caller's handle, which the reader borrows; with `here` the
// caller has put the handle's pointer at the archive already (a parameter of
// the template, so that the Loader's forms are the code they were).
template <bool here = false>
DWORD OpenArchiveOn(ArchiveReader* reader, LPCWSTR path, HANDLE file, DWORD offset) {
  if (reader == nullptr) return ERROR_INVALID_PARAMETER;
  // Opening an open reader must not leak what it holds, and every failure
  // leaves the reader closed.
  CloseArchive(reader);
  if (path == nullptr && (file == nullptr || file == INVALID_HANDLE_VALUE)) {
    return ERROR_INVALID_PARAMETER;
  }

  // Everything taken is stored in the reader at once, so that the one close
  // below releases it whichever step fails.
  DWORD result = InitReadBuffer(&reader->Input, StreamBlockSize);
  if (result == ERROR_SUCCESS && path == nullptr) {
    reader->Input.Handle = file;
    reader->Input.Borrowed = TRUE;
  } else if (result == ERROR_SUCCESS) {
    reader->Input.Handle = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                       FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (reader->Input.Handle == INVALID_HANDLE_VALUE) result = FailedCallCode(ERROR_FILE_NOT_FOUND);
  }
  // A borrowed handle's pointer stands wherever its owner left it.
  if (result == ERROR_SUCCESS && !here && (offset != 0 || reader->Input.Borrowed)) {
    // With no high part, INVALID_SET_FILE_POINTER always means failure, also
    // for an offset of 0xFFFFFFFF, which it would otherwise equal.
    DWORD position =
        SetFilePointer(reader->Input.Handle, static_cast<LONG>(offset), nullptr, FILE_BEGIN);
    if (position == INVALID_SET_FILE_POINTER || position != offset) {
      result = FailedCallCode(ERROR_SEEK);
    }
  }

  if (result == ERROR_SUCCESS) {
    result = ReadExactly(&reader->Input, &reader->Header, sizeof(ArchiveHeader));
  }
  if (result == ERROR_SUCCESS && (CompareBytes(reader->Header.Magic, ArchiveMagic, 4) != 0 ||
                                  LoadU32(reader->Header.Version) != ArchiveVersion)) {
    result = ERROR_INVALID_DATA;
  }
  CheckBlock check;
  if (result == ERROR_SUCCESS) result = ReadExactly(&reader->Input, &check, sizeof(check));
  if (result == ERROR_SUCCESS &&
      (LoadU32(check.CheckWord1) ^ LoadU32(check.CheckWord2)) != CheckValue) {
    result = (LoadU32(reader->Header.Flags) & ArchiveFlagEncrypted) != 0 ? ERROR_DECRYPTION_FAILED
                                                                        : ERROR_INVALID_DATA;
  }
  LzmaProperties properties;
  if (result == ERROR_SUCCESS) {
    result = ReadExactly(&reader->Input, &properties, sizeof(properties));
  }

  if (result == ERROR_SUCCESS) {
    reader->Decoder = static_cast<DecoderState*>(HeapAllocZero(sizeof(DecoderState)));
    if (reader->Decoder == nullptr) result = ERROR_NOT_ENOUGH_MEMORY;
  }
  if (result == ERROR_SUCCESS) result = StartDecoder(reader->Decoder, properties);

  if (result != ERROR_SUCCESS) CloseArchive(reader);
  return result;
}

}  // namespace

DWORD OpenArchive(ArchiveReader* reader, LPCWSTR path, DWORD offset) {
  return OpenArchiveOn(reader, path, nullptr, offset);
}

DWORD OpenArchiveOnFile(ArchiveReader* reader, HANDLE file, DWORD offset) {
  return OpenArchiveOn(reader, nullptr, file, offset);
}

DWORD OpenArchiveOnFileAt(ArchiveReader* reader, HANDLE file, uint64_t offset) {
  if (reader == nullptr) return ERROR_INVALID_PARAMETER;
  CloseArchive(reader);
  if (file == nullptr || file == INVALID_HANDLE_VALUE) return ERROR_INVALID_PARAMETER;
  LONG high = static_cast<LONG>(offset >> 32);
  SetLastError(ERROR_SUCCESS);
  DWORD low = SetFilePointer(file, static_cast<LONG>(static_cast<DWORD>(offset)), &high, FILE_BEGIN);
  if (low == INVALID_SET_FILE_POINTER && GetLastError() != ERROR_SUCCESS) return FailedCallCode(ERROR_SEEK);
  if (((uint64_t{static_cast<DWORD>(high)} << 32) | low) != offset) return ERROR_SEEK;
  return OpenArchiveOn<true>(reader, nullptr, file, 0);
}

DWORD ReadEntryHeader(ArchiveReader* reader, EntryHeader* header) {
  if (header != nullptr) ZeroBytes(header, sizeof(EntryHeader));
  if (reader == nullptr || header == nullptr || reader->Decoder == nullptr) {
    return ERROR_INVALID_PARAMETER;
  }
  DWORD result = DecodeChunk(reader, header, sizeof(EntryHeader));
  // Fewer than 64 bytes: the end marker (an absent entry) or a broken stream.
  if (result != ERROR_SUCCESS) return ERROR_READ_FAULT;
  if (CompareBytes(header->Magic, EntryMagic, 4) != 0) return ERROR_INVALID_DATA;
  if (LoadU32(header->Reserved1) != 0) return ERROR_CRC;
  return ERROR_SUCCESS;
}

DWORD FindEntry(ArchiveReader* reader, EntryHeader* header, EntryId id) {
  if (reader == nullptr || header == nullptr) return ERROR_INVALID_PARAMETER;
  for (;;) {
    DWORD result = ReadEntryHeader(reader, header);
    if (result != ERROR_SUCCESS) return result;
    if (GetEntryId(*header) == id) return ERROR_SUCCESS;
    result = SkipEntry(reader, header);
    if (result != ERROR_SUCCESS) return result;
  }
}

DWORD ReadEntryData(ArchiveReader* reader, const EntryHeader* header, EntryDataSink sink,
                    void* context) {
  if (reader == nullptr || header == nullptr || reader->Decoder == nullptr) {
    return ERROR_INVALID_PARAMETER;
  }
  NoticeStart(reader, SkipProgressName, header);
  DWORD result = ERROR_SUCCESS;
  BYTE* scratch = static_cast<BYTE*>(HeapAllocZero(StreamBlockSize));
  if (scratch == nullptr) result = ERROR_NOT_ENOUGH_MEMORY;
  uint64_t remaining = GetEntrySize(*header);
  while (result == ERROR_SUCCESS && remaining > 0) {
    DWORD chunk = remaining < StreamBlockSize ? static_cast<DWORD>(remaining) : StreamBlockSize;
    remaining -= chunk;
    result = DecodeChunk(reader, scratch, chunk);
    if (result == ERROR_SUCCESS && sink != nullptr) result = sink(context, scratch, chunk);
    if (result == ERROR_SUCCESS && !NoticeChunk(reader, chunk)) result = ERROR_CANCELLED;
  }
  HeapRelease(scratch);
  NoticeEnd(reader, result);
  return result;
}

DWORD SkipEntry(ArchiveReader* reader, const EntryHeader* header) {
  return ReadEntryData(reader, header, nullptr, nullptr);
}

namespace {

// WriteEntryToFile's body in two functions: with the caller's choice, and
// the Loader's, which ignores it (a destination that may stand, attributes
// by the name), so that the Loader's image holds only the code it runs.
template <bool Chosen>
[[gnu::noinline]] DWORD WriteEntry(ArchiveReader* reader, const EntryHeader* header, LPCWSTR destination,
                                   EntryDataSink sink, void* context, const EntryFileWrite& choice) {
  const bool fresh = Chosen && choice.Fresh;
  const EntryFileWrite how = {fresh, Chosen ? choice.SetAttributes : nullptr};
  if (reader == nullptr || header == nullptr || destination == nullptr ||
      reader->Decoder == nullptr) {
    return ERROR_INVALID_PARAMETER;
  }
  NoticeStart(reader, destination, header);

  // A link or junction standing at the destination is never written
  // through: its attributes are left alone, and the open does not follow it
  // (under Wine and the host it refuses one, 1921; Windows replaces the link
  // itself, never what it leads to).
  DWORD existing = fresh ? INVALID_FILE_ATTRIBUTES : GetFileAttributesW(destination);
  if (existing != INVALID_FILE_ATTRIBUTES && (existing & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    SetFileAttributesW(destination,
                       existing & ~(FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_SYSTEM));
  }

  FileBuffer output;
  DWORD result = InitWriteBuffer(&output, StreamBlockSize);
  if (result == ERROR_SUCCESS) {
    // A new file fails on any name that stands, a link included (80).
    output.Handle = CreateFileW(destination, GENERIC_WRITE, 0, nullptr, fresh ? CREATE_NEW : CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (output.Handle == INVALID_HANDLE_VALUE) result = FailedCallCode(ERROR_WRITE_FAULT);
  }
  uint64_t remaining = GetEntrySize(*header);
  while (result == ERROR_SUCCESS && remaining > 0) {
    DWORD space = static_cast<DWORD>(output.End - output.Cursor);
    DWORD chunk = remaining < space ? static_cast<DWORD>(remaining) : space;
    remaining -= chunk;
    result = DecodeChunk(reader, output.Cursor, chunk);
    if (result == ERROR_SUCCESS && sink != nullptr) result = sink(context, output.Cursor, chunk);
    if (result == ERROR_SUCCESS) {
      output.Cursor += chunk;
      result = FlushWriteBuffer(&output);
    }
    if (result == ERROR_SUCCESS && !NoticeChunk(reader, chunk)) result = ERROR_CANCELLED;
  }
  if (result == ERROR_SUCCESS) {
    FILETIME lastWrite = GetEntryLastWriteTime(*header);
    SetFileTime(output.Handle, nullptr, nullptr, &lastWrite);
    if (how.SetAttributes != nullptr) how.SetAttributes(output.Handle, GetEntryAttributes(*header));
  }

  // Failure: the file keeps what was flushed, without time and attributes;
  // unflushed bytes are dropped.
  CloseFileBuffer(&output);
  if (how.SetAttributes == nullptr && result == ERROR_SUCCESS) {
    SetFileAttributesW(destination, GetEntryAttributes(*header));
  }
  NoticeEnd(reader, result);
  return result;
}

}  // namespace

DWORD WriteEntryToFile(ArchiveReader* reader, const EntryHeader* header, LPCWSTR destination,
                       EntryDataSink sink, void* context, const EntryFileWrite& how) {
  return WriteEntry<true>(reader, header, destination, sink, context, how);
}

namespace {

// The kept copy of an extraction and the room its block has.
struct KeptCopy {
  EntryBytes* Bytes;
  DWORD Capacity;
};

// An entry's Size is only a claim until its bytes have decoded: the block
// starts at most this large and grows with what has decoded, so a header
// that claims gigabytes fails as its stream does (38, 30), not for memory.
// Larger than the engines a setup carries, so theirs is had at once, before
// the destination is created.
constexpr DWORD KeptFirstBlockSize = 4u << 20;

// Copies each chunk behind the ones before it into the kept block, doubling
// the block when the chunk does not fit. 8 when no larger block can be had
// (or the copy would reach 4 GiB).
DWORD KeepChunk(void* context, const BYTE* data, DWORD length) {
  KeptCopy* copy = static_cast<KeptCopy*>(context);
  EntryBytes* kept = copy->Bytes;
  if (length > copy->Capacity - kept->Size) {
    uint64_t needed = static_cast<uint64_t>(kept->Size) + length;
    uint64_t grown = static_cast<uint64_t>(copy->Capacity) * 2;
    if (grown < needed) grown = needed;
    if (grown > 0xFFFFFFFFu) grown = 0xFFFFFFFFu;
    if (needed > grown) return ERROR_NOT_ENOUGH_MEMORY;
    BYTE* block = static_cast<BYTE*>(HeapAllocZero(static_cast<SIZE_T>(grown)));
    if (block == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    CopyBytes(block, kept->Data, kept->Size);
    HeapRelease(kept->Data);
    kept->Data = block;
    copy->Capacity = static_cast<DWORD>(grown);
  }
  CopyBytes(kept->Data + kept->Size, data, length);
  kept->Size += length;
  return ERROR_SUCCESS;
}

}  // namespace

DWORD ReadArchiveEnd(ArchiveReader* reader) {
  if (reader == nullptr || reader->Decoder == nullptr) return ERROR_INVALID_PARAMETER;
  // One byte asked for: the marker gives none and ends the stream; a byte
  // means the stream goes on.
  BYTE probe = 0;
  InputSource input = ReaderInput(reader);
  DWORD produced = 0;
  if (DecodeStep(reader->Decoder, &input, &probe, 1, &produced) != 0) return ERROR_READ_FAULT;
  if (produced != 0) return ERROR_INVALID_DATA;
  return reader->Decoder->Finished ? ERROR_SUCCESS : ERROR_READ_FAULT;
}

DWORD CloseArchive(ArchiveReader* reader) {
  if (reader == nullptr) return ERROR_INVALID_PARAMETER;
  if (reader->Decoder != nullptr) {
    lzma_end(&reader->Decoder->Stream);
    HeapRelease(reader->Decoder);
    reader->Decoder = nullptr;
  }
  CloseFileBuffer(&reader->Input);
  return ERROR_SUCCESS;
}

DWORD DestroyArchiveReader(ArchiveReader* reader) {
  if (reader == nullptr) return ERROR_INVALID_PARAMETER;
  CloseArchive(reader);
  HeapRelease(reader);
  return ERROR_SUCCESS;
}

DWORD ExtractEntry(LPCWSTR archivePath, DWORD archiveOffset, EntryId id, LPCWSTR destination) {
  return ExtractEntryKeeping(archivePath, archiveOffset, id, destination, nullptr);
}

namespace {

// The one extraction of every form: the archive is opened at `archivePath`,
// or, when that is null, read through `archiveFile`, which stays the caller's;
// with `mustEnd`, the stream must end after the entry.
DWORD ExtractOn(LPCWSTR archivePath, HANDLE archiveFile, DWORD archiveOffset, EntryId id,
                LPCWSTR destination, EntryBytes* kept, bool mustEnd) {
  if (kept != nullptr) {
    kept->Data = nullptr;
    kept->Size = 0;
  }
  ArchiveReader* reader = CreateArchiveReader();
  if (reader == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  DWORD result = OpenArchiveOn(reader, archivePath, archiveFile, archiveOffset);
  EntryHeader header;
  if (result == ERROR_SUCCESS) result = FindEntry(reader, &header, id);
  KeptCopy copy = {kept, 0};
  if (result == ERROR_SUCCESS && kept != nullptr) {
    // The first block is had before the destination is created.
    uint64_t size = GetEntrySize(header);
    copy.Capacity = size < KeptFirstBlockSize ? static_cast<DWORD>(size) : KeptFirstBlockSize;
    kept->Data = static_cast<BYTE*>(HeapAllocZero(copy.Capacity));
    if (kept->Data == nullptr) result = ERROR_NOT_ENOUGH_MEMORY;
  }
  if (result == ERROR_SUCCESS) {
    // The attributes by the name: the Loader's image needs no further import.
    result = WriteEntry<false>(reader, &header, destination, kept != nullptr ? KeepChunk : nullptr, &copy,
                               EntryFileWrite{false, nullptr});
  }
  if (result == ERROR_SUCCESS && mustEnd) result = ReadArchiveEnd(reader);
  DestroyArchiveReader(reader);
  if (result != ERROR_SUCCESS && kept != nullptr) {
    HeapRelease(kept->Data);
    kept->Data = nullptr;
    kept->Size = 0;
  }
  return result;
}

}  // namespace

DWORD ExtractEntryKeeping(LPCWSTR archivePath, DWORD archiveOffset, EntryId id,
                          LPCWSTR destination, EntryBytes* kept) {
  return ExtractOn(archivePath, nullptr, archiveOffset, id, destination, kept, false);
}

DWORD ExtractEntryKeepingOnFile(HANDLE archiveFile, DWORD archiveOffset, EntryId id,
                                LPCWSTR destination, EntryBytes* kept) {
  return ExtractOn(nullptr, archiveFile, archiveOffset, id, destination, kept, false);
}

DWORD ExtractFinalEntryKeepingOnFile(HANDLE archiveFile, DWORD archiveOffset, EntryId id,
                                     LPCWSTR destination, EntryBytes* kept) {
  return ExtractOn(nullptr, archiveFile, archiveOffset, id, destination, kept, true);
}

DWORD QueryArchiveStream(const ArchiveReader* reader, ArchiveStreamInfo* info) {
  if (reader == nullptr || info == nullptr) return ERROR_INVALID_PARAMETER;
  ZeroBytes(info, sizeof(*info));
  if (reader->Decoder == nullptr) return ERROR_INVALID_HANDLE;
  info->EndMarkerReached = reader->Decoder->Finished ? TRUE : FALSE;
  info->CompressedBytes = reader->Decoder->Stream.total_in;
  info->DecodedBytes = reader->Decoder->Stream.total_out;
  return ERROR_SUCCESS;
}
