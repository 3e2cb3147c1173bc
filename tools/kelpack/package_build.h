// kelpack build: a setup package from the loader, an engine library and a
// payload folder. Throws Failure (errors.h) for a failing file or check and
// UsageError for bad arguments; never leaves a partial output file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "errors.h"
#include "kel/archive_writer.h"
#include "kel/pe.h"
#include "kel/platform.h"
#include "text.h"

namespace kelpack {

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
  std::string Icon;                                           // .ico; empty: the loader's icons
  std::string ExecutionLevel;                                 // empty: requireAdministrator
  DWORD DictionarySize = 0;              // 0: the writer's default; else as --dict takes it
  DWORD Preset = ArchiveDefaultPreset;   // as ParsePreset (options.h) gives it
  bool Progress = true;
  // Run on the finished package before it is renamed onto Output
  // (signing.h); empty: none.
  std::string SignWith;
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

// Reads SOURCE_DATE_EPOCH (reproducible.h) once, before anything else.
BuildSummary BuildPackage(const BuildOptions& options);

// kel-loader.exe beside the running kelpack, else build/windows/loader/ under
// the current folder, else under the source tree kelpack was built from.
// Empty when none exists.
std::string FindDefaultLoader();

// The folders FindDefaultLoader looks in, each left out when not known.
struct LoaderSearch {
  std::optional<std::string> ProgramFolder;  // kel-loader.exe right there
  std::optional<std::string> CurrentFolder;  // build/windows/loader/kel-loader.exe under it
  std::optional<std::string> SourceTree;     // the same path under it
};
// The first candidate of `search` that is a regular file, in the order above;
// empty when none is.
std::string FindLoader(const LoaderSearch& search);

// What an engine library must be: a 32-bit (PE32) DLL.
bool IsEngineImage(const PeHeaders& headers);

// The versions of an engine's VS_FIXEDFILEINFO as its .kelstub entry carries
// them (MS half in the high 32 bits); zero when it has none.
struct EngineVersions {
  uint64_t Product = 0;
  uint64_t File = 0;
};
EngineVersions ReadEngineVersions(const std::vector<BYTE>& engine);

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

}  // namespace kelpack
