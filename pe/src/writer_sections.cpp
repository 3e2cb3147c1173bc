#include "kel/pe_writer.h"

#include "kel/common.h"

namespace {

constexpr DWORD ArchiveMinimumLength = 77;  // header, check block, properties
// The Windows image loader refuses images with more sections than this.
constexpr DWORD MaxSections = 96;

void SetMessage(std::string* message, const std::string& text) {
  if (message != nullptr) *message = text;
}

bool IsPowerOfTwo(DWORD value) { return value != 0 && (value & (value - 1)) == 0; }

bool NameIs(const BYTE name[8], const BYTE expected[8]) {
  return CompareBytes(name, expected, 8) == 0;
}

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
  if (h.NumberOfSections + 2u > MaxSections) {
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

DWORD PeCheckPayloadHost(const BYTE* image, DWORD size, std::string* message) {
  HostFacts facts;
  return CheckHost(image, size, &facts, message);
}

bool PeAlignmentsUsable(const PeHeaders& headers) {
  return IsPowerOfTwo(headers.FileAlignment) && IsPowerOfTwo(headers.SectionAlignment) &&
         headers.SectionAlignment >= headers.FileAlignment &&
         headers.FileAlignment <= PeMaxFileAlignment;
}

uint64_t PeAlignUp(uint64_t value, DWORD alignment) {
  return alignment == 0 ? value : (value + alignment - 1) / alignment * alignment;
}

namespace {

// .kelarch follows .kelstub's raw data, which fill whole file-alignment units.
uint64_t ArchOffsetAfter(uint64_t stubOffset, uint64_t stubLength, DWORD fileAlignment) {
  return stubOffset + PeAlignUp(stubLength, fileAlignment);
}

// Every offset, address and size of a package with archives of the given
// lengths, checked to fit 32 bits.
struct Placement {
  uint64_t StubOffset, StubRaw, ArchOffset, ArchRaw, FileSize;
  uint64_t StubVa, ArchVa, ImageSize, Initialized;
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
  place->ImageSize = PeAlignUp(place->ArchVa + place->ArchRaw, h.SectionAlignment);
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

uint64_t PeArchOffset(const PayloadPlan& plan, uint64_t stubLength) {
  return ArchOffsetAfter(plan.StubOffset, stubLength, plan.FileAlignment);
}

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
                     static_cast<DWORD>(place.ArchRaw), static_cast<DWORD>(place.ArchVa),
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

// ---- Checksum ------------------------------------------------------------------

void PeChecksumInit(PeChecksum* checksum, DWORD checkSumOffset) {
  checksum->Sum = 0;
  checksum->Position = 0;
  checksum->CheckSumOffset = checkSumOffset;
  checksum->HasOddByte = false;
  checksum->OddByte = 0;
}

namespace {
void AddWord(PeChecksum* c, uint32_t word) {
  c->Sum += word;
  c->Sum = (c->Sum & 0xFFFF) + (c->Sum >> 16);
}
}  // namespace

void PeChecksumAdd(PeChecksum* c, const BYTE* data, size_t size) {
  for (size_t i = 0; i < size; ++i) {
    uint64_t at = c->Position++;
    BYTE b = (at >= c->CheckSumOffset && at < uint64_t{c->CheckSumOffset} + 4) ? 0 : data[i];
    if (c->HasOddByte) {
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

DWORD PeChecksumFinish(const PeChecksum* checksum) {
  PeChecksum c = *checksum;
  if (c.HasOddByte) AddWord(&c, c.OddByte);
  uint32_t sum = (c.Sum & 0xFFFF) + (c.Sum >> 16);
  sum = (sum + (sum >> 16)) & 0xFFFF;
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
