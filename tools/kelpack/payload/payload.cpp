// kelpack files | extract: the payload of a package by path.
#include "payload/payload.h"

#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include "cli/commands.h"
#include "support/errors.h"
#include "support/file_io.h"
#include "support/format.h"
#include "support/digest.h"
#include "support/json_output.h"
#include "kel/archive.h"
#include "kel/common.h"
#include "kel/item_check.h"
#include "kel/manifest.h"
#include "kel/payload_blocks.h"
#include "package/build.h"
#include "package/read.h"
#include "support/text.h"

namespace kelpack {

namespace {


struct ReaderDeleter {
  void operator()(ArchiveReader* reader) const { DestroyArchiveReader(reader); }
};

struct HandleCloser {
  void operator()(void* handle) const {
    if (handle != INVALID_HANDLE_VALUE) CloseHandle(static_cast<HANDLE>(handle));
  }
};

DWORD AppendManifest(void* context, const BYTE* data, DWORD length) {
  std::vector<BYTE>* text = static_cast<std::vector<BYTE>*>(context);
  text->insert(text->end(), data, data + length);
  return ERROR_SUCCESS;
}

DWORD CollectItem(void* context, const ManifestItem* item) {
  static_cast<std::vector<ManifestItem>*>(context)->push_back(*item);
  return ERROR_SUCCESS;
}

std::string PathOf(const ManifestItem& item) { return std::string(item.Path, item.PathBytes); }

DWORD KeepPartBytes(void* context, const BYTE* data, DWORD length) {
  auto* bytes = static_cast<std::vector<uint8_t>*>(context);
  bytes->insert(bytes->end(), data, data + length);
  return ERROR_SUCCESS;
}

bool IsFolder(const ManifestItem& item) { return (item.Attributes & FILE_ATTRIBUTE_DIRECTORY) != 0; }

// The .kelarch archive read as an engine reads it: the manifest first, parsed
// and checked whole, the parts after it read and checked, then one entry per
// file item, in order, across the payload's blocks.
class PayloadReader {
 public:
  explicit PayloadReader(const std::string& setup) : setup_(setup) {
    DWORD offset = ResolvePackageSection(setup, ".kelarch");
    reader_.reset(CreateArchiveReader());
    if (!reader_) throw Failure(setup, "cannot create an archive reader", ERROR_NOT_ENOUGH_MEMORY);
    WideString path = Widen(setup);
    // Held by us, not the reader: each block after the first is opened anew
    // through it.
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
      throw Failure(setup, "cannot open", FailedCallCode(ERROR_FILE_NOT_FOUND));
    }
    file_.reset(file);
    Check(OpenArchiveOnFile(reader_.get(), file, offset), setup, "opening the .kelarch archive");
    EntryHeader header;
    Check(ReadEntryHeader(reader_.get(), &header), setup, "reading the manifest's entry header");
    if (GetEntryId(header) != ManifestEntryId) {
      throw Failure(setup,
                    "the first .kelarch entry is " + FormatEntryId(GetEntryId(header)) +
                        ", not the manifest",
                    ERROR_INVALID_DATA);
    }
    if (GetEntrySize(header) > ManifestSizeLimit) {
      throw Failure(setup, "the manifest is larger than 16 MiB", ERROR_INVALID_DATA);
    }
    manifest_.reserve(static_cast<size_t>(GetEntrySize(header)));
    Check(ReadEntryData(reader_.get(), &header, AppendManifest, &manifest_), setup,
          "reading the manifest");
    Check(ParseManifest(manifest_.data(), static_cast<DWORD>(manifest_.size()), CollectItem, &items_),
          setup, "the manifest does not parse (a malformed line or an unsafe path)");
    // The parts stand before every file: read first, so that the index of
    // the blocks is known before the first file's entry.
    const std::vector<uint8_t>* blocks = nullptr;
    uint64_t files = 0;
    for (const ManifestItem& item : items_) {
      if (!item.IsPart) {
        files += IsFolder(item) ? 0 : 1;
        continue;
      }
      EntryHeader part = ReadHeader(item);
      parts_.push_back({part, ReadPartData(part, item)});
      if (PathOf(item) == PayloadBlocksPartName) blocks = &parts_.back().second;
    }
    uint64_t first = 0;
    Check(ReadPayloadBlockIndex(blocks != nullptr ? blocks->data() : nullptr,
                                blocks != nullptr ? static_cast<DWORD>(blocks->size()) : 0, files, &index_,
                                &first),
          setup, "reading the index of the payload's blocks");
    BeginPayloadBlocks(&cursor_, reader_.get(), file, offset, &index_, first);
    offset_ = offset;
    firstFiles_ = first;
  }

  ~PayloadReader() { ReleasePayloadBlockIndex(&index_); }
  PayloadReader(const PayloadReader&) = delete;
  PayloadReader& operator=(const PayloadReader&) = delete;

  const std::vector<ManifestItem>& Items() const { return items_; }
  ArchiveReader* Reader() const { return reader_.get(); }
  const std::string& Setup() const { return setup_; }
  // The archives after the first; none: the payload is one archive.
  const PayloadBlockIndex& Blocks() const { return index_; }
  // The files the first archive holds, in front of the blocks.
  uint64_t FirstFiles() const { return firstFiles_; }

  // The blocks decoded on up to `threads` workers, `sink` called for each
  // file entry after the first archive's (see DecodePayloadBlocks); the
  // first archive's files must all have been read.
  DWORD DecodeBlocks(DWORD threads, PayloadEntrySink sink, void* context, uint64_t* failed) {
    PayloadDecodeRequest request = {reader_.get(), static_cast<HANDLE>(file_.get()), offset_, &index_,
                                    threads, sink, nullptr, context};
    return DecodePayloadBlocks(&request, failed);
  }

  // The entry must be the one the item names, with its size.
  static void CheckEntry(const std::string& setup, const ManifestItem& item, const EntryHeader& header) {
    if (GetEntryId(header) != item.Id || GetEntrySize(header) != item.Size) {
      throw Failure(setup,
                    PathOf(item) + ": the manifest names entry " + FormatEntryId(item.Id) + " of " +
                        std::to_string(item.Size) + " bytes, the archive holds entry " +
                        FormatEntryId(GetEntryId(header)) + " of " +
                        std::to_string(GetEntrySize(header)) + " bytes",
                    ERROR_INVALID_DATA);
    }
  }

  static void SkipWith(ArchiveReader* reader, const std::string& setup, const EntryHeader& header,
                       const ManifestItem& item) {
    Check(SkipEntry(reader, &header), setup, "decoding " + PathOf(item));
  }

  // The header of the next entry, which must be the file item's (a part's
  // was read with the manifest).
  EntryHeader Next(const ManifestItem& item) {
    if (item.IsPart) return PartOf(item).first;
    return ReadHeader(item);
  }

  void Skip(const EntryHeader& header, const ManifestItem& item) {
    if (item.IsPart) return;
    SkipWith(reader_.get(), setup_, header, item);
  }

  // A part's bytes, checked against its hash as the engine checks them.
  std::vector<uint8_t> ReadPart(const EntryHeader&, const ManifestItem& item) { return PartOf(item).second; }

 private:
  EntryHeader ReadHeader(const ManifestItem& item) {
    EntryHeader header;
    Check(item.IsPart ? ReadEntryHeader(reader_.get(), &header) : NextPayloadEntry(&cursor_, &header), setup_,
          "reading the entry header of " + PathOf(item));
    CheckEntry(setup_, item, header);
    return header;
  }

  std::vector<uint8_t> ReadPartData(const EntryHeader& header, const ManifestItem& item) {
    std::vector<uint8_t> bytes;
    ItemCheck check;
    DWORD code = BeginItemCheck(&SystemCrypto(), &item, KeepPartBytes, &bytes, &check);
    if (code == ERROR_SUCCESS) {
      code = ReadEntryData(reader_.get(), &header, CheckItemChunk, &check);
      KeepFirst(code, EndItemCheck(&check));
    }
    if (code == ItemHashMismatch) {
      throw Failure(setup_, "part " + PathOf(item) + ": its bytes differ from the manifest's SHA-256; the package is damaged",
                    code);
    }
    Check(code, setup_, "decoding part " + PathOf(item));
    return bytes;
  }

  const std::pair<EntryHeader, std::vector<uint8_t>>& PartOf(const ManifestItem& item) {
    size_t n = 0;
    for (const ManifestItem& other : items_) {
      if (&other == &item) break;
      n += other.IsPart ? 1 : 0;
    }
    return parts_.at(n);
  }

  std::string setup_;
  std::unique_ptr<void, HandleCloser> file_{INVALID_HANDLE_VALUE};
  std::unique_ptr<ArchiveReader, ReaderDeleter> reader_;
  std::vector<BYTE> manifest_;  // the items point into it
  std::vector<ManifestItem> items_;
  std::vector<std::pair<EntryHeader, std::vector<uint8_t>>> parts_;  // in manifest order
  PayloadBlockIndex index_{};
  PayloadBlockCursor cursor_{};
  uint64_t offset_ = 0;
  uint64_t firstFiles_ = 0;
};

// ---- files -----------------------------------------------------------------

struct AttributeName {
  DWORD Bit;
  char Letter;
  const char* Name;
};
// In the order of the letters; AttributeNames sorts by bit.
const AttributeName AttributeTable[] = {
    {FILE_ATTRIBUTE_DIRECTORY, 'D', "directory"},
    {FILE_ATTRIBUTE_READONLY, 'R', "readOnly"},
    {FILE_ATTRIBUTE_HIDDEN, 'H', "hidden"},
    {FILE_ATTRIBUTE_SYSTEM, 'S', "system"},
    {FILE_ATTRIBUTE_ARCHIVE, 'A', "archive"},
};

// ---- extract ---------------------------------------------------------------

// What stands at a path, the link itself rather than what it points to.
struct PathKind {
  bool Exists = false;
  bool Folder = false;
  bool Link = false;  // a symbolic link, junction or other reparse point
};

PathKind Probe(const WideString& path) {
  PathKind kind;
  DWORD attributes = GetFileAttributesW(path.c_str());
  kind.Exists = attributes != INVALID_FILE_ATTRIBUTES;
  kind.Folder = kind.Exists && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  kind.Link = kind.Exists && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  return kind;
}

// The folder as given, without trailing separators (a root keeps its own).
std::string TrimFolder(std::string folder) {
  auto separator = [](char c) { return c == '/' || c == static_cast<char>(ManifestPathSeparator); };
  while (folder.size() > 1 && separator(folder.back()) &&
         !(folder.size() == 3 && folder[1] == ':')) {
    folder.pop_back();
  }
  return folder;
}

// A path as the user names it: either separator, no trailing one.
std::string NormalisePath(std::string path) {
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  while (!path.empty() && path.back() == '/') path.pop_back();
  return path;
}

struct Target {
  const ManifestItem* Item;
  WideString Path;          // the folder, a separator and the item's path
  std::vector<size_t> Ends;  // where each component of the item's path ends in Path
};

class Extraction {
 public:
  explicit Extraction(const ExtractRequest& request)
      : request_(request), reader_(request.Setup), folder_(TrimFolder(request.Folder)) {}

  ExtractSummary Run() {
    // An empty folder would join to a path from the root.
    if (folder_.empty()) throw UsageError("-o: the folder to extract to is empty");
    Select();
    Plan();
    CreateRoot();
    Write();
    return summary_;
  }

 private:
  void Select() {
    const std::vector<ManifestItem>& items = reader_.Items();
    selected_.assign(items.size(), false);
    // A part describes the setup and is never installed: never extracted
    // as a file either.
    for (size_t i = 0; i < items.size(); ++i) selected_[i] = request_.Paths.empty() && !items[i].IsPart;
    for (const std::string& given : request_.Paths) {
      std::string path = NormalisePath(given);
      bool found = false;
      for (size_t i = 0; i < items.size() && !path.empty(); ++i) {
        if (items[i].IsPart) continue;
        std::string item = PathOf(items[i]);
        if (item == path || (item.size() > path.size() && item.compare(0, path.size(), path) == 0 &&
                             item[path.size()] == '/')) {
          selected_[i] = true;
          found = true;
        }
      }
      if (!found) {
        throw Failure(request_.Setup, "\"" + given + "\" names no file or folder of the payload",
                      ERROR_FILE_NOT_FOUND);
      }
    }
  }

  // Every check that can be made before anything is written.
  void Plan() {
    WideString root = Widen(folder_);
    PathKind kind = Probe(root);
    if (kind.Exists && !kind.Folder) throw Failure(folder_, "not a folder", ERROR_DIRECTORY);
    const std::vector<ManifestItem>& items = reader_.Items();
    for (size_t i = 0; i < items.size(); ++i) {
      if (!selected_[i]) continue;
      Target target{&items[i], {}, {}};
      std::vector<WCHAR> path(root.size() + items[i].PathBytes + 2);
      Check(JoinManifestPath(root.c_str(), &items[i], path.data(), static_cast<int>(path.size())),
            folder_ + "/" + PathOf(items[i]), "joining the path");
      target.Path = path.data();
      for (size_t at = root.size() + 1; at <= target.Path.size(); ++at) {
        if (at == target.Path.size() || target.Path[at] == ManifestPathSeparator) {
          target.Ends.push_back(at);
        }
      }
      CheckWay(target, true);
      targets_.push_back(std::move(target));
    }
  }

  [[noreturn]] static void RefuseLink(const WideString& path) {
    throw Failure(Narrow(path), "is a symbolic link or junction; extract does not write through links",
                  ERROR_NOT_SUPPORTED);
  }

  // Nothing on the way is a link, every folder on the way is one, and what
  // stands at the item itself may be replaced.
  void CheckWay(const Target& target, bool beforeWriting) {
    for (size_t n = 0; n < target.Ends.size(); ++n) {
      WideString prefix = target.Path.substr(0, target.Ends[n]);
      PathKind kind = Probe(prefix);
      bool last = n + 1 == target.Ends.size();
      if (kind.Link) RefuseLink(prefix);
      if (!kind.Exists) continue;
      bool folderHere = !last || IsFolder(*target.Item);
      if (folderHere && !kind.Folder) {
        throw Failure(Narrow(prefix), "is a file where the payload has a folder", ERROR_DIRECTORY);
      }
      if (!folderHere && kind.Folder) {
        throw Failure(Narrow(prefix), "is a folder where the payload has a file", ERROR_DIRECTORY);
      }
      if (!folderHere && beforeWriting && !request_.Force) {
        throw Failure(Narrow(prefix), "exists; --force replaces it", ERROR_FILE_EXISTS);
      }
    }
  }

  void CreateRoot() { MakeFolders(folder_); }

  // Creates the first `count` folders on the way to the item. Each that
  // stands already is looked at again before anything goes into it: a link
  // may have been planted since the plan.
  void CreateFolders(const Target& target, size_t count) {
    for (size_t n = 0; n < count; ++n) {
      WideString prefix = target.Path.substr(0, target.Ends[n]);
      if (CreateDirectoryW(prefix.c_str(), nullptr)) continue;
      DWORD code = FailedCallCode(ERROR_PATH_NOT_FOUND);
      PathKind kind = Probe(prefix);
      if (kind.Link) RefuseLink(prefix);
      if (code != ERROR_ALREADY_EXISTS || !kind.Folder) {
        throw Failure(Narrow(prefix), "cannot create the folder", code);
      }
    }
  }

  // The file written whole under its temporary name beside the target,
  // through `reader`, which stands at the entry's data.
  // With `beside`, the temporary file stands beside it, and the folders on
  // the way and the way itself are the caller's to make and check before
  // the rename.
  std::unique_ptr<OutputFile> WriteTemporary(const Target& target, ArchiveReader* reader,
                                             const EntryHeader& header, const std::string* beside = nullptr) {
    std::string name = Narrow(target.Path);
    if (beside == nullptr) {
      CreateFolders(target, target.Ends.size() - 1);
      CheckWay(target, false);
    }
    // The temporary file is held only to claim a name of our own; the
    // extraction writes it anew by name.
    auto out = beside != nullptr ? std::make_unique<OutputFile>(name, *beside) : std::make_unique<OutputFile>(name);
    out->Close();
    const ManifestItem& item = *target.Item;
    DWORD code = ExtractItemChecked(reader, &header, &item, item.HasSha256 ? &SystemCrypto() : nullptr,
                                    out->TemporaryWide().c_str(), nullptr, nullptr);
    if (code == ItemHashMismatch) {
      throw Failure(name,
                    "entry " + FormatEntryId(item.Id) +
                        ": its bytes differ from the manifest's SHA-256; the package is damaged",
                    code);
    }
    if (code != ERROR_SUCCESS) throw Failure(name, "cannot extract", code);
    return out;
  }

  void Commit(OutputFile& out, const EntryHeader& header) {
    // A replaced file may be read-only, hidden or system; none of them may
    // stop the rename.
    out.Commit(true);
    ++summary_.Files;
    summary_.Bytes += GetEntrySize(header);
  }

  void ExtractFile(const Target& target, const EntryHeader& header) {
    Commit(*WriteTemporary(target, reader_.Reader(), header), header);
  }

  void Write() {
    const std::vector<ManifestItem>& items = reader_.Items();
    size_t next = 0;  // the next target, in item order; none left: nothing more to decode
    uint64_t files = 0;
    size_t i = 0;
    const bool blocks = reader_.Blocks().Count > 0;
    for (; i < items.size() && next < targets_.size(); ++i) {
      // The files behind the first archive are decoded on the workers.
      if (blocks && !IsFolder(items[i]) && !items[i].IsPart && files == reader_.FirstFiles()) break;
      const Target* target = selected_[i] ? &targets_[next++] : nullptr;
      if (IsFolder(items[i])) {
        if (target != nullptr) {
          CreateFolders(*target, target->Ends.size());
          ++summary_.Folders;
        }
        continue;
      }
      files += items[i].IsPart ? 0 : 1;
      EntryHeader header = reader_.Next(items[i]);
      if (target == nullptr) reader_.Skip(header, items[i]);
      else ExtractFile(*target, header);
    }
    if (i < items.size() && next < targets_.size()) WriteBlocks(i, next);
    // Last, so that a read-only folder cannot stand in the way of its files.
    for (auto it = targets_.rbegin(); it != targets_.rend(); ++it) {
      DWORD bits = it->Item->Attributes & PayloadAttributeMask;
      if (!IsFolder(*it->Item) || bits == 0) continue;
      if (!SetFileAttributesW(it->Path.c_str(), bits)) {
        throw Failure(Narrow(it->Path), "cannot set the attributes",
                      FailedCallCode(ERROR_GEN_FAILURE));
      }
    }
  }

  // ---- the payload's blocks, decoded on several workers ----
  //
  // Each worker writes its files under their temporary names; they are
  // renamed onto their targets strictly in payload order, by whichever
  // thread finishes the file next in line, so that a failure leaves what the
  // one-stream walk leaves: the files before it complete, none after it.

  struct Pending {
    const ManifestItem* Item = nullptr;
    const Target* To = nullptr;  // null: not extracted, only decoded
    EntryHeader Header{};
    std::unique_ptr<OutputFile> Out;
    std::exception_ptr Failed;
    bool Done = false;
  };

  // Temporary files written but not yet renamed, beyond which a worker
  // waits unless its file is next in line: each holds a slot of the
  // interrupt handler's (support/interrupt.h).
  static constexpr size_t PendingLimit = 16;

  struct BlockWrite {
    Extraction* Self;
    std::vector<size_t> Items;  // each file's item, by its place among the files
    std::vector<const Target*> Targets;
    std::vector<Pending> Files;
    uint64_t Base = 0;  // the place of the first file behind the first archive
    size_t FromItem = 0;  // the first item not yet finished
    size_t Line = 0;      // the place (less Base) of the next file to rename
    size_t Held = 0;      // temporary files standing
    std::exception_ptr Tail;  // a folder after the last file that could not be made
    size_t FailedAt = SIZE_MAX;  // the place (less Base) of the earliest file that failed
    std::mutex Lock;
  };

  static DWORD TakeEntry(void* context, uint64_t place, ArchiveReader* reader, const EntryHeader* header) {
    BlockWrite* w = static_cast<BlockWrite*>(context);
    size_t n = static_cast<size_t>(place - w->Base);
    Pending& file = w->Files[n];
    bool writes = file.To != nullptr;
    if (writes) {
      std::unique_lock<std::mutex> hold(w->Lock);
      while (w->Held >= PendingLimit && n != w->Line) {
        // A file before this one failed: nothing after it is renamed, and
        // the walk stops behind it (the blocks before it go on).
        if (n > w->FailedAt) return ERROR_GEN_FAILURE;
        hold.unlock();
        std::this_thread::yield();
        Sleep(1);
        hold.lock();
      }
      ++w->Held;
    }
    DWORD code = ERROR_SUCCESS;
    try {
      file.Header = *header;
      PayloadReader::CheckEntry(w->Self->reader_.Setup(), *file.Item, *header);
      // In the folder extracted to, which stands: nothing inside it is made
      // before the file's turn.
      if (writes) {
        std::string beside = w->Self->folder_ + "/" + std::to_string(place);
        file.Out = w->Self->WriteTemporary(*file.To, reader, *header, &beside);
      }
      else PayloadReader::SkipWith(reader, w->Self->reader_.Setup(), *header, *file.Item);
    } catch (const Failure& failure) {
      file.Failed = std::current_exception();
      code = failure.Code != ERROR_SUCCESS && failure.Code != ERROR_CANCELLED ? failure.Code : ERROR_GEN_FAILURE;
    } catch (...) {
      file.Failed = std::current_exception();
      code = ERROR_GEN_FAILURE;
    }
    std::lock_guard<std::mutex> hold(w->Lock);
    if (code != ERROR_SUCCESS) {
      if (n < w->FailedAt) w->FailedAt = n;
      // Its temporary file goes now: nothing after a failure is renamed.
      if (file.Out) file.Out.reset();
      if (writes) --w->Held;
      return code;
    }
    file.Done = true;
    code = w->Self->RenameInLine(w);
    if (code != ERROR_SUCCESS && w->Line < w->FailedAt) w->FailedAt = w->Line;
    return code;
  }

  // Under the lock: renames every finished file next in line, and creates
  // the folders between them. A failure stays with its file.
  DWORD RenameInLine(BlockWrite* w) {
    const std::vector<ManifestItem>& items = reader_.Items();
    while (w->FromItem < items.size()) {
      size_t i = w->FromItem;
      if (IsFolder(items[i])) {
        if (selected_[i]) {
          const Target* target = w->Targets[i];
          try {
            CreateFolders(*target, target->Ends.size());
          } catch (const Failure& failure) {
            (w->Line < w->Files.size() ? w->Files[w->Line].Failed : w->Tail) = std::current_exception();
            return failure.Code != ERROR_SUCCESS ? failure.Code : ERROR_GEN_FAILURE;
          }
          ++summary_.Folders;
        }
        ++w->FromItem;
        continue;
      }
      if (items[i].IsPart) {
        ++w->FromItem;
        continue;
      }
      Pending& file = w->Files[w->Line];
      if (!file.Done) return ERROR_SUCCESS;
      if (file.Out) {
        try {
          CreateFolders(*file.To, file.To->Ends.size() - 1);
          CheckWay(*file.To, false);
          Commit(*file.Out, file.Header);
        } catch (const Failure& failure) {
          file.Failed = std::current_exception();
          file.Out.reset();
          --w->Held;
          return failure.Code != ERROR_SUCCESS ? failure.Code : ERROR_GEN_FAILURE;
        }
        file.Out.reset();
        --w->Held;
      }
      ++w->Line;
      ++w->FromItem;
    }
    return ERROR_SUCCESS;
  }

  // Items from `from` on, the first of them the first file behind the first
  // archive; `next` is the target of the first selected one of them.
  void WriteBlocks(size_t from, size_t next) {
    const std::vector<ManifestItem>& items = reader_.Items();
    BlockWrite w;
    w.Self = this;
    w.Base = reader_.FirstFiles();
    w.FromItem = from;
    w.Targets.assign(items.size(), nullptr);
    for (size_t i = from; i < items.size(); ++i) {
      const Target* target = selected_[i] ? &targets_[next++] : nullptr;
      w.Targets[i] = target;
      if (IsFolder(items[i]) || items[i].IsPart) continue;
      Pending file;
      file.Item = &items[i];
      file.To = target;
      w.Files.push_back(std::move(file));
    }
    // Bound once, before the workers need it.
    for (const Pending& file : w.Files) {
      if (file.To != nullptr && file.Item->HasSha256) {
        SystemCrypto();
        break;
      }
    }
    unsigned threads = request_.Threads != 0 ? request_.Threads : std::thread::hardware_concurrency();
    uint64_t failed = UINT64_MAX;
    DWORD code = reader_.DecodeBlocks(threads == 0 ? 1 : threads, TakeEntry, &w, &failed);
    {
      // What finished in line before a failure is kept, as the one-stream
      // walk keeps it.
      std::lock_guard<std::mutex> hold(w.Lock);
      DWORD renamed = RenameInLine(&w);
      if (code == ERROR_SUCCESS) code = renamed;
    }
    // The earliest failure, as the one-stream walk would have met it.
    for (Pending& file : w.Files) {
      if (file.Failed) std::rethrow_exception(file.Failed);
    }
    if (w.Tail) std::rethrow_exception(w.Tail);
    if (code == ERROR_SUCCESS) return;
    if (failed != UINT64_MAX && failed >= w.Base && failed - w.Base < w.Files.size()) {
      Check(code, reader_.Setup(), "reading the entry header of " + PathOf(*w.Files[failed - w.Base].Item));
    }
    Check(code, reader_.Setup(), "decoding the payload's blocks");
  }

  const ExtractRequest& request_;
  PayloadReader reader_;
  std::string folder_;
  std::vector<bool> selected_;
  std::vector<Target> targets_;  // the selected items, in order
  ExtractSummary summary_;
};

// ---- commands --------------------------------------------------------------

void PrintFiles(const std::string& setup, bool json) {
  std::vector<PayloadEntry> entries = ListPayload(setup);
  if (json) {
    PrintJson(PayloadJson(entries));
    return;
  }
  uint64_t files = 0, folders = 0, bytes = 0;
  std::printf("%-5s  %12s  %-19s  %s\n", "ATTR", "SIZE", "LAST-WRITE (UTC)", "PATH");
  std::string parts;
  for (const PayloadEntry& e : entries) {
    if (e.Part) {
      parts += (parts.empty() ? "" : ", ") + e.Path + " (" + std::to_string(e.Size) + " bytes)";
      continue;
    }
    std::string size = e.Folder ? "-" : std::to_string(e.Size);
    std::printf("%-5s  %12s  %-19s  %s\n", AttributeLetters(e.Attributes).c_str(), size.c_str(),
                FormatFileTime(e.LastWriteTime).c_str(), e.Path.c_str());
    if (e.Folder) {
      ++folders;
    } else {
      ++files;
      bytes += e.Size;
    }
  }
  std::printf("%llu %s, %llu %s, %llu bytes\n", static_cast<unsigned long long>(files),
              files == 1 ? "file" : "files", static_cast<unsigned long long>(folders),
              folders == 1 ? "folder" : "folders", static_cast<unsigned long long>(bytes));
  if (!parts.empty()) std::printf("package parts (not installed): %s\n", parts.c_str());
  for (const PayloadEntry& e : entries) {
    PlatformRequirements platform;
    if (e.Part && e.Path == PlatformPartName &&
        ParsePlatformPart(e.PartBytes.data(), static_cast<DWORD>(e.PartBytes.size()), &platform) == ERROR_SUCCESS) {
      std::printf("platform: %s\n", DescribePlatform(platform).c_str());
    }
  }
}

}  // namespace

std::vector<PayloadEntry> ListPayload(const std::string& setup) {
  PayloadReader reader(setup);
  std::vector<PayloadEntry> entries;
  for (const ManifestItem& item : reader.Items()) {
    PayloadEntry entry;
    entry.Path = PathOf(item);
    entry.Part = item.IsPart;
    entry.Folder = IsFolder(item);
    entry.Attributes = item.Attributes;
    if (item.IsPart) {
      EntryHeader header = reader.Next(item);
      entry.PartBytes = reader.ReadPart(header, item);
      entry.Id = item.Id;
      entry.Size = item.Size;
      char hash[ManifestHashChars + 1];
      FormatManifestHash(item.Sha256, hash);
      entry.Sha256 = hash;
    } else if (!entry.Folder) {
      EntryHeader header = reader.Next(item);
      reader.Skip(header, item);
      entry.Id = item.Id;
      entry.Size = item.Size;
      entry.Attributes = GetEntryAttributes(header);
      entry.LastWriteTime = LoadU64(header.LastWriteTime);
      if (item.HasSha256) {
        char hash[ManifestHashChars + 1];
        FormatManifestHash(item.Sha256, hash);
        entry.Sha256 = hash;
      }
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::string AttributeLetters(DWORD attributes) {
  std::string letters;
  for (const AttributeName& a : AttributeTable) letters += (attributes & a.Bit) ? a.Letter : '-';
  return letters;
}

std::vector<std::string> AttributeNames(DWORD attributes) {
  std::vector<std::string> names;
  for (DWORD bit = 1; bit != 0; bit <<= 1) {
    if ((attributes & bit) == 0) continue;
    const char* name = nullptr;
    for (const AttributeName& a : AttributeTable) {
      if (a.Bit == bit) name = a.Name;
    }
    names.push_back(name != nullptr ? std::string(name) : Hex(bit));
  }
  return names;
}

JsonDocument PayloadJson(const std::vector<PayloadEntry>& entries) {
  JsonDocument files = JsonDocument::array();
  JsonDocument parts = JsonDocument::array();
  PlatformRequirements platform = DefaultPlatform();
  bool platformRead = true;
  for (const PayloadEntry& e : entries) {
    if (e.Part && e.Path == PlatformPartName) {
      platformRead = ParsePlatformPart(e.PartBytes.data(), static_cast<DWORD>(e.PartBytes.size()), &platform) ==
                     ERROR_SUCCESS;
    }
    if (e.Part) {
      parts.push_back({{"name", e.Path}, {"size", e.Size}, {"id", FormatEntryId(e.Id)}, {"sha256", e.Sha256}});
      continue;
    }
    JsonDocument j = {{"path", e.Path},
                      {"folder", e.Folder},
                      {"size", e.Size},
                      {"attributes", e.Attributes},
                      {"attributeNames", AttributeNames(e.Attributes)}};
    if (e.Folder) j["id"] = nullptr;
    else j["id"] = FormatEntryId(e.Id);
    j["lastWriteTime"] = JsonFileTime(e.LastWriteTime);
    if (e.Sha256.empty()) j["sha256"] = nullptr;
    else j["sha256"] = e.Sha256;
    files.push_back(std::move(j));
  }
  JsonDocument doc = {{"schemaVersion", FilesSchemaVersion}, {"files", files}, {"parts", parts}};
  if (platformRead) doc["platform"] = PlatformJson(platform);
  else doc["platform"] = nullptr;
  return doc;
}

ExtractSummary ExtractPayload(const ExtractRequest& request) {
  return Extraction(request).Run();
}

void AddPayloadCommands(CLI::App& app) {
  auto files = std::make_shared<std::pair<std::string, bool>>();
  CLI::App* f = app.add_subcommand(
      "files", "list the payload by path: attributes, size, last-write time (UTC), path");
  f->add_option("SETUP", files->first, "setup package")->type_name("FILE")->required();
  f->add_flag("--json", files->second, "print JSON");
  f->footer("Examples:\n"
            "  kelpack files setup.exe\n"
            "  kelpack files --json setup.exe > files.json\n");
  f->callback([files] { PrintFiles(files->first, files->second); });

  auto extract = std::make_shared<ExtractRequest>();
  CLI::App* x = app.add_subcommand(
      "extract", "write the payload, or the named files and folders of it, to a folder");
  x->add_option("SETUP", extract->Setup, "setup package")->type_name("FILE")->required();
  x->add_option("-o,--output", extract->Folder, "folder to write to (created when missing)")
      ->type_name("DIR")
      ->required();
  x->add_option("PATH", extract->Paths,
                "a file or folder of the payload as `files` shows it (a folder brings what lies "
                "under it); none: everything")
      ->type_name("PATH");
  x->add_flag("--force", extract->Force, "replace files that exist");
  x->add_option("--threads", extract->Threads,
                "decode N of the payload's blocks at once (default: one per processor); the files "
                "reach their targets in payload order whatever N")
      ->type_name("N")
      ->check(CLI::Range(1u, 1024u));
  x->footer("Examples:\n"
            "  kelpack extract setup.exe -o unpacked\n"
            "  kelpack extract --force setup.exe -o unpacked docs/guide.txt\n");
  x->callback([extract] {
    ExtractSummary s = ExtractPayload(*extract);
    std::printf("%s: %llu %s, %llu %s (%llu bytes) from %s\n", extract->Folder.c_str(),
                static_cast<unsigned long long>(s.Files), s.Files == 1 ? "file" : "files",
                static_cast<unsigned long long>(s.Folders), s.Folders == 1 ? "folder" : "folders",
                static_cast<unsigned long long>(s.Bytes), extract->Setup.c_str());
  });
}

}  // namespace kelpack
