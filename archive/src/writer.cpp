/*
 * Packs entries from memory or from files into one raw LZMA1 stream behind a fixed-size header,
 * and writes the result at the output handle's current position. Writer first settles the encoder
 * options and the size of each entry, then writes a zeroed header, feeds entry headers and
 * contents through the encoder, and finally seeks back to fill in the real header. The order is
 * forced: the header holds the archive's length and a hash over the compressed bytes, known only
 * at the end. Failures travel back as Win32 error codes, and a step runs only while the result is
 * still ERROR_SUCCESS.
 */
#include "kel/archive_writer.h"

#include <lzma.h>

#include <cstring>
#include <new>
#include <vector>

#include "internal.h"

namespace {

// Input is read and output written in pieces of this size: large enough that
// the calls cost nothing next to the encoder, small enough to stay bounded.
constexpr DWORD WriterBlockSize = 1u << 20;

// 1980-01-01 00:00:00 UTC as a FILETIME: the Timestamp of an entry that has
// no time at all, so that it is never zero and the output stays fixed.
constexpr uint64_t FallbackTimestamp = 119600064000000000ull;

// The first nonzero time wins: the entry's own, then the default of the whole archive, then the
// file's last write. A DefaultTimestamp therefore overrides LastWriteTime but not an explicit
// Timestamp.
uint64_t EntryTimestamp(const ArchiveWriterEntry& entry, const ArchiveWriterOptions& options) {
  uint64_t t = FileTimeTicks(entry.Timestamp);
  if (t != 0) return t;
  t = FileTimeTicks(options.DefaultTimestamp);
  if (t != 0) return t;
  t = FileTimeTicks(entry.LastWriteTime);
  return t != 0 ? t : FallbackTimestamp;
}

// Loops because WriteFile may accept less than it was given: 2.5 MiB goes out as pieces of 1, 1
// and 0.5 MiB, and a short write just advances by what was taken.
DWORD WriteAll(HANDLE file, const BYTE* data, size_t size) {
  while (size > 0) {
    DWORD piece = size < WriterBlockSize ? static_cast<DWORD>(size) : WriterBlockSize;
    DWORD written = 0;
    if (!WriteFile(file, data, piece, &written, nullptr)) return FailedCallCode(ERROR_WRITE_FAULT);
    // A call that succeeds but writes nothing would otherwise repeat forever.
    if (written == 0) return ERROR_HANDLE_DISK_FULL;
    if (written > piece) written = piece;
    data += written;
    size -= written;
  }
  return ERROR_SUCCESS;
}

// The position is absolute and is split into two 32-bit halves: 0x180000000 becomes high 1 and low
// 0x80000000. SetFilePointer hands the new high half back through the same variable, which lets
// the position reached be compared with the one asked for.
DWORD SeekTo(HANDLE file, uint64_t position) {
  LONG high = static_cast<LONG>(position >> 32);
  // 0xFFFFFFFF is both the failure value and a valid low half, so only the last error tells them
  // apart, and a stale one must be cleared first.
  SetLastError(ERROR_SUCCESS);
  DWORD low = SetFilePointer(file, static_cast<LONG>(static_cast<DWORD>(position)), &high,
                             FILE_BEGIN);
  if (low == INVALID_SET_FILE_POINTER && GetLastError() != ERROR_SUCCESS) return GetLastError();
  uint64_t reached = (static_cast<uint64_t>(static_cast<DWORD>(high)) << 32) | low;
  return reached == position ? ERROR_SUCCESS : ERROR_SEEK;
}

// Moving by zero bytes from the current place reports the position without changing it.
DWORD CurrentPosition(HANDLE file, uint64_t* position) {
  LONG high = 0;
  SetLastError(ERROR_SUCCESS);
  DWORD low = SetFilePointer(file, 0, &high, FILE_CURRENT);
  if (low == INVALID_SET_FILE_POINTER && GetLastError() != ERROR_SUCCESS) return GetLastError();
  *position = (static_cast<uint64_t>(static_cast<DWORD>(high)) << 32) | low;
  return ERROR_SUCCESS;
}

}  // namespace

// On success the caller owns the handle and must close it. When opening or a later check fails,
// *file is INVALID_HANDLE_VALUE and *size is left untouched.
DWORD OpenArchiveSource(LPCWSTR path, HANDLE* file, uint64_t* size) {
  if (path == nullptr || file == nullptr || size == nullptr) return ERROR_INVALID_PARAMETER;
  *file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                      FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (*file == INVALID_HANDLE_VALUE) return FailedCallCode(ERROR_FILE_NOT_FOUND);
  DWORD code = ERROR_SUCCESS;
  // Pipes and consoles have no size that could be known before reading, and the entry header needs
  // one.
  if (GetFileType(*file) != FILE_TYPE_DISK) code = ERROR_NOT_SUPPORTED;
#if defined(_WIN32)
  // Windows opens a link itself under FILE_FLAG_OPEN_REPARSE_POINT, and a
  // folder reports FILE_TYPE_DISK: the handle's attributes tell both.
  BY_HANDLE_FILE_INFORMATION info;
  if (code == ERROR_SUCCESS && !GetFileInformationByHandle(*file, &info)) {
    code = FailedCallCode(ERROR_GEN_FAILURE);
  }
  // Tested before the folder check, since a link to a folder carries both attributes and should be
  // reported as a link.
  if (code == ERROR_SUCCESS && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    code = ERROR_CANT_RESOLVE_FILENAME;
  }
  if (code == ERROR_SUCCESS && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    code = ERROR_NOT_SUPPORTED;
  }
#endif
  DWORD high = 0;
  SetLastError(ERROR_SUCCESS);
  // A file of 4 GiB minus one byte has the low half 0xFFFFFFFF, the same as INVALID_FILE_SIZE,
  // hence the cleared last error here too.
  DWORD low = code == ERROR_SUCCESS ? GetFileSize(*file, &high) : 0;
  if (code == ERROR_SUCCESS && low == INVALID_FILE_SIZE && GetLastError() != ERROR_SUCCESS) {
    code = GetLastError();
  }
  if (code != ERROR_SUCCESS) {
    CloseHandle(*file);
    *file = INVALID_HANDLE_VALUE;
    return code;
  }
  *size = (static_cast<uint64_t>(high) << 32) | low;
  return ERROR_SUCCESS;
}

namespace {

// The preset fills the whole structure first and the caller's values then replace single fields;
// in the other order the preset would overwrite them. A DictionarySize of 0 keeps the preset's own
// dictionary.
DWORD EncoderOptions(const ArchiveWriterOptions& options, lzma_options_lzma* lzma) {
  DWORD preset = options.Preset & ~ArchivePresetExtreme;
  if (preset > 9) return ERROR_DLL_INIT_FAILED;
  uint32_t level = preset | ((options.Preset & ArchivePresetExtreme) != 0 ? LZMA_PRESET_EXTREME : 0);
  if (lzma_lzma_preset(lzma, level)) return ERROR_DLL_INIT_FAILED;
  if (options.DictionarySize != 0) lzma->dict_size = options.DictionarySize;
  // Each value is bounded before the sum is taken, so the sum cannot wrap. Lc 3 with Lp 0 passes;
  // Lc 4 with Lp 1 is within both single limits but fails at 5.
  if (options.Lc > 8 || options.Lp > 4 || options.Pb > 4 || options.Lc + options.Lp > 4 ||
      lzma->dict_size < LZMA_DICT_SIZE_MIN) {
    return ERROR_DLL_INIT_FAILED;
  }
  lzma->lc = options.Lc;
  lzma->lp = options.Lp;
  lzma->pb = options.Pb;
  return ERROR_SUCCESS;
}

// Good for one Run only: the totals, the hash and the encoder state start fresh with the object
// and are not reset.
class Writer {
 public:
  Writer(HANDLE file, const ArchiveWriterOptions& options) : file_(file), options_(options) {}
  // lzma_end accepts a stream still at LZMA_STREAM_INIT, so a Run that failed before the encoder
  // existed cleans up the same way.
  ~Writer() { lzma_end(&stream_); }

  DWORD Run(const ArchiveWriterEntry* entries, DWORD count, uint64_t* archiveLength) {
    DWORD result = EncoderOptions(options_, &lzma_);
    if (result == ERROR_SUCCESS) result = Sizes(entries, count);
    if (result == ERROR_SUCCESS) result = Allocate();
    if (result == ERROR_SUCCESS) {
      // LZMA_VLI_UNKNOWN ends the filter list. A raw stream carries no properties of its own,
      // which is why WriteHeader has to store them.
      lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, &lzma_}, {LZMA_VLI_UNKNOWN, nullptr}};
      result = LzmaResultCode(lzma_raw_encoder(&stream_, filters));
    }
    if (result == ERROR_SUCCESS) result = CurrentPosition(file_, &start_);
    BYTE placeholder[ArchiveStreamOffset] = {};
    if (result == ERROR_SUCCESS) result = WriteAll(file_, placeholder, sizeof(placeholder));
    for (DWORD i = 0; result == ERROR_SUCCESS && i < count; ++i) {
      bool sourceFailed = false;
      result = Entry(entries[i], i, sizes_[i], &sourceFailed);
      if (sourceFailed) result = SourceFailed(i, result);
    }
    if (result == ERROR_SUCCESS) result = Finish();
    if (result == ERROR_SUCCESS) result = WriteHeader(count);
    if (result == ERROR_SUCCESS && archiveLength != nullptr) {
      *archiveLength = ArchiveStreamOffset + compressed_;
    }
    return result;
  }

 private:
  // Opens each source once just to learn its size and closes it again, so that only one is open at
  // a time. This gives Progress its total from the first call, and a missing file fails the run
  // before any output is written.
  DWORD Sizes(const ArchiveWriterEntry* entries, DWORD count) {
    sizes_.assign(count, 0);
    for (DWORD i = 0; i < count; ++i) {
      const ArchiveWriterEntry& e = entries[i];
      if (e.SourcePath != nullptr) {
        HANDLE file = INVALID_HANDLE_VALUE;
        DWORD result = OpenArchiveSource(e.SourcePath, &file, &sizes_[i]);
        if (result != ERROR_SUCCESS) return SourceFailed(i, result);
        CloseHandle(file);
      } else {
        if (e.Data == nullptr && e.DataSize != 0) return ERROR_INVALID_PARAMETER;
        sizes_[i] = e.DataSize;
      }
      // Compared by subtraction because adding first could wrap around and hide the overflow.
      if (total_ > UINT64_MAX - sizes_[i]) return ERROR_INVALID_PARAMETER;
      total_ += sizes_[i];
    }
    return ERROR_SUCCESS;
  }

  // Must run before the first Feed: Drain works out the pending bytes from the size of out_ and
  // avail_out, which are made to agree here.
  DWORD Allocate() {
    try {
      in_.resize(WriterBlockSize);
      out_.resize(WriterBlockSize);
    } catch (const std::bad_alloc&) {
      return ERROR_NOT_ENOUGH_MEMORY;
    }
    stream_.next_out = out_.data();
    stream_.avail_out = out_.size();
    return ERROR_SUCCESS;
  }

  // Sends the filled part of out_ to the file, and hashes and counts the same bytes, so the hash
  // and compressed_ cover exactly the stream. The whole buffer is then handed back to the encoder.
  DWORD Drain() {
    size_t pending = out_.size() - stream_.avail_out;
    if (pending == 0) return ERROR_SUCCESS;
    hash_.Add(out_.data(), pending);
    compressed_ += pending;
    DWORD result = WriteAll(file_, out_.data(), pending);
    stream_.next_out = out_.data();
    stream_.avail_out = out_.size();
    return result;
  }

  // With LZMA_RUN it returns once all input is taken, so the caller may reuse its buffer, though
  // output may still wait in the encoder or in out_. With LZMA_FINISH it loops until
  // LZMA_STREAM_END, and the last, partly filled buffer is drained then.
  DWORD Feed(const void* data, size_t size, lzma_action action) {
    stream_.next_in = static_cast<const uint8_t*>(data);
    stream_.avail_in = size;
    for (;;) {
      lzma_ret r = lzma_code(&stream_, action);
      if (r != LZMA_OK && r != LZMA_STREAM_END) return LzmaResultCode(r);
      if (stream_.avail_out == 0 || r == LZMA_STREAM_END) {
        DWORD result = Drain();
        if (result != ERROR_SUCCESS) return result;
      }
      if (r == LZMA_STREAM_END) return ERROR_SUCCESS;
      // Leaves before calling the encoder again without input, which would make no progress and
      // end in an error.
      if (action == LZMA_RUN && stream_.avail_in == 0) return ERROR_SUCCESS;
    }
  }

  // Counts entry contents but not entry headers, the same measure as total_, so the two are equal
  // after the last piece. A callback returning false stops the run with ERROR_CANCELLED.
  DWORD Consumed(uint64_t bytes) {
    consumed_ += bytes;
    if (options_.Progress != nullptr && !options_.Progress(options_.ProgressContext, consumed_, total_)) {
      return ERROR_CANCELLED;
    }
    return ERROR_SUCCESS;
  }

  // Records which entry is to blame and passes the code through unchanged, so it can be used
  // directly in a return.
  DWORD SourceFailed(DWORD index, DWORD result) {
    if (options_.FailedSource != nullptr) *options_.FailedSource = index;
    return result;
  }

  // *sourceFailed tells a failure of the entry's source file from one of the
  // encoder or the output.
  DWORD Entry(const ArchiveWriterEntry& e, DWORD index, uint64_t size, bool* sourceFailed) {
    EntryHeader header;
    // Bytes that no field below sets are packed too; zeroing them keeps equal input giving equal
    // output.
    std::memset(&header, 0, sizeof(header));
    std::memcpy(header.Magic, EntryMagic, 4);
    StoreU64(header.Id, e.Id);
    StoreU64(header.Size, size);
    StoreU64(header.Timestamp, EntryTimestamp(e, options_));
    StoreU64(header.LastWriteTime, FileTimeTicks(e.LastWriteTime));
    StoreU32(header.Attributes, e.Attributes);
    StoreU64(header.FixedProductVersion, e.FixedProductVersion);
    StoreU64(header.FixedFileVersion, e.FixedFileVersion);
    DWORD result = Feed(&header, sizeof(header), LZMA_RUN);
    if (result != ERROR_SUCCESS) return result;

    if (e.SourcePath == nullptr) {
      const BYTE* data = static_cast<const BYTE*>(e.Data);
      uint64_t remaining = size;
      while (result == ERROR_SUCCESS && remaining > 0) {
        DWORD piece = remaining < WriterBlockSize ? static_cast<DWORD>(remaining) : WriterBlockSize;
        result = Feed(data, piece, LZMA_RUN);
        if (result == ERROR_SUCCESS) result = Consumed(piece);
        data += piece;
        remaining -= piece;
      }
      return result;
    }

    // The source is opened a second time, after Sizes. From here on errors set result or break
    // instead of returning, so that the CloseHandle at the end is reached.
    HANDLE file = INVALID_HANDLE_VALUE;
    uint64_t now = 0;
    result = OpenArchiveSource(e.SourcePath, &file, &now);
    // The size is in the header already: a file that changed since must not
    // give an archive whose header disagrees with its data.
    if (result == ERROR_SUCCESS && now != size) result = ERROR_INVALID_DATA;
    *sourceFailed = result != ERROR_SUCCESS;
    uint64_t remaining = size;
    while (result == ERROR_SUCCESS && remaining > 0) {
      DWORD want = remaining < WriterBlockSize ? static_cast<DWORD>(remaining) : WriterBlockSize;
      DWORD got = 0;
      if (!ReadFile(file, in_.data(), want, &got, nullptr)) {
        result = FailedCallCode(ERROR_READ_FAULT);
        *sourceFailed = true;
        break;
      }
      // A successful read of zero bytes is the end of the file, here before the promised size: the
      // file shrank after it was opened.
      if (got == 0) {
        result = ERROR_HANDLE_EOF;
        *sourceFailed = true;
        break;
      }
      // remaining is unsigned, so a count above want could make the subtraction below wrap.
      if (got > want) got = want;
      // The callback sees each piece before it is encoded, and can stop the run by returning an
      // error.
      result = SourceData(index, in_.data(), got, sourceFailed);
      if (result == ERROR_SUCCESS) result = Feed(in_.data(), got, LZMA_RUN);
      if (result == ERROR_SUCCESS) result = Consumed(got);
      remaining -= got;
    }
    // A byte past the size means the file grew while it was read: what was
    // packed is a cut of it that no reader of the file ever saw whole.
    if (result == ERROR_SUCCESS) {
      DWORD got = 0;
      if (!ReadFile(file, in_.data(), 1, &got, nullptr)) result = FailedCallCode(ERROR_READ_FAULT);
      else if (got != 0) result = ERROR_INVALID_DATA;
      *sourceFailed = result != ERROR_SUCCESS;
    }
    // A null pointer with size 0 marks the end of this source. It is sent only after the whole
    // file was read at its expected size, and for an empty file it is the only call.
    if (result == ERROR_SUCCESS) result = SourceData(index, nullptr, 0, sourceFailed);
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    return result;
  }

  // An error from the callback is counted against the source file, so Run reports the entry's
  // index for it as well. Entries packed from memory never come here.
  DWORD SourceData(DWORD index, const void* data, DWORD size, bool* sourceFailed) {
    if (options_.SourceData == nullptr) return ERROR_SUCCESS;
    DWORD result = options_.SourceData(options_.SourceDataContext, index, data, size);
    if (result != ERROR_SUCCESS) *sourceFailed = true;
    return result;
  }

  DWORD Finish() { return Feed(nullptr, 0, LZMA_FINISH); }

  DWORD WriteHeader(DWORD count) {
    BYTE head[ArchiveStreamOffset];
    std::memset(head, 0, sizeof(head));
    ArchiveHeader* header = reinterpret_cast<ArchiveHeader*>(head);
    CheckBlock* check = reinterpret_cast<CheckBlock*>(head + sizeof(ArchiveHeader));
    LzmaProperties* properties =
        reinterpret_cast<LzmaProperties*>(head + sizeof(ArchiveHeader) + sizeof(CheckBlock));

    // Counted from the start of the archive, not of the file, which may hold other data before
    // start_.
    uint64_t length = ArchiveStreamOffset + compressed_;
    // The facts fill 32 bytes exactly: 8 for the length, four fields of 4, and 8 for the total
    // size. They enter the hash after the compressed stream and before the package code; a change
    // to this order or layout changes every value derived from the hash.
    BYTE facts[32];
    StoreU64(facts, length);
    StoreU32(facts + 8, count);
    StoreU32(facts + 12, options_.Flags);
    StoreU32(facts + 16, lzma_.dict_size);
    StoreU32(facts + 20, MakePropertiesByte(lzma_.lc, lzma_.lp, lzma_.pb));
    StoreU64(facts + 24, total_);
    hash_.Add(facts, sizeof(facts));
    hash_.Add(options_.PackageCode, sizeof(options_.PackageCode));
    uint64_t h = hash_.Value;

    // One hash gives several different values by flipping different low bits before mixing: 1 and
    // 2 for the prefix halves, 3 for the check word.
    StoreU64(header->Prefix, MixBits(h ^ 1));
    StoreU64(header->Prefix + 8, MixBits(h ^ 2));
    std::memcpy(header->Magic, ArchiveMagic, 4);
    StoreU32(header->Version, ArchiveVersion);
    StoreU32(header->Flags, options_.Flags);
    StoreU64(header->ArchiveLength, length);
    std::memcpy(header->PackageCode, options_.PackageCode, sizeof(header->PackageCode));
    uint32_t word = static_cast<uint32_t>(MixBits(h ^ 3));
    StoreU32(check->CheckWord1, word);
    // The two words XORed together give CheckValue whatever the hash was.
    StoreU32(check->CheckWord2, word ^ CheckValue);
    properties->PropertiesByte = MakePropertiesByte(lzma_.lc, lzma_.lp, lzma_.pb);
    StoreU32(properties->DictionarySize, lzma_.dict_size);

    DWORD result = SeekTo(file_, start_);
    if (result == ERROR_SUCCESS) result = WriteAll(file_, head, sizeof(head));
    // Leaves the file position just past the archive, where it stood before the header was
    // rewritten.
    if (result == ERROR_SUCCESS) result = SeekTo(file_, start_ + length);
    return result;
  }

  HANDLE file_;
  // Held by reference, so the caller's options must outlive the Writer.
  const ArchiveWriterOptions& options_;
  // Read again by WriteHeader, so the stored properties are the ones the encoder was set up with.
  lzma_options_lzma lzma_{};
  lzma_stream stream_ = LZMA_STREAM_INIT;
  std::vector<uint64_t> sizes_;
  std::vector<BYTE> in_;
  std::vector<BYTE> out_;
  ContentHash hash_;
  // Where the archive begins in the output; the final seeks are relative to it.
  uint64_t start_ = 0;
  uint64_t total_ = 0;
  uint64_t consumed_ = 0;
  uint64_t compressed_ = 0;
};

}  // namespace

// Zeroing turns off the callbacks and the FailedSource report and leaves DefaultTimestamp unset.
// PackageCode and Flags stay zero until the caller fills them in.
void InitArchiveWriterOptions(ArchiveWriterOptions* options) {
  if (options == nullptr) return;
  std::memset(options, 0, sizeof(*options));
  options->DictionarySize = ArchiveDefaultDictionarySize;
  options->Preset = ArchiveDefaultPreset;
  options->Lc = 3;
  options->Lp = 0;
  options->Pb = 2;
}

// The handle must be writable and seekable. No exception leaves this function, and on failure
// whatever was already written stays in the output for the caller to discard.
DWORD WriteArchive(HANDLE file, const ArchiveWriterEntry* entries, DWORD count,
                   const ArchiveWriterOptions* options, uint64_t* archiveLength) {
  if (file == nullptr || file == INVALID_HANDLE_VALUE || options == nullptr ||
      (entries == nullptr && count > 0)) {
    return ERROR_INVALID_PARAMETER;
  }
  // Reset up front, so that a failure of the encoder or the output is not taken for one of entry
  // 0.
  if (options->FailedSource != nullptr) *options->FailedSource = ArchiveNoFailedSource;
  try {
    Writer writer(file, *options);
    return writer.Run(entries, count, archiveLength);
  } catch (const std::bad_alloc&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  } catch (...) {
    return ERROR_INVALID_FUNCTION;
  }
}

// Arguments are checked before the file is created, because CREATE_ALWAYS empties an existing
// file. Once it is open, a failed run deletes the path, so earlier contents are not restored.
DWORD WriteArchiveFile(LPCWSTR path, const ArchiveWriterEntry* entries, DWORD count,
                       const ArchiveWriterOptions* options, uint64_t* archiveLength) {
  if (path == nullptr || options == nullptr || (entries == nullptr && count > 0)) {
    return ERROR_INVALID_PARAMETER;
  }
  HANDLE file = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                            nullptr);
  if (file == INVALID_HANDLE_VALUE) return FailedCallCode(ERROR_WRITE_FAULT);
  DWORD result = WriteArchive(file, entries, count, options, archiveLength);
  // Closed before the delete: the handle was opened without sharing, which would make DeleteFileW
  // fail.
  CloseHandle(file);
  if (result != ERROR_SUCCESS) DeleteFileW(path);
  return result;
}
