// The engine SDK's C functions over the archive reader, the manifest parser
// and the sample engine's reading of its command line and its trailer. The payload is read
// as the sample engine reads it: one hold on the setup file, proved to be
// the running image, and one forward pass over the archive.
#include "kel/kel_engine_sdk.h"

#include <cstddef>

#include "kel/archive.h"
#include "kel/cmdline.h"
#include "kel/common.h"
#include "kel/item_check.h"
#include "kel/manifest.h"
#include "kel/platform.h"

#include "kel/engine_options.h"
#include "kel/package_parts.h"
#include "kel/setup_files.h"

#include "payload_transaction.h"

static_assert(sizeof(KelChar) == sizeof(WCHAR), "KelChar is WCHAR");
static_assert(sizeof(KelU32) == sizeof(DWORD), "KelU32 is DWORD");
static_assert(sizeof(KelU64) == 8, "KelU64 is 64 bits");
static_assert(KEL_PATH_CHARS == EnginePathChars, "the command line's paths have the engine's room");
static_assert(KEL_OK == ERROR_SUCCESS && KEL_RESULT_INVALID_DATA == ERROR_INVALID_DATA &&
                  KEL_RESULT_INVALID_PARAMETER == ERROR_INVALID_PARAMETER &&
                  KEL_RESULT_FILENAME_TOO_LONG == ERROR_FILENAME_EXCED_RANGE &&
                  KEL_RESULT_NO_MORE_ITEMS == ERROR_NO_MORE_ITEMS &&
                  KEL_RESULT_DIRECTORY == ERROR_DIRECTORY &&
                  KEL_RESULT_NOT_RUNNING_SETUP == ERROR_FILE_INVALID &&
                  KEL_RESULT_NOT_FOUND == ERROR_NOT_FOUND && KEL_RESULT_CANCELLED == ERROR_CANCELLED &&
                  KEL_RESULT_FILE_NOT_FOUND == ERROR_FILE_NOT_FOUND &&
                  KEL_RESULT_DATA_ERROR == ItemHashMismatch && KEL_RESULT_ACCESS_DENIED == ERROR_ACCESS_DENIED &&
                  KEL_RESULT_NOT_ENOUGH_MEMORY == ERROR_NOT_ENOUGH_MEMORY &&
                  KEL_RESULT_READ_FAULT == ERROR_READ_FAULT &&
                  KEL_RESULT_SHARING_VIOLATION == ERROR_SHARING_VIOLATION &&
                  KEL_RESULT_HANDLE_EOF == ERROR_HANDLE_EOF && KEL_RESULT_ALREADY_EXISTS == ERROR_ALREADY_EXISTS &&
                  KEL_RESULT_ALREADY_RUNNING == ERROR_INSTALL_ALREADY_RUNNING &&
                  KEL_RESULT_PLATFORM_UNSUPPORTED == ERROR_INSTALL_PLATFORM_UNSUPPORTED &&
                  KEL_RESULT_OLD_WIN_VERSION == ERROR_OLD_WIN_VERSION &&
                  KEL_RESULT_CANT_RESOLVE_FILENAME == ERROR_CANT_RESOLVE_FILENAME,
              "the SDK's results are the Windows codes");
static_assert(KEL_MANIFEST_VERSION_OLDEST == ManifestOldestVersion && KEL_MANIFEST_VERSION_NEWEST == ManifestNewestVersion,
              "the manifest versions that the parser reads");
// The layout the header describes: StructSize first, natural alignment.
static_assert(offsetof(KelItem, StructSize) == 0 && offsetof(KelProgress, StructSize) == 0 &&
                  offsetof(KelCommandLine, StructSize) == 0 && offsetof(KelPayloadInfo, StructSize) == 0 &&
                  offsetof(KelFailure, StructSize) == 0 && offsetof(KelInstallOptions, StructSize) == 0,
              "every structure the SDK fills begins with its size");
#if defined(_WIN32)
static_assert(sizeof(KelItem) == 80 && sizeof(KelProgress) == 40 && sizeof(KelPayloadInfo) == 24 &&
                  sizeof(KelFailure) == 40 && sizeof(KelCommandLine) == 4 + 3 * 2 * KEL_PATH_CHARS + 16,
              "the i686 layout of SDK 1.0, which a minor version only lengthens");
static_assert(sizeof(KelInstallOptions) == 12, "the i686 layout of SDK 1.2's KelInstallOptions");
#endif

namespace {

// Before walking: the file item whose entry header has been read and whose
// data still stands in the stream.
enum class Pending { None, Data };

struct Collector {
  KelItem* Items;
  ManifestItem* Sources;
  DWORD Count;
};

}  // namespace

struct KelTrailer {
  WCHAR* Text;  // never null: an empty text when the setup has none
  TrailerFields Fields;
};

struct KelPayload {
  HANDLE Setup;
  WCHAR* SetupPath;      // as opened, for an installation's own hold of the same setup
  LONG Cancelled;        // set by KelCancel from any thread; read atomically
  ArchiveReader* Reader;
  BYTE* Manifest;        // the manifest text, each path NUL-terminated after the parse
  DWORD ManifestSize;
  KelItem* Items;
  ManifestItem* Sources; // the parser's view of each item, for joining paths
  DWORD Count;
  DWORD Next;            // index of the next item KelNextItem hands out
  BOOL HasCurrent;
  EntryHeader Header;    // the current file's entry
  Pending State;
  DWORD Failure;         // the first failure of the walk; every later call returns it
  KelPayloadInfo Info;
  KelU64 DoneBytes;
  KelU64 StreamOffset;   // decoded bytes of the archive read so far
  KelU64 ItemsOffset;    // where the first item's entry begins (after the manifest and the parts)
  KelU64 EntryOffset;    // where the entry of the item worked on begins
  DWORD Working;         // index of the item worked on, when HasWorking
  BOOL HasWorking;
  KelFailure LastFailure;
  KelProgressCallback Callback;
  void* CallbackContext;
  CryptoApi Crypto;      // bound when some item has a hash
  PackageParts Parts;    // read with the manifest
  DWORD ArchiveOffset;   // where the payload's first block starts in Setup
  PayloadBlockIndex BlockIndex;
  PayloadBlockCursor Blocks;  // the file entries across the blocks, through Reader
  uint64_t FirstEntries;      // of them, in the first block
  BOOL Installed;        // KelInstallPayload ran: the walk is over
  BOOL EndChecked;       // the archive was read to its end marker after the last item
};

namespace {

// ---- Structures of the caller's size --------------------------------------------

// The size each structure had in SDK 1.0: a caller's smaller than that is
// refused. A minor version adds fields behind these and keeps them.
template <typename T>
constexpr KelU32 FirstSize() {
  return sizeof(T);
}

template <typename T>
bool FitsFirstSize(const T* caller) {
  return caller != nullptr && caller->StructSize >= FirstSize<T>();
}

// A structure given to a call: the fields within the caller's size, the rest 0.
template <typename T>
void Receive(const T& caller, T* known) {
  ZeroBytes(known, sizeof(T));
  CopyBytes(known, &caller, caller.StructSize < sizeof(T) ? caller.StructSize : static_cast<KelU32>(sizeof(T)));
}

// The fields this library knows that fit the caller's structure, its
// StructSize kept, every byte beyond the known fields zeroed.
template <typename T>
void Deliver(const T& known, T* caller) {
  KelU32 size = caller->StructSize;
  KelU32 fits = size < sizeof(T) ? size : static_cast<KelU32>(sizeof(T));
  CopyBytes(caller, &known, fits);
  caller->StructSize = size;
  if (size > sizeof(T)) ZeroBytes(reinterpret_cast<BYTE*>(caller) + sizeof(T), size - sizeof(T));
}

// ---- The log ------------------------------------------------------------------

KelLogCallback LogCallback = nullptr;
void* LogContext = nullptr;

// One line of the log, grown as it is written; a line that memory cannot hold
// is not logged (the work it reports goes on).
class LogLine {
 public:
  LogLine() = default;
  LogLine(const LogLine&) = delete;
  LogLine& operator=(const LogLine&) = delete;
  ~LogLine() { HeapRelease(text_); }

  LogLine& Wide(LPCWSTR text) {
    DWORD length = text != nullptr ? static_cast<DWORD>(lstrlenW(text)) : 0;
    if (Reserve(length)) {
      CopyBytes(text_ + length_, text, length * sizeof(WCHAR));
      length_ += length;
    }
    return *this;
  }
  LogLine& Ascii(const char* text) {
    for (; text != nullptr && *text != 0; ++text) Unit(static_cast<WCHAR>(static_cast<unsigned char>(*text)));
    return *this;
  }
  LogLine& Utf8(const char* text, DWORD bytes) {
    if (bytes == 0 || !Reserve(bytes)) return *this;  // never more units than bytes
    int chars = MultiByteToWideChar(CP_UTF8, 0, text, static_cast<int>(bytes), text_ + length_,
                                    static_cast<int>(bytes));
    if (chars > 0) length_ += static_cast<DWORD>(chars);
    return *this;
  }
  LogLine& Number(KelU64 value) {
    char digits[21];
    int at = 20;
    digits[at] = 0;
    do {
      digits[--at] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0);
    return Ascii(digits + at);
  }
  LogLine& Code(DWORD code) {
    const char* name = ResultName(code);
    Ascii(name != nullptr ? name : "code").Ascii(" (").Number(code).Ascii(")");
    return *this;
  }
  void Send() {
    if (failed_ || text_ == nullptr || LogCallback == nullptr) return;
    text_[length_] = 0;
    LogCallback(LogContext, reinterpret_cast<const KelChar*>(text_));
  }

 private:
  void Unit(WCHAR unit) {
    if (Reserve(1)) text_[length_++] = unit;
  }
  bool Reserve(DWORD more) {
    if (failed_) return false;
    if (length_ + more + 1 <= capacity_) return true;
    DWORD capacity = (length_ + more + 1) * 2 + 64;
    WCHAR* grown = static_cast<WCHAR*>(HeapAllocZero(SIZE_T{capacity} * sizeof(WCHAR)));
    if (grown == nullptr) {
      failed_ = true;
      return false;
    }
    if (text_ != nullptr) CopyBytes(grown, text_, length_ * sizeof(WCHAR));
    HeapRelease(text_);
    text_ = grown;
    capacity_ = capacity;
    return true;
  }

  WCHAR* text_ = nullptr;
  DWORD length_ = 0;
  DWORD capacity_ = 0;
  bool failed_ = false;
};

bool Logging() { return LogCallback != nullptr; }

// "kel-sdk: <verb> <manifest path>".
void LogItem(const KelPayload* payload, const char* verb, DWORD index) {
  if (!Logging()) return;
  const ManifestItem& source = payload->Sources[index];
  LogLine().Ascii("kel-sdk: ").Ascii(verb).Ascii(" ").Utf8(source.Path, source.PathBytes).Send();
}

// ---- Cancel and the failure -------------------------------------------------------

bool IsCancelled(const KelPayload* payload) {
  return __atomic_load_n(&payload->Cancelled, __ATOMIC_ACQUIRE) != 0;
}

// Which item the next failure belongs to.
void BeginWork(KelPayload* payload, DWORD index) {
  payload->Working = index;
  payload->HasWorking = TRUE;
}

// A call begins on no item; what the walk failed on before it, which the
// call only repeats.
DWORD BeginCall(KelPayload* payload) {
  if (payload == nullptr) return ERROR_SUCCESS;
  payload->HasWorking = FALSE;
  return payload->Failure;
}

// Keeps what a failed call failed on, for KelGetFailure and the log; 259
// ends a walk and is no failure, and the walk's earlier failure, repeated,
// keeps the item and offsets it was recorded with.
DWORD Record(KelPayload* payload, DWORD before, DWORD result) {
  if (result == ERROR_SUCCESS || result == ERROR_NO_MORE_ITEMS || payload == nullptr) return result;
  if (before != ERROR_SUCCESS && result == before) return result;
  KelFailure& f = payload->LastFailure;
  ZeroBytes(&f, sizeof f);
  f.StructSize = sizeof f;
  f.Result = result;
  f.HasItem = payload->HasWorking;
  if (payload->HasWorking) {
    f.ItemIndex = payload->Working;
    f.ItemPath = payload->Items[payload->Working].Path;
    f.EntryOffset = payload->EntryOffset;
  }
  f.StreamOffset = payload->StreamOffset;
  if (Logging()) {
    LogLine line;
    line.Ascii("kel-sdk: failed with ").Code(result);
    if (f.HasItem) {
      const ManifestItem& source = payload->Sources[f.ItemIndex];
      line.Ascii(" at item ").Number(f.ItemIndex).Ascii(" ").Utf8(source.Path, source.PathBytes);
      line.Ascii(", entry offset ").Number(f.EntryOffset);
    }
    line.Ascii(", stream offset ").Number(f.StreamOffset).Send();
  }
  return result;
}

DWORD CountItem(void* context, const ManifestItem* item) {
  if (!item->IsPart) ++static_cast<Collector*>(context)->Count;
  return ERROR_SUCCESS;
}

DWORD CollectItem(void* context, const ManifestItem* item) {
  Collector* collector = static_cast<Collector*>(context);
  if (item->IsPart) return ERROR_SUCCESS;  // KelGetPackagePart's, never an item
  DWORD index = collector->Count++;
  collector->Sources[index] = *item;
  KelItem* out = &collector->Items[index];
  out->StructSize = sizeof(KelItem);
  out->Path = item->Path;
  out->Size = item->Size;
  out->Id = item->Id;
  out->Attributes = item->Attributes;
  out->IsFolder = (item->Attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  out->Index = index;
  out->HasSha256 = item->HasSha256;
  CopyBytes(out->Sha256, item->Sha256, sizeof out->Sha256);
  return ERROR_SUCCESS;
}

DWORD ReadManifest(KelPayload* payload) {
  ManifestBuffer buffer;
  DWORD result = ReadManifestEntry(payload->Reader, &buffer);
  payload->Manifest = buffer.Data;
  payload->ManifestSize = buffer.Size;
  if (result == ERROR_SUCCESS) payload->StreamOffset = sizeof(EntryHeader) + KelU64{buffer.Size};
  // The parts are the entries after the manifest: read whole, so that the
  // walk starts at the first item's entry.
  if (result == ERROR_SUCCESS) {
    result = ReadPackageParts(payload->Reader, buffer.Data, buffer.Size, &payload->Parts);
    for (DWORD i = 0; i < payload->Parts.Count; ++i) {
      payload->StreamOffset += sizeof(EntryHeader) + KelU64{payload->Parts.Items[i].Size};
    }
    if (result != ERROR_SUCCESS && payload->Parts.Failed[0] != 0 && Logging()) {
      LogLine().Ascii("kel-sdk: cannot read the package's part ").Ascii(payload->Parts.Failed).Ascii(": ")
          .Code(result).Send();
    }
  }
  if (result == ERROR_SUCCESS) {
    result = BeginPayloadWalk(&payload->Parts, buffer.Data, buffer.Size, payload->Reader, payload->Setup,
                              payload->ArchiveOffset, &payload->BlockIndex, &payload->Blocks);
    payload->FirstEntries = payload->Blocks.Left;
  }

  Collector collector = {nullptr, nullptr, 0};
  if (result == ERROR_SUCCESS) result = ParseManifest(buffer.Data, buffer.Size, CountItem, &collector);
  // Two names that differ only in case would install as one file on
  // Windows: verify refuses the package, and so does every engine.
  if (result == ERROR_SUCCESS) {
    ManifestItem first, second;
    bool found = false;
    result = FindCaseCollision(buffer.Data, buffer.Size, &first, &second, &found);
    if (result == ERROR_SUCCESS && found) {
      result = ERROR_ALREADY_EXISTS;
      if (Logging()) {
        LogLine().Ascii("kel-sdk: ").Utf8(first.Path, first.PathBytes).Ascii(" and ")
            .Utf8(second.Path, second.PathBytes).Ascii(" differ only in case").Send();
      }
    }
  }
  if (result == ERROR_SUCCESS) {
    // One more than needed, so that an empty payload still has blocks.
    payload->Items = static_cast<KelItem*>(HeapAllocZero(sizeof(KelItem) * (SIZE_T{collector.Count} + 1)));
    payload->Sources =
        static_cast<ManifestItem*>(HeapAllocZero(sizeof(ManifestItem) * (SIZE_T{collector.Count} + 1)));
    if (payload->Items == nullptr || payload->Sources == nullptr) result = ERROR_NOT_ENOUGH_MEMORY;
  }
  if (result == ERROR_SUCCESS) {
    collector.Items = payload->Items;
    collector.Sources = payload->Sources;
    collector.Count = 0;
    result = ParseManifest(buffer.Data, buffer.Size, CollectItem, &collector);
  }
  if (result == ERROR_SUCCESS) {
    payload->Count = collector.Count;
    // Every path ends at its line feed (or the buffer's spare byte): a
    // terminator there hands C callers a plain string.
    for (DWORD i = 0; i < payload->Count; ++i) {
      const ManifestItem& source = payload->Sources[i];
      BYTE* end = buffer.Data + (reinterpret_cast<const BYTE*>(source.Path) - buffer.Data) + source.PathBytes;
      *end = 0;
      if (payload->Items[i].IsFolder) {
        ++payload->Info.Folders;
      } else {
        ++payload->Info.Files;
        payload->Info.TotalBytes += source.Size;
      }
    }
  }
  bool hashed = false;
  for (DWORD i = 0; result == ERROR_SUCCESS && i < payload->Count; ++i) {
    hashed = hashed || payload->Sources[i].HasSha256;
  }
  if (hashed) result = CryptoApiOpen(&payload->Crypto);
  return result;
}

// ---- Progress -------------------------------------------------------------------

// One event of the current item: 1223 when the callback asks to stop or
// another thread has cancelled.
DWORD Notify(KelPayload* payload, KelU32 event, KelU64 itemBytes) {
  if (IsCancelled(payload)) return ERROR_CANCELLED;
  if (payload->Callback == nullptr) return ERROR_SUCCESS;
  KelProgress progress;
  progress.StructSize = sizeof progress;
  progress.Event = event;
  progress.Item = &payload->Items[payload->Next - 1];
  progress.ItemBytes = itemBytes;
  progress.PayloadBytes = payload->DoneBytes;
  progress.TotalBytes = payload->Info.TotalBytes;
  return payload->Callback(payload->CallbackContext, &progress) != 0 ? ERROR_SUCCESS : ERROR_CANCELLED;
}

struct ProgressSink {
  KelPayload* Payload;
  KelU64 ItemBytes;
};

DWORD CountChunk(void* context, const BYTE*, DWORD length) {
  ProgressSink* sink = static_cast<ProgressSink*>(context);
  KelPayload* payload = sink->Payload;
  sink->ItemBytes += length;
  payload->DoneBytes += length;
  payload->StreamOffset += length;
  return Notify(payload, KEL_PROGRESS_DATA, sink->ItemBytes);
}

// A failure of the stream (or a stop) ends the walk: the stream stands
// mid-entry, and nothing after it can be read.
DWORD EndWalk(KelPayload* payload, DWORD result) {
  if (result != ERROR_SUCCESS) payload->Failure = result;
  return result;
}

// The current file's data passed over, its bytes counted as done.
DWORD SkipData(KelPayload* payload) {
  ProgressSink sink = {payload, 0};
  payload->State = Pending::None;
  BeginWork(payload, payload->Next - 1);
  DWORD result = EndWalk(payload, Notify(payload, KEL_PROGRESS_ITEM_START, 0));
  if (result == ERROR_SUCCESS) {
    result = EndWalk(payload, ReadEntryData(payload->Reader, &payload->Header, CountChunk, &sink));
  }
  if (result == ERROR_SUCCESS) result = EndWalk(payload, Notify(payload, KEL_PROGRESS_ITEM_DONE, sink.ItemBytes));
  if (result == ERROR_SUCCESS) LogItem(payload, "skipped", payload->Next - 1);
  return result;
}

// Whether the payload has a current item that may still be extracted or
// skipped: 0, or the code to return.
DWORD CheckCurrent(KelPayload* payload) {
  if (payload == nullptr) return ERROR_INVALID_PARAMETER;
  if (payload->Failure == ERROR_SUCCESS && IsCancelled(payload)) payload->Failure = ERROR_CANCELLED;
  if (payload->Failure != ERROR_SUCCESS) return payload->Failure;
  if (!payload->HasCurrent) return ERROR_INVALID_PARAMETER;
  return ERROR_SUCCESS;
}

// Beside `destination`: "<destination>.kel-<process id>.tmp".
WCHAR* TemporaryName(LPCWSTR destination) {
  int length = lstrlenW(destination);
  WCHAR* name = static_cast<WCHAR*>(HeapAllocZero(sizeof(WCHAR) * (SIZE_T(length) + 32)));
  if (name == nullptr) return nullptr;
  CopyBytes(name, destination, static_cast<DWORD>(sizeof(WCHAR) * length));
  wsprintfW(name + length, KEL_W(".kel-%u.tmp"), GetCurrentProcessId());
  return name;
}

DWORD ExtractFile(KelPayload* payload, LPCWSTR destination) {
  DWORD existing = GetFileAttributesW(destination);
  if (existing != INVALID_FILE_ATTRIBUTES && (existing & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return ERROR_DIRECTORY;
  }
  WCHAR* temporary = TemporaryName(destination);
  if (temporary == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  // A stale temporary file of an earlier run with this process id goes.
  SetFileAttributesW(temporary, FILE_ATTRIBUTE_NORMAL);
  DeleteFileW(temporary);

  ProgressSink sink = {payload, 0};
  payload->State = Pending::None;
  DWORD result = EndWalk(payload, Notify(payload, KEL_PROGRESS_ITEM_START, 0));
  if (result == ERROR_SUCCESS) {
    result = EndWalk(payload, ExtractItemChecked(payload->Reader, &payload->Header,
                                                 &payload->Sources[payload->Next - 1], &payload->Crypto,
                                                 temporary, CountChunk, &sink));
  }
  // Before the rename, so that a stop here still leaves nothing of the file.
  if (result == ERROR_SUCCESS) result = EndWalk(payload, Notify(payload, KEL_PROGRESS_ITEM_DONE, sink.ItemBytes));
  if (result == ERROR_SUCCESS) {
    // Windows refuses to replace a read-only file, and to create a hidden or
    // system one anew over an old one.
    if (existing != INVALID_FILE_ATTRIBUTES) SetFileAttributesW(destination, FILE_ATTRIBUTE_NORMAL);
    if (!MoveFileExW(temporary, destination, MOVEFILE_REPLACE_EXISTING)) {
      result = FailedCallCode(ERROR_WRITE_FAULT);
      if (existing != INVALID_FILE_ATTRIBUTES) SetFileAttributesW(destination, existing);
    }
  }
  if (result != ERROR_SUCCESS) {
    SetFileAttributesW(temporary, FILE_ATTRIBUTE_NORMAL);
    DeleteFileW(temporary);
  }
  HeapRelease(temporary);
  return result;
}

// A copy of `path` that CreateFolderChain may cut at its separators.
DWORD CreateParentFolders(LPCWSTR path, bool whole) {
  int length = lstrlenW(path);
  WCHAR* copy = static_cast<WCHAR*>(HeapAllocZero(sizeof(WCHAR) * (SIZE_T(length) + 1)));
  if (copy == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  CopyBytes(copy, path, static_cast<DWORD>(sizeof(WCHAR) * length));
  int end = length;
  if (!whole) {
    while (end > 0 && copy[end] != ManifestPathSeparator) --end;
  }
  DWORD result = end > 0 ? CreateFolderChain(copy, end) : ERROR_SUCCESS;
  HeapRelease(copy);
  return result;
}

}  // namespace

extern "C" {

const char* KEL_SDK_API KelResultName(KelResult result) { return ResultName(result); }

KelU32 KEL_SDK_API KelGetSdkVersion(void) { return KEL_SDK_VERSION; }

KelResult KEL_SDK_API KelParseCommandLine(const KelChar* commandLine, KelCommandLine* options) {
  if (!FitsFirstSize(options)) return ERROR_INVALID_PARAMETER;
  Deliver(KelCommandLine{options->StructSize, {}, {}, {}, 0, 0, 0, 0}, options);  // a newer caller's fields zero
  HeapInit();
  EngineOptions* parsed = static_cast<EngineOptions*>(HeapAllocZero(sizeof(EngineOptions)));
  if (parsed == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  DWORD result = ReadEngineOptions(reinterpret_cast<LPCWSTR>(commandLine), parsed, nullptr);
  lstrcpynW(reinterpret_cast<WCHAR*>(options->SetupPath), parsed->SetupPath, KEL_PATH_CHARS);
  lstrcpynW(reinterpret_cast<WCHAR*>(options->TargetPath), parsed->TargetPath, KEL_PATH_CHARS);
  lstrcpynW(reinterpret_cast<WCHAR*>(options->LogPath), parsed->LogPath, KEL_PATH_CHARS);
  options->HasExitCode = parsed->HasExitCode;
  options->ExitCode = parsed->ExitCode;
  options->Quiet = parsed->Quiet;
  options->Help = parsed->Help;
  HeapRelease(parsed);
  return result;
}

KelResult KEL_SDK_API KelReadTrailer(const KelChar* setupPath, KelTrailer** trailer) {
  if (trailer != nullptr) *trailer = nullptr;
  if (setupPath == nullptr || trailer == nullptr) return ERROR_INVALID_PARAMETER;
  HeapInit();
  KelTrailer* read = static_cast<KelTrailer*>(HeapAllocZero(sizeof(KelTrailer)));
  if (read == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  HANDLE held = INVALID_HANDLE_VALUE;
  DWORD result = HoldSetupFile(reinterpret_cast<LPCWSTR>(setupPath), &held);
  if (result == ERROR_SUCCESS) {
    result = ReadTrailerFromFile(held, &read->Text);
    CloseHandle(held);
  }
  if (result == ERROR_SUCCESS && read->Text == nullptr) {
    // None is an empty text.
    read->Text = static_cast<WCHAR*>(HeapAllocZero(sizeof(WCHAR)));
    if (read->Text == nullptr) result = ERROR_NOT_ENOUGH_MEMORY;
  }
  if (result == ERROR_SUCCESS) result = ParseTrailerFields(read->Text, &read->Fields);
  if (result != ERROR_SUCCESS) {
    KelCloseTrailer(read);
    return result;
  }
  *trailer = read;
  return ERROR_SUCCESS;
}

void KEL_SDK_API KelCloseTrailer(KelTrailer* trailer) {
  if (trailer == nullptr) return;
  ReleaseTrailerFields(&trailer->Fields);
  HeapRelease(trailer->Text);
  HeapRelease(trailer);
}

const KelChar* KEL_SDK_API KelGetTrailerText(const KelTrailer* trailer) {
  return trailer != nullptr ? reinterpret_cast<const KelChar*>(trailer->Text) : nullptr;
}

KelU32 KEL_SDK_API KelGetTrailerFieldCount(const KelTrailer* trailer) {
  return trailer != nullptr ? trailer->Fields.Count : 0;
}

KelResult KEL_SDK_API KelGetTrailerField(const KelTrailer* trailer, KelU32 index, const KelChar** key,
                                         const KelChar** value) {
  if (trailer == nullptr || key == nullptr || value == nullptr) return ERROR_INVALID_PARAMETER;
  if (index >= trailer->Fields.Count) return ERROR_NO_MORE_ITEMS;
  *key = reinterpret_cast<const KelChar*>(trailer->Fields.Fields[index].Key);
  *value = reinterpret_cast<const KelChar*>(trailer->Fields.Fields[index].Value);
  return ERROR_SUCCESS;
}

const KelChar* KEL_SDK_API KelFindTrailerField(const KelTrailer* trailer, const KelChar* key) {
  if (trailer == nullptr || key == nullptr) return nullptr;
  return reinterpret_cast<const KelChar*>(FindTrailerField(trailer->Fields, reinterpret_cast<LPCWSTR>(key)));
}

KelResult KEL_SDK_API KelOpenPayload(const KelChar* setupPath, KelPayload** payload) {
  if (payload != nullptr) *payload = nullptr;
  if (setupPath == nullptr || payload == nullptr) return ERROR_INVALID_PARAMETER;
  HeapInit();
  KelPayload* opened = static_cast<KelPayload*>(HeapAllocZero(sizeof(KelPayload)));
  if (opened == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  opened->Setup = INVALID_HANDLE_VALUE;
  opened->Info.StructSize = sizeof opened->Info;

  int length = lstrlenW(reinterpret_cast<LPCWSTR>(setupPath));
  opened->SetupPath = static_cast<WCHAR*>(HeapAllocZero((SIZE_T(length) + 1) * sizeof(WCHAR)));
  DWORD result = opened->SetupPath == nullptr ? ERROR_NOT_ENOUGH_MEMORY : ERROR_SUCCESS;
  if (result == ERROR_SUCCESS) CopyBytes(opened->SetupPath, setupPath, static_cast<DWORD>(length * sizeof(WCHAR)));
  // Held until the payload is closed; everything is read through it.
  if (result == ERROR_SUCCESS) {
    result = OpenSetupPayload(reinterpret_cast<LPCWSTR>(setupPath), &opened->Setup, &opened->Reader,
                              &opened->ArchiveOffset);
  }
  if (result == ERROR_SUCCESS) result = ReadManifest(opened);
  opened->ItemsOffset = opened->StreamOffset;
  if (Logging()) {
    LogLine line;
    line.Ascii("kel-sdk: ");
    if (result == ERROR_SUCCESS) {
      line.Ascii("opened the payload of ").Wide(reinterpret_cast<LPCWSTR>(setupPath)).Ascii(": ");
      line.Number(opened->Info.Files).Ascii(" files, ").Number(opened->Info.Folders).Ascii(" folders, ");
      line.Number(opened->Info.TotalBytes).Ascii(" bytes");
    } else {
      line.Ascii("cannot open the payload of ").Wide(reinterpret_cast<LPCWSTR>(setupPath)).Ascii(": ");
      line.Code(result).Ascii(", stream offset ").Number(opened->StreamOffset);
    }
    line.Send();
  }
  if (result != ERROR_SUCCESS) {
    KelClosePayload(opened);
    return result;
  }
  *payload = opened;
  return ERROR_SUCCESS;
}

void KEL_SDK_API KelClosePayload(KelPayload* payload) {
  if (payload == nullptr) return;
  if (payload->Reader != nullptr) DestroyArchiveReader(payload->Reader);
  if (payload->Setup != INVALID_HANDLE_VALUE) CloseHandle(payload->Setup);
  CryptoApiClose(&payload->Crypto);
  ReleasePackageParts(&payload->Parts);
  ReleasePayloadBlockIndex(&payload->BlockIndex);
  HeapRelease(payload->Items);
  HeapRelease(payload->Sources);
  HeapRelease(payload->Manifest);
  HeapRelease(payload->SetupPath);
  HeapRelease(payload);
}

KelResult KEL_SDK_API KelGetPackagePart(const KelPayload* payload, const char* name, const unsigned char** data,
                                        KelU32* size) {
  if (payload == nullptr) return ERROR_INVALID_PARAMETER;
  return FindPackagePart(&payload->Parts, name, reinterpret_cast<const BYTE**>(data), reinterpret_cast<DWORD*>(size));
}

KelResult KEL_SDK_API KelGetPayloadInfo(const KelPayload* payload, KelPayloadInfo* info) {
  if (payload == nullptr || !FitsFirstSize(info)) return ERROR_INVALID_PARAMETER;
  Deliver(payload->Info, info);
  return ERROR_SUCCESS;
}

KelResult KEL_SDK_API KelSetProgressCallback(KelPayload* payload, KelProgressCallback callback,
                                             void* context) {
  if (payload == nullptr) return ERROR_INVALID_PARAMETER;
  payload->Callback = callback;
  payload->CallbackContext = context;
  return ERROR_SUCCESS;
}

KelResult KEL_SDK_API KelCancel(KelPayload* payload) {
  if (payload == nullptr) return ERROR_INVALID_PARAMETER;
  __atomic_store_n(&payload->Cancelled, 1, __ATOMIC_RELEASE);
  return ERROR_SUCCESS;
}

void KEL_SDK_API KelSetLogCallback(KelLogCallback callback, void* context) {
  LogCallback = callback;
  LogContext = context;
}

KelResult KEL_SDK_API KelGetFailure(const KelPayload* payload, KelFailure* failure) {
  if (payload == nullptr || !FitsFirstSize(failure)) return ERROR_INVALID_PARAMETER;
  Deliver(payload->LastFailure, failure);
  return ERROR_SUCCESS;
}

namespace {

DWORD NextItem(KelPayload* payload, KelItem* item) {
  if (payload->Failure == ERROR_SUCCESS && IsCancelled(payload)) payload->Failure = ERROR_CANCELLED;
  if (payload->Failure != ERROR_SUCCESS) return payload->Failure;
  DWORD result = payload->State == Pending::Data ? SkipData(payload) : ERROR_SUCCESS;
  if (result != ERROR_SUCCESS) return result;
  payload->HasCurrent = FALSE;
  if (payload->Next == payload->Count) {
    // Once: an entry after the last file, or a stream that decodes on, is
    // an archive that disagrees with its manifest.
    if (!payload->EndChecked) {
      payload->EndChecked = TRUE;
      payload->HasWorking = FALSE;
      result = EndWalk(payload, ReadArchiveEnd(payload->Reader));
    }
    return result == ERROR_SUCCESS ? ERROR_NO_MORE_ITEMS : result;
  }

  KelItem* next = &payload->Items[payload->Next];
  BeginWork(payload, payload->Next);
  payload->EntryOffset = payload->StreamOffset;  // a folder has no entry: where the stream stands
  if (!next->IsFolder) {
    // The manifest and the entries must tell the same story.
    result = NextPayloadEntry(&payload->Blocks, &payload->Header);
    if (result == ERROR_READ_FAULT) result = ERROR_INVALID_DATA;  // fewer entries than files
    if (result == ERROR_SUCCESS) payload->StreamOffset += sizeof(EntryHeader);
    // A reserved field that is not zero is a header kelpack never wrote.
    if (result == ERROR_SUCCESS && (GetEntryId(payload->Header) != next->Id ||
                                    GetEntrySize(payload->Header) != next->Size ||
                                    LoadU32(payload->Header.Reserved2) != 0)) {
      result = ERROR_INVALID_DATA;
    }
    if (result != ERROR_SUCCESS) return EndWalk(payload, result);
    FILETIME time = GetEntryLastWriteTime(payload->Header);
    next->LastWriteTime = (KelU64{time.dwHighDateTime} << 32) | time.dwLowDateTime;
    payload->State = Pending::Data;
  }
  ++payload->Next;
  payload->HasCurrent = TRUE;
  Deliver(*next, item);
  return ERROR_SUCCESS;
}

DWORD ExtractCurrent(KelPayload* payload, const KelChar* destination) {
  DWORD result = CheckCurrent(payload);
  if (result != ERROR_SUCCESS) return result;
  if (destination == nullptr || destination[0] == 0) return ERROR_INVALID_PARAMETER;
  LPCWSTR path = reinterpret_cast<LPCWSTR>(destination);
  DWORD index = payload->Next - 1;
  const KelItem& item = payload->Items[index];
  BeginWork(payload, index);
  if (item.IsFolder) {
    result = EndWalk(payload, Notify(payload, KEL_PROGRESS_ITEM_START, 0));
    if (result == ERROR_SUCCESS) result = CreateParentFolders(path, true);
    DWORD own = item.Attributes & ~FILE_ATTRIBUTE_DIRECTORY;
    if (result == ERROR_SUCCESS && own != 0 && !SetFileAttributesW(path, own)) {
      result = FailedCallCode(ERROR_ACCESS_DENIED);
    }
    if (result == ERROR_SUCCESS) result = EndWalk(payload, Notify(payload, KEL_PROGRESS_ITEM_DONE, 0));
  } else if (payload->State != Pending::Data) {
    return ERROR_INVALID_PARAMETER;  // done already
  } else {
    result = CreateParentFolders(path, false);
    if (result == ERROR_SUCCESS) result = ExtractFile(payload, path);
  }
  if (result == ERROR_SUCCESS && Logging()) {
    LogLine().Ascii("kel-sdk: extracted ").Utf8(item.Path, payload->Sources[index].PathBytes)
        .Ascii(" to ").Wide(path).Send();
  }
  return result;
}

DWORD SkipCurrent(KelPayload* payload) {
  DWORD result = CheckCurrent(payload);
  if (result != ERROR_SUCCESS) return result;
  if (payload->State == Pending::Data) return SkipData(payload);
  // A folder: nothing to pass over, but its events as for any item.
  BeginWork(payload, payload->Next - 1);
  result = EndWalk(payload, Notify(payload, KEL_PROGRESS_ITEM_START, 0));
  if (result == ERROR_SUCCESS) result = EndWalk(payload, Notify(payload, KEL_PROGRESS_ITEM_DONE, 0));
  if (result == ERROR_SUCCESS) LogItem(payload, "skipped", payload->Next - 1);
  return result;
}

// Whether the payload stands before its first item: 0, or the code to return.
DWORD CheckUnwalked(KelPayload* payload) {
  if (payload->Failure == ERROR_SUCCESS && IsCancelled(payload)) payload->Failure = ERROR_CANCELLED;
  if (payload->Failure != ERROR_SUCCESS) return payload->Failure;
  if (payload->Installed || payload->Next != 0 || payload->HasCurrent) return ERROR_INVALID_PARAMETER;
  return ERROR_SUCCESS;
}

// ---- Verifying the whole payload ---------------------------------------------------

// The current file's data decoded and checked against its hash, written
// nowhere, with the events of a skip.
DWORD VerifyData(KelPayload* payload) {
  DWORD index = payload->Next - 1;
  ProgressSink sink = {payload, 0};
  ItemCheck check = {};
  payload->State = Pending::None;
  BeginWork(payload, index);
  DWORD result = EndWalk(payload, Notify(payload, KEL_PROGRESS_ITEM_START, 0));
  if (result == ERROR_SUCCESS) {
    result = EndWalk(payload, BeginItemCheck(&payload->Crypto, &payload->Sources[index], CountChunk, &sink, &check));
  }
  if (result == ERROR_SUCCESS) {
    result = EndWalk(payload, ReadEntryData(payload->Reader, &payload->Header, CheckItemChunk, &check));
  }
  DWORD ended = EndItemCheck(&check);
  if (result == ERROR_SUCCESS) result = EndWalk(payload, ended);
  if (result == ERROR_SUCCESS) result = EndWalk(payload, Notify(payload, KEL_PROGRESS_ITEM_DONE, sink.ItemBytes));
  return result;
}

// A new reader over the held setup, standing at the first item's entry
// again. The hold shares no writing, so the bytes read are those checked.
DWORD Rewind(KelPayload* payload) {
  DestroyArchiveReader(payload->Reader);
  payload->Reader = nullptr;
  DWORD result = SetFilePointer(payload->Setup, 0, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER
                     ? FailedCallCode(ERROR_SEEK)
                     : ERROR_SUCCESS;
  DWORD offset = 0;
  if (result == ERROR_SUCCESS) result = FindPayloadArchive(payload->Setup, &offset);
  if (result == ERROR_SUCCESS) result = OpenPayloadArchive(payload->Setup, offset, &payload->Reader);
  ManifestBuffer manifest = {nullptr, 0, 0};
  PackageParts parts = {};
  if (result == ERROR_SUCCESS) result = ReadManifestEntry(payload->Reader, &manifest);
  if (result == ERROR_SUCCESS && manifest.Size != payload->ManifestSize) result = ERROR_INVALID_DATA;
  if (result == ERROR_SUCCESS) result = ReadPackageParts(payload->Reader, manifest.Data, manifest.Size, &parts);
  ReleasePackageParts(&parts);
  HeapRelease(manifest.Data);
  if (result == ERROR_SUCCESS) {
    // The walk across the blocks starts again with the new reader.
    payload->ArchiveOffset = offset;
    BeginPayloadBlocks(&payload->Blocks, payload->Reader, payload->Setup, offset, &payload->BlockIndex,
                       payload->FirstEntries);
    payload->Next = 0;
    payload->HasCurrent = FALSE;
    payload->State = Pending::None;
    payload->DoneBytes = 0;
    payload->StreamOffset = payload->ItemsOffset;
    payload->EndChecked = FALSE;
  }
  return EndWalk(payload, result);
}

DWORD VerifyPayload(KelPayload* payload) {
  DWORD result = CheckUnwalked(payload);
  KelItem item;
  item.StructSize = sizeof item;
  while (result == ERROR_SUCCESS) {
    result = NextItem(payload, &item);
    if (result != ERROR_SUCCESS) break;
    if (payload->State == Pending::Data) {
      result = VerifyData(payload);
    } else {
      BeginWork(payload, payload->Next - 1);
      result = EndWalk(payload, Notify(payload, KEL_PROGRESS_ITEM_START, 0));
      if (result == ERROR_SUCCESS) result = EndWalk(payload, Notify(payload, KEL_PROGRESS_ITEM_DONE, 0));
    }
  }
  // The walk's end read the archive to its end marker.
  if (result == ERROR_NO_MORE_ITEMS) result = Rewind(payload);
  if (result == ERROR_SUCCESS && Logging()) {
    LogLine().Ascii("kel-sdk: verified ").Number(payload->Info.Files).Ascii(" files, ")
        .Number(payload->Info.TotalBytes).Ascii(" bytes").Send();
  }
  return result;
}

// ---- The default engine's installation -------------------------------------------------

// The payload's events from the installation's staging: an item's
// ITEM_DONE comes when the next begins, or all are staged.
struct StagingView {
  ProgressSink Sink;
  DWORD Open;  // 1 + the item whose ITEM_DONE is due; 0: none
};

DWORD StageItem(void* context, DWORD index) {
  StagingView* view = static_cast<StagingView*>(context);
  KelPayload* payload = view->Sink.Payload;
  DWORD result = ERROR_SUCCESS;
  if (view->Open != 0) {
    result = Notify(payload, KEL_PROGRESS_ITEM_DONE, view->Sink.ItemBytes);
    if (result == ERROR_SUCCESS) LogItem(payload, "staged", view->Open - 1);
    view->Open = 0;
  }
  payload->HasWorking = FALSE;
  if (result != ERROR_SUCCESS || index >= payload->Count) return result;
  payload->Next = index + 1;  // the item the events name
  BeginWork(payload, index);
  payload->EntryOffset = payload->StreamOffset;
  if (!payload->Items[index].IsFolder) payload->StreamOffset += sizeof(EntryHeader);
  view->Sink.ItemBytes = 0;
  view->Open = index + 1;
  return Notify(payload, KEL_PROGRESS_ITEM_START, 0);
}

DWORD StageChunk(void* context, const BYTE* data, DWORD length) {
  return CountChunk(&static_cast<StagingView*>(context)->Sink, data, length);
}

DWORD InstallPayload(KelPayload* payload, const KelChar* target, const KelInstallOptions* given) {
  KelInstallOptions options;
  ZeroBytes(&options, sizeof options);
  if (given != nullptr) {
    if (!FitsFirstSize(given)) return ERROR_INVALID_PARAMETER;
    Receive(*given, &options);
  }
  LPCWSTR folder = reinterpret_cast<LPCWSTR>(target);
  if (options.Flags != 0 || folder == nullptr || !IsAbsolutePath(folder)) return ERROR_INVALID_PARAMETER;
  // Refused here too, before the payload is given over to the installation.
  if (folder[lstrlenW(folder) - 1] == EnginePathSeparator) return ERROR_INVALID_PARAMETER;
  DWORD result = CheckUnwalked(payload);
  if (result != ERROR_SUCCESS) return result;
  if (Logging()) LogLine().Ascii("kel-sdk: installing the payload into ").Wide(folder).Send();
  StagingView view = {{payload, 0}, 0};
  TransactionHooks hooks = {StageItem, StageChunk, &view};
  result = InstallPayloadTransaction(payload->SetupPath, folder, &hooks, reinterpret_cast<LPCWSTR>(options.LogPath));
  // The installation read the package through its own hold: this walk is over.
  payload->Installed = TRUE;
  payload->EndChecked = TRUE;  // by the installation's own reader
  payload->Next = payload->Count;
  payload->HasCurrent = FALSE;
  payload->State = Pending::None;
  if (result == ERROR_SUCCESS && Logging()) {
    LogLine().Ascii("kel-sdk: installed ").Number(payload->Info.Files).Ascii(" files and ")
        .Number(payload->Info.Folders).Ascii(" folders into ").Wide(folder).Send();
  }
  return EndWalk(payload, result);
}

}  // namespace

KelResult KEL_SDK_API KelNextItem(KelPayload* payload, KelItem* item) {
  if (payload == nullptr || !FitsFirstSize(item)) return ERROR_INVALID_PARAMETER;
  DWORD before = BeginCall(payload);
  return Record(payload, before, NextItem(payload, item));
}

KelResult KEL_SDK_API KelJoinItemPath(const KelPayload* payload, const KelChar* target,
                                      KelChar* path, KelU32 room) {
  if (payload == nullptr || target == nullptr || path == nullptr || room == 0 ||
      room > 0x7FFFFFFFu || !payload->HasCurrent) {
    return ERROR_INVALID_PARAMETER;
  }
  return JoinManifestPath(reinterpret_cast<LPCWSTR>(target), &payload->Sources[payload->Next - 1],
                          reinterpret_cast<WCHAR*>(path), static_cast<int>(room));
}

KelResult KEL_SDK_API KelExtractItem(KelPayload* payload, const KelChar* destination) {
  DWORD before = BeginCall(payload);
  return Record(payload, before, ExtractCurrent(payload, destination));
}

KelResult KEL_SDK_API KelSkipItem(KelPayload* payload) {
  DWORD before = BeginCall(payload);
  return Record(payload, before, SkipCurrent(payload));
}

KelResult KEL_SDK_API KelInstallPayload(KelPayload* payload, const KelChar* target,
                                        const KelInstallOptions* options) {
  if (payload == nullptr) return ERROR_INVALID_PARAMETER;
  DWORD before = BeginCall(payload);
  return Record(payload, before, InstallPayload(payload, target, options));
}

KelResult KEL_SDK_API KelVerifyPayload(KelPayload* payload) {
  if (payload == nullptr) return ERROR_INVALID_PARAMETER;
  DWORD before = BeginCall(payload);
  return Record(payload, before, VerifyPayload(payload));
}

}  // extern "C"
