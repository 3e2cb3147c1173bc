// Reading a setup package back: its PE layout, version strings, trailer and
// both archives, decoded through their end markers, with a finding for every
// placement or structure rule that does not hold.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <set>

#include "kel/common.h"
#include "kel/manifest.h"
#include "package.h"

namespace kelpack {

namespace {

constexpr size_t FirstEntryLimit = 64u << 20;  // engine or manifest kept for checks

std::string Hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
  return text;
}

uint64_t AlignUp(uint64_t value, DWORD alignment) {
  return alignment == 0 ? value : (value + alignment - 1) / alignment * alignment;
}

std::string SectionName(const BYTE name[8]) {
  std::string text;
  for (int i = 0; i < 8 && name[i] != 0; ++i) text += static_cast<char>(name[i]);
  return text;
}

// Turns broken rules into findings rather than exceptions, so one run can report many of them. It
// holds only a pointer to the report, which must outlive it.
struct Checker {
  PackageReport* Report;
  void Add(const std::string& field, uint64_t offset, const std::string& problem) {
    Report->Findings.push_back({field, offset, problem});
  }
  // The arguments are evaluated even when ok is true, so the expressions that build the problem
  // text must be valid in the good case too.
  void Expect(bool ok, const std::string& field, uint64_t offset, const std::string& problem) {
    if (!ok) Add(field, offset, problem);
  }
};

struct FirstEntrySink {
  std::vector<BYTE>* Data;
  bool Truncated;
};

DWORD KeepData(void* context, const BYTE* data, DWORD length) {
  auto* sink = static_cast<FirstEntrySink*>(context);
  size_t room = FirstEntryLimit - std::min(FirstEntryLimit, sink->Data->size());
  size_t take = std::min<size_t>(room, length);
  sink->Data->insert(sink->Data->end(), data, data + take);
  if (take < length) sink->Truncated = true;
  return ERROR_SUCCESS;
}

struct ReaderDeleter {
  void operator()(ArchiveReader* reader) const { DestroyArchiveReader(reader); }
};

// Decodes every entry; the first entry's data are kept.
void DecodeArchive(const std::string& path, const std::string& name, ArchiveReport* archive,
                   Checker* check) {
  std::unique_ptr<ArchiveReader, ReaderDeleter> reader(CreateArchiveReader());
  if (!reader) throw Failure(path, "cannot create an archive reader", ERROR_NOT_ENOUGH_MEMORY);
  WideString wide = Widen(path);
  DWORD offset = archive->Section.PointerToRawData;
  DWORD code = OpenArchive(reader.get(), wide.c_str(), offset);
  if (code != ERROR_SUCCESS) {
    archive->DecodeResult = code;
    check->Add(name + " archive", offset, "the reader refuses to open it: " + DescribeCode(code));
    return;
  }
  uint64_t streamOffset = 0;
  for (;;) {
    EntryHeader header;
    code = ReadEntryHeader(reader.get(), &header);
    if (code != ERROR_SUCCESS) break;
    archive->Entries.push_back({streamOffset, header});
    FirstEntrySink sink{&archive->FirstEntryData, false};
    bool first = archive->Entries.size() == 1;
    code = ReadEntryData(reader.get(), &header, first ? KeepData : nullptr, &sink);
    if (code != ERROR_SUCCESS) break;
    streamOffset += sizeof(EntryHeader) + GetEntrySize(header);
  }
  QueryArchiveStream(reader.get(), &archive->Stream);
  if (code == ERROR_READ_FAULT && archive->Stream.EndMarkerReached) code = ERROR_SUCCESS;
  archive->DecodeResult = code;
  if (code != ERROR_SUCCESS) {
    check->Add(name + " archive", offset,
               "decoding stops before the end marker, after " +
                   std::to_string(archive->Entries.size()) + " entries and stream offset " +
                   Hex(archive->Stream.DecodedBytes) + ": " + DescribeCode(code));
    return;
  }
  uint64_t ends = ArchiveStreamOffset + archive->Stream.CompressedBytes;
  check->Expect(ends == archive->ArchiveLength, name + " ArchiveLength", offset + 32,
                Hex(archive->ArchiveLength) + ", but the LZMA1 stream ends at archive offset " +
                    Hex(ends));
}

void CheckArchiveHeader(const std::vector<BYTE>& file, const PackageReport& report,
                        const std::string& name, ArchiveReport* archive, Checker* check) {
  const PeSection& s = archive->Section;
  const uint64_t h = s.HeaderOffset;
  DWORD fa = report.Headers.FileAlignment;
  DWORD sa = report.Headers.SectionAlignment;
  check->Expect(s.Characteristics == PayloadSectionCharacteristics, name + " Characteristics",
                h + 36, Hex(s.Characteristics) + ", expected 0x42000040");
  check->Expect(fa != 0 && s.PointerToRawData % fa == 0, name + " PointerToRawData", h + 20,
                Hex(s.PointerToRawData) + " is not a multiple of the file alignment");
  check->Expect(sa != 0 && s.VirtualAddress % sa == 0, name + " VirtualAddress", h + 12,
                Hex(s.VirtualAddress) + " is not a multiple of the section alignment");
  uint64_t rawEnd = uint64_t{s.PointerToRawData} + s.SizeOfRawData;
  // The header, check block, properties and the stream's first byte.
  if (rawEnd > file.size() || s.SizeOfRawData < ArchiveStreamOffset + 1) {
    check->Add(name + " SizeOfRawData", h + 16,
               Hex(s.SizeOfRawData) + " at " + Hex(s.PointerToRawData) +
                   " does not hold an archive inside the file");
    return;
  }
  archive->Present = true;
  const BYTE* base = file.data() + s.PointerToRawData;
  CopyBytes(&archive->Header, base, sizeof(ArchiveHeader));
  const ArchiveHeader& a = archive->Header;
  const uint64_t at = s.PointerToRawData;
  archive->ArchiveLength = LoadU64(a.ArchiveLength);
  check->Expect(CompareBytes(a.Magic, ArchiveMagic, 4) == 0, name + " Magic", at + 16,
                "not \"kla3\": the section does not start with an archive");
  check->Expect(LoadU32(a.Version) == ArchiveVersion, name + " Version", at + 20,
                Hex(LoadU32(a.Version)) + ", expected 0x70003");
  check->Expect(LoadU32(a.Flags) == 0, name + " Flags", at + 24, Hex(LoadU32(a.Flags)) + ", expected 0");
  check->Expect(LoadU32(a.Reserved1) == 0 && LoadU64(a.Reserved2) == 0, name + " Reserved",
                at + 28, "not zero");
  check->Expect(archive->ArchiveLength >= ArchiveStreamOffset + 1 &&
                    archive->ArchiveLength <= s.SizeOfRawData,
                name + " ArchiveLength", at + 32,
                Hex(archive->ArchiveLength) + " does not fit the section's raw data (" +
                    Hex(s.SizeOfRawData) + ")");
  uint32_t x = LoadU32(base + 64) ^ LoadU32(base + 68);
  check->Expect(x == CheckValue, name + " CheckBlock", at + 64,
                "the words' exclusive-or is " + Hex(x) + ", not " + Hex(CheckValue));
  BYTE props = base[72];
  archive->PropertiesByte = props;
  archive->DictionarySize = LoadU32(base + 73);
  check->Expect(props < PropertiesByteLimit && props % 9 + (props / 9) % 5 <= 4,
                name + " PropertiesByte", at + 72, Hex(props) + " is not decodable (lc + lp > 4)");
  check->Expect(base[77] == 0, name + " LZMA1 stream", at + 77, "the first byte is not 0");
  if (archive->ArchiveLength <= s.SizeOfRawData) {
    uint64_t expected = AlignUp(archive->ArchiveLength, fa);
    check->Expect(s.SizeOfRawData == expected, name + " SizeOfRawData", h + 16,
                  Hex(s.SizeOfRawData) + ", expected ArchiveLength rounded up to the file "
                  "alignment: " + Hex(expected));
    for (uint64_t p = archive->ArchiveLength; p < s.SizeOfRawData; ++p) {
      if (base[p] != 0) {
        check->Add(name + " padding", at + p, "a non-zero byte behind the archive");
        break;
      }
    }
  }
  uint64_t virtualSize = name == ".kelstub" ? archive->ArchiveLength : s.SizeOfRawData;
  check->Expect(s.VirtualSize == virtualSize, name + " VirtualSize", h + 8,
                Hex(s.VirtualSize) + ", expected " + Hex(virtualSize) +
                    (name == ".kelstub" ? " (ArchiveLength)" : " (SizeOfRawData)"));
}

void CheckStub(const PackageReport& report, Checker* check) {
  const ArchiveReport& stub = report.Stub;
  const uint64_t at = stub.Section.PointerToRawData;
  BYTE zero[16] = {};
  check->Expect(CompareBytes(stub.Header.PackageCode, zero, 16) == 0, ".kelstub PackageCode",
                at + 48, "not 16 zero bytes");
  if (stub.DecodeResult != ERROR_SUCCESS) return;
  if (stub.Entries.size() != 1) {
    check->Add(".kelstub entries", at, std::to_string(stub.Entries.size()) +
                                           " entries; the engine must be the only one");
  }
  if (stub.Entries.empty()) return;
  const EntryHeader& e = stub.Entries[0].Header;
  check->Expect(GetEntryId(e) == EngineEntryId, ".kelstub entry Id", at,
                FormatEntryId(GetEntryId(e)) + ", expected the engine's 0xFFFFFFFFFFFF000F");
  check->Expect(GetEntryAttributes(e) == EngineAttributes, ".kelstub entry Attributes", at,
                Hex(GetEntryAttributes(e)) + ", expected 0x5 (read-only, system)");
  const std::vector<BYTE>& engine = stub.FirstEntryData;
  PeHeaders h;
  bool pe = engine.size() == GetEntrySize(e) &&
            PeReadHeaders(PeView{engine.data(), static_cast<DWORD>(engine.size())}, &h) ==
                ERROR_SUCCESS;
  check->Expect(pe && !h.IsPe32Plus && (h.Characteristics & 0x2000) != 0, ".kelstub engine", at,
                "the engine entry is not a 32-bit DLL");
  if (!pe) return;
  VersionFixedInfo fixed{};
  uint64_t product = 0, version = 0;
  if (PeReadFixedVersion(engine.data(), static_cast<DWORD>(engine.size()), &fixed)) {
    product = (uint64_t{fixed.ProductVersionMS} << 32) | fixed.ProductVersionLS;
    version = (uint64_t{fixed.FileVersionMS} << 32) | fixed.FileVersionLS;
  }
  check->Expect(LoadU64(e.FixedProductVersion) == product, ".kelstub entry FixedProductVersion",
                at, FormatVersion(LoadU64(e.FixedProductVersion)) + ", the engine says " +
                        FormatVersion(product));
  check->Expect(LoadU64(e.FixedFileVersion) == version, ".kelstub entry FixedFileVersion", at,
                FormatVersion(LoadU64(e.FixedFileVersion)) + ", the engine says " +
                    FormatVersion(version));
}

struct ManifestWalk {
  std::vector<ManifestItem> Items;
};

// The stored items point into the text being parsed, here the archive's FirstEntryData, which has
// to stay unchanged while the walk is in use.
DWORD CollectItem(void* context, const ManifestItem* item) {
  static_cast<ManifestWalk*>(context)->Items.push_back(*item);
  return ERROR_SUCCESS;
}

void CheckArch(const PackageReport& report, Checker* check) {
  const ArchiveReport& arch = report.Arch;
  const uint64_t at = arch.Section.PointerToRawData;
  // The version string names the package; the archive header must agree.
  const VersionSlot* slot = nullptr;
  for (const VersionSlot& s : report.Strings) {
    if (s.Key == u"PackageCode") slot = &s;
  }
  BYTE guid[16];
  if (slot == nullptr) {
    check->Add("PackageCode", 0, "the version resource has no PackageCode string");
  } else {
    std::string text(slot->Text.begin(), slot->Text.end());
    if (!ParseGuid(text, guid)) {
      check->Add("PackageCode", slot->ValueOffset, "\"" + text + "\" is not a GUID in braces");
    } else {
      check->Expect(CompareBytes(guid, arch.Header.PackageCode, 16) == 0, ".kelarch PackageCode",
                    at + 48,
                    FormatGuid(arch.Header.PackageCode) +
                        " differs from the version string PackageCode " + text);
    }
  }
  if (arch.DecodeResult != ERROR_SUCCESS || arch.Entries.empty()) {
    if (arch.DecodeResult == ERROR_SUCCESS) check->Add(".kelarch entries", at, "no manifest entry");
    return;
  }
  const EntryHeader& first = arch.Entries[0].Header;
  if (GetEntryId(first) != ManifestEntryId) {
    check->Add(".kelarch entry Id", at,
               "the first entry is " + FormatEntryId(GetEntryId(first)) +
                   ", not the manifest's " + FormatEntryId(ManifestEntryId));
    return;
  }
  ManifestWalk walk;
  const std::vector<BYTE>& text = arch.FirstEntryData;
  DWORD code = text.size() == GetEntrySize(first) && text.size() <= 0xFFFFFFFFu
                   ? ParseManifest(text.data(), static_cast<DWORD>(text.size()), CollectItem, &walk)
                   : ERROR_INVALID_DATA;
  if (code != ERROR_SUCCESS) {
    check->Add(".kelarch manifest", at, "the manifest does not parse: " + DescribeCode(code));
    return;
  }
  size_t next = 1;
  std::set<uint64_t> ids;
  for (const ArchiveEntryInfo& e : arch.Entries) {
    if (!ids.insert(GetEntryId(e.Header)).second) {
      check->Add(".kelarch entry Id", at, FormatEntryId(GetEntryId(e.Header)) + " occurs twice");
    }
  }
  for (const ManifestItem& item : walk.Items) {
    if (item.Attributes & FILE_ATTRIBUTE_DIRECTORY) continue;
    std::string path(item.Path, item.PathBytes);
    if (next >= arch.Entries.size()) {
      check->Add(".kelarch manifest", at, path + ": no entry follows for it");
      return;
    }
    const EntryHeader& e = arch.Entries[next].Header;
    std::string field = ".kelarch entry " + std::to_string(next) + " (stream offset " +
                        Hex(arch.Entries[next].HeaderOffset) + ")";
    check->Expect(GetEntryId(e) == item.Id, field + " Id", at,
                  FormatEntryId(GetEntryId(e)) + ", the manifest says " + FormatEntryId(item.Id) +
                      " for " + path);
    check->Expect(GetEntrySize(e) == item.Size, field + " Size", at,
                  std::to_string(GetEntrySize(e)) + ", the manifest says " +
                      std::to_string(item.Size) + " for " + path);
    check->Expect(GetEntryAttributes(e) == item.Attributes, field + " Attributes", at,
                  Hex(GetEntryAttributes(e)) + ", the manifest says " + Hex(item.Attributes) +
                      " for " + path);
    ++next;
  }
  check->Expect(next == arch.Entries.size(), ".kelarch entries", at,
                std::to_string(arch.Entries.size() - next) + " entries the manifest does not name");
}

// Works on whatever entries were decoded, so an archive that broke off partway still has its
// readable headers checked.
void CheckEntries(const ArchiveReport& archive, const std::string& name, Checker* check) {
  const uint64_t at = archive.Section.PointerToRawData;
  for (size_t i = 0; i < archive.Entries.size(); ++i) {
    const EntryHeader& e = archive.Entries[i].Header;
    std::string field = name + " entry " + std::to_string(i) + " (stream offset " +
                        Hex(archive.Entries[i].HeaderOffset) + ")";
    check->Expect(LoadU64(e.Timestamp) != 0, field + " Timestamp", at, "zero");
    check->Expect(LoadU32(e.Reserved2) == 0, field + " Reserved2", at, "not zero");
  }
}

std::string TrailerTextUtf8(const TrailerLocation& trailer) {
  if (trailer.Form != TrailerForm::Utf16) {
    return std::string(trailer.Text.begin(), trailer.Text.end());
  }
  WideString wide;
  for (size_t i = 0; i + 1 < trailer.Text.size(); i += 2) {
    wide += static_cast<WCHAR>(LoadU16(trailer.Text.data() + i));
  }
  return Narrow(wide);
}

}  // namespace

PackageReport ReadPackage(const std::string& path) {
  PackageReport report;
  report.Path = path;
  std::vector<BYTE> file = ReadWholeFile(path);
  report.FileSize = file.size();
  if (file.size() > 0xFFFFFFFFu) throw Failure(path, "larger than 4 GiB", ERROR_FILE_TOO_LARGE);
  PeView view{file.data(), static_cast<DWORD>(file.size())};
  if (PeReadHeaders(view, &report.Headers) != ERROR_SUCCESS) {
    throw Failure(path, "not a PE image", ERROR_BAD_EXE_FORMAT);
  }
  Checker check{&report};
  const PeHeaders& h = report.Headers;
  check.Expect(!h.IsPe32Plus, "OptionalHeader.Magic", h.OptionalHeaderOffset,
               "a PE32+ image; a package is PE32");
  for (DWORD i = 0; i < h.NumberOfSections; ++i) {
    PeSection s;
    if (PeGetSection(view, h, i, &s) == ERROR_SUCCESS) report.Sections.push_back(s);
  }
  std::string message;
  DWORD code = PeListVersionStrings(file.data(), view.Size, &report.Strings, &message);
  if (code != ERROR_SUCCESS) check.Add("VersionInfo", 0, message);

  TrailerLocation trailer = PeLocateTrailer(file.data(), file.size(), file.size());
  report.Trailer = trailer.Form;
  report.TrailerOffset = trailer.Start;
  report.TrailerText = TrailerTextUtf8(trailer);

  PeCertificateTable table{};
  code = PeGetCertificateTable(view, h, &report.Certificates);
  report.Signed = code == ERROR_SUCCESS;
  if (code != ERROR_SUCCESS && code != ERROR_NOT_FOUND) {
    check.Add("CertificateTable", h.DataDirectories[PeDirSecurity].EntryOffset,
              "the security directory points outside the file");
  }
  (void)table;
  if (report.Signed) {
    check.Expect(uint64_t{report.Certificates.Offset} + report.Certificates.Size == file.size(),
                 "CertificateTable", h.DataDirectories[PeDirSecurity].EntryOffset,
                 "the certificate table does not end the file");
    check.Expect(report.Certificates.Offset % 8 == 0 && report.Certificates.Size % 8 == 0,
                 "CertificateTable", h.DataDirectories[PeDirSecurity].EntryOffset,
                 "the certificate table is not 8-byte aligned");
  }
  report.StoredChecksum = h.CheckSum;
  report.ComputedChecksum = PeComputeChecksum(file.data(), view.Size, h.CheckSumOffset);
  check.Expect(report.StoredChecksum == report.ComputedChecksum, "CheckSum", h.CheckSumOffset,
               Hex(report.StoredChecksum) + ", the file sums to " + Hex(report.ComputedChecksum));

  // Placement: the last two sections, .kelstub first, nothing after them.
  size_t n = report.Sections.size();
  int stubIndex = -1, archIndex = -1;
  for (size_t i = 0; i < n; ++i) {
    const BYTE* name = report.Sections[i].Name;
    if (CompareBytes(name, StubSectionName, 8) == 0) {
      if (stubIndex >= 0) check.Add(".kelstub", report.Sections[i].HeaderOffset, "a second .kelstub section");
      else stubIndex = static_cast<int>(i);
    }
    if (CompareBytes(name, ArchSectionName, 8) == 0) {
      if (archIndex >= 0) check.Add(".kelarch", report.Sections[i].HeaderOffset, "a second .kelarch section");
      else archIndex = static_cast<int>(i);
    }
  }
  check.Expect(stubIndex >= 0, ".kelstub", h.SectionTableOffset, "no .kelstub section");
  check.Expect(archIndex >= 0, ".kelarch", h.SectionTableOffset, "no .kelarch section");
  if (stubIndex >= 0 && archIndex >= 0) {
    check.Expect(static_cast<size_t>(stubIndex) + 2 == n && static_cast<size_t>(archIndex) + 1 == n,
                 "section table", h.SectionTableOffset,
                 ".kelstub and .kelarch are not the last two sections, .kelstub first");
    report.Stub.Section = report.Sections[stubIndex];
    report.Arch.Section = report.Sections[archIndex];
    const PeSection& stub = report.Stub.Section;
    const PeSection& arch = report.Arch.Section;
    for (size_t i = 0; i < n; ++i) {
      const PeSection& s = report.Sections[i];
      if (static_cast<int>(i) == stubIndex || static_cast<int>(i) == archIndex) continue;
      uint64_t rawEnd = uint64_t{s.PointerToRawData} + s.SizeOfRawData;
      if (s.SizeOfRawData != 0 && rawEnd > stub.PointerToRawData) {
        check.Add(".kelstub PointerToRawData", stub.HeaderOffset + 20,
                  "the raw data of " + SectionName(s.Name) + " lie behind it");
      }
      uint64_t vend = uint64_t{s.VirtualAddress} + std::max(s.VirtualSize, s.SizeOfRawData);
      if (vend > stub.VirtualAddress) {
        check.Add(".kelstub VirtualAddress", stub.HeaderOffset + 12,
                  SectionName(s.Name) + " reaches into it in memory");
      }
    }
    check.Expect(uint64_t{arch.PointerToRawData} >= uint64_t{stub.PointerToRawData} + stub.SizeOfRawData,
                 ".kelarch PointerToRawData", arch.HeaderOffset + 20,
                 "the .kelarch raw data begin inside .kelstub's");
    check.Expect(uint64_t{arch.VirtualAddress} >= uint64_t{stub.VirtualAddress} + stub.VirtualSize,
                 ".kelarch VirtualAddress", arch.HeaderOffset + 12,
                 "the .kelarch section begins inside .kelstub in memory");
    uint64_t imageEnd = AlignUp(uint64_t{arch.VirtualAddress} + arch.VirtualSize, h.SectionAlignment);
    check.Expect(h.SizeOfImage == imageEnd, "SizeOfImage", h.SizeOfImageOffset,
                 Hex(h.SizeOfImage) + ", expected " + Hex(imageEnd));
    CheckArchiveHeader(file, report, ".kelstub", &report.Stub, &check);
    CheckArchiveHeader(file, report, ".kelarch", &report.Arch, &check);
    // Nothing but a trailer or the certificate table may follow the payload.
    uint64_t end = uint64_t{arch.PointerToRawData} + arch.SizeOfRawData;
    uint64_t allowed = report.Signed ? report.Certificates.Offset
                                     : (trailer.Form != TrailerForm::None ? trailer.Start : file.size());
    // Zeros may stand there: tag pads a short package so its trailer can be
    // found.
    uint64_t stray = end;
    while (stray < allowed && stray < file.size() && file[stray] == 0) ++stray;
    check.Expect(end <= allowed && stray == allowed, ".kelarch SizeOfRawData",
                 arch.HeaderOffset + 16,
                 "the file holds " + std::to_string(allowed > end ? allowed - end : 0) +
                     " unexplained bytes behind the .kelarch raw data");
    if (report.Stub.Present) DecodeArchive(path, ".kelstub", &report.Stub, &check);
    if (report.Arch.Present) DecodeArchive(path, ".kelarch", &report.Arch, &check);
    CheckEntries(report.Stub, ".kelstub", &check);
    CheckEntries(report.Arch, ".kelarch", &check);
    CheckStub(report, &check);
    CheckArch(report, &check);
  }
  return report;
}

// Returns the file offset at which the section's archive starts, for OpenArchive. It checks only
// what is needed to find the section, so a package with findings in ReadPackage can still be
// opened through it.
DWORD ResolvePackageSection(const std::string& path, const std::string& section) {
  const BYTE* name = nullptr;
  // The name is settled before the file is read, so a mistyped section is reported as a usage
  // error even if the package does not exist.
  if (section == ".kelstub") name = StubSectionName;
  else if (section == ".kelarch") name = ArchSectionName;
  else throw UsageError("--section: .kelstub or .kelarch, not " + section);
  std::vector<BYTE> file = ReadWholeFile(path);
  if (file.size() > 0xFFFFFFFFu) throw Failure(path, "larger than 4 GiB", ERROR_FILE_TOO_LARGE);
  PeView view{file.data(), static_cast<DWORD>(file.size())};
  PeHeaders headers;
  if (PeReadHeaders(view, &headers) != ERROR_SUCCESS) {
    throw Failure(path, "not a PE image", ERROR_BAD_EXE_FORMAT);
  }
  for (DWORD i = 0; i < headers.NumberOfSections; ++i) {
    PeSection s;
    // The first section of that name wins, the same choice CheckPlacement makes, so both look at
    // the same archive when a name occurs twice.
    if (PeGetSection(view, headers, i, &s) == ERROR_SUCCESS && CompareBytes(s.Name, name, 8) == 0) {
      // 0 means the section has no raw data in the file, and offsets from 2 GiB up are beyond what
      // the reader accepts. Both are refused here, where the message can name the section.
      if (s.PointerToRawData == 0 || s.PointerToRawData >= 0x80000000u) {
        throw Failure(path, section + " has no raw data the reader can reach", ERROR_INVALID_DATA);
      }
      return s.PointerToRawData;
    }
  }
  throw Failure(path, "no " + section + " section", ERROR_NOT_FOUND);
}

}  // namespace kelpack
