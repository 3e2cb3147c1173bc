// kelpack build: the loader with its version strings filled in, then the
// .kelstub archive (the engine alone) and the .kelarch archive (the manifest,
// then the payload's files), written straight into the package file.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>

#include "kel/archive_writer.h"
#include "kel/common.h"
#include "kel/manifest.h"
#include "package.h"

namespace kelpack {

const VersionStringOption VersionStringOptions[] = {
    {"product-name", "ProductName"},     {"product-version", "ProductVersion"},
    {"arguments", "Arguments"},          {"special-build", "SpecialBuild"},
    {"company-name", "CompanyName"},     {"email", "Email"},
    {"web-site", "WebSite"},             {"legal-copyright", "LegalCopyright"},
    {"product-code", "ProductCode"},
};
const size_t VersionStringOptionCount = sizeof(VersionStringOptions) / sizeof(VersionStringOptions[0]);

namespace {

namespace fs = std::filesystem;

constexpr uint64_t UnixEpochAsFileTime = 116444736000000000ull;
constexpr DWORD GuidVersionBits = 0x80;  // a version-8 ("custom") UUID

FILETIME ToFileTime(uint64_t value) {
  FILETIME t;
  t.dwLowDateTime = static_cast<DWORD>(value);
  t.dwHighDateTime = static_cast<DWORD>(value >> 32);
  return t;
}

uint64_t FromFileTime(const FILETIME& t) {
  return (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

// SOURCE_DATE_EPOCH as a FILETIME, when set: the reproducible-builds
// convention, which also says file times later than it are clamped to it (a
// fresh checkout has new times, yet must give the same package).
bool SourceDateEpoch(uint64_t* fileTime) {
  const char* text = std::getenv("SOURCE_DATE_EPOCH");
  if (text == nullptr || *text == 0) return false;
  uint64_t seconds = 0;
  std::string s = text;
  if (s.find_first_not_of("0123456789") != std::string::npos || !ParseUnsigned(s, &seconds) ||
      seconds > (UINT64_MAX - UnixEpochAsFileTime) / 10000000ull) {
    throw UsageError("SOURCE_DATE_EPOCH is not a count of seconds: " + s);
  }
  *fileTime = seconds * 10000000ull + UnixEpochAsFileTime;
  return true;
}

uint64_t Now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ticks = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() / 100;
  return static_cast<uint64_t>(ticks) + UnixEpochAsFileTime;
}

std::string FromU8(const std::u8string& text) { return std::string(text.begin(), text.end()); }
fs::path ToPath(const std::string& utf8) {
  return fs::path(std::u8string(utf8.begin(), utf8.end()));
}

struct Hasher {
  uint64_t State = 0xCBF29CE484222325ull;
  void Add(const void* data, size_t size) {
    const BYTE* p = static_cast<const BYTE*>(data);
    uint64_t h = State;
    for (size_t i = 0; i < size; ++i) {
      h ^= p[i];
      h *= 0x100000001B3ull;
    }
    State = h;
  }
  void Add(const std::string& text) {
    Add(text.data(), text.size());
    Add("\0", 1);
  }
};

uint64_t Mix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

void MakeGuid(uint64_t a, uint64_t b, BYTE guid[16]) {
  for (int i = 0; i < 8; ++i) {
    guid[i] = static_cast<BYTE>(a >> (8 * i));
    guid[8 + i] = static_cast<BYTE>(b >> (8 * i));
  }
  // Data3's high nibble is the version, byte 8's top bits the variant.
  guid[7] = static_cast<BYTE>((guid[7] & 0x0F) | GuidVersionBits);
  guid[8] = static_cast<BYTE>((guid[8] & 0x3F) | 0x80);
}

struct OpenedFile {
  uint64_t Size;
  FILETIME LastWriteTime;
};

// Opens a payload file as the archive writer will, so an unreadable file
// stops the build before any output exists; hashes its bytes when asked.
OpenedFile ProbeFile(const std::string& path, Hasher* hasher) {
  WideString wide = Widen(path);
  HANDLE file = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (file == INVALID_HANDLE_VALUE) throw Failure(path, "cannot open", GetLastError());
  OpenedFile opened{};
  DWORD code = ERROR_SUCCESS;
  DWORD high = 0;
  SetLastError(ERROR_SUCCESS);
  DWORD low = GetFileSize(file, &high);
  if (low == INVALID_FILE_SIZE && GetLastError() != ERROR_SUCCESS) code = GetLastError();
  opened.Size = (static_cast<uint64_t>(high) << 32) | low;
  if (code == ERROR_SUCCESS && !GetFileTime(file, nullptr, nullptr, &opened.LastWriteTime)) {
    code = GetLastError();
  }
  if (code == ERROR_SUCCESS && hasher != nullptr) {
    std::vector<BYTE> block(1u << 20);
    uint64_t left = opened.Size;
    while (code == ERROR_SUCCESS && left > 0) {
      DWORD got = 0;
      DWORD want = static_cast<DWORD>(std::min<uint64_t>(left, block.size()));
      if (!ReadFile(file, block.data(), want, &got, nullptr)) code = GetLastError();
      else if (got == 0) code = ERROR_HANDLE_EOF;
      hasher->Add(block.data(), got);
      left -= std::min<uint64_t>(left, got);
    }
  }
  CloseHandle(file);
  if (code != ERROR_SUCCESS) throw Failure(path, "cannot read", code);
  return opened;
}

DWORD ProbeAttributes(const std::string& path) {
  WideString wide = Widen(path);
  DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    throw Failure(path, "cannot read the attributes", GetLastError());
  }
  return attributes;
}

std::string LowerAscii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

std::vector<PayloadItem> CollectPayload(const std::string& folder, const uint64_t* clamp,
                                        Hasher* hasher) {
  fs::path root = ToPath(folder);
  std::error_code error;
  if (!fs::is_directory(root, error)) {
    bool exists = fs::exists(root, error);
    throw Failure(folder, "not a folder", exists ? ERROR_DIRECTORY : ERROR_PATH_NOT_FOUND);
  }
  std::vector<PayloadItem> items;
  fs::recursive_directory_iterator it(root, fs::directory_options::none, error), end;
  if (error) throw Failure(folder, "cannot list the folder", ERROR_ACCESS_DENIED);
  for (; it != end; it.increment(error)) {
    if (error) break;
    const fs::path& path = it->path();
    PayloadItem item;
    item.SourcePath = FromU8(path.u8string());
    item.RelativePath = FromU8(path.lexically_relative(root).generic_u8string());
    fs::file_status status = it->symlink_status(error);
    if (error) throw Failure(item.SourcePath, "cannot read the file's kind", ERROR_ACCESS_DENIED);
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
    item.Folder = fs::is_directory(status);
    items.push_back(std::move(item));
  }
  if (error) throw Failure(folder, "cannot list the folder", ERROR_ACCESS_DENIED);

  std::sort(items.begin(), items.end(), [](const PayloadItem& a, const PayloadItem& b) {
    return a.RelativePath < b.RelativePath;
  });
  // Windows names ignore case: two names that differ only in case would
  // install as one file.
  std::vector<std::string> folded;
  for (const PayloadItem& item : items) folded.push_back(LowerAscii(item.RelativePath));
  std::sort(folded.begin(), folded.end());
  auto clash = std::adjacent_find(folded.begin(), folded.end());
  if (clash != folded.end()) {
    throw Failure(folder, "two payload names differ only in case: " + *clash, ERROR_ALREADY_EXISTS);
  }

  uint64_t id = 1;
  for (PayloadItem& item : items) {
    DWORD attributes = ProbeAttributes(item.SourcePath);
    item.Attributes = attributes & PayloadAttributeMask;
    if (hasher != nullptr) hasher->Add(item.RelativePath);
    if (item.Folder) {
      item.Attributes |= FILE_ATTRIBUTE_DIRECTORY;
      continue;
    }
    OpenedFile opened = ProbeFile(item.SourcePath, hasher);
    item.Id = id++;
    item.Size = opened.Size;
    uint64_t time = FromFileTime(opened.LastWriteTime);
    if (clamp != nullptr && time > *clamp) time = *clamp;
    item.LastWriteTime = ToFileTime(time);
  }
  return items;
}

struct ProgressState {
  ProgressBar* Bar;
};

BOOL ReportProgress(void* context, uint64_t consumed, uint64_t total) {
  static_cast<ProgressState*>(context)->Bar->Update(consumed, total);
  return TRUE;
}

void CheckEngine(const std::string& path, const std::vector<BYTE>& engine) {
  PeHeaders headers;
  if (engine.size() > 0xFFFFFFFFu ||
      PeReadHeaders(PeView{engine.data(), static_cast<DWORD>(engine.size())}, &headers) !=
          ERROR_SUCCESS) {
    throw Failure(path, "the engine is not a PE image", ERROR_BAD_EXE_FORMAT);
  }
  constexpr WORD ImageFileDll = 0x2000;
  if (headers.IsPe32Plus || (headers.Characteristics & ImageFileDll) == 0) {
    throw Failure(path, "the engine must be a 32-bit (PE32) DLL", ERROR_BAD_EXE_FORMAT);
  }
}

uint64_t FixedVersion(DWORD ms, DWORD ls) { return (static_cast<uint64_t>(ms) << 32) | ls; }

}  // namespace

std::string MakeManifestText(const std::vector<PayloadItem>& items) {
  std::string text = "KEL-MANIFEST 1\n";
  char fields[64];
  for (const PayloadItem& item : items) {
    std::snprintf(fields, sizeof fields, "0x%016llX\t%llu\t0x%08X\t",
                  static_cast<unsigned long long>(item.Id),
                  static_cast<unsigned long long>(item.Size), static_cast<unsigned>(item.Attributes));
    text += fields;
    text += item.RelativePath;
    text += '\n';
  }
  return text;
}

std::string FindDefaultLoader() {
  std::vector<fs::path> candidates;
  WCHAR self[1024];
  DWORD n = GetModuleFileNameW(nullptr, self, 1024);
  if (n > 0 && n < 1024) {
    candidates.push_back(ToPath(Narrow(self)).parent_path() / "kel-loader.exe");
  }
  std::error_code error;
  fs::path cwd = fs::current_path(error);
  if (!error) candidates.push_back(cwd / "build" / "windows" / "loader" / "kel-loader.exe");
#ifdef KEL_SOURCE_DIR
  candidates.push_back(ToPath(KEL_SOURCE_DIR) / "build" / "windows" / "loader" / "kel-loader.exe");
#endif
  for (const fs::path& candidate : candidates) {
    if (fs::is_regular_file(candidate, error)) return FromU8(candidate.u8string());
  }
  return std::string();
}

BuildSummary BuildPackage(const BuildOptions& options) {
  BuildSummary summary;
  uint64_t epoch = 0;
  bool reproducible = SourceDateEpoch(&epoch);

  summary.Loader = options.Loader.empty() ? FindDefaultLoader() : options.Loader;
  if (summary.Loader.empty()) {
    throw Failure("kel-loader.exe",
                  "not found beside kelpack nor in build/windows/loader/; name it with --loader",
                  ERROR_FILE_NOT_FOUND);
  }
  std::vector<BYTE> image = ReadWholeFile(summary.Loader);
  std::string message;
  DWORD code = image.size() > 0xFFFFFFFFu
                   ? ERROR_FILE_TOO_LARGE
                   : PeCheckPayloadHost(image.data(), static_cast<DWORD>(image.size()), &message);
  if (code != ERROR_SUCCESS) throw Failure(summary.Loader, message, code);

  std::vector<BYTE> engine = ReadWholeFile(options.Engine);
  CheckEngine(options.Engine, engine);
  OpenedFile engineFile = ProbeFile(options.Engine, nullptr);

  // Every text goes through its slot check before anything is compressed.
  std::vector<VersionStringValue> values;
  for (const auto& [key, text] : options.Strings) {
    WideString wideKey = Widen(key), wideText = Widen(text);
    VersionStringValue value;
    value.Key.assign(wideKey.begin(), wideKey.end());
    value.Text.assign(wideText.begin(), wideText.end());
    values.push_back(std::move(value));
  }
  BYTE packageCode[16] = {};
  bool givenCode = !options.PackageCode.empty();
  if (givenCode && !ParseGuid(options.PackageCode, packageCode)) {
    throw UsageError("--package-code: not a GUID in braces: " + options.PackageCode);
  }
  // A placeholder of the right length checks the slot now; the real value
  // follows once the payload has been seen.
  values.push_back({u"PackageCode", u"{00000000-0000-0000-0000-000000000000}"});
  code = PeWriteVersionStrings(&image, values, &message);
  if (code != ERROR_SUCCESS) throw Failure(summary.Loader, message, code);

  Hasher hasher;
  Hasher* hashing = (reproducible && !givenCode) ? &hasher : nullptr;
  std::vector<PayloadItem> items =
      CollectPayload(options.PayloadDir, reproducible ? &epoch : nullptr, hashing);
  std::string manifest = MakeManifestText(items);

  if (!givenCode) {
    if (reproducible) {
      hasher.Add(image.data(), image.size());
      hasher.Add(engine.data(), engine.size());
      hasher.Add(manifest);
      for (const PayloadItem& item : items) {
        hasher.Add(&item.LastWriteTime, sizeof item.LastWriteTime);
      }
      hasher.Add(&epoch, sizeof epoch);
      uint64_t a = Mix(hasher.State);
      MakeGuid(a, Mix(a ^ 0x6B656C7061636B00ull), packageCode);
    } else {
      std::random_device random;
      uint64_t a = (static_cast<uint64_t>(random()) << 32) ^ random();
      uint64_t b = (static_cast<uint64_t>(random()) << 32) ^ random();
      MakeGuid(a, b, packageCode);
    }
  }
  summary.PackageCode = FormatGuid(packageCode);
  std::string codeText = summary.PackageCode;
  values.back().Text.assign(codeText.begin(), codeText.end());
  code = PeWriteVersionStrings(&image, {values.back()}, &message);
  if (code != ERROR_SUCCESS) throw Failure(summary.Loader, message, code);

  // The archives.
  ArchiveWriterOptions archiveOptions;
  InitArchiveWriterOptions(&archiveOptions);
  if (options.DictionarySize != 0) {
    if (options.DictionarySize < 4096 || options.DictionarySize > (1536u << 20)) {
      throw UsageError("--dict: the dictionary takes 4 KiB to 1.5 GiB");
    }
    archiveOptions.DictionarySize = static_cast<DWORD>(options.DictionarySize);
  }
  if (options.Preset >= 0) {
    if (options.Preset > 9) throw UsageError("--preset: 0 to 9");
    archiveOptions.Preset = static_cast<DWORD>(options.Preset);
  }
  if (options.Extreme) archiveOptions.Preset |= ArchivePresetExtreme;

  uint64_t engineTime = FromFileTime(engineFile.LastWriteTime);
  if (reproducible && engineTime > epoch) engineTime = epoch;
  VersionFixedInfo fixed{};
  bool hasFixed = PeReadFixedVersion(engine.data(), static_cast<DWORD>(engine.size()), &fixed);
  ArchiveWriterEntry stubEntry{};
  stubEntry.Id = EngineEntryId;
  stubEntry.Data = engine.data();
  stubEntry.DataSize = engine.size();
  stubEntry.LastWriteTime = ToFileTime(engineTime);
  stubEntry.Attributes = EngineAttributes;
  if (hasFixed) {
    stubEntry.FixedProductVersion = FixedVersion(fixed.ProductVersionMS, fixed.ProductVersionLS);
    stubEntry.FixedFileVersion = FixedVersion(fixed.FileVersionMS, fixed.FileVersionLS);
  }

  std::vector<WideString> sources;
  sources.reserve(items.size());
  std::vector<ArchiveWriterEntry> entries;
  ArchiveWriterEntry manifestEntry{};
  manifestEntry.Id = ManifestEntryId;
  manifestEntry.Data = manifest.data();
  manifestEntry.DataSize = manifest.size();
  manifestEntry.LastWriteTime = ToFileTime(reproducible ? epoch : Now());
  manifestEntry.Attributes = ManifestAttributes;
  entries.push_back(manifestEntry);
  for (const PayloadItem& item : items) {
    if (item.Folder) {
      ++summary.Folders;
      continue;
    }
    sources.push_back(Widen(item.SourcePath));
    ArchiveWriterEntry entry{};
    entry.Id = item.Id;
    entry.SourcePath = sources.back().c_str();
    entry.DataSize = item.Size;
    entry.LastWriteTime = item.LastWriteTime;
    entry.Attributes = item.Attributes;
    entries.push_back(entry);
    ++summary.Files;
    summary.PayloadBytes += item.Size;
  }
  if (entries.size() > 0xFFFFFFFFu) throw Failure(options.PayloadDir, "too many files", ERROR_FILE_TOO_LARGE);

  PayloadLayout planned;
  std::vector<BYTE> provisional = image;
  code = PeAddPayloadSections(&provisional, 77, 77, &planned, &message);
  if (code != ERROR_SUCCESS) throw Failure(summary.Loader, message, code);

  OutputFile out(options.Output);
  out.Write(provisional.data(), provisional.size());

  ArchiveWriterOptions stubOptions = archiveOptions;
  ZeroBytes(stubOptions.PackageCode, 16);
  uint64_t stubLength = 0;
  code = WriteArchive(out.Handle(), &stubEntry, 1, &stubOptions, &stubLength);
  // The engine is written from memory: a failure is the output's.
  if (code != ERROR_SUCCESS) throw Failure(options.Output, "cannot write the .kelstub archive", code);
  uint64_t stubEnd = planned.StubOffset + stubLength;
  PeHeaders loaderHeaders;
  PeReadHeaders(PeView{image.data(), static_cast<DWORD>(image.size())}, &loaderHeaders);
  DWORD fileAlignment = loaderHeaders.FileAlignment;
  uint64_t archOffset = (stubEnd + fileAlignment - 1) / fileAlignment * fileAlignment;
  out.WriteZeros(archOffset - stubEnd);

  ProgressBar bar("compressing");
  ProgressState progress{&bar};
  ArchiveWriterOptions archOptions = archiveOptions;
  CopyBytes(archOptions.PackageCode, packageCode, 16);
  if (options.Progress) {
    archOptions.Progress = ReportProgress;
    archOptions.ProgressContext = &progress;
  }
  uint64_t archLength = 0;
  DWORD failedSource = ArchiveNoFailedSource;
  archOptions.FailedSource = &failedSource;
  code = WriteArchive(out.Handle(), entries.data(), static_cast<DWORD>(entries.size()),
                      &archOptions, &archLength);
  bar.Finish();
  if (code != ERROR_SUCCESS) {
    if (failedSource != ArchiveNoFailedSource && failedSource < entries.size() &&
        entries[failedSource].SourcePath != nullptr) {
      throw Failure(Narrow(entries[failedSource].SourcePath), "cannot read the payload file", code);
    }
    throw Failure(options.Output, "cannot write the .kelarch archive", code);
  }

  PayloadLayout layout;
  code = PeAddPayloadSections(&image, stubLength, archLength, &layout, &message);
  if (code != ERROR_SUCCESS) throw Failure(options.Output, message, code);
  if (layout.StubOffset != planned.StubOffset || layout.ArchOffset != archOffset) {
    throw Failure(options.Output, "the payload layout changed while writing", ERROR_INVALID_DATA);
  }
  out.WriteZeros(layout.FileSize - (archOffset + archLength));
  out.Seek(0);
  out.Write(image.data(), image.size());

  // The checksum covers every byte, so it comes last, from the file itself.
  PeChecksum checksum;
  PeChecksumInit(&checksum, layout.CheckSumOffset);
  out.Seek(0);
  std::vector<BYTE> block(1u << 20);
  uint64_t read = 0;
  while (read < layout.FileSize) {
    size_t got = out.Read(block.data(), block.size());
    if (got == 0) throw Failure(options.Output, "cannot read back", ERROR_HANDLE_EOF);
    PeChecksumAdd(&checksum, block.data(), got);
    read += got;
  }
  BYTE sum[4];
  StoreU32(sum, PeChecksumFinish(&checksum));
  out.Seek(layout.CheckSumOffset);
  out.Write(sum, 4);
  out.Commit();

  summary.StubLength = stubLength;
  summary.ArchLength = archLength;
  summary.FileSize = layout.FileSize;
  return summary;
}

}  // namespace kelpack
