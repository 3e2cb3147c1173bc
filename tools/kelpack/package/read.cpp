// Reading a setup package back: its PE layout, version strings, trailer and
// both archives, decoded through their end markers, with a finding for every
// placement or structure rule that does not hold.
#include "package/read.h"

#include <algorithm>
#include <cstddef>
#include <memory>
#include <set>

#include "archive/walk.h"
#include "support/digest.h"
#include "support/file_io.h"
#include "support/format.h"
#include "support/guid.h"
#include "package/identity.h"
#include "kel/common.h"
#include "kel/manifest.h"
#include "kel/package_steps.h"
#include "kel/payload_blocks.h"
#include "kel/ui_part.h"
#include "project/project_steps.h"
#include "kel/utf.h"
#include "package/build.h"
#include "support/text.h"

namespace kelpack {

namespace {

// Caps the memory used for a first entry at 64 MiB. A larger entry is cut, which CheckStub and
// CheckArch notice by comparing the kept bytes with the entry's size.
constexpr size_t FirstEntryLimit = 64u << 20;  // engine or manifest kept for checks

// The fixed records at an archive's start as the file holds them, and the
// first byte of its LZMA1 stream.
struct ArchiveFront {
  ArchiveHeader Header;
  CheckBlock Check;
  LzmaProperties Properties;
  BYTE StreamStart;
};
// CheckArchiveHeader copies file bytes straight over this struct, so padding between its members
// would shift the checks behind it; the assertion stops such a build.
static_assert(offsetof(ArchiveFront, Header) == 0 &&
                  offsetof(ArchiveFront, StreamStart) == ArchiveStreamOffset,
              "the header starts the archive, the stream follows the properties");
// Archive offsets of the records behind the header (the header's own fields
// stand at their offsetof in ArchiveHeader).
constexpr uint64_t CheckAt = offsetof(ArchiveFront, Check);
constexpr uint64_t PropertiesAt = offsetof(ArchiveFront, Properties);
constexpr uint64_t StreamAt = offsetof(ArchiveFront, StreamStart);

// Gathers findings instead of stopping at the first, so that one run can name several broken
// rules. It writes into the report it points to, which must outlive it.
struct Checker {
  PackageReport* Report;
  void Add(const std::string& field, uint64_t offset, const std::string& problem) {
    Report->Findings.push_back({field, offset, problem});
  }
  // The arguments are evaluated even when ok is true, so the expression that builds a problem text
  // must be valid in the good case too.
  void Expect(bool ok, const std::string& field, uint64_t offset, const std::string& problem) {
    if (!ok) Add(field, offset, problem);
  }
};

// The archives behind the first of a payload in blocks, walked with the
// same events, so that their entries follow the first archive's as one
// list; each must hold what the index says and end where its header says.
void DecodeBlocks(const std::string& path, const ArchiveWalkEvents& events, size_t parts,
                  ArchiveReport* archive, Checker* check) {
  // BlockStarts are counted from the start of the section's raw data, so this base is added to get
  // file offsets.
  const uint64_t at = archive->Section.PointerToRawData;
  // The index is a part: found by its name in the manifest.
  const std::vector<BYTE>* text = nullptr;
  size_t part = 0;
  auto find = [&](const ManifestItem* item) {
    if (!item->IsPart) return;
    // PartData holds the parts in manifest order, so the running count of parts is the index of
    // this part's bytes.
    if (std::string(item->Path, item->PathBytes) == PayloadBlocksPartName && part < archive->PartData.size()) {
      text = &archive->PartData[part];
    }
    ++part;
  };
  // The parser takes a plain function and a context pointer. This lambda captures nothing and
  // reaches the capturing one through the context.
  auto visit = [](void* context, const ManifestItem* item) -> DWORD {
    (*static_cast<decltype(find)*>(context))(item);
    return ERROR_SUCCESS;
  };
  if (parts > 0 && archive->FirstEntryData.size() <= 0xFFFFFFFFu) {
    // The result is not looked at: a manifest that does not parse is reported by CheckArch, and no
    // index is found here.
    ParseManifest(archive->FirstEntryData.data(), static_cast<DWORD>(archive->FirstEntryData.size()), visit,
                  &find);
  }
  std::vector<PayloadBlock> blocks;
  if (text != nullptr) {
    DWORD count = 0;
    // The first call has no room for blocks and only counts them; the second fills the vector
    // sized from that count.
    DWORD code = ParsePayloadBlocks(text->data(), static_cast<DWORD>(text->size()), nullptr, 0, &count);
    if (code == ERROR_SUCCESS) {
      blocks.resize(count);
      code = ParsePayloadBlocks(text->data(), static_cast<DWORD>(text->size()), blocks.data(), count, &count);
    }
    if (code != ERROR_SUCCESS) {
      check->Add(".kelarch part blocks", at,
                 "is not an index of the payload's blocks (" + DescribeCode(code) + "): the engine refuses the package");
      return;
    }
  }
  // A payload in a single archive has neither an index nor further starts, so 0 equals 0 and the
  // loop below does nothing.
  if (blocks.size() != archive->BlockStarts.size()) {
    check->Add(".kelarch blocks", at,
               "the index lists " + std::to_string(blocks.size()) + " blocks after the first archive, the section holds " +
                   std::to_string(archive->BlockStarts.size()));
    return;
  }
  // Stream offsets run on across the archives: if the first one decodes to 1000 bytes, an entry at
  // offset 0 of the second is listed at 1000.
  uint64_t streamBase = archive->Stream.DecodedBytes;
  for (size_t b = 0; b < blocks.size(); ++b) {
    const uint64_t start = at + archive->BlockStarts[b];
    const std::string field = ".kelarch block " + std::to_string(b + 1);
    // The archive's location holds a 32-bit offset, so a larger start would be cut to a wrong
    // place by the cast below.
    if (start > 0xFFFFFFFFu) {
      check->Add(field, start, "starts past 4 GiB");
      return;
    }
    // Only the entry event is replaced, to shift its offset. The data event stays the same, so the
    // entries join the list that the first archive began.
    ArchiveWalkEvents shifted = events;
    shifted.Entry = [&events, streamBase](const EntryHeader& header, uint64_t streamOffset) {
      events.Entry(header, streamBase + streamOffset);
    };
    ArchiveWalk walk = WalkArchive(ArchiveLocation{path, static_cast<DWORD>(start)}, shifted);
    if (walk.Stop != WalkStop::EndMarker) {
      check->Add(field, start,
                 "decoding stops before the end marker, after " + std::to_string(walk.Entries) + " entries: " +
                     DescribeCode(walk.Code));
      // Overwrites the success of the first archive, so that CheckArch does not compare a list of
      // entries that breaks off with the manifest.
      archive->DecodeResult = walk.Code;
      return;
    }
    // The block is decoded to its end marker before this comparison, so the counts are those of
    // the whole archive.
    check->Expect(walk.Entries == blocks[b].Entries && walk.DataBytes == blocks[b].Bytes, field, start,
                  std::to_string(walk.Entries) + " entries of " + std::to_string(walk.DataBytes) +
                      " bytes, the index says " + std::to_string(blocks[b].Entries) + " of " +
                      std::to_string(blocks[b].Bytes));
    uint64_t ends = ArchiveStreamOffset + walk.Stream.CompressedBytes;
    check->Expect(ends == walk.ArchiveLength, field + " ArchiveLength", start + offsetof(ArchiveHeader, ArchiveLength),
                  Hex(walk.ArchiveLength) + ", but the LZMA1 stream ends at archive offset " + Hex(ends));
    streamBase += walk.Stream.DecodedBytes;
  }
}

// Decodes every entry; the first entry's data are kept. With `hashed`, each
// entry's data are hashed as they are decoded, for the manifest's check.
void DecodeArchive(const std::string& path, const std::string& name, bool hashed,
                   ArchiveReport* archive, Checker* check) {
  DWORD offset = archive->Section.PointerToRawData;
  // Belongs to the entry being decoded. It stays null for an archive decoded without hashing,
  // which turns finish and the hashing below into no-ops.
  std::unique_ptr<Sha256> hash;
  // An entry's data are whole once the walk goes on past them.
  auto finish = [archive, &hash] {
    if (!hash) return;
    hash->Finish(archive->Entries.back().Sha256);
    archive->Entries.back().Hashed = true;
    hash.reset();
  };
  ArchiveWalkEvents events;
  // The parts follow the manifest; their bytes are kept for the checks of
  // what they describe. How many there are is known once the manifest is.
  size_t parts = 0;
  events.Entry = [archive, hashed, &hash, &finish, &parts](const EntryHeader& header, uint64_t streamOffset) {
    // Must come before the new entry is added, because finish stores the hash in the last entry of
    // the list.
    finish();
    // The list holds one entry just when the second one starts: the manifest's bytes are complete
    // then, and the parts must be counted before the first part's data arrive.
    if (archive->Entries.size() == 1 && archive->FirstEntryData.size() <= 0xFFFFFFFFu) {
      auto count = [](void* context, const ManifestItem* item) -> DWORD {
        if (item->IsPart) ++*static_cast<size_t*>(context);
        return ERROR_SUCCESS;
      };
      ParseManifest(archive->FirstEntryData.data(), static_cast<DWORD>(archive->FirstEntryData.size()), count,
                    &parts);
      archive->PartData.assign(parts, {});
    }
    archive->Entries.push_back({streamOffset, header});
    if (hashed) hash = std::make_unique<Sha256>();
  };
  events.Data = [archive, &hash, &parts](const BYTE* data, DWORD length) {
    if (hash) hash->Add(data, length);
    const size_t index = archive->Entries.size() - 1;
    // Entry 0 is the manifest, so entries 1 to parts are the parts and entry 1 goes to slot 0.
    // Files behind them are not kept.
    if (index >= 1 && index <= parts) {
      std::vector<BYTE>& part = archive->PartData[index - 1];
      // Takes what still fits under the limit. The inner minimum keeps the subtraction from
      // wrapping once the limit is reached. The checks of a part compare its kept size with the
      // manifest's and so notice a cut one.
      size_t take = std::min<size_t>(ManifestPartSizeLimit - std::min<size_t>(ManifestPartSizeLimit, part.size()),
                                     length);
      part.insert(part.end(), data, data + take);
    }
    std::vector<BYTE>& kept = archive->FirstEntryData;
    if (archive->Entries.size() != 1) return;
    // With 10 bytes left below the limit and a piece of 4096, 10 are kept; after that nothing more
    // is added, while decoding goes on.
    size_t take = std::min<size_t>(FirstEntryLimit - std::min(FirstEntryLimit, kept.size()), length);
    kept.insert(kept.end(), data, data + take);
  };
  ArchiveWalk walk = WalkArchive(ArchiveLocation{path, offset}, events);
  // When the walk stopped inside an entry's data, its hash would cover only a piece of them, so
  // none is stored.
  if (walk.Stop != WalkStop::Data) finish();
  archive->Stream = walk.Stream;
  // Set before the early returns, because CheckStub and CheckArch decide by it whether the entries
  // can be judged.
  archive->DecodeResult = walk.Code;
  if (walk.Stop == WalkStop::Open) {
    check->Add(name + " archive", offset, "the reader refuses to open it: " + DescribeCode(walk.Code));
    return;
  }
  if (walk.Stop != WalkStop::EndMarker) {
    check->Add(name + " archive", offset,
               "decoding stops before the end marker, after " +
                   std::to_string(archive->Entries.size()) + " entries and stream offset " +
                   Hex(archive->Stream.DecodedBytes) + ": " + DescribeCode(walk.Code));
    return;
  }
  // ArchiveLength counts from the archive's first byte, while the stream begins behind the fixed
  // records, so their size is added to the compressed bytes.
  uint64_t ends = ArchiveStreamOffset + archive->Stream.CompressedBytes;
  check->Expect(ends == archive->ArchiveLength, name + " ArchiveLength",
                offset + offsetof(ArchiveHeader, ArchiveLength),
                Hex(archive->ArchiveLength) + ", but the LZMA1 stream ends at archive offset " +
                    Hex(ends));
  // Only the payload can come in blocks. They follow last because their index is a part inside the
  // first archive, which must have been decoded to its end.
  if (name == ".kelarch") DecodeBlocks(path, events, parts, archive, check);
}

// Judges the fixed records and the section's sizes without decoding. It fills what the later steps
// build on: Present, without which ReadPackage does not decode the archive, the lengths, and
// BlockStarts for DecodeBlocks. The archive pointer leads into the same report that is passed as
// const.
void CheckArchiveHeader(const std::vector<BYTE>& file, const PackageReport& report,
                        const std::string& name, ArchiveReport* archive, Checker* check) {
  const PeSection& s = archive->Section;
  const uint64_t h = s.HeaderOffset;
  DWORD fa = report.Headers.FileAlignment;
  // Offsets added to h are those of the PE section header: 8 VirtualSize, 16 SizeOfRawData, 20
  // PointerToRawData, 36 Characteristics. The expected value means readable, discardable,
  // initialized data.
  check->Expect(s.Characteristics == PayloadSectionCharacteristics, name + " Characteristics",
                h + 36, Hex(s.Characteristics) + ", expected 0x42000040");
  // Raw data past the end of the file are a layout finding (ReadImage).
  if (uint64_t{s.PointerToRawData} + s.SizeOfRawData > file.size()) return;
  // Protects the copy below from reading past the section. The field checks that follow do not
  // stop one another, so a damaged header can give several findings.
  if (s.SizeOfRawData < sizeof(ArchiveFront)) {
    check->Add(name + " SizeOfRawData", h + 16,
               Hex(s.SizeOfRawData) + " at " + Hex(s.PointerToRawData) +
                   " does not hold an archive inside the file");
    return;
  }
  archive->Present = true;
  const BYTE* base = file.data() + s.PointerToRawData;
  ArchiveFront front;
  // Copied rather than cast, since nothing ensures that the archive's bytes are aligned for the
  // struct.
  CopyBytes(&front, base, sizeof front);
  archive->Header = front.Header;
  const ArchiveHeader& a = front.Header;
  const uint64_t at = s.PointerToRawData;
  archive->ArchiveLength = LoadU64(a.ArchiveLength);
  check->Expect(CompareBytes(a.Magic, ArchiveMagic, 4) == 0, name + " Magic",
                at + offsetof(ArchiveHeader, Magic),
                "not \"kla3\": the section does not start with an archive");
  check->Expect(LoadU32(a.Version) == ArchiveVersion, name + " Version",
                at + offsetof(ArchiveHeader, Version),
                Hex(LoadU32(a.Version)) + ", expected 0x70003");
  check->Expect(LoadU32(a.Flags) == 0, name + " Flags", at + offsetof(ArchiveHeader, Flags),
                Hex(LoadU32(a.Flags)) + ", expected 0");
  check->Expect(LoadU32(a.Reserved1) == 0 && LoadU64(a.Reserved2) == 0, name + " Reserved",
                at + offsetof(ArchiveHeader, Reserved1), "not zero");
  check->Expect(archive->ArchiveLength >= sizeof(ArchiveFront) &&
                    archive->ArchiveLength <= s.SizeOfRawData,
                name + " ArchiveLength", at + offsetof(ArchiveHeader, ArchiveLength),
                Hex(archive->ArchiveLength) + " does not fit the section's raw data (" +
                    Hex(s.SizeOfRawData) + ")");
  // The two words mean nothing alone; only their exclusive-or is fixed, so a change to one of them
  // shows.
  uint32_t x = LoadU32(front.Check.CheckWord1) ^ LoadU32(front.Check.CheckWord2);
  check->Expect(x == CheckValue, name + " CheckBlock", at + CheckAt,
                "the words' exclusive-or is " + Hex(x) + ", not " + Hex(CheckValue));
  BYTE props = front.Properties.PropertiesByte;
  archive->PropertiesByte = props;
  archive->DictionarySize = LoadU32(front.Properties.DictionarySize);
  // The byte packs (pb * 5 + lp) * 9 + lc. 0x5D is 93: lc = 93 % 9 = 3 and lp = 10 % 5 = 0, which
  // passes. 13 gives lc 4 and lp 1, together 5, and is refused.
  check->Expect(props < PropertiesByteLimit && props % 9 + (props / 9) % 5 <= 4,
                name + " PropertiesByte", at + PropertiesAt,
                Hex(props) + " is not decodable (lc + lp > 4)");
  check->Expect(archive->DictionarySize <= ArchiveDictionaryLimit, name + " DictionarySize",
                at + PropertiesAt + 1,
                Hex(archive->DictionarySize) + " is above " + Hex(ArchiveDictionaryLimit) +
                    " (512 MiB): a 32-bit setup cannot reliably allocate it to decode");
  // An LZMA1 stream begins with a zero byte from its range coder, so another value shows a bad
  // stream before anything is decoded.
  check->Expect(front.StreamStart == 0, name + " LZMA1 stream", at + StreamAt,
                "the first byte is not 0");
  // A payload in blocks: each archive starts where the one before it ends,
  // and padding (zeros) cannot pass for the next one's header.
  archive->PayloadLength = archive->ArchiveLength;
  // The length is compared with the raw size before the subtraction, so that an oversized
  // ArchiveLength cannot make it wrap. With archives of 0x5000 and 0x3000 bytes, BlockStarts gets
  // 0x5000 and PayloadLength ends at 0x8000.
  while (name == ".kelarch" && archive->PayloadLength <= s.SizeOfRawData &&
         s.SizeOfRawData - archive->PayloadLength >= sizeof(ArchiveFront)) {
    ArchiveHeader next;
    CopyBytes(&next, base + archive->PayloadLength, sizeof next);
    // A length below the fixed records is refused in the test that follows, so each round moves
    // forward and the loop ends.
    uint64_t length = LoadU64(next.ArchiveLength);
    if (CompareBytes(next.Magic, ArchiveMagic, 4) != 0 || length < sizeof(ArchiveFront) ||
        length > s.SizeOfRawData - archive->PayloadLength) {
      // No finding here: what remains is taken as padding, and the checks below report it if it is
      // not zero or too long.
      break;
    }
    archive->BlockStarts.push_back(archive->PayloadLength);
    archive->PayloadLength += length;
  }
  if (archive->PayloadLength <= s.SizeOfRawData) {
    // With a file alignment of 0x200, a payload of 0x8123 bytes needs raw data of 0x8200.
    uint64_t expected = PeAlignUp(archive->PayloadLength, fa);
    check->Expect(s.SizeOfRawData == expected, name + " SizeOfRawData", h + 16,
                  Hex(s.SizeOfRawData) + ", expected ArchiveLength rounded up to the file "
                  "alignment: " + Hex(expected));
    // Stops at the first non-zero byte, so that foreign data behind the archive give one finding
    // and not thousands.
    for (uint64_t p = archive->PayloadLength; p < s.SizeOfRawData; ++p) {
      if (base[p] != 0) {
        check->Add(name + " padding", at + p, "a non-zero byte behind the archive");
        break;
      }
    }
  }
  if (name == ".kelstub") {
    // The engine's section must state the exact length of its archive, not the padded size on
    // disk.
    check->Expect(s.VirtualSize == archive->ArchiveLength, name + " VirtualSize", h + 8,
                  Hex(s.VirtualSize) + ", expected " + Hex(archive->ArchiveLength) +
                      " (ArchiveLength)");
    return;
  }
  // The payload is read from the file: the image maps its first page, or,
  // in packages of the earlier form, all of its raw data.
  DWORD mapped = PeArchVirtualSize(s.SizeOfRawData, report.Headers.SectionAlignment);
  check->Expect(s.VirtualSize == mapped || s.VirtualSize == s.SizeOfRawData, name + " VirtualSize",
                h + 8,
                Hex(s.VirtualSize) + ", expected " + Hex(mapped) +
                    " (one page of the section alignment: the payload is read from the file, not "
                    "mapped) or, in the earlier form, " + Hex(s.SizeOfRawData) + " (SizeOfRawData)");
}

// Checks the engine's archive once it is decoded. It returns as soon as the rest would rest on
// missing data, and leaves the engine's facts in the report for CheckArch.
void CheckStub(PackageReport* report, Checker* check) {
  const ArchiveReport& stub = report->Stub;
  const uint64_t at = stub.Section.PointerToRawData;
  BYTE zero[16] = {};
  // The code that names the package stands in the payload's header, where CheckArch compares it
  // with the version string.
  check->Expect(CompareBytes(stub.Header.PackageCode, zero, 16) == 0, ".kelstub PackageCode",
                at + offsetof(ArchiveHeader, PackageCode), "not 16 zero bytes");
  if (stub.DecodeResult != ERROR_SUCCESS) return;
  // With several entries the first is still checked as the engine; with none there is nothing more
  // to say.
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
  // An engine cut at the limit would fail the checks below for reasons that are not its own, so it
  // is not judged at all.
  if (engine.size() != GetEntrySize(e)) {
    check->Add(".kelstub engine", at, "the engine entry is larger than the " +
                                          std::to_string(FirstEntryLimit >> 20) +
                                          " MiB that kelpack reads to check it");
    return;
  }
  report->Engine = CheckEngine(engine.data(), engine.size());
  // Tells CheckArch that the engine's facts are real and not defaults, so that the manifest's
  // version may be held against them.
  report->EngineRead = true;
  if (!report->Engine.Problem.empty()) check->Add(".kelstub engine", at, report->Engine.Problem);
  // Without PE headers there is no version resource to read. An engine with another problem still
  // has its versions compared.
  if (!report->Engine.Pe) return;
  EngineVersions versions = ReadEngineVersions(engine);
  uint64_t product = versions.Product, version = versions.File;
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

DWORD CollectItem(void* context, const ManifestItem* item) {
  static_cast<ManifestWalk*>(context)->Items.push_back(*item);
  return ERROR_SUCCESS;
}

// A version string that must hold a GUID in braces: false, with a finding,
// when the key is missing or its text is no GUID. The text is converted, not
// narrowed unit by unit, so that no character beyond ASCII passes for a digit.
bool ReadGuidString(const PackageReport& report, const std::string& key, BYTE guid[16],
                    std::string* text, Checker* check) {
  // If the key occurs more than once, the last string counts.
  const VersionSlot* slot = nullptr;
  for (const VersionSlot& s : report.Strings) {
    if (Utf16ToUtf8(s.Key) == key) slot = &s;
  }
  if (slot == nullptr) {
    check->Add(key, 0, "the version resource has no " + key + " string");
    return false;
  }
  *text = Utf16ToUtf8(slot->Text);
  // The text is set by now even if it is no GUID, while the guid bytes may be used only after a
  // true result.
  if (ParseGuid(*text, guid)) return true;
  check->Add(key, slot->ValueOffset, "\"" + *text + "\" is not a GUID in braces");
  return false;
}

// The steps' description, read as an engine reads it, and every payload
// file or folder it names looked up in the manifest.
void CheckSteps(PackageReport& report, const std::string& manifest, Checker* check) {
  // Relies on report.Parts and Arch.PartData running in parallel in manifest order, so CheckArch
  // must have filled Parts before it calls this.
  const uint64_t at = report.Arch.Section.PointerToRawData;
  for (size_t i = 0; i < report.Parts.size(); ++i) {
    if (report.Parts[i].Name != KEL_STEPS_PART || i >= report.Arch.PartData.size()) continue;
    const std::vector<BYTE>& bytes = report.Arch.PartData[i];
    if (bytes.size() != report.Parts[i].Size) return;  // the entry's own check names that
    const std::string text(bytes.begin(), bytes.end());
    DWORD line = 0;
    // The parse serves only to validate the text, so its callback drops the steps; the report
    // takes the lines themselves, split below.
    auto none = [](void*, const PackageStep*) -> DWORD { return ERROR_SUCCESS; };
    DWORD code = ParsePackageSteps(bytes.data(), static_cast<DWORD>(bytes.size()), none, nullptr, &line);
    if (code != ERROR_SUCCESS) {
      check->Add(".kelarch part steps", at,
                 (line != 0 ? "line " + std::to_string(line) + ": " : std::string()) +
                     "the steps' description does not parse: " + DescribeCode(code));
      return;
    }
    // One line per step after the header, as the part holds them.
    for (size_t start = text.find('\n') + 1; start < text.size();) {
      size_t end = text.find('\n', start);
      report.Steps.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    // Runs only on a description that parsed, so what is reported here are names absent from the
    // manifest, not syntax errors.
    for (const std::string& missing : MissingStepFiles(text, manifest)) {
      check->Add(".kelarch part steps", at, missing);
    }
  }
}

// The program the "ui" part starts after the installation, looked up in the
// manifest as build looks it up in the payload folder.
void CheckRunProgram(const PackageReport& report, const std::vector<ManifestItem>& items, Checker* check) {
  for (size_t i = 0; i < report.Parts.size(); ++i) {
    // Matches by position as CheckSteps does: the name comes from Parts, the bytes from the same
    // index in PartData.
    if (report.Parts[i].Name != "ui" || i >= report.Arch.PartData.size()) continue;
    const std::vector<BYTE>& bytes = report.Arch.PartData[i];
    if (bytes.size() != report.Parts[i].Size) return;  // the entry's own check names that
    // Released by hand at the end of the loop body, so no return may be added between here and
    // there.
    UiConfig* config = new UiConfig{};
    InitUiConfig(config);
    // One that does not parse is the engine's to refuse, as it does.
    if (ParseUiPart(bytes.data(), static_cast<DWORD>(bytes.size()), config, nullptr) == ERROR_SUCCESS &&
        config->RunProgram[0] != 0) {
      std::string program = Narrow(config->RunProgram);
      // Brings the name into the manifest's form, which separates folders with a slash:
      // bin\app.exe is looked up as bin/app.exe.
      std::replace(program.begin(), program.end(), '\\', '/');
      bool held = std::any_of(items.begin(), items.end(), [&](const ManifestItem& item) {
        // A folder or a part of that name does not count; the program must be a payload file.
        return !item.IsPart && (item.Attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 &&
               ManifestPathsCollide(item.Path, item.PathBytes, program.data(), static_cast<DWORD>(program.size()));
      });
      if (!held) {
        check->Add(".kelarch part ui", report.Arch.Section.PointerToRawData,
                   "the program run after the installation, " + program + ", is no file of the payload");
      }
    }
    ReleaseUiConfig(config);
    delete config;
  }
}

// Goes from the outside in: the package's code, the manifest entry, the manifest as a whole, then
// entry after entry. A stage that fails returns if the next would build on what it could not read.
void CheckArch(PackageReport& report, Checker* check) {
  const ArchiveReport& arch = report.Arch;
  const uint64_t at = arch.Section.PointerToRawData;
  // The version string names the package; the archive header must agree.
  BYTE guid[16];
  std::string packageCode;
  // Done before the decoding result is looked at, since it needs only the header and the version
  // strings.
  if (ReadGuidString(report, "PackageCode", guid, &packageCode, check)) {
    check->Expect(CompareBytes(guid, arch.Header.PackageCode, 16) == 0, ".kelarch PackageCode",
                  at + offsetof(ArchiveHeader, PackageCode),
                  FormatGuid(arch.Header.PackageCode) +
                      " differs from the version string PackageCode " + packageCode);
  }
  if (arch.DecodeResult != ERROR_SUCCESS || arch.Entries.empty()) {
    // DecodeArchive has already reported a failed decoding, so only an archive that decoded to
    // nothing needs a finding here.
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
  // The size test comes first because a manifest cut at FirstEntryLimit could still parse as a
  // shorter one.
  DWORD code = text.size() == GetEntrySize(first) && text.size() <= 0xFFFFFFFFu
                   ? ParseManifest(text.data(), static_cast<DWORD>(text.size()), CollectItem, &walk)
                   : ERROR_INVALID_DATA;
  if (code != ERROR_SUCCESS) {
    check->Add(".kelarch manifest", at, "the manifest does not parse: " + DescribeCode(code));
    return;
  }
  // ReadPackage goes on to the platform part only when this is not 0, so the returns above skip
  // that step too.
  report.ManifestVersion = ManifestVersion(text.data(), static_cast<DWORD>(text.size()));
  for (const ManifestItem& item : walk.Items) {
    if (!item.IsPart) continue;
    char hash[ManifestHashChars + 1];
    FormatManifestHash(item.Sha256, hash);
    // Must be complete before the two calls below, which pair this list with the kept bytes by
    // index.
    report.Parts.push_back({std::string(item.Path, item.PathBytes), item.Id, item.Size, hash});
  }
  CheckSteps(report, std::string(text.begin(), text.end()), check);
  CheckRunProgram(report, walk.Items, check);
  // An engine with a problem already has its finding, and the versions noted for it may be mere
  // defaults.
  if (report.EngineRead && report.Engine.Problem.empty()) {
    std::string mismatch = ManifestMismatch(report.Engine, report.ManifestVersion);
    if (!mismatch.empty()) check->Add(".kelarch manifest", at, mismatch);
  }
  ManifestItem one, other;
  bool collide = false;
  code = FindCaseCollision(text.data(), static_cast<DWORD>(text.size()), &one, &other, &collide);
  if (code != ERROR_SUCCESS) {
    check->Add(".kelarch manifest", at, "cannot compare its names: " + DescribeCode(code));
  } else if (collide) {
    check->Add(".kelarch manifest", at,
               std::string(one.Path, one.PathBytes) + " and " +
                   std::string(other.Path, other.PathBytes) +
                   " differ only in case; Windows would install them as one file");
  }
  // Entry 0 is the manifest. Items and entries stand in the same order, but folders have no entry:
  // for a part, a folder and a file, the part is entry 1 and the file entry 2.
  size_t next = 1;
  std::set<uint64_t> ids;
  for (const ArchiveEntryInfo& e : arch.Entries) {
    // The set refuses a value it already holds, so an Id used three times gives two findings.
    if (!ids.insert(GetEntryId(e.Header)).second) {
      check->Add(".kelarch entry Id", at, FormatEntryId(GetEntryId(e.Header)) + " occurs twice");
    }
  }
  for (const ManifestItem& item : walk.Items) {
    std::string path = (item.IsPart ? "part " : "") + std::string(item.Path, item.PathBytes);
    // The limit is for names that Windows must create; parts are not payload files and are left
    // out.
    if (!item.IsPart && !ManifestNamesFitWindows(item.Path, item.PathBytes)) {
      check->Add(".kelarch manifest", at, path + ": " + NameTooLongForWindows());
    }
    // Passes over the folder without moving next, which keeps items and entries in step.
    if (item.Attributes & FILE_ATTRIBUTE_DIRECTORY) continue;
    if (next >= arch.Entries.size()) {
      check->Add(".kelarch manifest", at, path + ": no entry follows for it");
      // Every later file would lack its entry as well, so one finding stands for them all.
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
    const ArchiveEntryInfo& info = arch.Entries[next];
    // With different sizes the hashes would differ anyway, and the Size finding already tells why.
    if (item.HasSha256 && info.Hashed && GetEntrySize(e) == item.Size &&
        CompareBytes(info.Sha256, item.Sha256, sizeof item.Sha256) != 0) {
      char actual[ManifestHashChars + 1], named[ManifestHashChars + 1];
      FormatManifestHash(info.Sha256, actual);
      FormatManifestHash(item.Sha256, named);
      check->Add(field + " data", at,
                 path + " (entry " + FormatEntryId(item.Id) + "): its bytes' SHA-256 is " + actual +
                     ", the manifest says " + named + "; the package is damaged");
    }
    ++next;
  }
  // The loop leaves next at or below the number of entries, so the subtraction cannot wrap. With 5
  // entries and next at 3, two entries are unnamed.
  check->Expect(next == arch.Entries.size(), ".kelarch entries", at,
                std::to_string(arch.Entries.size() - next) + " entries the manifest does not name");
}

// Lets a unique_ptr free the reader on each way out; it does not call this for a null pointer, so
// a failed creation needs no special case.
struct ReaderRelease {
  void operator()(ArchiveReader* reader) const { DestroyArchiveReader(reader); }
};

// Data may arrive in several pieces, so they are appended.
DWORD KeepBytes(void* context, const BYTE* data, DWORD length) {
  auto* out = static_cast<std::vector<BYTE>*>(context);
  out->insert(out->end(), data, data + length);
  return ERROR_SUCCESS;
}

// The platform part's bytes, read again from the archive that CheckArch
// found whole: parts stand right behind the manifest.
void ReadPlatform(const std::string& path, PackageReport* report, Checker* check) {
  const PartInfo* platform = nullptr;
  for (const PartInfo& part : report->Parts) {
    if (part.Name == PlatformPartName) platform = &part;
  }
  // A package without the part counts as read, with Platform left at its defaults. Only a part
  // that cannot be read or parsed sets this back to false.
  report->PlatformRead = true;
  if (platform == nullptr) return;
  const uint64_t at = report->Arch.Section.PointerToRawData;
  std::unique_ptr<ArchiveReader, ReaderRelease> reader(CreateArchiveReader());
  WideString wide = Widen(path);
  std::vector<BYTE> bytes;
  EntryHeader header;
  // A reader that could not be created becomes an error code, so that it ends in the same finding
  // as a failed read.
  DWORD code = reader ? OpenArchive(reader.get(), wide.c_str(), static_cast<DWORD>(at)) : ERROR_NOT_ENOUGH_MEMORY;
  while (code == ERROR_SUCCESS) {
    code = ReadEntryHeader(reader.get(), &header);
    // On a match the loop ends with success and the reader standing before the part's data, where
    // ReadEntryData needs it. If the entry does not come, the failing header read ends the loop.
    if (code != ERROR_SUCCESS || GetEntryId(header) == platform->Id) break;
    code = SkipEntry(reader.get(), &header);
  }
  if (code == ERROR_SUCCESS) code = ReadEntryData(reader.get(), &header, KeepBytes, &bytes);
  if (code == ERROR_SUCCESS) {
    code = ParsePlatformPart(bytes.data(), static_cast<DWORD>(bytes.size()), &report->Platform);
  }
  if (code != ERROR_SUCCESS) {
    report->PlatformRead = false;
    check->Add(".kelarch part platform", at,
               "is not a platform description the engine reads (" + DescribeCode(code) +
                   "): the engine refuses the package");
  }
}

void CheckEntries(const ArchiveReport& archive, const std::string& name, Checker* check) {
  // Entries lie inside the compressed stream and have no file offset of their own, so findings
  // give the section's start and name the stream offset in the field.
  const uint64_t at = archive.Section.PointerToRawData;
  for (size_t i = 0; i < archive.Entries.size(); ++i) {
    const EntryHeader& e = archive.Entries[i].Header;
    std::string field = name + " entry " + std::to_string(i) + " (stream offset " +
                        Hex(archive.Entries[i].HeaderOffset) + ")";
    check->Expect(LoadU64(e.Timestamp) != 0, field + " Timestamp", at, "zero");
    check->Expect(LoadU32(e.Reserved2) == 0, field + " Reserved2", at, "not zero");
  }
}

// The PE headers and the section table; a file that is not a PE image throws.
PeView ReadImage(const std::vector<BYTE>& file, PackageReport* report, Checker* check) {
  const std::string& path = report->Path;
  // Must stay first: sizes and offsets are cast to 32 bits here and in the later checks, which is
  // right only below this limit.
  if (file.size() > 0xFFFFFFFFu) throw Failure(path, "larger than 4 GiB", ERROR_FILE_TOO_LARGE);
  PeView view{file.data(), static_cast<DWORD>(file.size())};
  if (PeReadHeaders(view, &report->Headers) != ERROR_SUCCESS) {
    throw Failure(path, "not a PE image", ERROR_BAD_EXE_FORMAT);
  }
  const PeHeaders& h = report->Headers;
  check->Expect(!h.IsPe32Plus, "OptionalHeader.Magic", h.OptionalHeaderOffset,
                "a PE32+ image; a package is PE32");
  for (DWORD i = 0; i < h.NumberOfSections; ++i) {
    PeSection s;
    // A header that cannot be read is left out, so the list can be shorter than NumberOfSections;
    // CheckPlacement counts by the list.
    if (PeGetSection(view, h, i, &s) == ERROR_SUCCESS) report->Sections.push_back(s);
  }
  // The section table as the image loader needs it, or Windows does not
  // start the package at all.
  std::vector<PeLayoutFinding> layout;
  PeCheckLayout(view.Data, view.Size, h, &layout);
  for (const PeLayoutFinding& f : layout) check->Add(f.Field, f.Offset, f.Problem);
  // The view points into the file's bytes without owning them, so the caller must keep the vector
  // alive and unchanged.
  return view;
}

void ReadTrailer(const std::vector<BYTE>& file, PackageReport* report) {
  // Given the whole file, so a trailer counts only at its very end. CheckPlacement repeats the
  // search with the certificate table left out.
  TrailerLocation trailer = PeLocateTrailer(file.data(), file.size(), file.size());
  report->Trailer = trailer.Form;
  report->TrailerOffset = trailer.Start;
  report->TrailerText = PeTrailerTextUtf8(trailer);
}

// A signed package's certificate table ends the file, 8-byte aligned.
void CheckCertificates(const std::vector<BYTE>& file, PeView view, PackageReport* report,
                       Checker* check) {
  const PeHeaders& h = report->Headers;
  DWORD code = PeGetCertificateTable(view, h, &report->Certificates);
  // CheckPlacement and the signature check in ReadPackage rely on this flag, so this function must
  // run before them.
  report->Signed = code == ERROR_SUCCESS;
  // ERROR_NOT_FOUND just means an unsigned package and is no finding.
  if (code != ERROR_SUCCESS && code != ERROR_NOT_FOUND) {
    check->Add("CertificateTable", h.DataDirectories[PeDirSecurity].EntryOffset,
               "the security directory points outside the file");
  }
  if (report->Signed) {
    // The sum is made in 64 bits, since two 32-bit values could wrap and seem to match.
    check->Expect(uint64_t{report->Certificates.Offset} + report->Certificates.Size == file.size(),
                  "CertificateTable", h.DataDirectories[PeDirSecurity].EntryOffset,
                  "the certificate table does not end the file");
    check->Expect(report->Certificates.Offset % 8 == 0 && report->Certificates.Size % 8 == 0,
                  "CertificateTable", h.DataDirectories[PeDirSecurity].EntryOffset,
                  "the certificate table is not 8-byte aligned");
  }
}

void CheckChecksum(const std::vector<BYTE>& file, PackageReport* report, Checker* check) {
  const PeHeaders& h = report->Headers;
  report->StoredChecksum = h.CheckSum;
  // The offset of the CheckSum field is passed because the stored sum itself must not count
  // towards the result.
  report->ComputedChecksum =
      PeComputeChecksum(file.data(), static_cast<DWORD>(file.size()), h.CheckSumOffset);
  check->Expect(report->StoredChecksum == report->ComputedChecksum, "CheckSum", h.CheckSumOffset,
                Hex(report->StoredChecksum) + ", the file sums to " + Hex(report->ComputedChecksum));
}

// Placement: .kelstub and .kelarch are the last two sections, .kelstub first,
// nothing else reaches into them on disk or in memory, each holds an archive
// as its raw data, and nothing but a trailer or the certificate table follows
// them. False when either section is missing, so there is nothing to decode.
bool CheckPlacement(const std::vector<BYTE>& file, PackageReport* report, Checker* check) {
  const PeHeaders& h = report->Headers;
  const std::vector<PeSection>& sections = report->Sections;
  size_t n = sections.size();
  int stubIndex = -1, archIndex = -1;
  for (size_t i = 0; i < n; ++i) {
    const BYTE* name = sections[i].Name;
    // Both names fill the 8-byte field completely, with no NUL behind them, so all 8 bytes are
    // compared and not a C string.
    if (CompareBytes(name, StubSectionName, 8) == 0) {
      // The first section of a name is the one used; a second is only reported.
      if (stubIndex >= 0) check->Add(".kelstub", sections[i].HeaderOffset, "a second .kelstub section");
      else stubIndex = static_cast<int>(i);
    }
    if (CompareBytes(name, ArchSectionName, 8) == 0) {
      if (archIndex >= 0) check->Add(".kelarch", sections[i].HeaderOffset, "a second .kelarch section");
      else archIndex = static_cast<int>(i);
    }
  }
  // Both lines run before the return, so a file that lacks both sections gets both findings.
  check->Expect(stubIndex >= 0, ".kelstub", h.SectionTableOffset, "no .kelstub section");
  check->Expect(archIndex >= 0, ".kelarch", h.SectionTableOffset, "no .kelarch section");
  if (stubIndex < 0 || archIndex < 0) return false;

  // Written with additions so that a short table cannot wrap below zero. With 6 sections, .kelstub
  // must be number 4 and .kelarch number 5, counted from 0.
  check->Expect(static_cast<size_t>(stubIndex) + 2 == n && static_cast<size_t>(archIndex) + 1 == n,
                "section table", h.SectionTableOffset,
                ".kelstub and .kelarch are not the last two sections, .kelstub first");
  // The section headers must be stored before CheckArchiveHeader runs, which reads them from the
  // archive report, as does DecodeArchive later.
  report->Stub.Section = sections[stubIndex];
  report->Arch.Section = sections[archIndex];
  const PeSection& stub = report->Stub.Section;
  const PeSection& arch = report->Arch.Section;
  for (size_t i = 0; i < n; ++i) {
    const PeSection& s = sections[i];
    if (static_cast<int>(i) == stubIndex || static_cast<int>(i) == archIndex) continue;
    uint64_t rawEnd = uint64_t{s.PointerToRawData} + s.SizeOfRawData;
    // A section without raw data takes no space in the file, so its pointer says nothing about the
    // order.
    if (s.SizeOfRawData != 0 && rawEnd > stub.PointerToRawData) {
      check->Add(".kelstub PointerToRawData", stub.HeaderOffset + 20,
                 "the raw data of " + SectionName(s.Name) + " lie behind it");
    }
  }
  // Overlaps, memory order and SizeOfImage are layout findings (ReadImage);
  // the file order of the two is the package's own rule.
  check->Expect(arch.PointerToRawData >= stub.PointerToRawData, ".kelarch PointerToRawData",
                arch.HeaderOffset + 20, "the .kelarch raw data lie before .kelstub's");
  CheckArchiveHeader(file, *report, ".kelstub", &report->Stub, check);
  CheckArchiveHeader(file, *report, ".kelarch", &report->Arch, check);
  // Nothing but a trailer or the certificate table may follow the payload.
  uint64_t end = uint64_t{arch.PointerToRawData} + arch.SizeOfRawData;
  // The first thing that may follow the payload: the certificate table if the file is signed, else
  // a trailer, else the end of the file.
  uint64_t allowed = report->Signed ? report->Certificates.Offset
                                    : (report->Trailer != TrailerForm::None ? report->TrailerOffset
                                                                            : file.size());
  // Zeros may stand there: tag pads a short package so its trailer can be
  // found.
  uint64_t stray = end;
  while (stray < allowed && stray < file.size() && file[stray] == 0) ++stray;
  // A cut-short file was reported with the raw data that it lacks.
  if (end > file.size() || (end <= allowed && stray == allowed)) return true;
  // Counts the whole gap, zeros included: raw data ending at 0x9000 and a limit of 0x9400 give
  // 1024 bytes, even if a single one is not zero.
  std::string problem = "the file holds " + std::to_string(allowed > end ? allowed - end : 0) +
                        " unexplained bytes behind the .kelarch raw data";
  // Here the payload reaches into what follows it, so the text about a gap is replaced.
  if (end > allowed) {
    problem = "the .kelarch raw data run " + std::to_string(end - allowed) +
              " bytes into the " + (report->Signed ? "certificate table" : "trailer");
  } else if (report->Signed &&
             PeLocateTrailer(file.data(), static_cast<size_t>(allowed), allowed).Form !=
                 TrailerForm::None) {
    // osslsigncode keeps what stands behind the payload and signs it.
    problem += ": a trailer written before the package was signed. The Loader reads the "
               "trailer only at the end of the file: sign first, then tag (build again, sign, "
               "then kelpack tag)";
  }
  check->Add(".kelarch SizeOfRawData", arch.HeaderOffset + 16, problem);
  // Still true after findings: both sections exist, so decoding can be tried and may show more.
  return true;
}

}  // namespace

std::string NameTooLongForWindows() {
  return "a name in the path is longer than " + std::to_string(ManifestNameUnitLimit) +
         " UTF-16 units; Windows cannot create it";
}

// Reads the package in a fixed order, since later steps use what earlier ones put into the report.
// Headers and strings come before CheckIdentity; trailer and certificates come before
// CheckPlacement, which needs both to know where the payload must end. Archives are decoded only
// once they are placed, and CheckStub runs before CheckArch, which compares the manifest with the
// engine. A file that is no PE image throws, while broken rules become findings.
PackageReport ReadPackage(const std::string& path) {
  PackageReport report;
  report.Path = path;
  // The header and checksum tests work on these bytes in memory; the archive walks open the file
  // again by its path.
  std::vector<BYTE> file = ReadWholeFile(path);
  report.FileSize = file.size();
  Checker check{&report};
  PeView view = ReadImage(file, &report, &check);
  std::string message;
  // A failure is only noted. The other checks go on with whatever strings are there.
  if (PeListVersionStrings(file.data(), view.Size, &report.Strings, &message) != ERROR_SUCCESS) {
    check.Add("VersionInfo", 0, message);
  }
  CheckIdentity(file, &report);
  // CheckIdentity names a missing ProductCode; one that is there must be a GUID.
  bool hasProductCode = std::any_of(report.Strings.begin(), report.Strings.end(),
                                    [](const VersionSlot& s) { return s.Key == u"ProductCode"; });
  if (hasProductCode) {
    BYTE productCode[16];
    std::string text;
    ReadGuidString(report, "ProductCode", productCode, &text, &check);
  }
  ReadTrailer(file, &report);
  CheckCertificates(file, view, &report, &check);
  report.Signature = CheckSignature(file, report.Headers);
  // A table outside the file is CheckCertificates' finding already.
  if (report.Signed && report.Signature.State != SignatureState::Intact) {
    check.Add("Signature", report.Signature.Offset, report.Signature.Problem);
  }
  CheckChecksum(file, &report, &check);
  if (CheckPlacement(file, &report, &check)) {
    // An archive whose fixed records do not lie inside the file is not opened at all.
    if (report.Stub.Present) DecodeArchive(path, ".kelstub", false, &report.Stub, &check);
    if (report.Arch.Present) DecodeArchive(path, ".kelarch", true, &report.Arch, &check);
    CheckEntries(report.Stub, ".kelstub", &check);
    CheckEntries(report.Arch, ".kelarch", &check);
    CheckStub(&report, &check);
    CheckArch(report, &check);
    if (report.ManifestVersion != 0) ReadPlatform(path, &report, &check);
    // A warning and not a finding: it goes into a list of its own beside the broken rules.
    std::string warning = UnhashedManifestWarning(report.Signature, report.Arch.FirstEntryData);
    if (!warning.empty()) report.Warnings.push_back(warning);
  }
  return report;
}

std::string FormatWindowsVersion(const WindowsVersion& version) {
  std::string text = std::to_string(version.Major) + "." + std::to_string(version.Minor);
  // A build of 0 is left out: 6.1.0 is shown as "6.1", 10.0.17763 in full.
  if (version.Build != 0) text += "." + std::to_string(version.Build);
  return text;
}

JsonDocument PlatformJson(const PlatformRequirements& platform) {
  const char* name = ArchitectureName(platform.Machine);
  JsonDocument j;
  // A machine without a known name is shown as x86, here and in DescribePlatform.
  j["architecture"] = name != nullptr ? name : "x86";
  const WindowsVersion& v = platform.Minimum;
  // Three zeros stand for no minimum, which becomes a JSON null instead of the version "0.0".
  if (v.Major == 0 && v.Minor == 0 && v.Build == 0) j["minimumWindows"] = nullptr;
  else j["minimumWindows"] = FormatWindowsVersion(v);
  return j;
}

std::string DescribePlatform(const PlatformRequirements& platform) {
  const char* name = ArchitectureName(platform.Machine);
  const WindowsVersion& v = platform.Minimum;
  return std::string(name != nullptr ? name : "x86") + ", " +
         (v.Major == 0 && v.Minor == 0 && v.Build == 0 ? "any Windows"
                                                       : "Windows " + FormatWindowsVersion(v) + " or later");
}

DWORD ResolvePackageSection(const std::string& path, const std::string& section) {
  // The option is checked before the file is opened, so a wrong section name is a usage error
  // whatever the path leads to.
  const BYTE* name = nullptr;
  if (section == ".kelstub") name = StubSectionName;
  else if (section == ".kelarch") name = ArchSectionName;
  else throw UsageError("--section: .kelstub or .kelarch, not " + section);
  // The section table lies in the first 64 KiB, where the engines look for
  // it too; the payload behind it is the reader's to stream.
  std::vector<BYTE> file = ReadFileStart(path, 65536);
  // The view covers only the start of the file. That is enough, because the section's offset is
  // returned and its data are not touched.
  PeView view{file.data(), static_cast<DWORD>(file.size())};
  PeHeaders headers;
  if (PeReadHeaders(view, &headers) != ERROR_SUCCESS) {
    throw Failure(path, "not a PE image", ERROR_BAD_EXE_FORMAT);
  }
  for (DWORD i = 0; i < headers.NumberOfSections; ++i) {
    PeSection s;
    if (PeGetSection(view, headers, i, &s) == ERROR_SUCCESS && CompareBytes(s.Name, name, 8) == 0) {
      // A pointer of 0 means that the section has no bytes in the file; offsets from 2 GiB up are
      // refused although they would fit the return type.
      if (s.PointerToRawData == 0 || s.PointerToRawData >= 0x80000000u) {
        throw Failure(path, section + " has no raw data the reader can reach", ERROR_INVALID_DATA);
      }
      return s.PointerToRawData;
    }
  }
  throw Failure(path, "no " + section + " section", ERROR_NOT_FOUND);
}

}  // namespace kelpack
