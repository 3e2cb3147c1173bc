// kelpack build: the loader with its version strings filled in, then the
// .kelstub archive (the engine alone) and the .kelarch archive (the manifest,
// then the payload's files), written straight into the package file.
#include "package/build.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "support/digest.h"
#include "support/file_io.h"
#include "support/guid.h"
#include "package/engine.h"
#include "package/identity.h"
#include "kel/common.h"
#include "kel/manifest.h"
#include "kel/manifest_writer.h"
#include "kel/payload_blocks.h"
#include "kel/pe_writer.h"
#include "kel/utf.h"
#include "support/progress.h"
#include "package/read.h"
#include "support/reproducible.h"
#include "package/signing.h"

namespace kelpack {

const VersionStringOption VersionStringOptions[] = {
    {"product-name", "ProductName"},     {"product-version", "ProductVersion"},
    {"arguments", "Arguments"},          {"special-build", "SpecialBuild"},
    {"company-name", "CompanyName"},     {"email", "Email"},
    {"web-site", "WebSite"},             {"legal-copyright", "LegalCopyright"},
    {"product-code", "ProductCode"},     {"comments", "Comments"},
    {"file-description", "FileDescription"}, {"file-version", "FileVersion"},
    {"internal-name", "InternalName"},   {"legal-trademarks", "LegalTrademarks"},
    {"original-filename", "OriginalFilename"}, {"private-build", "PrivateBuild"},
};
const size_t VersionStringOptionCount = sizeof(VersionStringOptions) / sizeof(VersionStringOptions[0]);

namespace {

namespace fs = std::filesystem;

// Compressed blocks that may wait for the ones before them, each in a
// temporary file (kept below what an interrupt removes at once).
constexpr size_t MaxWaitingBlocks = 24;

// RFC 9562's versions: 8 for a code derived from a SHA-256 of the inputs (its
// name-based form for hashes other than MD5 and SHA-1), 4 for a random one.
constexpr BYTE DerivedGuidVersion = 0x80;
constexpr BYTE RandomGuidVersion = 0x40;

uint64_t Now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ticks = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() / 100;
  return static_cast<uint64_t>(ticks) + UnixEpochAsFileTime;
}

std::string FromU8(const std::u8string& text) { return std::string(text.begin(), text.end()); }
fs::path ToPath(const std::string& utf8) {
  return fs::path(std::u8string(utf8.begin(), utf8.end()));
}

// A text and its terminator, so that "ab" + "c" and "a" + "bc" differ.
void AddText(Sha256* hash, const std::string& text) {
  hash->Add(text.c_str(), text.size() + 1);
}

struct OpenedFile {
  uint64_t Size;
  FILETIME LastWriteTime;
  BYTE Sha256[32];
};

// Opens a payload file as the archive writer will, so an unreadable file
// stops the build before any output exists, and hashes its bytes for the
// manifest (and into `inputs` when asked).
OpenedFile ProbeFile(const std::string& path, Sha256* inputs) {
  OpenedFile opened{};
  HANDLE file = OpenSourceFile(path, &opened.Size);
  DWORD code = ERROR_SUCCESS;
  if (!GetFileTime(file, nullptr, nullptr, &opened.LastWriteTime)) {
    code = GetLastError();
  }
  try {
    Sha256 own;
    std::vector<BYTE> block(1u << 20);
    uint64_t left = opened.Size;
    while (code == ERROR_SUCCESS && left > 0) {
      DWORD got = 0;
      DWORD want = static_cast<DWORD>(std::min<uint64_t>(left, block.size()));
      if (!ReadFile(file, block.data(), want, &got, nullptr)) code = FailedCallCode(ERROR_GEN_FAILURE);
      else if (got == 0) code = ERROR_HANDLE_EOF;
      own.Add(block.data(), got);
      if (inputs != nullptr) inputs->Add(block.data(), got);
      left -= std::min<uint64_t>(left, got);
    }
    if (code == ERROR_SUCCESS) own.Finish(opened.Sha256);
  } catch (...) {
    CloseHandle(file);
    throw;
  }
  CloseHandle(file);
  if (code != ERROR_SUCCESS) throw Failure(path, "cannot read", code);
  return opened;
}

// The engine is named by the user, who may name it through a link: it is
// opened as any file is, not as a payload file.
uint64_t EngineTime(const std::string& path) {
  WideString wide = Widen(path);
  HANDLE file = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            0, nullptr);
  if (file == INVALID_HANDLE_VALUE) throw Failure(path, "cannot open", FailedCallCode(ERROR_GEN_FAILURE));
  FILETIME time{};
  DWORD code = GetFileTime(file, nullptr, nullptr, &time) ? ERROR_SUCCESS : FailedCallCode(ERROR_GEN_FAILURE);
  CloseHandle(file);
  Check(code, path, "cannot read the last-write time");
  return FileTimeTicks(time);
}

DWORD ProbeAttributes(const std::string& path) {
  WideString wide = Widen(path);
  DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    throw Failure(path, "cannot read the attributes", FailedCallCode(ERROR_GEN_FAILURE));
  }
  return attributes;
}

// The file name's extension, ASCII letters lowered, so that "A.DLL" and
// "b.dll" are of one kind; empty for a name without one (".profile" too).
std::string KindOf(const std::string& path) {
  size_t name = path.rfind('/');
  name = name == std::string::npos ? 0 : name + 1;
  size_t dot = path.rfind('.');
  if (dot == std::string::npos || dot <= name) return "";
  std::string kind = path.substr(dot + 1);
  for (char& c : kind) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return kind;
}

// The payload in the order it is compressed and installed: every folder
// first (in path order, so each stands before what it holds), then the files
// grouped by kind, in path order within a kind. One stream compresses files
// of a kind far better side by side than interleaved with others: 20,000
// small files of three kinds packed 8% smaller so. Input in path order.
void OrderForArchive(std::vector<PayloadItem>* items) {
  std::vector<std::string> kinds(items->size());
  std::vector<size_t> order(items->size());
  for (size_t i = 0; i < items->size(); ++i) {
    order[i] = i;
    if (!(*items)[i].Folder) kinds[i] = KindOf((*items)[i].RelativePath);
  }
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    bool folderA = (*items)[a].Folder, folderB = (*items)[b].Folder;
    if (folderA != folderB) return folderA;
    return kinds[a] < kinds[b];
  });
  std::vector<PayloadItem> ordered;
  ordered.reserve(items->size());
  for (size_t i : order) ordered.push_back(std::move((*items)[i]));
  *items = std::move(ordered);
}

// The name as Windows compares it: UTF-16 units, each upper-cased.
std::u16string FoldedName(const std::string& path) {
  std::u16string units;
  Utf8ToUtf16(path, &units);  // the path was checked to be UTF-8
  for (char16_t& unit : units) unit = static_cast<char16_t>(UpcaseNameUnit(unit));
  return units;
}

std::vector<PayloadItem> CollectPayload(const std::string& folder,
                                        const std::optional<uint64_t>& sourceDate,
                                        Sha256* hash) {
  fs::path root = ToPath(folder);
  std::error_code error;
  if (!fs::is_directory(root, error)) {
    bool exists = fs::exists(root, error);
    throw Failure(folder, "not a folder", exists ? ERROR_DIRECTORY : ERROR_PATH_NOT_FOUND);
  }
  std::vector<PayloadItem> items;
  fs::recursive_directory_iterator it(root, fs::directory_options::none, error), end;
  if (error) throw Failure(folder, "cannot list the folder", CodeOf(error));
  for (; it != end; it.increment(error)) {
    if (error) break;
    const fs::path& path = it->path();
    PayloadItem item;
    item.SourcePath = FromU8(path.u8string());
    item.RelativePath = FromU8(path.lexically_relative(root).generic_u8string());
    fs::file_status status = it->symlink_status(error);
    if (error) throw Failure(item.SourcePath, "cannot read the file's kind", CodeOf(error));
    if (fs::is_symlink(status)) {
      throw Failure(item.SourcePath,
                    "is a symbolic link; a payload holds only files and folders",
                    ERROR_NOT_SUPPORTED);
    }
    if (!fs::is_regular_file(status) && !fs::is_directory(status)) {
      throw Failure(item.SourcePath, "is neither a file nor a folder", ERROR_NOT_SUPPORTED);
    }
    if (!IsSafeManifestPath(item.RelativePath.data(),
                            static_cast<DWORD>(item.RelativePath.size()))) {
      throw Failure(item.SourcePath,
                    "its name cannot stand in a package (Windows refuses it, or it is not UTF-8)",
                    ERROR_INVALID_NAME);
    }
    if (!ManifestNamesFitWindows(item.RelativePath.data(),
                                 static_cast<DWORD>(item.RelativePath.size()))) {
      throw Failure(item.SourcePath, NameTooLongForWindows(), ERROR_FILENAME_EXCED_RANGE);
    }
    item.Folder = fs::is_directory(status);
    // A file without any write bit is read-only, as Wine shows it to
    // kelpack.exe, so both builds store the same bits; the platform's bits
    // (on Linux its extended attribute) add hidden, system and read-only.
    constexpr fs::perms writeBits =
        fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write;
    if ((status.permissions() & writeBits) == fs::perms::none) {
      item.Attributes = FILE_ATTRIBUTE_READONLY;
    }
    items.push_back(std::move(item));
  }
  if (error) throw Failure(folder, "cannot list the folder", CodeOf(error));

  std::sort(items.begin(), items.end(), [](const PayloadItem& a, const PayloadItem& b) {
    return a.RelativePath < b.RelativePath;
  });
  // Windows names ignore case: two names that differ only in case would
  // install as one file.
  std::vector<std::pair<std::u16string, const PayloadItem*>> folded;
  for (const PayloadItem& item : items) folded.emplace_back(FoldedName(item.RelativePath), &item);
  std::sort(folded.begin(), folded.end());
  auto clash = std::adjacent_find(folded.begin(), folded.end(),
                                  [](const auto& a, const auto& b) { return a.first == b.first; });
  if (clash != folded.end()) {
    throw Failure(folder,
                  "two payload names differ only in case, and Windows would install them as one "
                  "file: " + clash->second->RelativePath + " and " + (clash + 1)->second->RelativePath,
                  ERROR_ALREADY_EXISTS);
  }
  OrderForArchive(&items);

  uint64_t id = 1;
  for (PayloadItem& item : items) {
    item.Attributes |= ProbeAttributes(item.SourcePath) & PayloadAttributeMask;
    if (hash != nullptr) AddText(hash, item.RelativePath);
    if (item.Folder) {
      // Windows does not protect a folder by its read-only bit (Explorer
      // takes it for "customised", Wine reports it for any folder without
      // write bits), so a folder keeps none.
      item.Attributes = (item.Attributes & ~FILE_ATTRIBUTE_READONLY) | FILE_ATTRIBUTE_DIRECTORY;
      continue;
    }
    OpenedFile opened = ProbeFile(item.SourcePath, hash);
    item.Id = id++;
    item.Size = opened.Size;
    item.LastWriteTime =
        FileTimeFromTicks(ClampToSourceDate(FileTimeTicks(opened.LastWriteTime), sourceDate));
    CopyBytes(item.Sha256, opened.Sha256, sizeof item.Sha256);
  }
  return items;
}

// The bytes the archive writer packs of each payload file, held against the
// manifest line that kelpack's first read of the file made (its size and
// SHA-256): a file written to between the two reads would give a package
// whose manifest disagrees with its entry, which no engine installs.
class SecondRead {
 public:
  // `expected[i]` is the item entry i is read from; null for an entry from
  // memory.
  explicit SecondRead(std::vector<const PayloadItem*> expected)
      : expected_(std::move(expected)), api_(&SystemCrypto()) {}
  ~SecondRead() { Sha256Discard(&hash_); }
  SecondRead(const SecondRead&) = delete;
  SecondRead& operator=(const SecondRead&) = delete;

  static DWORD See(void* context, DWORD index, const void* data, DWORD size) {
    return static_cast<SecondRead*>(context)->Take(index, data, size);
  }

 private:
  DWORD Take(DWORD index, const void* data, DWORD size) {
    if (index >= expected_.size() || expected_[index] == nullptr) return ERROR_INVALID_PARAMETER;
    DWORD code = ERROR_SUCCESS;
    if (index != current_) {
      Sha256Discard(&hash_);
      current_ = index;
      seen_ = 0;
      code = Sha256Begin(api_, &hash_);
    }
    if (code != ERROR_SUCCESS) return code;
    const PayloadItem& item = *expected_[index];
    if (data != nullptr) {
      seen_ += size;
      return seen_ > item.Size ? ERROR_INVALID_DATA : Sha256Add(&hash_, data, size);
    }
    BYTE digest[32];
    code = Sha256Finish(&hash_, digest);
    if (code == ERROR_SUCCESS && (seen_ != item.Size || CompareBytes(digest, item.Sha256, 32) != 0)) {
      code = ERROR_INVALID_DATA;
    }
    return code;
  }

  std::vector<const PayloadItem*> expected_;
  const CryptoApi* api_;
  Sha256Hash hash_{};
  DWORD current_ = ArchiveNoFailedSource;
  uint64_t seen_ = 0;
};

// One build, step by step: lay the payload out
// behind the loader, fill the version slots, write the sections, then the
// headers and the checksum; the caller commits the file.
class PackageBuilder {
 public:
  PackageBuilder(const BuildOptions& options, std::optional<uint64_t> sourceDate)
      : options_(options), sourceDate_(sourceDate), parts_(options.Parts) {}

  // The loader, checked, and where the payload will stand behind it.
  void LayOut() {
    summary_.Loader = options_.Loader;
    summary_.LoaderFound = options_.Loader.empty();
    if (summary_.Loader.empty()) {
      summary_.Loader = FindDataFile(ProgramDataFolders(), DefaultLoaderName, "--loader");
    }
    image_ = ReadWholeFile(summary_.Loader);
    summary_.Inputs.push_back(summary_.Loader);
    if (image_.size() > 0xFFFFFFFFu) {
      throw Failure(summary_.Loader, "the loader is larger than 4 GiB", ERROR_FILE_TOO_LARGE);
    }
    Plan();
  }

  void ReadEngine() {
    summary_.Engine = options_.Engine;
    summary_.EngineFound = options_.Engine.empty();
    if (summary_.Engine.empty()) {
      summary_.Engine = FindDataFile(ProgramDataFolders(), DefaultEngineName, "--engine");
    }
    engine_ = ReadWholeFile(summary_.Engine);
    summary_.Inputs.push_back(summary_.Engine);
    // A library the Loader cannot run would give every user of the
    // package exit code 249; it is refused here, before any output exists.
    engineCheck_ = CheckEngine(engine_.data(), engine_.size());
    if (!engineCheck_.Problem.empty()) throw Failure(summary_.Engine, engineCheck_.Problem, engineCheck_.Code);
    // An engine that cannot read the manifest would fail every install.
    CheckParts();
    engineTime_ = EngineTime(summary_.Engine);
  }

  // The identity goes into the loader before anything is compressed; the
  // PackageCode slot is filled with a placeholder of the right length, its
  // value follows once the payload has been seen. A resource section built
  // anew changes the image's size, so the payload is planned again.
  void FillVersionSlots() {
    bool given = false;
    for (const auto& [key, text] : options_.Strings) {
      BYTE productCode[16];
      if (key != "ProductCode") continue;
      ParseGuidOption("--product-code", text, productCode);
      // The engine takes the nil GUID for "none": given, it would quietly
      // make the files-only package that --no-register says openly.
      if (std::all_of(productCode, productCode + 16, [](BYTE b) { return b == 0; })) {
        throw UsageError("--product-code: the nil GUID " + text +
                         " names no product; a files-only package is --no-register");
      }
      given = true;
    }
    if (given && !options_.Register) {
      throw UsageError("--no-register: a package with a ProductCode (--product-code) is a registered "
                       "product; give one or the other");
    }
    IdentityOptions identity;
    identity.Register = options_.Register;
    identity.Strings = options_.Strings;
    identity.PayloadDir = options_.PayloadDir;
    identity.Icon = options_.Icon;
    identity.ExecutionLevel = options_.ExecutionLevel;
    values_ = IdentityStrings(identity);
    if (options_.Register) {
      for (const VersionStringValue& v : values_) {
        if (v.Key == u"ProductCode") summary_.ProductCode = Utf16ToUtf8(v.Text);
      }
      summary_.ProductCodeDerived = !given;
    }
    if (!options_.PackageCode.empty()) {
      ParseGuidOption("--package-code", options_.PackageCode, packageCode_);
    }
    values_.push_back({u"PackageCode", u"{00000000-0000-0000-0000-000000000000}"});
    ApplyIdentity(&image_, values_, identity, summary_.Loader);
    if (!options_.Icon.empty()) summary_.Inputs.push_back(options_.Icon);
    Plan();
  }

  void CollectPayload() {
    bool derive = sourceDate_ && options_.PackageCode.empty();
    items_ = kelpack::CollectPayload(options_.PayloadDir, sourceDate_, derive ? &inputs_ : nullptr);
    summary_.Inputs.push_back(options_.PayloadDir);
    for (const PayloadItem& item : items_) summary_.Inputs.push_back(item.SourcePath);
    if (options_.CheckPayload) options_.CheckPayload(items_);
    CutBlocks();
    // The payload's ids are the same with parts as without; the parts'
    // follow the last file's.
    uint64_t nextId = 1;
    for (const PayloadItem& item : items_) nextId = std::max(nextId, item.Id + 1);
    std::vector<ManifestLine> lines(parts_.size() + items_.size());
    partIds_.clear();
    for (size_t i = 0; i < parts_.size(); ++i) {
      const PackagePart& part = parts_[i];
      lines[i].Id = nextId++;
      lines[i].Size = part.Bytes.size();
      lines[i].Path = part.Name;
      lines[i].IsPart = true;
      Sha256 hash;
      hash.Add(part.Bytes.data(), part.Bytes.size());
      hash.Finish(lines[i].Sha256);
      partIds_.push_back(lines[i].Id);
    }
    for (size_t i = 0; i < items_.size(); ++i) {
      ManifestLine& line = lines[parts_.size() + i];
      line.Id = items_[i].Id;
      line.Size = items_[i].Size;
      line.Attributes = items_[i].Attributes;
      line.Path = items_[i].RelativePath;
      CopyBytes(line.Sha256, items_[i].Sha256, sizeof line.Sha256);
    }
    Check(WriteManifest(lines, summary_.ManifestVersion, &manifest_), options_.PayloadDir,
          "cannot be written as a manifest");
  }

  // Given, derived from every input when the build is reproducible, else
  // random.
  void FillPackageCode() {
    if (options_.PackageCode.empty() && sourceDate_) {
      inputs_.Add(image_.data(), image_.size());
      inputs_.Add(engine_.data(), engine_.size());
      AddText(&inputs_, manifest_);
      for (const PayloadItem& item : items_) {
        inputs_.Add(&item.LastWriteTime, sizeof item.LastWriteTime);
      }
      uint64_t sourceDate = *sourceDate_;
      inputs_.Add(&sourceDate, sizeof sourceDate);
      uint8_t digest[32];
      inputs_.Finish(digest);
      MakeGuid(digest, DerivedGuidVersion, packageCode_);
      summary_.PackageCodeDerived = true;
    } else if (options_.PackageCode.empty()) {
      uint8_t octets[16];
      RandomBytes(octets, sizeof octets);
      MakeGuid(octets, RandomGuidVersion, packageCode_);
    }
    summary_.PackageCode = FormatGuid(packageCode_);
    values_.back().Text.assign(summary_.PackageCode.begin(), summary_.PackageCode.end());
    WriteVersionStrings({values_.back()});
  }

  // The image as far as the first payload byte (its headers are rewritten
  // once the archives' lengths are known), .kelstub, zeros, .kelarch.
  void WriteSections(OutputFile* out) {
    ArchiveWriterOptions archiveOptions;
    InitArchiveWriterOptions(&archiveOptions);
    if (options_.DictionarySize != 0) archiveOptions.DictionarySize = options_.DictionarySize;
    archiveOptions.Preset = options_.Preset;
    UseSourceDate(sourceDate_, &archiveOptions);
    summary_.DictionarySize = archiveOptions.DictionarySize;
    summary_.Preset = archiveOptions.Preset;

    out->Write(image_.data(), image_.size());
    out->WriteZeros(plan_.StubOffset - image_.size());
    auto start = std::chrono::steady_clock::now();
    WriteStub(out, archiveOptions);
    auto stubDone = std::chrono::steady_clock::now();
    summary_.Stub.Seconds = std::chrono::duration<double>(stubDone - start).count();
    uint64_t archOffset = PeArchOffset(plan_, summary_.StubLength);
    out->WriteZeros(archOffset - (plan_.StubOffset + summary_.StubLength));
    WriteArch(out, archiveOptions);
    summary_.Arch.Seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - stubDone).count();
  }

  // The section headers, section count, image size and initialised-data size
  // for the archives as written, and the zeros that end .kelarch's raw data.
  void WriteHeaders(OutputFile* out) {
    std::string message;
    DWORD code = PeAddPayloadSections(&image_, summary_.StubLength, summary_.ArchLength,
                                      &layout_, &message);
    if (code != ERROR_SUCCESS) throw Failure(options_.Output, message, code);
    out->WriteZeros(layout_.FileSize - (layout_.ArchOffset + summary_.ArchLength));
    out->Seek(0);
    out->Write(image_.data(), image_.size());
    summary_.FileSize = layout_.FileSize;
  }

  // The checksum covers every byte, so it comes last, from the file itself.
  void WriteChecksum(OutputFile* out) {
    PeChecksum checksum;
    PeChecksumInit(&checksum, layout_.CheckSumOffset);
    out->Seek(0);
    std::vector<BYTE> block(1u << 20);
    uint64_t read = 0;
    while (read < layout_.FileSize) {
      size_t got = out->Read(block.data(), block.size());
      if (got == 0) throw Failure(options_.Output, "cannot read back", ERROR_HANDLE_EOF);
      PeChecksumAdd(&checksum, block.data(), got);
      read += got;
    }
    BYTE sum[4];
    StoreU32(sum, PeChecksumFinish(&checksum));
    out->Seek(layout_.CheckSumOffset);
    out->Write(sum, 4);
  }

  const BuildSummary& Summary() const { return summary_; }

 private:
  // Parts are checked before anything is read or written: the engine
  // refuses a package whose parts break the manifest's rules.
  void CheckParts() {
    summary_.ManifestVersion = parts_.empty() ? 2 : ManifestPartsVersion;
    if (parts_.size() > ManifestPartLimit) {
      throw Failure(options_.Output,
                    std::to_string(parts_.size()) + " package parts; a package holds at most " +
                        std::to_string(ManifestPartLimit),
                    ERROR_INVALID_DATA);
    }
    std::set<std::string> names;
    for (const PackagePart& part : parts_) {
      std::string what = "package part \"" + part.Name + "\"";
      if (!IsPartName(part.Name.data(), static_cast<DWORD>(part.Name.size()))) {
        throw Failure(options_.Output,
                      what + ": a part's name is 1 to " + std::to_string(ManifestPartNameChars) +
                          " characters of a-z, 0-9 and '-'",
                      ERROR_INVALID_NAME);
      }
      if (!names.insert(part.Name).second) {
        throw Failure(options_.Output, what + " is given twice", ERROR_ALREADY_EXISTS);
      }
      if (part.Bytes.size() > ManifestPartSizeLimit) {
        throw Failure(options_.Output,
                      what + " is " + std::to_string(part.Bytes.size()) + " bytes; a part holds at most " +
                          std::to_string(ManifestPartSizeLimit),
                      ERROR_FILE_TOO_LARGE);
      }
    }
    std::string mismatch = ManifestMismatch(engineCheck_, summary_.ManifestVersion);
    if (!mismatch.empty()) throw Failure(summary_.Engine, mismatch, ERROR_NOT_SUPPORTED);
  }

  // The payload's files in blocks of at least BlockInput bytes each, in
  // their order; a payload under two blocks' worth stays one stream, the
  // form every engine reads. The last block takes a rest under half a
  // block rather than stand alone. Only the input decides the cut, never
  // the threads, so that every build of the same input gives the same bytes.
  void CutBlocks() {
    uint64_t target = options_.BlockInput != 0 ? options_.BlockInput : DefaultBlockInput;
    uint64_t total = 0;
    for (const PayloadItem& item : items_) total += item.Folder ? 0 : item.Size;
    blocks_.clear();
    if (total / 2 < target) return;
    uint64_t left = total;
    std::vector<size_t> block;
    uint64_t bytes = 0;
    for (size_t i = 0; i < items_.size(); ++i) {
      if (items_[i].Folder) continue;
      block.push_back(i);
      bytes += items_[i].Size;
      left -= items_[i].Size;
      if (bytes >= target && left >= target / 2) {
        blocks_.push_back(std::move(block));
        block.clear();
        bytes = 0;
      }
    }
    if (!block.empty()) blocks_.push_back(std::move(block));
    if (blocks_.size() < 2) {
      blocks_.clear();
      return;
    }
    std::vector<PayloadBlock> index;
    for (const std::vector<size_t>& b : blocks_) {
      PayloadBlock entry{static_cast<DWORD>(b.size()), 0};
      for (size_t i : b) entry.Bytes += items_[i].Size;
      index.push_back(entry);
    }
    std::string text = WritePayloadBlocks(index);
    parts_.push_back({PayloadBlocksPartName, std::vector<uint8_t>(text.begin(), text.end())});
    CheckParts();
  }

  void Plan() {
    std::string message;
    DWORD code = PePlanPayload(image_.data(), static_cast<DWORD>(image_.size()), &plan_, &message);
    if (code != ERROR_SUCCESS) throw Failure(summary_.Loader, message, code);
  }

  void WriteVersionStrings(const std::vector<VersionStringValue>& values) {
    std::string message;
    DWORD code = PeWriteVersionStrings(&image_, values, &message);
    if (code != ERROR_SUCCESS) throw Failure(summary_.Loader, message, code);
  }

  void WriteStub(OutputFile* out, const ArchiveWriterOptions& archiveOptions) {
    EngineVersions versions = ReadEngineVersions(engine_);
    ArchiveWriterEntry entry{};
    entry.Id = EngineEntryId;
    entry.Data = engine_.data();
    entry.DataSize = engine_.size();
    summary_.Stub.InputBytes = engine_.size();
    entry.LastWriteTime = FileTimeFromTicks(ClampToSourceDate(engineTime_, sourceDate_));
    entry.Attributes = EngineAttributes;
    entry.FixedProductVersion = versions.Product;
    entry.FixedFileVersion = versions.File;
    ArchiveWriterOptions stubOptions = archiveOptions;
    ZeroBytes(stubOptions.PackageCode, 16);
    DWORD code = WriteArchive(out->Handle(), &entry, 1, &stubOptions, &summary_.StubLength);
    // The engine is written from memory: a failure is the output's.
    if (code != ERROR_SUCCESS) throw Failure(options_.Output, "cannot write the .kelstub archive", code);
  }

  // The entries of one archive of .kelarch, and what the writer reads them
  // from.
  struct ArchiveInput {
    std::vector<WideString> Sources;  // reserved first: the entries point into it
    std::vector<ArchiveWriterEntry> Entries;
    std::vector<const PayloadItem*> Read;  // null: from memory
  };

  void AddFile(ArchiveInput* input, const PayloadItem& item) {
    input->Sources.push_back(Widen(item.SourcePath));
    ArchiveWriterEntry entry{};
    entry.Id = item.Id;
    entry.SourcePath = input->Sources.back().c_str();
    entry.DataSize = item.Size;
    entry.LastWriteTime = item.LastWriteTime;
    entry.Attributes = item.Attributes;
    input->Entries.push_back(entry);
    input->Read.push_back(&item);
  }

  // A failed write of one archive, naming the source file when it was one.
  [[noreturn]] void ArchFailed(const ArchiveInput& input, DWORD code, DWORD failedSource) {
    if (failedSource != ArchiveNoFailedSource && failedSource < input.Entries.size() &&
        input.Entries[failedSource].SourcePath != nullptr) {
      throw Failure(Narrow(input.Entries[failedSource].SourcePath),
                    SourceFailure(code, "cannot read the payload file"), code);
    }
    throw Failure(options_.Output, "cannot write the .kelarch archive", code);
  }

  // The manifest and the parts, then every payload file, read by the writer
  // from its source: in one archive, or, for a payload in blocks, the files
  // in archives of their own behind it.
  void WriteArch(OutputFile* out, const ArchiveWriterOptions& archiveOptions) {
    ArchiveInput head;
    head.Sources.reserve(items_.size());
    ArchiveWriterEntry manifestEntry{};
    manifestEntry.Id = ManifestEntryId;
    manifestEntry.Data = manifest_.data();
    manifestEntry.DataSize = manifest_.size();
    manifestEntry.LastWriteTime = FileTimeFromTicks(sourceDate_ ? *sourceDate_ : Now());
    manifestEntry.Attributes = ManifestAttributes;
    head.Entries.push_back(manifestEntry);
    head.Read.push_back(nullptr);
    for (size_t i = 0; i < parts_.size(); ++i) {
      const PackagePart& part = parts_[i];
      ArchiveWriterEntry entry{};
      entry.Id = partIds_[i];
      entry.Data = part.Bytes.data();
      entry.DataSize = part.Bytes.size();
      entry.LastWriteTime = manifestEntry.LastWriteTime;
      head.Entries.push_back(entry);
      head.Read.push_back(nullptr);
      ++summary_.Parts;
      summary_.PartBytes += part.Bytes.size();
    }
    for (const PayloadItem& item : items_) {
      if (item.Folder) {
        ++summary_.Folders;
        continue;
      }
      if (blocks_.empty()) AddFile(&head, item);
      ++summary_.Files;
      summary_.PayloadBytes += item.Size;
    }
    summary_.Arch.InputBytes = manifest_.size() + summary_.PartBytes + summary_.PayloadBytes;
    if (head.Entries.size() > 0xFFFFFFFFu) {
      throw Failure(options_.PayloadDir, "too many files", ERROR_FILE_TOO_LARGE);
    }

    ProgressBar bar("compressing");
    ArchiveWriterOptions archOptions = archiveOptions;
    CopyBytes(archOptions.PackageCode, packageCode_, 16);
    ArchiveWriterOptions headOptions = archOptions;
    // A payload in blocks moves the bar with its blocks.
    if (options_.Progress && blocks_.empty()) {
      headOptions.Progress = MoveProgressBar;
      headOptions.ProgressContext = &bar;
    }
    DWORD failedSource = ArchiveNoFailedSource;
    headOptions.FailedSource = &failedSource;
    SecondRead second(head.Read);
    headOptions.SourceData = SecondRead::See;
    headOptions.SourceDataContext = &second;
    DWORD code = WriteArchive(out->Handle(), head.Entries.data(), static_cast<DWORD>(head.Entries.size()),
                              &headOptions, &summary_.ArchLength);
    if (code != ERROR_SUCCESS) {
      bar.Finish();
      ArchFailed(head, code, failedSource);
    }
    if (!blocks_.empty()) summary_.ArchLength += CompressBlocks(out, archOptions, &bar);
    bar.Finish();
    summary_.Blocks = 1 + blocks_.size();
  }

  // Each block of files compressed into a temporary file of its own, as
  // many at once as there are threads, and appended to `out` in block order
  // as soon as the blocks before it are: no more than a few temporary files
  // wait at any time. Gives the blocks' length. The first failure in block
  // order is the one reported; the other workers stop.
  uint64_t CompressBlocks(OutputFile* out, const ArchiveWriterOptions& archOptions, ProgressBar* bar) {
    const size_t count = blocks_.size();
    std::vector<ArchiveInput> inputs(count);
    uint64_t total = 0;
    for (size_t b = 0; b < count; ++b) {
      inputs[b].Sources.reserve(blocks_[b].size());
      for (size_t i : blocks_[b]) {
        AddFile(&inputs[b], items_[i]);
        total += items_[i].Size;
      }
    }
    unsigned threads = options_.Threads != 0 ? options_.Threads : std::thread::hardware_concurrency();
    if (threads == 0) threads = 1;
    if (threads > count) threads = static_cast<unsigned>(count);
    summary_.Threads = threads;
    // Blocks compressed and not yet appended, at most: each holds a
    // temporary file, of which an interrupt removes a bounded number.
    const size_t window = std::min<size_t>(2 * size_t{threads}, MaxWaitingBlocks);
    SystemCrypto();  // bound once, before the threads hash with it

    struct Shared {
      std::mutex Lock;
      std::condition_variable Moved;
      std::atomic<bool> Stop{false};
      size_t Next = 0;      // the next block to take
      size_t Appended = 0;  // blocks appended to the output, in order
      std::vector<std::unique_ptr<OutputFile>> Written;
      std::vector<uint64_t> Lengths;
      std::vector<uint64_t> Consumed;
      uint64_t Total = 0;
      ProgressBar* Bar = nullptr;
    } shared;
    shared.Written.resize(count);
    shared.Lengths.assign(count, 0);
    shared.Consumed.assign(count, 0);
    shared.Total = total;
    shared.Bar = options_.Progress ? bar : nullptr;
    struct BlockProgress {
      Shared* State;
      size_t Block;
    };
    auto progress = [](void* context, uint64_t consumed, uint64_t) -> BOOL {
      BlockProgress* p = static_cast<BlockProgress*>(context);
      Shared* state = p->State;
      if (state->Bar != nullptr) {
        std::lock_guard<std::mutex> hold(state->Lock);
        state->Consumed[p->Block] = consumed;
        uint64_t done = 0;
        for (uint64_t c : state->Consumed) done += c;
        state->Bar->Update(done, state->Total);
      }
      return state->Stop ? FALSE : TRUE;
    };
    std::vector<DWORD> codes(count, ERROR_SUCCESS);
    std::vector<DWORD> failed(count, ArchiveNoFailedSource);
    std::vector<std::exception_ptr> errors(count);
    std::vector<BYTE> copy(1u << 20);
    // Under the lock: every block whose turn has come goes to the output.
    auto appendReady = [&]() {
      while (shared.Appended < count && shared.Written[shared.Appended]) {
        OutputFile& temp = *shared.Written[shared.Appended];
        temp.Seek(0);
        uint64_t left = shared.Lengths[shared.Appended];
        while (left > 0) {
          size_t got = temp.Read(copy.data(), static_cast<size_t>(std::min<uint64_t>(left, copy.size())));
          if (got == 0) throw Failure(temp.Temporary(), "cannot read back", ERROR_HANDLE_EOF);
          out->Write(copy.data(), got);
          left -= got;
        }
        shared.Written[shared.Appended].reset();
        ++shared.Appended;
      }
    };
    auto work = [&]() {
      for (;;) {
        size_t b = 0;
        {
          std::unique_lock<std::mutex> hold(shared.Lock);
          shared.Moved.wait(hold, [&] {
            return shared.Stop || shared.Next >= count || shared.Next - shared.Appended < window;
          });
          if (shared.Stop || shared.Next >= count) return;
          b = shared.Next++;
        }
        std::unique_ptr<OutputFile> temp;
        try {
          temp = std::make_unique<OutputFile>(options_.Output);
        } catch (...) {
          std::lock_guard<std::mutex> hold(shared.Lock);
          errors[b] = std::current_exception();
          shared.Stop = true;
          shared.Moved.notify_all();
          return;
        }
        ArchiveWriterOptions options = archOptions;
        BlockProgress context{&shared, b};
        options.Progress = progress;
        options.ProgressContext = &context;
        options.FailedSource = &failed[b];
        SecondRead second(inputs[b].Read);
        options.SourceData = SecondRead::See;
        options.SourceDataContext = &second;
        uint64_t length = 0;
        DWORD code = WriteArchive(temp->Handle(), inputs[b].Entries.data(),
                                  static_cast<DWORD>(inputs[b].Entries.size()), &options, &length);
        std::lock_guard<std::mutex> hold(shared.Lock);
        codes[b] = code;
        if (code != ERROR_SUCCESS) {
          shared.Stop = true;
        } else {
          shared.Lengths[b] = length;
          shared.Written[b] = std::move(temp);
          try {
            appendReady();
          } catch (...) {
            errors[b] = std::current_exception();
            shared.Stop = true;
          }
        }
        shared.Moved.notify_all();
      }
    };
    std::vector<std::thread> pool;
    for (unsigned t = 1; t < threads; ++t) pool.emplace_back(work);
    work();
    for (std::thread& t : pool) t.join();
    // A block stopped because another failed reports 1223: the other's is
    // the failure.
    for (size_t b = 0; b < count; ++b) {
      if (errors[b]) {
        bar->Finish();
        std::rethrow_exception(errors[b]);
      }
    }
    size_t first = count;
    for (size_t b = 0; b < count && first == count; ++b) {
      if (codes[b] != ERROR_SUCCESS && codes[b] != ERROR_CANCELLED) first = b;
    }
    for (size_t b = 0; b < count && first == count; ++b) {
      if (codes[b] != ERROR_SUCCESS) first = b;
    }
    if (first != count) {
      bar->Finish();
      ArchFailed(inputs[first], codes[first], failed[first]);
    }
    uint64_t length = 0;
    for (uint64_t l : shared.Lengths) length += l;
    return length;
  }

  const BuildOptions& options_;
  const std::optional<uint64_t> sourceDate_;
  BuildSummary summary_;
  std::vector<BYTE> image_;
  PayloadPlan plan_{};
  PayloadLayout layout_{};
  std::vector<BYTE> engine_;
  uint64_t engineTime_ = 0;
  std::vector<VersionStringValue> values_;
  BYTE packageCode_[16] = {};
  std::vector<PayloadItem> items_;
  std::string manifest_;
  std::vector<uint64_t> partIds_;  // each part's entry id, in order
  std::vector<PackagePart> parts_;  // the given parts, and the index of the blocks when there are some
  std::vector<std::vector<size_t>> blocks_;  // the files of each block after the first, by index in items_
  EngineCheck engineCheck_;
  Sha256 inputs_;  // what a derived PackageCode follows from
};

}  // namespace

EngineVersions ReadEngineVersions(const std::vector<BYTE>& engine) {
  EngineVersions versions;
  VersionFixedInfo fixed{};
  if (engine.size() <= 0xFFFFFFFFu &&
      PeReadFixedVersion(engine.data(), static_cast<DWORD>(engine.size()), &fixed)) {
    versions.Product = (uint64_t{fixed.ProductVersionMS} << 32) | fixed.ProductVersionLS;
    versions.File = (uint64_t{fixed.FileVersionMS} << 32) | fixed.FileVersionLS;
  }
  return versions;
}

std::vector<std::string> DataFolders(const std::string& programFolder) {
  fs::path program = ToPath(programFolder);
  return {FromU8(program.u8string()),
          FromU8((program.parent_path() / "share" / "kel").lexically_normal().u8string())};
}

std::vector<std::string> ProgramDataFolders() {
  std::vector<WCHAR> self(32768);
  DWORD n = GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size()));
  if (n == 0 || n >= self.size()) return {};
  return DataFolders(FromU8(ToPath(Narrow(self.data())).parent_path().u8string()));
}

std::string FindDataFile(const std::vector<std::string>& folders, const std::string& name,
                         const std::string& option) {
  std::error_code error;
  std::string looked;
  for (const std::string& folder : folders) {
    fs::path candidate = ToPath(folder) / ToPath(name);
    if (fs::is_regular_file(candidate, error)) return FromU8(candidate.u8string());
    looked += (looked.empty() ? "" : " nor in ") + folder;
  }
  if (looked.empty()) {
    throw Failure(name, "kelpack cannot tell its own folder, where it keeps it; name one with " + option,
                  ERROR_FILE_NOT_FOUND);
  }
  throw Failure(name, "not found in " + looked + " (kelpack's own folders); name one with " + option,
                ERROR_FILE_NOT_FOUND);
}

BuildSummary BuildPackage(const BuildOptions& options) {
  PackageBuilder build(options, ReadSourceDateEpoch());
  build.LayOut();
  build.ReadEngine();
  build.FillVersionSlots();
  build.CollectPayload();
  build.FillPackageCode();
  // A project file names its output once for every checkout: a fresh one
  // has no dist/ yet.
  MakeFolders(FolderOf(options.Output));
  OutputFile out(options.Output);
  build.WriteSections(&out);
  build.WriteHeaders(&out);
  build.WriteChecksum(&out);
  if (options.SignWith.empty()) {
    out.Commit();
    return build.Summary();
  }
#if defined(_WIN32)
  throw UsageError("--sign-with: not available in the Windows build");
#else
  // Signed before the rename, so that nothing can tag the package before
  // it is signed and no unsigned package ever stands at the target.
  out.Close();
  std::unique_ptr<SignedPackage> signedPackage =
      RunSigningCommand(options.SignWith, out.Temporary(), options.Output);
  PackageReport report = ReadPackage(signedPackage->Path());
  if (!report.Findings.empty()) {
    const Finding& f = report.Findings.front();
    throw Failure(options.Output,
                  "the signed package is not valid (" + std::to_string(report.Findings.size()) +
                      " findings; first: " + f.Field + ": " + f.Problem + "); nothing was written",
                  ERROR_INVALID_DATA);
  }
  if (!report.Signed) {
    throw Failure(options.Output, "the signing command left the package without a signature",
                  ERROR_INVALID_DATA);
  }
  if (signedPackage->Separate()) signedPackage->Commit(options.Output);
  else out.Commit();
  BuildSummary summary = build.Summary();
  summary.FileSize = report.FileSize;
  return summary;
#endif
}

}  // namespace kelpack
