#include "kel/pe_writer.h"

#include "kel/common.h"

#include <algorithm>
#include <cstdio>

namespace {

constexpr DWORD ArchiveMinimumLength = 77;  // header, check block, properties

void SetMessage(std::string* message, const std::string& text) {
  if (message != nullptr) *message = text;
}

// Clearing the lowest set bit leaves zero for a power of two: 0x200 & 0x1FF is 0, but 0x600 &
// 0x5FF is 0x400. Zero would pass that test, so it is refused first.
bool IsPowerOfTwo(DWORD value) { return value != 0 && (value & (value - 1)) == 0; }

// Compares all eight bytes, because a name that fills the field has no terminator.
bool NameIs(const BYTE name[8], const BYTE expected[8]) {
  return CompareBytes(name, expected, 8) == 0;
}

// Writes 40 bytes at p; the caller must have made sure that they are free.
void StoreSectionHeader(BYTE* p, const BYTE name[8], DWORD virtualSize, DWORD virtualAddress,
                        DWORD rawSize, DWORD rawOffset) {
  CopyBytes(p, name, 8);
  StoreU32(p + 8, virtualSize);
  StoreU32(p + 12, virtualAddress);
  StoreU32(p + 16, rawSize);
  StoreU32(p + 20, rawOffset);
  ZeroBytes(p + 24, 12);  // relocations and line numbers
  StoreU32(p + 36, PayloadSectionCharacteristics);
}

// Meaningful only after CheckHost succeeds. The ends are 64-bit because each may be the sum of two
// 32-bit header fields.
struct HostFacts {
  PeHeaders Headers;
  uint64_t RawEnd;      // end of the last section's raw data, or of the file
  uint64_t VirtualEnd;  // end of the last section in memory, unaligned
};

DWORD CheckHost(const BYTE* image, DWORD size, HostFacts* facts, std::string* message) {
  PeView view{image, size};
  PeHeaders& h = facts->Headers;
  if (image == nullptr || PeReadHeaders(view, &h) != ERROR_SUCCESS) {
    SetMessage(message, "the loader is not a PE image");
    return ERROR_BAD_EXE_FORMAT;
  }
  if (h.IsPe32Plus || h.Magic != PeMagic32) {
    SetMessage(message, "the loader is a 64-bit (PE32+) image; it must be a 32-bit PE32 image");
    return ERROR_BAD_EXE_FORMAT;
  }
  if (!PeAlignmentsUsable(h)) {
    SetMessage(message,
               "the loader's file or section alignment is not a power of two, or the file "
               "alignment is larger than 64 KiB or the section alignment");
    return ERROR_INVALID_DATA;
  }
  const PeDataDirectory& security = h.DataDirectories[PeDirSecurity];
  if (security.VirtualAddress != 0 || security.Size != 0) {
    SetMessage(message,
               "the loader carries a certificate table: sign the package after building it, "
               "not the loader");
    return ERROR_INVALID_DATA;
  }
  if (h.NumberOfSections + 2u > PeMaxSections) {
    SetMessage(message, "the loader has too many sections to take two more");
    return ERROR_INSUFFICIENT_BUFFER;
  }
  uint64_t firstRaw = h.SizeOfHeaders;
  facts->RawEnd = size;
  facts->VirtualEnd = h.SizeOfHeaders;
  for (DWORD i = 0; i < h.NumberOfSections; ++i) {
    PeSection s;
    if (PeGetSection(view, h, i, &s) != ERROR_SUCCESS) {
      SetMessage(message, "the loader's section table is damaged");
      return ERROR_BAD_EXE_FORMAT;
    }
    if (NameIs(s.Name, StubSectionName) || NameIs(s.Name, ArchSectionName)) {
      SetMessage(message, std::string("the loader already has a ") +
                              (NameIs(s.Name, StubSectionName) ? ".kelstub" : ".kelarch") +
                              " section: build from the bare loader, not from a package");
      return ERROR_ALREADY_EXISTS;
    }
    if (s.SizeOfRawData != 0 && s.PointerToRawData != 0) {
      if (s.PointerToRawData < firstRaw) firstRaw = s.PointerToRawData;
      uint64_t end = uint64_t{s.PointerToRawData} + s.SizeOfRawData;
      if (end > size) {
        SetMessage(message, "the loader is truncated: a section's data reach past its end");
        return ERROR_BAD_EXE_FORMAT;
      }
      if (end > facts->RawEnd) facts->RawEnd = end;
    }
    uint64_t extent = s.VirtualSize != 0 ? s.VirtualSize : s.SizeOfRawData;
    uint64_t vend = uint64_t{s.VirtualAddress} + extent;
    if (vend > facts->VirtualEnd) facts->VirtualEnd = vend;
  }
  // A package inherits the loader's section table: one that Windows would
  // not map gives a package that never starts.
  std::vector<PeLayoutFinding> layout;
  if (!PeCheckLayout(image, size, h, &layout)) {
    SetMessage(message, "the loader's section table is not one Windows maps: " + layout[0].Field +
                            ": " + layout[0].Problem);
    return ERROR_BAD_EXE_FORMAT;
  }
  uint64_t needed = uint64_t{h.SectionTableEnd} + 2 * PeSectionHeaderSize;
  bool room = needed <= firstRaw && needed <= size;
  for (uint64_t p = h.SectionTableEnd; room && p < needed; ++p) {
    // Something already lives behind the table (a bound import directory,
    // say); overwriting it would break the image.
    if (image[p] != 0) room = false;
  }
  if (!room) {
    SetMessage(message,
               "the loader has no room for two more section headers before its first "
               "section's data");
    return ERROR_INSUFFICIENT_BUFFER;
  }
  return ERROR_SUCCESS;
}

}  // namespace

// Runs the host checks alone; PePlanPayload also tests whether the smallest package fits 32 bits.
DWORD PeCheckPayloadHost(const BYTE* image, DWORD size, std::string* message) {
  HostFacts facts;
  return CheckHost(image, size, &facts, message);
}

bool PeAlignmentsUsable(const PeHeaders& headers) {
  return IsPowerOfTwo(headers.FileAlignment) && IsPowerOfTwo(headers.SectionAlignment) &&
         headers.SectionAlignment >= headers.FileAlignment &&
         headers.FileAlignment <= PeMaxFileAlignment;
}

// With an alignment of 512, 1000 becomes 1511 / 512 * 512 = 1024, and 1024 stays 1024.
uint64_t PeAlignUp(uint64_t value, DWORD alignment) {
  return alignment == 0 ? value : (value + alignment - 1) / alignment * alignment;
}

namespace {

// .kelarch follows .kelstub's raw data, which fill whole file-alignment units.
uint64_t ArchOffsetAfter(uint64_t stubOffset, uint64_t stubLength, DWORD fileAlignment) {
  // Shared by Place and PeArchOffset, so an offset computed ahead of time agrees with the one
  // written into the headers.
  return stubOffset + PeAlignUp(stubLength, fileAlignment);
}

// Every offset, address and size of a package with archives of the given
// lengths, checked to fit 32 bits.
struct Placement {
  uint64_t StubOffset, StubRaw, ArchOffset, ArchRaw, FileSize;
  uint64_t StubVa, ArchVa, ArchVirtual, ImageSize, Initialized;
};

DWORD Place(const BYTE* image, const HostFacts& facts, uint64_t stubLength, uint64_t archLength,
            Placement* place, std::string* message) {
  const PeHeaders& h = facts.Headers;
  place->StubOffset = PeAlignUp(facts.RawEnd, h.FileAlignment);
  place->StubRaw = PeAlignUp(stubLength, h.FileAlignment);
  place->ArchOffset = ArchOffsetAfter(place->StubOffset, stubLength, h.FileAlignment);
  place->ArchRaw = PeAlignUp(archLength, h.FileAlignment);
  place->FileSize = place->ArchOffset + place->ArchRaw;

  place->StubVa = PeAlignUp(facts.VirtualEnd, h.SectionAlignment);
  place->ArchVa = PeAlignUp(place->StubVa + stubLength, h.SectionAlignment);
  place->ArchVirtual = place->ArchRaw > 0xFFFFFFFFu
                           ? h.SectionAlignment
                           : PeArchVirtualSize(static_cast<DWORD>(place->ArchRaw), h.SectionAlignment);
  place->ImageSize = PeAlignUp(place->ArchVa + place->ArchVirtual, h.SectionAlignment);
  place->Initialized =
      uint64_t{LoadU32(image + h.OptionalHeaderOffset + 8)} + place->StubRaw + place->ArchRaw;
  if (place->FileSize > 0xFFFFFFFFu || place->ImageSize > 0xFFFFFFFFu ||
      place->Initialized > 0xFFFFFFFFu) {
    SetMessage(message, "the package would not fit the 32-bit offsets of a PE32 image");
    return ERROR_FILE_TOO_LARGE;
  }
  return ERROR_SUCCESS;
}

}  // namespace

DWORD PeArchVirtualSize(DWORD rawSize, DWORD sectionAlignment) {
  return rawSize < sectionAlignment ? rawSize : sectionAlignment;
}

uint64_t PeArchOffset(const PayloadPlan& plan, uint64_t stubLength) {
  return ArchOffsetAfter(plan.StubOffset, stubLength, plan.FileAlignment);
}

// StubOffset does not depend on the archive lengths, so the planned value holds for whatever
// lengths follow. A failure leaves the plan unchanged.
DWORD PePlanPayload(const BYTE* image, DWORD size, PayloadPlan* plan, std::string* message) {
  if (plan == nullptr) return ERROR_INVALID_PARAMETER;
  HostFacts facts;
  DWORD result = CheckHost(image, size, &facts, message);
  // The shortest archives give the smallest package: if even that does not
  // fit, no package of this loader does.
  Placement place;
  if (result == ERROR_SUCCESS) {
    result = Place(image, facts, ArchiveMinimumLength, ArchiveMinimumLength, &place, message);
  }
  if (result == ERROR_SUCCESS) {
    plan->StubOffset = static_cast<DWORD>(place.StubOffset);
    plan->FileAlignment = facts.Headers.FileAlignment;
  }
  return result;
}

DWORD PeAddPayloadSections(std::vector<BYTE>* image, uint64_t stubLength, uint64_t archLength,
                           PayloadLayout* layout, std::string* message) {
  if (image == nullptr || layout == nullptr) return ERROR_INVALID_PARAMETER;
  if (image->size() > 0xFFFFFFFFu) {
    SetMessage(message, "the loader is larger than 4 GiB");
    return ERROR_FILE_TOO_LARGE;
  }
  if (stubLength < ArchiveMinimumLength || archLength < ArchiveMinimumLength) {
    SetMessage(message, "an archive is shorter than its fixed header");
    return ERROR_INVALID_DATA;
  }
  HostFacts facts;
  DWORD result =
      CheckHost(image->data(), static_cast<DWORD>(image->size()), &facts, message);
  if (result != ERROR_SUCCESS) return result;
  const PeHeaders& h = facts.Headers;
  Placement place;
  result = Place(image->data(), facts, stubLength, archLength, &place, message);
  if (result != ERROR_SUCCESS) return result;

  BYTE* p = image->data();
  DWORD table = h.SectionTableEnd;
  StoreSectionHeader(p + table, StubSectionName, static_cast<DWORD>(stubLength),
                     static_cast<DWORD>(place.StubVa), static_cast<DWORD>(place.StubRaw),
                     static_cast<DWORD>(place.StubOffset));
  StoreSectionHeader(p + table + PeSectionHeaderSize, ArchSectionName,
                     static_cast<DWORD>(place.ArchVirtual), static_cast<DWORD>(place.ArchVa),
                     static_cast<DWORD>(place.ArchRaw), static_cast<DWORD>(place.ArchOffset));
  StoreU16(p + h.CoffOffset + 2, static_cast<uint16_t>(h.NumberOfSections + 2));
  StoreU32(p + h.SizeOfImageOffset, static_cast<DWORD>(place.ImageSize));
  StoreU32(p + h.OptionalHeaderOffset + 8, static_cast<DWORD>(place.Initialized));
  StoreU32(p + h.CheckSumOffset, 0);
  image->resize(static_cast<size_t>(place.StubOffset), 0);

  layout->StubOffset = static_cast<DWORD>(place.StubOffset);
  layout->StubRawSize = static_cast<DWORD>(place.StubRaw);
  layout->ArchOffset = static_cast<DWORD>(place.ArchOffset);
  layout->ArchRawSize = static_cast<DWORD>(place.ArchRaw);
  layout->FileSize = static_cast<DWORD>(place.FileSize);
  layout->CheckSumOffset = h.CheckSumOffset;
  return ERROR_SUCCESS;
}

// Works on a copy and assigns it at the end, so a failure leaves the package untouched.
DWORD PeAppendPayloadSections(const std::vector<BYTE>& loader, const std::vector<BYTE>& stub,
                              const std::vector<BYTE>& arch, std::vector<BYTE>* package,
                              std::string* message) {
  if (package == nullptr) return ERROR_INVALID_PARAMETER;
  std::vector<BYTE> out = loader;
  PayloadLayout layout;
  DWORD result = PeAddPayloadSections(&out, stub.size(), arch.size(), &layout, message);
  if (result != ERROR_SUCCESS) return result;
  out.insert(out.end(), stub.begin(), stub.end());
  out.resize(layout.ArchOffset, 0);
  out.insert(out.end(), arch.begin(), arch.end());
  out.resize(layout.FileSize, 0);
  StoreU32(out.data() + layout.CheckSumOffset,
           PeComputeChecksum(out.data(), layout.FileSize, layout.CheckSumOffset));
  *package = std::move(out);
  return ERROR_SUCCESS;
}

// ---- Image layout ----------------------------------------------------------------

namespace {

std::string HexText(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
  return text;
}

std::string PrintableName(const BYTE name[8]) {
  std::string text;
  for (int i = 0; i < 8 && name[i] != 0; ++i) {
    text += (name[i] >= 0x20 && name[i] < 0x7F) ? static_cast<char>(name[i]) : '?';
  }
  return text.empty() ? "(unnamed)" : text;
}

// How far a section reaches in memory from its VirtualAddress.
uint64_t SectionSpan(const PeSection& s) {
  return s.VirtualSize != 0 ? s.VirtualSize : s.SizeOfRawData;
}

struct LayoutCheck {
  std::vector<PeLayoutFinding>* Findings;
  bool Clean = true;
  void Add(const std::string& field, DWORD offset, const std::string& problem) {
    Clean = false;
    if (Findings != nullptr) Findings->push_back({field, offset, problem});
  }
};

}  // namespace

bool PeCheckLayout(const BYTE* image, DWORD size, const PeHeaders& h,
                   std::vector<PeLayoutFinding>* findings) {
  LayoutCheck check{findings};
  const PeView view{image, size};
  const DWORD optional = h.OptionalHeaderOffset;
  if (!PeAlignmentsUsable(h)) {
    check.Add("FileAlignment", optional + 36,
              HexText(h.FileAlignment) + " with a section alignment of " +
                  HexText(h.SectionAlignment) +
                  ": both must be powers of two, the file alignment at most 64 KiB and at most "
                  "the section alignment");
    return false;
  }
  const DWORD fa = h.FileAlignment, sa = h.SectionAlignment;
  if (h.NumberOfSections > PeMaxSections) {
    check.Add("NumberOfSections", h.CoffOffset + 2,
              std::to_string(h.NumberOfSections) + " sections; the image loader takes at most " +
                  std::to_string(PeMaxSections));
    return false;
  }
  const DWORD headersField = optional + 60;
  if (h.SizeOfHeaders < h.SectionTableEnd) {
    check.Add("SizeOfHeaders", headersField,
              HexText(h.SizeOfHeaders) + " does not hold the section table, which ends at " +
                  HexText(h.SectionTableEnd));
  }
  if (h.SizeOfHeaders % fa != 0) {
    check.Add("SizeOfHeaders", headersField,
              HexText(h.SizeOfHeaders) + " is not a multiple of the file alignment " + HexText(fa));
  }
  if (h.SizeOfHeaders > size) {
    check.Add("SizeOfHeaders", headersField,
              HexText(h.SizeOfHeaders) + " reaches past the end of the file (" + HexText(size) + ")");
  }

  std::vector<PeSection> sections;
  for (DWORD i = 0; i < h.NumberOfSections; ++i) {
    PeSection s;
    if (PeGetSection(view, h, i, &s) != ERROR_SUCCESS) {
      check.Add("section table", h.SectionTableOffset, "section " + std::to_string(i) +
                                                           " lies outside the file");
      return false;
    }
    sections.push_back(s);
  }

  // Memory: each section starts where the one before it ends, so that the
  // image has neither holes nor two sections on one page.
  uint64_t expected = PeAlignUp(h.SizeOfHeaders, sa);
  std::string before = "the headers";
  for (const PeSection& s : sections) {
    const std::string name = PrintableName(s.Name);
    const DWORD field = s.HeaderOffset + 12;
    if (s.VirtualAddress % sa != 0) {
      check.Add(name + " VirtualAddress", field,
                HexText(s.VirtualAddress) + " is not a multiple of the section alignment " +
                    HexText(sa));
    } else if (s.VirtualAddress < expected) {
      check.Add(name + " VirtualAddress", field,
                HexText(s.VirtualAddress) + " lies inside " + before +
                    " in memory (out of order or overlapping); the section belongs at " +
                    HexText(expected));
    } else if (s.VirtualAddress > expected) {
      check.Add(name + " VirtualAddress", field,
                HexText(s.VirtualAddress) + " leaves a gap behind " + before +
                    "; the section belongs at " + HexText(expected));
    }
    // A section out of place is reported once: the next one belongs behind
    // whichever reaches further, it or the ones before it.
    expected = std::max(expected, PeAlignUp(uint64_t{s.VirtualAddress} + SectionSpan(s), sa));
    before = name;
  }
  if (h.SizeOfImage != expected) {
    check.Add("SizeOfImage", h.SizeOfImageOffset,
              HexText(h.SizeOfImage) + ", but the sections end at " + HexText(expected) +
                  " rounded up to the section alignment");
  }

  // The file: raw data aligned, inside the file, and each byte owned by one
  // section or the headers.
  std::vector<const PeSection*> raw;
  for (const PeSection& s : sections) {
    if (s.SizeOfRawData == 0) continue;
    const std::string name = PrintableName(s.Name);
    if (s.PointerToRawData % fa != 0) {
      check.Add(name + " PointerToRawData", s.HeaderOffset + 20,
                HexText(s.PointerToRawData) + " is not a multiple of the file alignment " +
                    HexText(fa));
    }
    if (s.SizeOfRawData % fa != 0) {
      check.Add(name + " SizeOfRawData", s.HeaderOffset + 16,
                HexText(s.SizeOfRawData) + " is not a multiple of the file alignment " +
                    HexText(fa));
    }
    const uint64_t end = uint64_t{s.PointerToRawData} + s.SizeOfRawData;
    if (end > size) {
      check.Add(name + " SizeOfRawData", s.HeaderOffset + 16,
                "the raw data end at " + HexText(end) + ", " + std::to_string(end - size) +
                    " bytes beyond the end of the file: the package is cut short (an interrupted "
                    "copy or download?); copy or build it again");
    }
    if (s.PointerToRawData < h.SizeOfHeaders) {
      check.Add(name + " PointerToRawData", s.HeaderOffset + 20,
                HexText(s.PointerToRawData) + " lies inside the headers (SizeOfHeaders " +
                    HexText(h.SizeOfHeaders) + ")");
    }
    raw.push_back(&s);
  }
  std::stable_sort(raw.begin(), raw.end(), [](const PeSection* a, const PeSection* b) {
    return a->PointerToRawData < b->PointerToRawData;
  });
  const PeSection* reach = nullptr;  // the section whose raw data end last so far
  for (const PeSection* s : raw) {
    if (reach != nullptr &&
        s->PointerToRawData < uint64_t{reach->PointerToRawData} + reach->SizeOfRawData) {
      check.Add(PrintableName(reach->Name) + " SizeOfRawData", reach->HeaderOffset + 16,
                "its raw data reach into those of " + PrintableName(s->Name) + " at " +
                    HexText(s->PointerToRawData));
    }
    if (reach == nullptr || uint64_t{s->PointerToRawData} + s->SizeOfRawData >
                                uint64_t{reach->PointerToRawData} + reach->SizeOfRawData) {
      reach = s;
    }
  }
  return check.Clean;
}

// ---- Checksum ------------------------------------------------------------------

void PeChecksumInit(PeChecksum* checksum, DWORD checkSumOffset) {
  // CheckSumOffset counts from the first byte ever added, so adding must start at the beginning of
  // the file.
  checksum->Sum = 0;
  checksum->Position = 0;
  checksum->CheckSumOffset = checkSumOffset;
  checksum->HasOddByte = false;
  checksum->OddByte = 0;
}

namespace {
void AddWord(PeChecksum* c, uint32_t word) {
  c->Sum += word;
  // Adds the carry back in, which keeps the sum within 16 bits: 0xFFFF + 3 = 0x10002 becomes 3.
  c->Sum = (c->Sum & 0xFFFF) + (c->Sum >> 16);
}
}  // namespace

void PeChecksumAdd(PeChecksum* c, const BYTE* data, size_t size) {
  for (size_t i = 0; i < size; ++i) {
    uint64_t at = c->Position++;
    // The checksum field counts as zero, whatever it holds. Testing the absolute position makes
    // this work even when the field is split between two calls.
    BYTE b = (at >= c->CheckSumOffset && at < uint64_t{c->CheckSumOffset} + 4) ? 0 : data[i];
    if (c->HasOddByte) {
      // The earlier byte is the low half: 34 12 adds 0x1234. An unpaired byte waits for the next
      // call, so the sizes of the pieces do not matter.
      AddWord(c, c->OddByte | (uint32_t{b} << 8));
      c->HasOddByte = false;
    } else {
      c->OddByte = b;
      c->HasOddByte = true;
    }
  }
}

void PeChecksumAddAt(PeChecksum* c, uint64_t offset, const BYTE* data, size_t size) {
  for (size_t i = 0; i < size; ++i) {
    uint64_t at = offset + i;
    if (at >= c->CheckSumOffset && at < uint64_t{c->CheckSumOffset} + 4) continue;
    // A byte at an even offset is a word's low half.
    AddWord(c, (at & 1) != 0 ? uint32_t{data[i]} << 8 : uint32_t{data[i]});
  }
}

void PeChecksumAddZeros(PeChecksum* c, uint64_t count) {
  // A zero only completes a pending odd byte's word; the rest add nothing
  // but their count.
  if (count == 0) return;
  static const BYTE zero = 0;
  PeChecksumAdd(c, &zero, 1);
  uint64_t rest = count - 1;
  if (rest % 2 == 1) {
    if (c->HasOddByte) {
      AddWord(c, c->OddByte);
      c->HasOddByte = false;
    } else {
      c->OddByte = 0;
      c->HasOddByte = true;
    }
  }
  c->Position += rest;
}

// Finishes a copy, so more data may still be added to the original. A last odd byte is paired with
// zero.
DWORD PeChecksumFinish(const PeChecksum* checksum) {
  PeChecksum c = *checksum;
  if (c.HasOddByte) AddWord(&c, c.OddByte);
  uint32_t sum = (c.Sum & 0xFFFF) + (c.Sum >> 16);
  sum = (sum + (sum >> 16)) & 0xFFFF;
  // The length is added after folding and may pass 16 bits: 0xFFFF with 0x3000 bytes gives
  // 0x12FFF.
  return static_cast<DWORD>(sum + static_cast<uint32_t>(c.Position));
}

DWORD PeUpdateChecksum(std::vector<BYTE>* image, std::string* message) {
  if (image == nullptr) return ERROR_INVALID_PARAMETER;
  PeHeaders h;
  if (image->size() > 0xFFFFFFFFu ||
      PeReadHeaders(PeView{image->data(), static_cast<DWORD>(image->size())}, &h) !=
          ERROR_SUCCESS) {
    SetMessage(message, "not a PE image");
    return ERROR_BAD_EXE_FORMAT;
  }
  PeChecksum c;
  PeChecksumInit(&c, h.CheckSumOffset);
  PeChecksumAdd(&c, image->data(), image->size());
  StoreU32(image->data() + h.CheckSumOffset, PeChecksumFinish(&c));
  return ERROR_SUCCESS;
}
