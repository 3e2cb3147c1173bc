// kelpack build: a setup package from the loader, an engine library and a
// payload folder. Throws Failure (support/errors.h) for a failing file or check and
// UsageError for bad arguments; never leaves a partial output file.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/errors.h"
#include "kel/archive_writer.h"
#include "kel/pe.h"
#include "kel/platform.h"
#include "support/text.h"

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

struct PayloadItem;

// A part of the package (kel/manifest.h, version 3): a description of the
// setup that the engine reads, whole, before it installs anything; signed
// with the payload, never installed. Features of the project file fill them.
struct PackagePart {
  std::string Name;  // 1..32 characters of [a-z0-9-], unique in the package
  std::vector<uint8_t> Bytes;
};

// Blocks of 8 MiB of input, each starting with an empty dictionary, cost
// 25 MiB of real-like files 0.4% in size against one stream with the 8 MiB
// dictionary and 256 MiB of machine code and media 0.3% (bench/README.md):
// a payload from 16 MiB on keeps several cores busy, a smaller one stays
// one stream.
constexpr uint64_t DefaultBlockInput = 8u << 20;

struct BuildOptions {
  std::string Output;
  std::string Engine;      // empty: the default engine, FindDataFile(DefaultEngineName)
  std::string Loader;      // empty: FindDataFile(DefaultLoaderName)
  std::string PayloadDir;
  std::vector<std::pair<std::string, std::string>> Strings;  // key, UTF-8 text
  std::string PackageCode;                                    // empty: generated
  std::string Icon;                                           // .ico; empty: the loader's icons
  std::string ExecutionLevel;                                 // empty: requireAdministrator
  bool Register = true;  // false (--no-register): files only, no ProductCode
  DWORD DictionarySize = 0;              // 0: the writer's default; else as --dict takes it
  DWORD Preset = ArchiveDefaultPreset;   // as ParsePreset (cli/options.h) gives it
  // The payload's files are cut into blocks of at least this many bytes of
  // input, compressed on their own and so in parallel; a payload smaller
  // than twice this is one block. 0: DefaultBlockInput.
  uint64_t BlockInput = 0;
  unsigned Threads = 0;  // compressing at once; 0: the machine's cores
  bool Progress = true;
  // Written before the payload, in this order; none: a version-2 manifest,
  // which every engine reads.
  std::vector<PackagePart> Parts;
  // Run on the finished package before it is renamed onto Output
  // (package/signing.h); empty: none.
  std::string SignWith;
  // Called with the payload as soon as it is listed, before anything is
  // compressed, so that what names payload files (a project's shortcuts)
  // can refuse a name it lacks; it throws to refuse. Empty: none.
  std::function<void(const std::vector<PayloadItem>&)> CheckPayload;
};

// What a build decided and measured; build -v prints it.
struct SectionFigures {
  uint64_t InputBytes = 0;  // what went in: the engine; the manifest and the files
  double Seconds = 0;       // compressing and writing the section's archive
};

struct BuildSummary {
  std::string Loader;
  bool LoaderFound = false;  // found in kelpack's own folders, not given
  std::string Engine;
  bool EngineFound = false;  // likewise
  std::string PackageCode;
  bool PackageCodeDerived = false;  // from the inputs (SOURCE_DATE_EPOCH), not given or random
  std::string ProductCode;          // empty: none, a files-only package (--no-register)
  bool ProductCodeDerived = false;  // from CompanyName and ProductName, not given
  DWORD DictionarySize = 0;         // as the archives were written
  DWORD Preset = 0;
  SectionFigures Stub, Arch;
  uint64_t StubLength = 0;
  uint64_t ArchLength = 0;
  uint64_t Blocks = 1;  // archives in .kelarch: the first, and one per block of files after it
  unsigned Threads = 1;  // compressing at once
  uint64_t FileSize = 0;
  uint64_t Files = 0;
  uint64_t Folders = 0;
  uint64_t PayloadBytes = 0;
  uint64_t Parts = 0;
  uint64_t PartBytes = 0;
  DWORD ManifestVersion = 0;  // as written: 3 with parts, else 2
  // Every file and folder the package was built from, as the build named
  // them: the loader, the engine, the icon, the payload folder and each of
  // its items. A folder stands for the names in it, which change when an
  // item is added or removed.
  std::vector<std::string> Inputs;
};

// Reads SOURCE_DATE_EPOCH (support/reproducible.h) once, before anything else.
// Makes the output's folder when it is missing.
BuildSummary BuildPackage(const BuildOptions& options);

// The files kelpack builds a package from when none is named.
constexpr const char* DefaultLoaderName = "kel-loader.exe";
constexpr const char* DefaultEngineName = "sample-engine.dll";

// Where kelpack keeps those files, relative to its own binary only, never a
// path known when it was built: the binary's folder (a folder unpacked as it
// is, and the build tree, which links them there), then ../share/kel beside
// it (an installed prefix: bin/kelpack, share/kel/). Empty when the binary's
// own path cannot be had.
std::vector<std::string> DataFolders(const std::string& programFolder);
std::vector<std::string> ProgramDataFolders();

// `name` in the first of `folders` that holds it as a regular file (through
// a link included). Throws Failure(name, ERROR_FILE_NOT_FOUND) naming every
// folder looked in and `option`, which names another file.
std::string FindDataFile(const std::vector<std::string>& folders, const std::string& name,
                         const std::string& option);

// The versions of an engine's VS_FIXEDFILEINFO as its .kelstub entry carries
// them (MS half in the high 32 bits); zero when it has none.
struct EngineVersions {
  uint64_t Product = 0;
  uint64_t File = 0;
};
EngineVersions ReadEngineVersions(const std::vector<BYTE>& engine);

// A payload's file or folder, in archive order.
struct PayloadItem {
  std::string RelativePath;  // UTF-8, '/' separated
  std::string SourcePath;    // UTF-8, as the platform opens it
  bool Folder = false;
  uint64_t Id = 0;
  uint64_t Size = 0;
  DWORD Attributes = 0;
  FILETIME LastWriteTime{};
  BYTE Sha256[32]{};         // of a file's bytes, as the manifest names it
};

}  // namespace kelpack
