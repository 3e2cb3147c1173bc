#include "kel/pe.h"

#include "kel/common.h"

namespace {

// Sum of two offsets, false when it does not fit in 32 bits.
bool AddOffset(DWORD a, DWORD b, DWORD* sum) {
  // The test subtracts because the sum itself could wrap: for a = 0xFFFFFFF0 and b = 0x20 the
  // limit is 0xFFFFFFDF, so the pair is refused.
  if (a > 0xFFFFFFFFu - b) return false;
  *sum = a + b;
  return true;
}

// Rounds up to a multiple of 4, so 5 gives 8 and 8 stays 8. Values above 0xFFFFFFFC are refused
// because adding 3 would wrap and round them to 0.
bool AlignUp4(DWORD value, DWORD* aligned) {
  if (value > 0xFFFFFFFCu) return false;
  *aligned = (value + 3u) & ~3u;
  return true;
}

// The order matters: `size - offset` is evaluated only once offset is known not to exceed size, so
// it cannot wrap. An empty range at the very end (offset == size, length 0) counts as inside.
bool InsideBlock(DWORD size, DWORD offset, DWORD length) {
  return offset <= size && length <= size - offset;
}

}  // namespace

// A view without data contains nothing, not even an empty range.
bool PeInside(const PeView& view, DWORD offset, DWORD length) {
  return view.Data != nullptr && InsideBlock(view.Size, offset, length);
}

// ---- Headers -------------------------------------------------------------------

DWORD PeReadHeaders(const PeView& view, PeHeaders* headers) {
  if (view.Data == nullptr || headers == nullptr) return ERROR_INVALID_PARAMETER;
  // Everything is collected in a zeroed local and copied out at the end, so a refused image leaves
  // the caller's structure as it was.
  PeHeaders h;
  ZeroBytes(&h, sizeof(h));
  const BYTE* d = view.Data;

  // The range test must stay in front of the load: it proves that both the signature and the
  // 4-byte offset at PeDosLfanewOffset can be read.
  if (!PeInside(view, 0, PeDosLfanewOffset + 4) || LoadU16(d) != PeDosSignature) {
    return ERROR_BAD_EXE_FORMAT;
  }
  h.PeOffset = LoadU32(d + PeDosLfanewOffset);
  if (!PeInside(view, h.PeOffset, 4 + PeCoffHeaderSize) ||
      LoadU32(d + h.PeOffset) != PeNtSignature) {
    return ERROR_BAD_EXE_FORMAT;
  }
  h.CoffOffset = h.PeOffset + 4;
  const BYTE* coff = d + h.CoffOffset;
  h.Machine = LoadU16(coff + 0);
  h.NumberOfSections = LoadU16(coff + 2);
  h.TimeDateStamp = LoadU32(coff + 4);
  h.SizeOfOptionalHeader = LoadU16(coff + 16);
  h.Characteristics = LoadU16(coff + 18);
  h.OptionalHeaderOffset = h.CoffOffset + PeCoffHeaderSize;

  // The size is the file's own claim, so it is checked against the view first; the 2 bytes
  // demanded here are the Magic read next.
  if (!PeInside(view, h.OptionalHeaderOffset, h.SizeOfOptionalHeader) ||
      h.SizeOfOptionalHeader < 2) {
    return ERROR_BAD_EXE_FORMAT;
  }
  const BYTE* opt = d + h.OptionalHeaderOffset;
  h.Magic = LoadU16(opt);
  DWORD fixedSize = 0;  // the optional header up to and including NumberOfRvaAndSizes
  if (h.Magic == PeMagic32) {
    fixedSize = 96;
  } else if (h.Magic == PeMagic64) {
    fixedSize = 112;
    h.IsPe32Plus = true;
  } else {
    return ERROR_BAD_EXE_FORMAT;
  }
  // This one test covers the fixed-position loads below, the last of which ends at fixedSize.
  if (h.SizeOfOptionalHeader < fixedSize) return ERROR_BAD_EXE_FORMAT;

  h.AddressOfEntryPoint = LoadU32(opt + 16);
  // PE32+ widens ImageBase to 8 bytes and starts it at 24, where PE32 has another 4-byte field
  // before its ImageBase at 28. The fields from offset 32 to 70 lie at the same place in both
  // forms; the count of directories does not, which is why it is addressed from fixedSize.
  h.ImageBase = h.IsPe32Plus ? LoadU64(opt + 24) : LoadU32(opt + 28);
  h.SectionAlignment = LoadU32(opt + 32);
  h.FileAlignment = LoadU32(opt + 36);
  h.SizeOfImageOffset = h.OptionalHeaderOffset + 56;
  h.SizeOfImage = LoadU32(opt + 56);
  h.SizeOfHeaders = LoadU32(opt + 60);
  h.CheckSumOffset = h.OptionalHeaderOffset + 64;
  h.CheckSum = LoadU32(opt + 64);
  h.Subsystem = LoadU16(opt + 68);
  h.DllCharacteristics = LoadU16(opt + 70);
  h.NumberOfRvaAndSizesOffset = h.OptionalHeaderOffset + fixedSize - 4;
  h.NumberOfRvaAndSizes = LoadU32(opt + fixedSize - 4);
  h.DataDirectoryOffset = h.OptionalHeaderOffset + fixedSize;

  // The stated number of directories is not relied on: it is cut to what the optional header has
  // room for and to the array's length. A PE32 header of 224 bytes has room for (224 - 96) / 8 =
  // 16. NumberOfRvaAndSizes keeps the stated value; loops must use DataDirectoryCount.
  DWORD fit = (h.SizeOfOptionalHeader - fixedSize) / 8;
  DWORD count = h.NumberOfRvaAndSizes;
  if (count > fit) count = fit;
  if (count > PeMaxDataDirectories) count = PeMaxDataDirectories;
  h.DataDirectoryCount = count;
  for (DWORD i = 0; i < PeMaxDataDirectories; ++i) {
    PeDataDirectory& dir = h.DataDirectories[i];
    // The entry's position is filled in even for directories past the count, whose address and
    // size stay 0. Such a position may already lie in the section table, so compare the index with
    // DataDirectoryCount before using it.
    dir.EntryOffset = h.DataDirectoryOffset + 8 * i;
    if (i < count) {
      dir.VirtualAddress = LoadU32(d + dir.EntryOffset);
      dir.Size = LoadU32(d + dir.EntryOffset + 4);
    }
  }

  h.SectionTableOffset = h.OptionalHeaderOffset + h.SizeOfOptionalHeader;
  // The product cannot overflow, as the count is a 16-bit number, and the table's start was proved
  // to be inside the view by the optional header's range check.
  DWORD tableBytes = static_cast<DWORD>(h.NumberOfSections) * PeSectionHeaderSize;
  if (!PeInside(view, h.SectionTableOffset, tableBytes)) return ERROR_BAD_EXE_FORMAT;
  h.SectionTableEnd = h.SectionTableOffset + tableBytes;

  *headers = h;
  return ERROR_SUCCESS;
}

// ---- Sections -----------------------------------------------------------------

DWORD PeGetSection(const PeView& view, const PeHeaders& headers, DWORD index,
                   PeSection* section) {
  if (view.Data == nullptr || section == nullptr) return ERROR_INVALID_PARAMETER;
  if (index >= headers.NumberOfSections) return ERROR_NOT_FOUND;
  DWORD at = headers.SectionTableOffset + index * PeSectionHeaderSize;
  // Checked again although PeReadHeaders checked the whole table, so that headers used with a
  // shorter view fail here instead of reading past its end.
  if (!PeInside(view, at, PeSectionHeaderSize)) return ERROR_BAD_EXE_FORMAT;
  const BYTE* s = view.Data + at;
  // The name is 8 raw bytes, zero-padded when shorter; a name of exactly 8 characters has no
  // terminator, so it must not be handled as a C string.
  CopyBytes(section->Name, s, 8);
  section->VirtualSize = LoadU32(s + 8);
  section->VirtualAddress = LoadU32(s + 12);
  section->SizeOfRawData = LoadU32(s + 16);
  section->PointerToRawData = LoadU32(s + 20);
  section->Characteristics = LoadU32(s + 36);
  section->HeaderOffset = at;
  section->Index = index;
  return ERROR_SUCCESS;
}

DWORD PeFindSection(const PeView& view, const PeHeaders& headers, const char* name,
                    PeSection* section) {
  if (view.Data == nullptr || name == nullptr || section == nullptr) {
    return ERROR_INVALID_PARAMETER;
  }
  // Zero padding makes the 8-byte comparison an exact match: \".text\" does not find \".text1\".
  // The comparison is case-sensitive.
  BYTE wanted[8] = {};
  DWORD length = 0;
  while (name[length] != '\0') {
    // Reached only when a ninth character exists, so a name of exactly 8 characters is accepted
    // and a longer one is refused, never shortened.
    if (length == 8) return ERROR_INVALID_PARAMETER;
    wanted[length] = static_cast<BYTE>(name[length]);
    ++length;
  }
  for (DWORD i = 0; i < headers.NumberOfSections; ++i) {
    PeSection s;
    DWORD result = PeGetSection(view, headers, i, &s);
    if (result != ERROR_SUCCESS) return result;
    // With duplicate names the first in table order wins.
    if (CompareBytes(s.Name, wanted, 8) == 0) {
      *section = s;
      return ERROR_SUCCESS;
    }
  }
  return ERROR_NOT_FOUND;
}

namespace {

// PeRvaToOffset's lookup; `available` (may be null) is how many bytes from
// the offset on the same holder maps contiguously, for a text whose length
// is found by reading it.
DWORD MapRva(const PeView& view, const PeHeaders& headers, DWORD rva, DWORD length,
             DWORD* offset, DWORD* available) {
  if (view.Data == nullptr || offset == nullptr) return ERROR_INVALID_PARAMETER;
  DWORD rvaEnd = 0;
  if (!AddOffset(rva, length, &rvaEnd)) return ERROR_INVALID_DATA;
  for (DWORD i = 0; i < headers.NumberOfSections; ++i) {
    PeSection s;
    DWORD result = PeGetSection(view, headers, i, &s);
    if (result != ERROR_SUCCESS) return result;
    // The loader maps max(VirtualSize, SizeOfRawData) bytes; only the raw
    // part has file bytes behind it.
    DWORD span = s.VirtualSize > s.SizeOfRawData ? s.VirtualSize : s.SizeOfRawData;
    if (s.VirtualSize == 0) span = s.SizeOfRawData;
    if (rva < s.VirtualAddress) continue;
    DWORD delta = rva - s.VirtualAddress;
    if (delta >= span || length > span - delta) continue;
    if (delta > s.SizeOfRawData || length > s.SizeOfRawData - delta) return ERROR_INVALID_DATA;
    DWORD at = 0;
    if (!AddOffset(s.PointerToRawData, delta, &at) || !PeInside(view, at, length)) {
      return ERROR_INVALID_DATA;
    }
    *offset = at;
    if (available != nullptr) {
      DWORD raw = s.SizeOfRawData - delta, file = view.Size - at;
      *available = raw < file ? raw : file;
    }
    return ERROR_SUCCESS;
  }
  if (rvaEnd <= headers.SizeOfHeaders && PeInside(view, rva, length)) {
    *offset = rva;
    if (available != nullptr) {
      DWORD headersLeft = headers.SizeOfHeaders - rva, file = view.Size - rva;
      *available = headersLeft < file ? headersLeft : file;
    }
    return ERROR_SUCCESS;
  }
  return ERROR_INVALID_DATA;
}

}  // namespace

DWORD PeRvaToOffset(const PeView& view, const PeHeaders& headers, DWORD rva, DWORD length,
                    DWORD* offset) {
  return MapRva(view, headers, rva, length, offset, nullptr);
}

// ---- Exports ------------------------------------------------------------------

namespace {

constexpr DWORD ExportDirectorySize = 40;

// The file offset of a table of `count` entries of `width` bytes at `rva`;
// 0 for an empty table, which no RVA has to back.
DWORD MapTable(const PeView& view, const PeHeaders& headers, DWORD rva, DWORD count, DWORD width,
               DWORD* offset) {
  *offset = 0;
  if (count == 0) return ERROR_SUCCESS;
  if (count > 0xFFFFFFFFu / width) return ERROR_INVALID_DATA;
  return MapRva(view, headers, rva, count * width, offset, nullptr);
}

// Entry `index` of a table of `width`-byte entries at file offset `table`,
// checked again so that a record from another view cannot read outside this
// one.
bool EntryInside(const PeView& view, DWORD table, DWORD index, DWORD width, DWORD* at) {
  uint64_t offset = uint64_t{table} + uint64_t{index} * width;
  if (offset > 0xFFFFFFFFu || !PeInside(view, static_cast<DWORD>(offset), width)) return false;
  *at = static_cast<DWORD>(offset);
  return true;
}

}  // namespace

DWORD PeOpenExports(const PeView& view, const PeHeaders& headers, PeExports* exports) {
  if (view.Data == nullptr || exports == nullptr) return ERROR_INVALID_PARAMETER;
  const PeDataDirectory& dir = headers.DataDirectories[PeDirExport];
  if (headers.DataDirectoryCount <= PeDirExport || dir.VirtualAddress == 0) return ERROR_NOT_FOUND;
  PeExports e;
  e.DirectoryRva = dir.VirtualAddress;
  e.DirectorySize = dir.Size;
  DWORD result = MapRva(view, headers, dir.VirtualAddress, ExportDirectorySize, &e.DirectoryOffset,
                        nullptr);
  if (result != ERROR_SUCCESS) return result;
  const BYTE* p = view.Data + e.DirectoryOffset;
  e.OrdinalBase = LoadU32(p + 16);
  e.FunctionCount = LoadU32(p + 20);
  e.NameCount = LoadU32(p + 24);
  result = MapTable(view, headers, LoadU32(p + 28), e.FunctionCount, 4, &e.FunctionsOffset);
  if (result == ERROR_SUCCESS) {
    result = MapTable(view, headers, LoadU32(p + 32), e.NameCount, 4, &e.NamesOffset);
  }
  if (result == ERROR_SUCCESS) {
    result = MapTable(view, headers, LoadU32(p + 36), e.NameCount, 2, &e.OrdinalsOffset);
  }
  if (result == ERROR_SUCCESS) *exports = e;
  return result;
}

DWORD PeReadExport(const PeView& view, const PeHeaders& headers, const PeExports& exports,
                   DWORD index, PeExport* exported) {
  if (view.Data == nullptr || exported == nullptr) return ERROR_INVALID_PARAMETER;
  if (index >= exports.NameCount) return ERROR_INVALID_PARAMETER;
  DWORD nameAt = 0, ordinalAt = 0, functionAt = 0;
  if (!EntryInside(view, exports.NamesOffset, index, 4, &nameAt) ||
      !EntryInside(view, exports.OrdinalsOffset, index, 2, &ordinalAt)) {
    return ERROR_INVALID_DATA;
  }
  PeExport e;
  DWORD available = 0;
  DWORD result = MapRva(view, headers, LoadU32(view.Data + nameAt), 1, &e.NameOffset, &available);
  if (result != ERROR_SUCCESS) return result;
  const BYTE* name = view.Data + e.NameOffset;
  e.NameLength = 0;
  while (e.NameLength < available && name[e.NameLength] != 0) ++e.NameLength;
  if (e.NameLength == available) return ERROR_INVALID_DATA;  // no NUL before the data end
  e.FunctionIndex = LoadU16(view.Data + ordinalAt);
  if (e.FunctionIndex >= exports.FunctionCount ||
      !EntryInside(view, exports.FunctionsOffset, e.FunctionIndex, 4, &functionAt)) {
    return ERROR_INVALID_DATA;
  }
  e.FunctionRva = LoadU32(view.Data + functionAt);
  e.Forwarded = e.FunctionRva >= exports.DirectoryRva &&
                e.FunctionRva - exports.DirectoryRva < exports.DirectorySize;
  *exported = e;
  return ERROR_SUCCESS;
}

DWORD PeFindExport(const PeView& view, const PeHeaders& headers, const PeExports& exports,
                   const char* name, PeExport* exported) {
  if (view.Data == nullptr || name == nullptr || exported == nullptr) {
    return ERROR_INVALID_PARAMETER;
  }
  DWORD low = 0, high = exports.NameCount;
  while (low < high) {
    DWORD middle = low + (high - low) / 2;
    PeExport e;
    DWORD result = PeReadExport(view, headers, exports, middle, &e);
    if (result != ERROR_SUCCESS) return result;
    // strcmp's order: bytes as unsigned, a name that ends first is smaller.
    const BYTE* stored = view.Data + e.NameOffset;
    DWORD i = 0;
    while (i < e.NameLength && name[i] != 0 && stored[i] == static_cast<BYTE>(name[i])) ++i;
    int order = static_cast<int>(static_cast<BYTE>(name[i])) -
                static_cast<int>(i < e.NameLength ? stored[i] : 0);
    if (order == 0) {
      *exported = e;
      return ERROR_SUCCESS;
    }
    if (order < 0) high = middle;
    else low = middle + 1;
  }
  return ERROR_PROC_NOT_FOUND;
}

// ---- Resources ----------------------------------------------------------------

DWORD PeOpenResources(const PeView& view, const PeHeaders& headers, PeResources* resources) {
  if (view.Data == nullptr || resources == nullptr) return ERROR_INVALID_PARAMETER;
  const PeDataDirectory& dir = headers.DataDirectories[PeDirResource];
  if (headers.DataDirectoryCount <= PeDirResource || dir.VirtualAddress == 0) {
    return ERROR_RESOURCE_DATA_NOT_FOUND;
  }
  DWORD base = 0;
  // The root must have its 16-byte directory header in the file. Base and Limit are file offsets,
  // while Rva keeps the root's address in memory.
  DWORD result = PeRvaToOffset(view, headers, dir.VirtualAddress, 16, &base);
  if (result != ERROR_SUCCESS) return result;
  // The tree may use everything up to the end of the raw data of the section
  // that holds the root; offsets past it are malformed.
  DWORD limit = view.Size;
  for (DWORD i = 0; i < headers.NumberOfSections; ++i) {
    PeSection s;
    if (PeGetSection(view, headers, i, &s) != ERROR_SUCCESS) break;
    DWORD rawEnd = 0;
    // A section whose raw range wraps cannot be the root's holder. If no section matches, as with
    // a root inside the headers, the limit stays at the end of the view.
    if (!AddOffset(s.PointerToRawData, s.SizeOfRawData, &rawEnd)) continue;
    if (base >= s.PointerToRawData && base < rawEnd) {
      limit = rawEnd < view.Size ? rawEnd : view.Size;
      break;
    }
  }
  resources->Rva = dir.VirtualAddress;
  resources->Base = base;
  resources->Limit = limit;
  return ERROR_SUCCESS;
}

namespace {

// Offsets stored in the tree count from its root; this turns one into a file offset and refuses a
// range that passes Limit. Callers also test the result against the view, since Limit is just a
// field of the structure they were given.
bool InsideTree(const PeResources& r, DWORD relative, DWORD length, DWORD* offset) {
  DWORD at = 0;
  if (!AddOffset(r.Base, relative, &at)) return false;
  if (at > r.Limit || length > r.Limit - at) return false;
  *offset = at;
  return true;
}

}  // namespace

DWORD PeReadResourceDirectory(const PeView& view, const PeResources& resources, DWORD offset,
                              PeResourceDirectory* directory) {
  if (view.Data == nullptr || directory == nullptr) return ERROR_INVALID_PARAMETER;
  // `offset` is a file offset, such as Base or an entry's TargetOffset, not the root-relative
  // number stored in the tree.
  if (offset < resources.Base || !PeInside(view, offset, 16) || offset > resources.Limit ||
      resources.Limit - offset < 16) {
    return ERROR_INVALID_DATA;
  }
  const BYTE* p = view.Data + offset;
  directory->Offset = offset;
  directory->NamedEntries = LoadU16(p + 12);
  directory->IdEntries = LoadU16(p + 14);
  directory->Count = static_cast<DWORD>(directory->NamedEntries) + directory->IdEntries;
  // The whole entry table must fit before Limit. The product cannot overflow: two 16-bit counts
  // add up to at most 131,070 entries.
  if (resources.Limit - offset - 16 < directory->Count * 8u) return ERROR_INVALID_DATA;
  return ERROR_SUCCESS;
}

DWORD PeReadResourceEntry(const PeView& view, const PeResources& resources,
                          const PeResourceDirectory& directory, DWORD index,
                          PeResourceEntry* entry) {
  if (view.Data == nullptr || entry == nullptr) return ERROR_INVALID_PARAMETER;
  if (index >= directory.Count) return ERROR_NOT_FOUND;
  DWORD at = directory.Offset + 16 + 8 * index;
  if (!PeInside(view, at, 8)) return ERROR_INVALID_DATA;
  DWORD nameField = LoadU32(view.Data + at);
  DWORD targetField = LoadU32(view.Data + at + 4);
  PeResourceEntry e;
  ZeroBytes(&e, sizeof(e));
  e.IsNamed = (nameField & 0x80000000u) != 0;
  // With the high bit set, the other 31 bits lead to a 16-bit length followed by that many UTF-16
  // units without a terminator. A field of 0x80000120 puts the length at root + 0x120 and the
  // characters at root + 0x122.
  if (e.IsNamed) {
    DWORD nameAt = 0;
    if (!InsideTree(resources, nameField & 0x7FFFFFFFu, 2, &nameAt) ||
        !PeInside(view, nameAt, 2)) {
      return ERROR_INVALID_DATA;
    }
    e.NameLength = LoadU16(view.Data + nameAt);
    DWORD chars = 0;
    if (!InsideTree(resources, (nameField & 0x7FFFFFFFu) + 2, e.NameLength * 2u, &chars) ||
        !PeInside(view, chars, e.NameLength * 2u)) {
      return ERROR_INVALID_DATA;
    }
    e.NameOffset = chars;
  } else {
    // A numeric key has 16 bits; anything in the upper half is refused, since the cast would turn
    // it into a different id.
    if (nameField > 0xFFFFu) return ERROR_INVALID_DATA;
    e.Id = static_cast<WORD>(nameField);
  }
  // The high bit tells which reader TargetOffset is for: PeReadResourceDirectory when set,
  // PeReadResourceData when clear. The target may point back up the tree, so whoever walks it must
  // limit the depth.
  e.IsDirectory = (targetField & 0x80000000u) != 0;
  // A directory table and a data entry are both 16 bytes.
  if (!InsideTree(resources, targetField & 0x7FFFFFFFu, 16,
                  &e.TargetOffset) ||
      !PeInside(view, e.TargetOffset, 16)) {
    return ERROR_INVALID_DATA;
  }
  *entry = e;
  return ERROR_SUCCESS;
}

DWORD PeReadResourceData(const PeView& view, const PeHeaders& headers,
                         const PeResources& resources, DWORD offset, PeResourceData* data) {
  if (view.Data == nullptr || data == nullptr) return ERROR_INVALID_PARAMETER;
  if (offset < resources.Base || offset > resources.Limit || resources.Limit - offset < 16 ||
      !PeInside(view, offset, 16)) {
    return ERROR_INVALID_DATA;
  }
  const BYTE* p = view.Data + offset;
  PeResourceData r;
  ZeroBytes(&r, sizeof(r));
  r.EntryOffset = offset;
  r.Rva = LoadU32(p);
  r.Size = LoadU32(p + 4);
  r.CodePage = LoadU32(p + 8);
  // Unlike the tree's other offsets, the data's address is an RVA, so it is translated through the
  // section table and may lie in a different section. Type, Name and Language stay 0 here;
  // PeFindResource fills them in.
  DWORD result = PeRvaToOffset(view, headers, r.Rva, r.Size, &r.Offset);
  if (result != ERROR_SUCCESS) return ERROR_INVALID_DATA;
  *data = r;
  return ERROR_SUCCESS;
}

namespace {

// Finds the entry with `id` (or the first for PeAnyId) in a directory;
// `notFound` is the level's error code.
DWORD FindEntry(const PeView& view, const PeResources& resources, DWORD directoryOffset,
                DWORD id, DWORD notFound, PeResourceEntry* found) {
  PeResourceDirectory dir;
  DWORD result = PeReadResourceDirectory(view, resources, directoryOffset, &dir);
  if (result != ERROR_SUCCESS) return result;
  for (DWORD i = 0; i < dir.Count; ++i) {
    PeResourceEntry e;
    result = PeReadResourceEntry(view, resources, dir, i, &e);
    if (result != ERROR_SUCCESS) return result;
    // A named entry matches only PeAnyId, never a number. The scan is linear and does not depend
    // on the entries being sorted, but a malformed entry ahead of the match ends it with an error.
    if (id == PeAnyId || (!e.IsNamed && e.Id == id)) {
      *found = e;
      return ERROR_SUCCESS;
    }
  }
  return notFound;
}

}  // namespace

// Descends exactly three levels, so a tree that loops back on itself cannot keep it running. Each
// step runs only if those before it succeeded, and each level has its own not-found code, which
// lets PeFindVersionResource tell a missing language from a missing type or name.
DWORD PeFindResource(const PeView& view, const PeHeaders& headers, DWORD type, DWORD name,
                     DWORD language, PeResourceData* data) {
  if (view.Data == nullptr || data == nullptr) return ERROR_INVALID_PARAMETER;
  PeResources res;
  DWORD result = PeOpenResources(view, headers, &res);
  PeResourceEntry typeEntry{}, nameEntry{}, langEntry{};
  if (result == ERROR_SUCCESS) {
    result = FindEntry(view, res, res.Base, type, ERROR_RESOURCE_TYPE_NOT_FOUND, &typeEntry);
  }
  // The kind of target is checked before it is followed: a data entry and a directory header have
  // the same size, and one read as the other would give meaningless counts or addresses.
  if (result == ERROR_SUCCESS && !typeEntry.IsDirectory) result = ERROR_INVALID_DATA;
  if (result == ERROR_SUCCESS) {
    result = FindEntry(view, res, typeEntry.TargetOffset, name, ERROR_RESOURCE_NAME_NOT_FOUND,
                       &nameEntry);
  }
  if (result == ERROR_SUCCESS && !nameEntry.IsDirectory) result = ERROR_INVALID_DATA;
  if (result == ERROR_SUCCESS) {
    result = FindEntry(view, res, nameEntry.TargetOffset, language,
                       ERROR_RESOURCE_LANG_NOT_FOUND, &langEntry);
  }
  if (result == ERROR_SUCCESS && langEntry.IsDirectory) result = ERROR_INVALID_DATA;
  PeResourceData r;
  if (result == ERROR_SUCCESS) result = PeReadResourceData(view, headers, res, langEntry.TargetOffset, &r);
  if (result == ERROR_SUCCESS) {
    // A string key has no number and is reported as 0xFFFF; that happens only at a level searched
    // with PeAnyId.
    r.Type = typeEntry.IsNamed ? 0xFFFF : typeEntry.Id;
    r.Name = nameEntry.IsNamed ? 0xFFFF : nameEntry.Id;
    r.Language = langEntry.IsNamed ? 0xFFFF : langEntry.Id;
    *data = r;
  }
  return result;
}

DWORD PeFindVersionResource(const PeView& view, const PeHeaders& headers,
                            PeResourceData* data) {
  // The system's choice for a neutral request on an English (US) system,
  // which is what the host stands in for: neutral, the user's language, its
  // primary language, then whatever comes first.
  static const DWORD kPreferred[] = {0x0000, 0x0409, 0x0009, PeAnyId};
  DWORD result = ERROR_RESOURCE_LANG_NOT_FOUND;
  for (DWORD language : kPreferred) {
    result = PeFindResource(view, headers, PeRtVersion, 1, language, data);
    // Only a missing language leads to the next choice. Success ends the search, and so does a
    // missing type or name or a malformed tree, which another language would not change.
    if (result != ERROR_RESOURCE_LANG_NOT_FOUND) break;
  }
  return result;
}

// ---- Version information ------------------------------------------------------

DWORD VersionReadNode(const BYTE* block, DWORD size, DWORD offset, DWORD limit,
                      VersionNode* node) {
  if (block == nullptr || node == nullptr) return ERROR_INVALID_PARAMETER;
  // `limit` is the end of the enclosing node, so a child cannot reach past its parent. The 6 bytes
  // are the three 16-bit fields read below.
  if (limit > size || offset > limit || limit - offset < 6) return ERROR_INVALID_DATA;
  VersionNode n;
  ZeroBytes(&n, sizeof(n));
  n.Offset = offset;
  n.Length = LoadU16(block + offset);
  n.ValueLength = LoadU16(block + offset + 2);
  n.Type = LoadU16(block + offset + 4);
  // Length covers the header, key, value and children. The minimum of 6 also guarantees that a
  // walk over siblings moves forward.
  if (n.Length < 6 || n.Length > limit - offset) return ERROR_INVALID_DATA;
  n.End = offset + n.Length;
  n.KeyOffset = offset + 6;
  DWORD at = n.KeyOffset;
  for (;;) {
    // The subtraction cannot wrap: `at` starts no later than End and advances by 2 only when at
    // least 2 bytes were left.
    if (n.End - at < 2) return ERROR_INVALID_DATA;  // key without terminator
    if (LoadU16(block + at) == 0) break;
    at += 2;
  }
  n.KeyLength = (at - n.KeyOffset) / 2;
  // Alignment counts from the block's first byte, as the system's own walk
  // does over the copied block.
  if (!AlignUp4(at + 2, &n.ValueOffset)) return ERROR_INVALID_DATA;
  // Text values (Type 1) are counted in characters and others in bytes, so a text length of 6
  // means 12 bytes. For a root with the 15-character key VS_VERSION_INFO and a 52-byte value, the
  // key starts at 6, its terminator at 36, the value at 40 and the children at 92.
  n.ValueBytes = n.Type == 1 ? n.ValueLength * 2u : n.ValueLength;
  DWORD valueEnd = 0;
  if (!AddOffset(n.ValueOffset, n.ValueBytes, &valueEnd) || !AlignUp4(valueEnd, &valueEnd)) {
    return ERROR_INVALID_DATA;
  }
  // Many files pad the last value short of the alignment or store a value
  // length past the node; such values are clipped to the node, not refused.
  if (n.ValueOffset > n.End) n.ValueOffset = n.End;
  // The offset is clipped first, so this subtraction cannot wrap.
  if (n.ValueBytes > n.End - n.ValueOffset) n.ValueBytes = n.End - n.ValueOffset;
  // Taken from the unclipped value end: a value said to run past the node leaves it without
  // children instead of having value bytes read as child nodes.
  n.ChildrenOffset = valueEnd < n.End ? valueEnd : n.End;
  *node = n;
  return ERROR_SUCCESS;
}

DWORD VersionFirstChild(const BYTE* block, DWORD size, const VersionNode& parent,
                        VersionNode* child) {
  if (block == nullptr || child == nullptr) return ERROR_INVALID_PARAMETER;
  if (parent.End > size || parent.ChildrenOffset > parent.End) return ERROR_INVALID_DATA;
  // Too few bytes for a node header, or a zero length word, is padding and means no child. Passing
  // it to VersionReadNode would report a valid leaf as malformed.
  if (parent.End - parent.ChildrenOffset < 6) return ERROR_NOT_FOUND;
  if (LoadU16(block + parent.ChildrenOffset) == 0) return ERROR_NOT_FOUND;
  return VersionReadNode(block, size, parent.ChildrenOffset, parent.End, child);
}

DWORD VersionNextChild(const BYTE* block, DWORD size, const VersionNode& parent,
                       const VersionNode& current, VersionNode* next) {
  if (block == nullptr || next == nullptr) return ERROR_INVALID_PARAMETER;
  DWORD at = 0;
  // A node's Length leaves out the padding after it, so the next sibling starts at the following
  // multiple of 4: an End of 0x96 leads to 0x98. Running out of room is the normal end of the
  // list, not an error.
  if (!AlignUp4(current.End, &at)) return ERROR_NOT_FOUND;
  if (parent.End > size || at >= parent.End || parent.End - at < 6) return ERROR_NOT_FOUND;
  if (LoadU16(block + at) == 0) return ERROR_NOT_FOUND;
  return VersionReadNode(block, size, at, parent.End, next);
}

// Ignores case for A to Z only; other characters must match exactly. The key is read without a
// range check, so the node must come from VersionReadNode on this same block.
bool VersionKeyEquals(const BYTE* block, const VersionNode& node, const WCHAR* key,
                      DWORD keyLength) {
  if (block == nullptr || key == nullptr || node.KeyLength != keyLength) return false;
  for (DWORD i = 0; i < keyLength; ++i) {
    WORD a = LoadU16(block + node.KeyOffset + 2 * i);
    WORD b = static_cast<WORD>(key[i]);
    if (a >= 'A' && a <= 'Z') a = static_cast<WORD>(a + 32);
    if (b >= 'A' && b <= 'Z') b = static_cast<WORD>(b + 32);
    if (a != b) return false;
  }
  return true;
}

DWORD VersionParse(const BYTE* block, DWORD size, VersionInfo* info) {
  if (block == nullptr || info == nullptr) return ERROR_INVALID_PARAMETER;
  VersionInfo v;
  ZeroBytes(&v, sizeof(v));
  DWORD result = VersionReadNode(block, size, 0, size, &v.Root);
  if (result != ERROR_SUCCESS) return result;
  // A block without fixed info is still valid: parsing succeeds and HasFixed stays false, so test
  // it before using Fixed.
  if (v.Root.ValueBytes >= VersionFixedInfoSize &&
      LoadU32(block + v.Root.ValueOffset) == VersionFixedSignature) {
    const BYTE* f = block + v.Root.ValueOffset;
    // The fields are filled by index through a pointer to the first one, so Fixed must remain an
    // unbroken run of DWORDs in stored order, beginning with Signature.
    DWORD* fields = &v.Fixed.Signature;
    for (DWORD i = 0; i < VersionFixedInfoSize / 4; ++i) fields[i] = LoadU32(f + 4 * i);
    v.HasFixed = true;
  }
  *info = v;
  return ERROR_SUCCESS;
}

DWORD VersionQuery(const BYTE* block, DWORD size, const WCHAR* path, VersionNode* node) {
  if (block == nullptr || node == nullptr) return ERROR_INVALID_PARAMETER;
  VersionNode current;
  DWORD result = VersionReadNode(block, size, 0, size, &current);
  if (result != ERROR_SUCCESS) return result;
  // A null path, an empty one or a lone backslash selects the root node. Repeated separators count
  // as one.
  const WCHAR* p = path != nullptr ? path : KEL_W("");
  while (*p != 0) {
    if (*p == u'\\') {
      ++p;
      continue;
    }
    DWORD length = 0;
    while (p[length] != 0 && p[length] != u'\\') ++length;
    VersionNode child;
    result = VersionFirstChild(block, size, current, &child);
    // Siblings are tried in stored order and the first match is taken; there is no return to a
    // later node of the same name if the rest of the path fails below it.
    while (result == ERROR_SUCCESS && !VersionKeyEquals(block, child, p, length)) {
      VersionNode next;
      result = VersionNextChild(block, size, current, child, &next);
      child = next;
    }
    if (result != ERROR_SUCCESS) {
      // A missing path component gets its own code, while damage met during the walk is passed on
      // unchanged.
      return result == ERROR_NOT_FOUND ? ERROR_RESOURCE_TYPE_NOT_FOUND : result;
    }
    current = child;
    p += length;
  }
  *node = current;
  return ERROR_SUCCESS;
}

DWORD VersionFindString(const BYTE* block, DWORD size, const WCHAR* table, const WCHAR* key,
                        VersionString* string) {
  if (block == nullptr || table == nullptr || key == nullptr || string == nullptr) {
    return ERROR_INVALID_PARAMETER;
  }
  // Built as a path so the lookup is exactly the one VerQueryValueW makes.
  WCHAR path[128];
  DWORD n = 0;
  const WCHAR* parts[3] = {KEL_W("StringFileInfo"), table, key};
  for (const WCHAR* part : parts) {
    if (n + 1 >= 128) return ERROR_INVALID_PARAMETER;
    path[n++] = u'\\';
    for (const WCHAR* c = part; *c != 0; ++c) {
      // A backslash inside the table or key would add a path level, so it is refused. One place is
      // kept for the terminator: \"\\StringFileInfo\\\", an 8-character table and a separator take
      // 25 of the 127 usable characters, leaving 102 for the key.
      if (*c == u'\\' || n + 1 >= 128) return ERROR_INVALID_PARAMETER;
      path[n++] = *c;
    }
  }
  path[n] = 0;
  VersionNode node;
  DWORD result = VersionQuery(block, size, path, &node);
  if (result != ERROR_SUCCESS) return result;
  string->Node = node;
  string->KeyOffset = node.KeyOffset;
  string->KeyLength = node.KeyLength;
  string->ValueOffset = node.ValueOffset;
  // This is the length as stored, which may exceed the node; Node.ValueBytes is the one clipped to
  // it.
  string->StoredLength = node.ValueLength;
  return ERROR_SUCCESS;
}

DWORD VersionGetTranslations(const BYTE* block, DWORD size, DWORD* offset, DWORD* bytes) {
  if (block == nullptr || offset == nullptr || bytes == nullptr) return ERROR_INVALID_PARAMETER;
  VersionNode node;
  DWORD result = VersionQuery(block, size, KEL_W("\\VarFileInfo\\Translation"), &node);
  // The range returned is clipped to its node and may be empty, so the caller must check `bytes`
  // before reading a language and code page pair from it.
  if (result != ERROR_SUCCESS) return result;
  *offset = node.ValueOffset;
  *bytes = node.ValueBytes;
  return ERROR_SUCCESS;
}

// ---- Checksum and certificate table --------------------------------------------

DWORD PeComputeChecksum(const BYTE* data, DWORD size, DWORD checkSumOffset) {
  if (data == nullptr) return 0;
  // The field itself counts as zero, wherever it lies.
  auto byteAt = [&](DWORD i) -> DWORD {
    // Lets an odd-sized file be summed in 16-bit words: its last byte is paired with 0.
    if (i >= size) return 0;
    // Written as a difference because checkSumOffset + 4 could wrap.
    if (i >= checkSumOffset && i - checkSumOffset < 4) return 0;
    return data[i];
  };
  uint64_t sum = 0;
  for (DWORD i = 0; i < size; i += 2) {
    sum += byteAt(i) | (byteAt(i + 1) << 8);
    // The carry out of 16 bits is added back at the bottom: 0xFFFF + 2 = 0x10001 becomes 2.
    sum = (sum & 0xFFFFu) + (sum >> 16);
    // For a size of 0xFFFFFFFF the last index is 0xFFFFFFFE, and adding 2 would wrap to 0 and
    // start the loop over.
    if (i > 0xFFFFFFFDu) break;
  }
  sum = (sum & 0xFFFFu) + (sum >> 16);
  // The result is the folded 16-bit sum plus the file's length, so it is normally wider than 16
  // bits.
  return static_cast<DWORD>(sum & 0xFFFFu) + size;
}

DWORD PeGetCertificateTable(const PeView& view, const PeHeaders& headers,
                            PeCertificateTable* table) {
  if (view.Data == nullptr || table == nullptr) return ERROR_INVALID_PARAMETER;
  // This directory's VirtualAddress is a file offset, not an RVA, so it is checked against the
  // view directly and must not go through PeRvaToOffset.
  const PeDataDirectory& dir = headers.DataDirectories[PeDirSecurity];
  if (headers.DataDirectoryCount <= PeDirSecurity || (dir.VirtualAddress == 0 && dir.Size == 0)) {
    return ERROR_NOT_FOUND;
  }
  // Only an entry with both fields 0 means unsigned; a half-filled one is malformed. The 8 bytes
  // are the smallest possible certificate header.
  if (dir.VirtualAddress == 0 || !PeInside(view, dir.VirtualAddress, dir.Size) || dir.Size < 8) {
    return ERROR_INVALID_DATA;
  }
  table->Offset = dir.VirtualAddress;
  table->Size = dir.Size;
  return ERROR_SUCCESS;
}

DWORD PeReadCertificate(const PeView& view, const PeCertificateTable& table, DWORD offset,
                        PeCertificate* certificate) {
  if (view.Data == nullptr || certificate == nullptr) return ERROR_INVALID_PARAMETER;
  DWORD tableEnd = 0;
  if (!AddOffset(table.Offset, table.Size, &tableEnd) || !PeInside(view, table.Offset, table.Size)) {
    return ERROR_INVALID_DATA;
  }
  // To walk the table, start at table.Offset and pass each NextOffset back in; ERROR_NOT_FOUND
  // marks the end.
  if (offset < table.Offset || offset >= tableEnd) return ERROR_NOT_FOUND;
  if (tableEnd - offset < 8) return ERROR_INVALID_DATA;
  const BYTE* p = view.Data + offset;
  PeCertificate c;
  c.Offset = offset;
  c.Length = LoadU32(p);
  c.Revision = LoadU16(p + 4);
  c.CertificateType = LoadU16(p + 6);
  // Length includes the 8-byte header, so a smaller one would make DataLength wrap and could stop
  // the walk from advancing.
  if (c.Length < 8 || c.Length > tableEnd - offset) return ERROR_INVALID_DATA;
  c.DataOffset = offset + 8;
  c.DataLength = c.Length - 8;
  DWORD end = offset + c.Length;
  // Entries start on 8-byte boundaries: one at 0x1000 of length 0x5C5 ends at 0x15C5, and the next
  // starts at 0x15C8. After the last entry the result may lie past the table, which the next call
  // reports as the end; where rounding would wrap, tableEnd serves the same purpose.
  c.NextOffset = end > 0xFFFFFFF8u ? tableEnd : ((end + 7u) & ~7u);
  *certificate = c;
  return ERROR_SUCCESS;
}
