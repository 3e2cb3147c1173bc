// kelpack inspect and verify: a setup package read back, its PE layout,
// version strings, trailer and both archives decoded through their end
// markers, with a finding for every placement or structure rule that does not
// hold.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "package/authenticode.h"
#include "package/engine.h"
#include "support/errors.h"
#include "kel/archive.h"
#include "kel/pe_writer.h"
#include "kel/platform_part.h"
#include "support/json_output.h"

namespace kelpack {

struct ArchiveEntryInfo {
  uint64_t HeaderOffset;  // in the decoded entry stream
  EntryHeader Header;
  bool Hashed = false;    // .kelarch: its data decoded whole and hashed
  BYTE Sha256[32]{};      // when Hashed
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
  // The parts' bytes, in the manifest's order (arch): the entries right
  // after the manifest.
  std::vector<std::vector<BYTE>> PartData;
  // A payload in blocks (arch): where each archive after the first starts,
  // from the section's start (found by each header's ArchiveLength), and
  // where the last ends.
  std::vector<uint64_t> BlockStarts;
  uint64_t PayloadLength = 0;
};

struct Finding {
  std::string Field;
  uint64_t Offset;
  std::string Problem;
};

// A part of the package (kel/manifest.h, version 3), as its manifest line
// names it.
struct PartInfo {
  std::string Name;
  uint64_t Id = 0;
  uint64_t Size = 0;
  std::string Sha256;  // hex
};

struct PackageReport {
  std::string Path;
  uint64_t FileSize = 0;
  PeHeaders Headers{};
  std::vector<PeSection> Sections;
  std::vector<VersionSlot> Strings;
  bool HasFixed = false;
  VersionFixedInfo Fixed{};
  std::string ExecutionLevel;       // the manifest's requestedExecutionLevel
  std::vector<std::string> Icons;   // the icon group's images: "32x32", "256x256 PNG"
  TrailerForm Trailer = TrailerForm::None;
  uint64_t TrailerOffset = 0;
  std::string TrailerText;  // UTF-8
  bool Signed = false;
  PeCertificateTable Certificates{};
  SignatureReport Signature;        // Altered or Invalid is a finding too
  DWORD StoredChecksum = 0;
  DWORD ComputedChecksum = 0;
  ArchiveReport Stub;
  ArchiveReport Arch;
  DWORD ManifestVersion = 0;   // 0 when the manifest was not read
  std::vector<PartInfo> Parts;  // when the manifest parsed
  // What the platform part asks for (the defaults without one); false when
  // the part does not parse (a finding).
  bool PlatformRead = false;
  PlatformRequirements Platform = DefaultPlatform();
  // The steps' description (the part "steps", kel/package_steps.h), one line
  // per step as the part holds it; empty when the package has none.
  std::vector<std::string> Steps;
  // The .kelstub engine as the Loader would take it, when its entry decoded
  // whole (EngineRead).
  bool EngineRead = false;
  EngineCheck Engine;
  std::vector<Finding> Findings;
  std::vector<std::string> Warnings;  // facts worth telling that do not make it invalid
};

// The platform as inspect and files --json show it: {"architecture":
// "x64", "minimumWindows": "10.0.19041" or null for any}.
JsonDocument PlatformJson(const PlatformRequirements& platform);
// "x64, Windows 10.0.19041 or later" / "x86, any Windows".
std::string DescribePlatform(const PlatformRequirements& platform);
// The version as the part spells it: "10.0", "10.0.19041".
std::string FormatWindowsVersion(const WindowsVersion& version);

// Reads and checks the whole package; a file that is not a PE image throws,
// everything else becomes findings.
PackageReport ReadPackage(const std::string& path);

// What build refuses and verify reports of a payload path with a name longer
// than Windows creates (ManifestNamesFitWindows, kel/manifest.h).
std::string NameTooLongForWindows();

// The file offset of a payload section's archive in a package (".kelstub" or
// ".kelarch"), for the archive commands.
DWORD ResolvePackageSection(const std::string& path, const std::string& section);

}  // namespace kelpack
