// Test-only builders of small PE images, resource trees and version blocks,
// so that each test states the one field it varies. Header-only, for every
// test program of both builds.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace keltest {

using Bytes = std::vector<uint8_t>;

inline void Put16(Bytes& b, size_t at, uint32_t v) {
  if (b.size() < at + 2) b.resize(at + 2);
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
inline void Put32(Bytes& b, size_t at, uint32_t v) {
  Put16(b, at, v & 0xFFFF);
  Put16(b, at + 2, v >> 16);
}
inline void Append16(Bytes& b, uint32_t v) { Put16(b, b.size(), v); }
inline void Append32(Bytes& b, uint32_t v) { Put32(b, b.size(), v); }
inline void Align(Bytes& b, size_t to) {
  while (b.size() % to != 0) b.push_back(0);
}

struct Section {
  std::string Name;  // up to 8 bytes, padded with zeros (may hold any bytes)
  uint32_t VirtualAddress = 0;
  uint32_t VirtualSize = 0;
  uint32_t PointerToRawData = 0;  // 0: placed after the previous section
  Bytes Data;
  bool KeepZeroPointer = false;   // write PointerToRawData 0 as given
  uint32_t Characteristics = 0x40000040;  // initialised data, readable
};

// Code, executable, readable: what a linker gives .text.
constexpr uint32_t kCodeSection = 0x60000020;

struct Image {
  bool Pe32Plus = false;
  uint16_t Machine = 0;               // 0: i386, or x86-64 for PE32+
  uint16_t Characteristics = 0x0102;  // an executable for a 32-bit machine
  uint32_t PeOffset = 0x80;
  uint16_t SizeOfOptionalHeader = 0;  // 0: the usual size for the kind
  uint32_t NumberOfRvaAndSizes = 16;
  uint32_t SizeOfHeaders = 0x400;  // also where the first section's data goes
  uint32_t ExportRva = 0, ExportSize = 0;
  uint32_t ResourceRva = 0, ResourceSize = 0;
  uint32_t SecurityOffset = 0, SecuritySize = 0;
  std::vector<Section> Sections;
};

constexpr uint32_t kFileAlignment = 0x200;

// Lays out headers and sections; section data starts at SizeOfHeaders unless
// given.
inline Bytes BuildImage(const Image& spec) {
  Bytes b(0x40, 0);
  b[0] = 'M';
  b[1] = 'Z';
  Put32(b, 0x3C, spec.PeOffset);
  size_t pe = spec.PeOffset;
  Put32(b, pe, 0x00004550);
  Put16(b, pe + 4, spec.Machine != 0 ? spec.Machine : spec.Pe32Plus ? 0x8664 : 0x14C);
  Put16(b, pe + 6, static_cast<uint32_t>(spec.Sections.size()));
  uint16_t optSize = spec.SizeOfOptionalHeader;
  uint32_t fixed = spec.Pe32Plus ? 112 : 96;
  if (optSize == 0) optSize = static_cast<uint16_t>(fixed + 8 * spec.NumberOfRvaAndSizes);
  Put16(b, pe + 20, optSize);
  Put16(b, pe + 22, spec.Characteristics);
  size_t opt = pe + 24;
  b.resize(opt + optSize, 0);
  Put16(b, opt, spec.Pe32Plus ? 0x20B : 0x10B);
  Put32(b, opt + 32, 0x1000);
  Put32(b, opt + 36, kFileAlignment);
  Put32(b, opt + 60, spec.SizeOfHeaders);
  if (fixed <= optSize) Put32(b, opt + fixed - 4, spec.NumberOfRvaAndSizes);
  auto dir = [&](uint32_t index, uint32_t a, uint32_t s) {
    size_t at = opt + fixed + 8 * index;
    if (at + 8 <= opt + optSize) {
      Put32(b, at, a);
      Put32(b, at + 4, s);
    }
  };
  dir(0, spec.ExportRva, spec.ExportSize);
  dir(2, spec.ResourceRva, spec.ResourceSize);
  dir(4, spec.SecurityOffset, spec.SecuritySize);
  size_t table = opt + optSize;
  uint32_t next = spec.SizeOfHeaders;
  uint32_t sizeOfImage = 0x1000;
  for (size_t i = 0; i < spec.Sections.size(); ++i) {
    const Section& s = spec.Sections[i];
    size_t h = table + 40 * i;
    if (b.size() < h + 40) b.resize(h + 40, 0);  // grows only: earlier data stays
    for (size_t k = 0; k < 8 && k < s.Name.size(); ++k) b[h + k] = static_cast<uint8_t>(s.Name[k]);
    uint32_t rawSize = static_cast<uint32_t>((s.Data.size() + kFileAlignment - 1) / kFileAlignment *
                                             kFileAlignment);
    uint32_t raw = s.PointerToRawData != 0 || s.KeepZeroPointer ? s.PointerToRawData : next;
    if (s.Data.empty()) rawSize = 0;
    Put32(b, h + 8, s.VirtualSize != 0 ? s.VirtualSize : static_cast<uint32_t>(s.Data.size()));
    Put32(b, h + 12, s.VirtualAddress);
    Put32(b, h + 16, rawSize);
    Put32(b, h + 20, raw);
    Put32(b, h + 36, s.Characteristics);
    if (rawSize != 0 && raw != 0) {
      if (b.size() < raw + rawSize) b.resize(raw + rawSize, 0);
      std::memcpy(b.data() + raw, s.Data.data(), s.Data.size());
      if (raw + rawSize > next) next = raw + rawSize;
    }
    uint32_t end = s.VirtualAddress + (s.VirtualSize != 0 ? s.VirtualSize : rawSize);
    if (end > sizeOfImage) sizeOfImage = (end + 0xFFF) & ~0xFFFu;
  }
  if (b.size() < spec.SizeOfHeaders) b.resize(spec.SizeOfHeaders, 0);
  Put32(b, opt + 56, sizeOfImage);
  return b;
}

// The smallest image that the Loader and the engine take for a setup
// executable: the PE header at kSetupPeOffset and one section named `name`
// whose raw data, `payload`, starts at kSetupDataOffset.
constexpr uint32_t kSetupPeOffset = 0x40;
constexpr uint32_t kSetupDataOffset = 0x200;
inline Bytes ImageWithSection(const std::string& name, const Bytes& payload) {
  Image spec;
  spec.PeOffset = kSetupPeOffset;
  spec.SizeOfHeaders = kSetupDataOffset;
  Section section;
  section.Name = name;
  section.VirtualAddress = 0x1000;
  section.Data = payload;
  spec.Sections = {section};
  return BuildImage(spec);
}

// ---- Resource trees (numeric ids only) --------------------------------------

struct Resource {
  uint16_t Type;
  uint16_t Name;
  uint16_t Language;
  Bytes Data;
};

// The bytes of a resource section placed at `rva`: root, one directory per
// type and per name, data entries, then the data.
inline Bytes BuildResourceSection(const std::vector<Resource>& resources, uint32_t rva) {
  // Types and names in the order given; duplicates are grouped.
  std::vector<uint16_t> types;
  for (const Resource& r : resources) {
    bool seen = false;
    for (uint16_t t : types) seen = seen || t == r.Type;
    if (!seen) types.push_back(r.Type);
  }
  struct NameDir {
    uint16_t Type, Name;
    std::vector<size_t> Items;
  };
  std::vector<NameDir> names;
  for (size_t i = 0; i < resources.size(); ++i) {
    const Resource& r = resources[i];
    NameDir* found = nullptr;
    for (NameDir& n : names) {
      if (n.Type == r.Type && n.Name == r.Name) found = &n;
    }
    if (found == nullptr) {
      names.push_back({r.Type, r.Name, {}});
      found = &names.back();
    }
    found->Items.push_back(i);
  }
  auto namesOf = [&](uint16_t type) {
    std::vector<size_t> list;
    for (size_t i = 0; i < names.size(); ++i) {
      if (names[i].Type == type) list.push_back(i);
    }
    return list;
  };
  // Offsets: root, type dirs, name dirs (language level), data entries, data.
  size_t at = 16 + 8 * types.size();
  std::vector<size_t> typeDir(types.size()), nameDir(names.size()), entry(resources.size()),
      data(resources.size());
  for (size_t t = 0; t < types.size(); ++t) {
    typeDir[t] = at;
    at += 16 + 8 * namesOf(types[t]).size();
  }
  for (size_t n = 0; n < names.size(); ++n) {
    nameDir[n] = at;
    at += 16 + 8 * names[n].Items.size();
  }
  for (size_t i = 0; i < resources.size(); ++i) {
    entry[i] = at;
    at += 16;
  }
  for (size_t i = 0; i < resources.size(); ++i) {
    at = (at + 7) & ~size_t(7);
    data[i] = at;
    at += resources[i].Data.size();
  }
  Bytes b(at, 0);
  Put16(b, 14, static_cast<uint32_t>(types.size()));
  for (size_t t = 0; t < types.size(); ++t) {
    Put32(b, 16 + 8 * t, types[t]);
    Put32(b, 16 + 8 * t + 4, 0x80000000u | static_cast<uint32_t>(typeDir[t]));
    std::vector<size_t> list = namesOf(types[t]);
    Put16(b, typeDir[t] + 14, static_cast<uint32_t>(list.size()));
    for (size_t k = 0; k < list.size(); ++k) {
      Put32(b, typeDir[t] + 16 + 8 * k, names[list[k]].Name);
      Put32(b, typeDir[t] + 20 + 8 * k, 0x80000000u | static_cast<uint32_t>(nameDir[list[k]]));
    }
  }
  for (size_t n = 0; n < names.size(); ++n) {
    Put16(b, nameDir[n] + 14, static_cast<uint32_t>(names[n].Items.size()));
    for (size_t k = 0; k < names[n].Items.size(); ++k) {
      size_t i = names[n].Items[k];
      Put32(b, nameDir[n] + 16 + 8 * k, resources[i].Language);
      Put32(b, nameDir[n] + 20 + 8 * k, static_cast<uint32_t>(entry[i]));
    }
  }
  for (size_t i = 0; i < resources.size(); ++i) {
    Put32(b, entry[i], rva + static_cast<uint32_t>(data[i]));
    Put32(b, entry[i] + 4, static_cast<uint32_t>(resources[i].Data.size()));
    std::memcpy(b.data() + data[i], resources[i].Data.data(), resources[i].Data.size());
  }
  return b;
}

// An image with one .text section and a .rsrc section holding `resources`.
inline Bytes BuildImageWithResources(const std::vector<Resource>& resources) {
  Image spec;
  Section text;
  text.Name = ".text";
  text.VirtualAddress = 0x1000;
  text.Data = Bytes(16, 0xC3);
  Section rsrc;
  rsrc.Name = ".rsrc";
  rsrc.VirtualAddress = 0x2000;
  rsrc.Data = BuildResourceSection(resources, 0x2000);
  spec.ResourceRva = 0x2000;
  spec.ResourceSize = static_cast<uint32_t>(rsrc.Data.size());
  spec.Sections = {text, rsrc};
  return BuildImage(spec);
}

// ---- Export tables ---------------------------------------------------------

// An export directory as a linker writes one, ordinal base 1: the function
// table, then the names in the order given (a linker sorts them; a test may
// not) with the index of the function each names.
struct ExportTable {
  std::vector<uint32_t> Functions;  // RVAs
  std::vector<std::pair<std::string, uint16_t>> Names;
};

// The bytes of an export section placed at `rva`: the directory, the three
// tables, the names, the library's own name.
inline Bytes BuildExportSection(const ExportTable& table, uint32_t rva) {
  uint32_t functions = 40;
  uint32_t names = functions + 4 * static_cast<uint32_t>(table.Functions.size());
  uint32_t ordinals = names + 4 * static_cast<uint32_t>(table.Names.size());
  Bytes b(ordinals + 2 * table.Names.size(), 0);
  for (size_t i = 0; i < table.Functions.size(); ++i) Put32(b, functions + 4 * i, table.Functions[i]);
  for (size_t i = 0; i < table.Names.size(); ++i) {
    Put32(b, names + 4 * i, rva + static_cast<uint32_t>(b.size()));
    Put16(b, ordinals + 2 * i, table.Names[i].second);
    const std::string& name = table.Names[i].first;
    b.insert(b.end(), name.begin(), name.end());
    b.push_back(0);
  }
  Put32(b, 12, rva + static_cast<uint32_t>(b.size()));
  for (char c : std::string("test.dll")) b.push_back(static_cast<uint8_t>(c));
  b.push_back(0);
  Put32(b, 16, 1);
  Put32(b, 20, static_cast<uint32_t>(table.Functions.size()));
  Put32(b, 24, static_cast<uint32_t>(table.Names.size()));
  Put32(b, 28, table.Functions.empty() ? 0 : rva + functions);
  Put32(b, 32, table.Names.empty() ? 0 : rva + names);
  Put32(b, 36, table.Names.empty() ? 0 : rva + ordinals);
  return b;
}

// Where BuildDll puts its code: the RVA of the first byte of .text.
constexpr uint32_t kDllCodeRva = 0x1000;

// A 32-bit DLL: .text (16 bytes of code at kDllCodeRva), .rsrc with
// `resources` and .edata with `exports`, each left out when empty.
inline Bytes BuildDll(const ExportTable& exports, const std::vector<Resource>& resources) {
  Image spec;
  spec.Characteristics = 0x2102;  // executable, 32-bit machine, DLL
  Section text;
  text.Name = ".text";
  text.VirtualAddress = kDllCodeRva;
  text.Data = Bytes(16, 0xC3);
  text.Characteristics = kCodeSection;
  spec.Sections = {text};
  uint32_t next = 0x2000;
  if (!resources.empty()) {
    Section rsrc;
    rsrc.Name = ".rsrc";
    rsrc.VirtualAddress = next;
    rsrc.Data = BuildResourceSection(resources, next);
    spec.ResourceRva = next;
    spec.ResourceSize = static_cast<uint32_t>(rsrc.Data.size());
    next += (spec.ResourceSize + 0xFFF) & ~0xFFFu;
    spec.Sections.push_back(rsrc);
  }
  if (!exports.Functions.empty() || !exports.Names.empty()) {
    Section edata;
    edata.Name = ".edata";
    edata.VirtualAddress = next;
    edata.Data = BuildExportSection(exports, next);
    spec.ExportRva = next;
    spec.ExportSize = static_cast<uint32_t>(edata.Data.size());
    spec.Sections.push_back(edata);
  }
  return BuildImage(spec);
}

// ---- Version blocks ----------------------------------------------------------

inline Bytes Utf16(const std::u16string& s, bool terminate) {
  Bytes b;
  for (char16_t c : s) Append16(b, c);
  if (terminate) Append16(b, 0);
  return b;
}

// One node; `valueLength` is stored as given (characters for text, bytes for
// binary) and `value` written as given, so tests can make them disagree.
inline Bytes VersionNodeBytes(const std::u16string& key, uint16_t type, uint16_t valueLength,
                              const Bytes& value, const std::vector<Bytes>& children) {
  Bytes b(6, 0);
  Bytes k = Utf16(key, true);
  b.insert(b.end(), k.begin(), k.end());
  Align(b, 4);
  b.insert(b.end(), value.begin(), value.end());
  for (const Bytes& c : children) {
    Align(b, 4);
    b.insert(b.end(), c.begin(), c.end());
  }
  Put16(b, 0, static_cast<uint32_t>(b.size()));
  Put16(b, 2, valueLength);
  Put16(b, 4, type);
  return b;
}

// A text string whose stored length counts the terminator (or `stored`).
inline Bytes VersionStringBytes(const std::u16string& key, const std::u16string& value,
                                int stored = -1) {
  Bytes v = Utf16(value, true);
  uint16_t length = stored >= 0 ? static_cast<uint16_t>(stored)
                                : static_cast<uint16_t>(value.size() + 1);
  return VersionNodeBytes(key, 1, length, v, {});
}

inline Bytes TranslationBytes(const std::vector<std::pair<uint16_t, uint16_t>>& pairs,
                              int storedBytes = -1) {
  Bytes v;
  for (auto& p : pairs) {
    Append16(v, p.first);
    Append16(v, p.second);
  }
  uint16_t length = storedBytes >= 0 ? static_cast<uint16_t>(storedBytes)
                                     : static_cast<uint16_t>(v.size());
  Bytes t = VersionNodeBytes(u"Translation", 0, length, v, {});
  return VersionNodeBytes(u"VarFileInfo", 1, 0, {}, {t});
}

inline Bytes FixedInfoBytes() {
  Bytes f;
  uint32_t fields[13] = {0xFEEF04BD, 0x00010000, 0x00010002, 0x00030004, 0x00010002, 0x00030004,
                         0x3F,       0,          0x00040004, 1,          0,          0,
                         0};
  for (uint32_t v : fields) Append32(f, v);
  return f;
}

// VS_VERSION_INFO with the fixed info and the given StringFileInfo tables
// (name, strings) and translation node.
inline Bytes VersionBlock(const std::vector<std::pair<std::u16string, std::vector<Bytes>>>& tables,
                          const Bytes& varFileInfo) {
  std::vector<Bytes> tableNodes;
  for (auto& t : tables) tableNodes.push_back(VersionNodeBytes(t.first, 1, 0, {}, t.second));
  std::vector<Bytes> children;
  if (!tableNodes.empty()) children.push_back(VersionNodeBytes(u"StringFileInfo", 1, 0, {}, tableNodes));
  if (!varFileInfo.empty()) children.push_back(varFileInfo);
  return VersionNodeBytes(u"VS_VERSION_INFO", 0, 52, FixedInfoBytes(), children);
}

inline Bytes ImageWithVersion(const Bytes& block, uint16_t language = 0) {
  return BuildImageWithResources({{16, 1, language, block}});
}

}  // namespace keltest
