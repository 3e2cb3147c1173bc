// Setup packages: building one from a loader, an engine library and a payload
// folder; reading one back for inspect and verify; tagging it with a trailer.
// The functions throw Failure (tool.h) for a failing file or check and
// UsageError for bad arguments; they never leave a partial output file.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "kel/archive.h"
#include "kel/pe_writer.h"
#include "tool.h"

namespace kelpack {

// ---- GUIDs -----------------------------------------------------------------------

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" (either case) to the 16 bytes of
// the Windows GUID layout, and back (upper case).
bool ParseGuid(const std::string& text, BYTE guid[16]);
std::string FormatGuid(const BYTE guid[16]);

// ---- Files ---------------------------------------------------------------------

std::vector<BYTE> ReadWholeFile(const std::string& path);

// A new file written beside `target` under a temporary name and renamed onto
// it by Commit(); destroyed uncommitted (any failure), it is deleted.
class OutputFile {
 public:
  explicit OutputFile(std::string target);
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  HANDLE Handle() const { return handle_; }
  const std::string& Target() const { return target_; }
  void Write(const void* data, size_t size);
  void WriteZeros(uint64_t count);
  void Seek(uint64_t offset);
  uint64_t Position();
  // Reads `size` bytes at the current position (for the checksum pass).
  size_t Read(void* data, size_t size);
  void Commit();

 private:
  std::string target_;
  std::string temporary_;
  WideString temporaryWide_;
  HANDLE handle_ = INVALID_HANDLE_VALUE;
  bool committed_ = false;
};

// Writes `bytes` to `target` through an OutputFile.
void WriteWholeFile(const std::string& target, const std::vector<BYTE>& bytes);

// ---- Build -------------------------------------------------------------------

// The version strings a package can set, in the order kelpack documents them.
struct VersionStringOption {
  const char* Option;  // "product-name"
  const char* Key;     // "ProductName"
};
extern const VersionStringOption VersionStringOptions[];
extern const size_t VersionStringOptionCount;

// Keeps the bits that describe a payload file on every system: read-only,
// hidden, system. The archive bit changes with every backup and NORMAL means
// "none of them", so neither belongs in a reproducible package.
constexpr DWORD PayloadAttributeMask =
    FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
constexpr DWORD EngineAttributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_SYSTEM;
constexpr DWORD ManifestAttributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_SYSTEM;

struct BuildOptions {
  std::string Output;
  std::string Engine;
  std::string Loader;      // empty: FindDefaultLoader()
  std::string PayloadDir;
  std::vector<std::pair<std::string, std::string>> Strings;  // key, UTF-8 text
  std::string PackageCode;                                    // empty: generated
  uint64_t DictionarySize = 0;                                // 0: the writer's default
  int Preset = -1;                                            // -1: the writer's default
  bool Extreme = false;
  bool Progress = true;
};

struct BuildSummary {
  std::string Loader;
  std::string PackageCode;
  uint64_t StubLength = 0;
  uint64_t ArchLength = 0;
  uint64_t FileSize = 0;
  uint64_t Files = 0;
  uint64_t Folders = 0;
  uint64_t PayloadBytes = 0;
};

BuildSummary BuildPackage(const BuildOptions& options);

// kel-loader.exe beside the running kelpack, else build/windows/loader/ under
// the current folder, else under the source tree kelpack was built from.
// Empty when none exists.
std::string FindDefaultLoader();

// The manifest text for items already in archive order.
struct PayloadItem {
  std::string RelativePath;  // UTF-8, '/' separated
  std::string SourcePath;    // UTF-8, as the platform opens it
  bool Folder = false;
  uint64_t Id = 0;
  uint64_t Size = 0;
  DWORD Attributes = 0;
  FILETIME LastWriteTime{};
};
std::string MakeManifestText(const std::vector<PayloadItem>& items);

// ---- Reading packages -------------------------------------------------------

struct ArchiveEntryInfo {
  uint64_t HeaderOffset;  // in the decoded entry stream
  EntryHeader Header;
};

struct ArchiveReport {
  bool Present = false;
  PeSection Section{};
  ArchiveHeader Header{};
  uint64_t ArchiveLength = 0;
  BYTE PropertiesByte = 0;
  DWORD DictionarySize = 0;
  std::vector<ArchiveEntryInfo> Entries;
  DWORD DecodeResult = 0;        // 0: decoded through the end marker
  ArchiveStreamInfo Stream{};
  std::vector<BYTE> FirstEntryData;  // engine (stub) or manifest (arch)
};

struct Finding {
  std::string Field;
  uint64_t Offset;
  std::string Problem;
};

struct PackageReport {
  std::string Path;
  uint64_t FileSize = 0;
  PeHeaders Headers{};
  std::vector<PeSection> Sections;
  std::vector<VersionSlot> Strings;
  TrailerForm Trailer = TrailerForm::None;
  uint64_t TrailerOffset = 0;
  std::string TrailerText;  // UTF-8
  bool Signed = false;
  PeCertificateTable Certificates{};
  DWORD StoredChecksum = 0;
  DWORD ComputedChecksum = 0;
  ArchiveReport Stub;
  ArchiveReport Arch;
  std::vector<Finding> Findings;
};

// Reads and checks the whole package; a file that is not a PE image throws,
// everything else becomes findings.
PackageReport ReadPackage(const std::string& path);

// The file offset of a payload section's archive in a package (".kelstub" or
// ".kelarch"), for the archive commands.
DWORD ResolvePackageSection(const std::string& path, const std::string& section);

// ---- Tag -----------------------------------------------------------------------

struct TagResult {
  bool Signed = false;
  bool Replaced = false;
};
TagResult TagPackage(const std::string& path, const std::string& text, TrailerForm form);

}  // namespace kelpack
