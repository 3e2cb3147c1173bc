#include <map>
#include <set>

#include "kel/common.h"
#include "kel/pe_writer.h"
#include "kel/utf.h"

namespace {

constexpr DWORD ScnCode = 0x00000020u;
constexpr DWORD ScnInitializedData = 0x00000040u;
constexpr DWORD ScnDiscardable = 0x02000000u;
constexpr DWORD ScnExecute = 0x20000000u;
constexpr DWORD ScnWrite = 0x80000000u;
constexpr WORD RelocAbsolute = 0;  // padding
constexpr WORD RelocHighLow = 3;

void SetMessage(std::string* message, const std::string& text) {
  if (message != nullptr) *message = text;
}

// Named ids first, in code-unit order, then numbers ascending: the order the
// system's binary search over a directory expects.
struct IdLess {
  bool operator()(const ResourceId& a, const ResourceId& b) const {
    if (a.IsNamed != b.IsNamed) return a.IsNamed;
    return a.IsNamed ? a.Name < b.Name : a.Id < b.Id;
  }
};

ResourceId ReadId(const PeView& view, const PeResourceEntry& entry) {
  ResourceId id;
  id.IsNamed = entry.IsNamed;
  if (!entry.IsNamed) {
    id.Id = entry.Id;
    return id;
  }
  for (WORD i = 0; i < entry.NameLength; ++i) {
    id.Name += static_cast<char16_t>(LoadU16(view.Data + entry.NameOffset + 2 * i));
  }
  return id;
}

std::string Describe(const ResourceId& id) {
  return id.IsNamed ? "\"" + Utf16ToUtf8(id.Name) + "\"" : std::to_string(id.Id);
}

struct TreeWalk {
  PeView View;
  PeHeaders Headers;
  PeResources Resources;
  std::set<DWORD> Seen;  // directories and data entries reached
  uint64_t DataBytes = 0;
  std::vector<ResourceItem>* Items;

  DWORD Directory(DWORD offset, PeResourceDirectory* directory) {
    if (!Seen.insert(offset).second) return ERROR_INVALID_DATA;
    return PeReadResourceDirectory(View, Resources, offset, directory);
  }

  // Level 0 types, 1 names, 2 languages.
  DWORD Walk(DWORD offset, int level, ResourceItem* item) {
    PeResourceDirectory directory;
    DWORD result = Directory(offset, &directory);
    for (DWORD i = 0; result == ERROR_SUCCESS && i < directory.Count; ++i) {
      PeResourceEntry entry;
      result = PeReadResourceEntry(View, Resources, directory, i, &entry);
      if (result != ERROR_SUCCESS) break;
      if (entry.IsDirectory != (level < 2) || (level == 2 && entry.IsNamed)) {
        result = ERROR_INVALID_DATA;
        break;
      }
      if (level == 0) item->Type = ReadId(View, entry);
      if (level == 1) item->Name = ReadId(View, entry);
      if (level < 2) {
        result = Walk(entry.TargetOffset, level + 1, item);
        continue;
      }
      item->Language = entry.Id;
      PeResourceData data;
      if (!Seen.insert(entry.TargetOffset).second) result = ERROR_INVALID_DATA;
      if (result == ERROR_SUCCESS) {
        result = PeReadResourceData(View, Headers, Resources, entry.TargetOffset, &data);
      }
      DataBytes += data.Size;
      if (result == ERROR_SUCCESS && DataBytes > View.Size) result = ERROR_INVALID_DATA;
      if (result == ERROR_SUCCESS) {
        item->CodePage = data.CodePage;
        item->Data.assign(View.Data + data.Offset, View.Data + data.Offset + data.Size);
        Items->push_back(*item);
      }
    }
    return result;
  }
};

// Appends little-endian fields to a growing section.
void Put32(std::vector<BYTE>* b, size_t at, DWORD value) { StoreU32(b->data() + at, value); }

}  // namespace

bool operator==(const ResourceId& a, const ResourceId& b) {
  return a.IsNamed == b.IsNamed && (a.IsNamed ? a.Name == b.Name : a.Id == b.Id);
}

DWORD PeReadResources(const BYTE* image, DWORD size, std::vector<ResourceItem>* items,
                      std::string* message) {
  if (items == nullptr) return ERROR_INVALID_PARAMETER;
  TreeWalk walk;
  walk.View = PeView{image, size};
  std::vector<ResourceItem> found;
  walk.Items = &found;
  if (image == nullptr || PeReadHeaders(walk.View, &walk.Headers) != ERROR_SUCCESS) {
    SetMessage(message, "not a PE image");
    return ERROR_BAD_EXE_FORMAT;
  }
  DWORD result = PeOpenResources(walk.View, walk.Headers, &walk.Resources);
  if (result == ERROR_RESOURCE_DATA_NOT_FOUND) {
    SetMessage(message, "the image has no resources");
    return result;
  }
  ResourceItem item;
  if (result == ERROR_SUCCESS) result = walk.Walk(walk.Resources.Base, 0, &item);
  if (result != ERROR_SUCCESS) {
    SetMessage(message, "the resource directory is malformed");
    return ERROR_INVALID_DATA;
  }
  *items = std::move(found);
  return ERROR_SUCCESS;
}

DWORD PeBuildResourceSection(const std::vector<ResourceItem>& items, DWORD rva,
                             std::vector<BYTE>* section, std::string* message) {
  if (section == nullptr) return ERROR_INVALID_PARAMETER;
  using Languages = std::map<WORD, const ResourceItem*>;
  using Names = std::map<ResourceId, Languages, IdLess>;
  std::map<ResourceId, Names, IdLess> tree;
  for (const ResourceItem& item : items) {
    const ResourceItem*& slot = tree[item.Type][item.Name][item.Language];
    if (slot != nullptr) {
      SetMessage(message, "two resources of type " + Describe(item.Type) + ", name " +
                              Describe(item.Name) + ", language " + std::to_string(item.Language));
      return ERROR_INVALID_DATA;
    }
    slot = &item;
  }
  // Offsets: the root, the type level's directories, the name level's, the
  // data entries, the names, then the data.
  uint64_t at = 16 + 8 * uint64_t{tree.size()};
  std::vector<uint64_t> typeDirs, nameDirs, dataEntries;
  for (const auto& type : tree) {
    typeDirs.push_back(at);
    at += 16 + 8 * uint64_t{type.second.size()};
  }
  for (const auto& type : tree) {
    for (const auto& name : type.second) {
      nameDirs.push_back(at);
      at += 16 + 8 * uint64_t{name.second.size()};
    }
  }
  for (const auto& type : tree) {
    for (const auto& name : type.second) {
      for (size_t i = 0; i < name.second.size(); ++i) {
        dataEntries.push_back(at);
        at += 16;
      }
    }
  }
  std::map<std::u16string, uint64_t> strings;
  for (const auto& type : tree) {
    for (const auto& name : type.second) {
      for (const ResourceId* id : {&type.first, &name.first}) {
        if (id->IsNamed && strings.emplace(id->Name, at).second) {
          if (id->Name.size() > 0xFFFF) return ERROR_INVALID_DATA;
          at += 2 + 2 * uint64_t{id->Name.size()};
        }
      }
    }
  }
  std::vector<uint64_t> data;
  for (const auto& type : tree) {
    for (const auto& name : type.second) {
      for (const auto& language : name.second) {
        at = (at + 7) & ~uint64_t{7};
        data.push_back(at);
        at += language.second->Data.size();
      }
    }
  }
  if (at > 0x7FFFFFFFu || uint64_t{rva} + at > 0xFFFFFFFFu) {
    SetMessage(message, "the resources would not fit a PE32 image");
    return ERROR_FILE_TOO_LARGE;
  }
  std::vector<BYTE> b(static_cast<size_t>(at), 0);
  auto directory = [&](uint64_t offset, size_t named, size_t ids) {
    StoreU16(b.data() + offset + 12, static_cast<WORD>(named));
    StoreU16(b.data() + offset + 14, static_cast<WORD>(ids));
  };
  auto entry = [&](uint64_t offset, const ResourceId& id, uint64_t target, bool isDirectory) {
    DWORD name = id.IsNamed ? 0x80000000u | static_cast<DWORD>(strings[id.Name]) : id.Id;
    Put32(&b, offset, name);
    Put32(&b, offset + 4, static_cast<DWORD>(target) | (isDirectory ? 0x80000000u : 0));
  };
  auto namedCount = [](const auto& level) {
    size_t n = 0;
    for (const auto& e : level) n += e.first.IsNamed ? 1 : 0;
    return n;
  };
  if (tree.size() > 0xFFFF) return ERROR_INVALID_DATA;
  directory(0, namedCount(tree), tree.size() - namedCount(tree));
  size_t t = 0, n = 0, d = 0;
  for (const auto& type : tree) {
    entry(16 + 8 * t, type.first, typeDirs[t], true);
    const Names& names = type.second;
    if (names.size() > 0xFFFF) return ERROR_INVALID_DATA;
    directory(typeDirs[t], namedCount(names), names.size() - namedCount(names));
    size_t k = 0;
    for (const auto& name : names) {
      entry(typeDirs[t] + 16 + 8 * k, name.first, nameDirs[n], true);
      const Languages& languages = name.second;
      if (languages.size() > 0xFFFF) return ERROR_INVALID_DATA;
      directory(nameDirs[n], 0, languages.size());
      size_t l = 0;
      for (const auto& language : languages) {
        ResourceId id;
        id.Id = language.first;
        entry(nameDirs[n] + 16 + 8 * l, id, dataEntries[d], false);
        const ResourceItem& item = *language.second;
        Put32(&b, dataEntries[d], rva + static_cast<DWORD>(data[d]));
        Put32(&b, dataEntries[d] + 4, static_cast<DWORD>(item.Data.size()));
        Put32(&b, dataEntries[d] + 8, item.CodePage);
        if (!item.Data.empty()) CopyBytes(b.data() + data[d], item.Data.data(), item.Data.size());
        ++l;
        ++d;
      }
      ++k;
      ++n;
    }
    ++t;
  }
  for (const auto& [text, offset] : strings) {
    StoreU16(b.data() + offset, static_cast<WORD>(text.size()));
    for (size_t i = 0; i < text.size(); ++i) StoreU16(b.data() + offset + 2 + 2 * i, text[i]);
  }
  *section = std::move(b);
  return ERROR_SUCCESS;
}

namespace {

// Why the sections behind the resources may not move, or empty when they may:
// only discardable data that nothing reaches but through the relocation
// directory, which follows them, and no relocated address that points at or
// past the resources.
std::string CheckMovable(const PeView& view, const PeHeaders& h, DWORD index,
                         const PeSection& rsrc) {
  const DWORD start = rsrc.VirtualAddress;
  bool behind = false;
  for (DWORD i = index + 1; i < h.NumberOfSections; ++i) {
    PeSection s;
    if (PeGetSection(view, h, i, &s) != ERROR_SUCCESS) return "the section table is damaged";
    behind = true;
    if ((s.Characteristics & ScnDiscardable) == 0 ||
        (s.Characteristics & (ScnCode | ScnExecute | ScnWrite)) != 0) {
      std::string name(reinterpret_cast<const char*>(s.Name), 8);
      return "the section " + name.substr(0, name.find('\0')) +
             " behind the resources holds code or data the program uses";
    }
  }
  for (DWORD i = 0; i < h.DataDirectoryCount; ++i) {
    const PeDataDirectory& d = h.DataDirectories[i];
    if (i == PeDirResource || i == PeDirSecurity || d.VirtualAddress == 0) continue;
    if (i == PeDirBaseReloc && d.VirtualAddress >= start + rsrc.SizeOfRawData) continue;
    if (uint64_t{d.VirtualAddress} + d.Size > start) {
      return "data directory " + std::to_string(i) + " points into the resources or behind them";
    }
  }
  // The debug directory's entries name their data by address and by file
  // offset; data behind the resources would be left where they were.
  const PeDataDirectory& debug = h.DataDirectories[PeDirDebug];
  DWORD debugAt = 0;
  if (h.DataDirectoryCount > PeDirDebug && debug.VirtualAddress != 0 &&
      PeRvaToOffset(view, h, debug.VirtualAddress, debug.Size, &debugAt) == ERROR_SUCCESS) {
    for (DWORD e = 0; e + 28 <= debug.Size; e += 28) {
      DWORD address = LoadU32(view.Data + debugAt + e + 20);
      DWORD pointer = LoadU32(view.Data + debugAt + e + 24);
      if ((address != 0 && address >= start) ||
          (pointer != 0 && pointer >= rsrc.PointerToRawData)) {
        return "debug data lie in the resources or behind them";
      }
    }
  }
  if (!behind) return std::string();
  const PeDataDirectory& relocs = h.DataDirectories[PeDirBaseReloc];
  if (h.DataDirectoryCount <= PeDirBaseReloc || relocs.VirtualAddress == 0 || relocs.Size == 0) {
    return "the image has no relocations that show what addresses the sections behind the "
           "resources";
  }
  DWORD at = 0;
  if (PeRvaToOffset(view, h, relocs.VirtualAddress, relocs.Size, &at) != ERROR_SUCCESS) {
    return "the relocation directory lies outside the file";
  }
  DWORD end = at + relocs.Size;
  while (end - at >= 8) {
    DWORD page = LoadU32(view.Data + at);
    DWORD blockSize = LoadU32(view.Data + at + 4);
    if (blockSize < 8 || blockSize > end - at || blockSize % 2 != 0)
      return "a relocation block is malformed";
    if (page >= start) return "relocations reach into the resources or behind them";
    for (DWORD e = 8; e < blockSize; e += 2) {
      WORD fixup = LoadU16(view.Data + at + e);
      WORD type = static_cast<WORD>(fixup >> 12);
      if (type == RelocAbsolute) continue;
      if (type != RelocHighLow) return "a relocation of type " + std::to_string(type);
      DWORD site = 0;
      if (PeRvaToOffset(view, h, page + (fixup & 0xFFFu), 4, &site) != ERROR_SUCCESS) continue;
      uint64_t target = uint64_t{LoadU32(view.Data + site)} - h.ImageBase;
      if (target >= start && target < h.SizeOfImage) {
        return "the program addresses the resources or the sections behind them";
      }
    }
    at += blockSize;
  }
  return std::string();
}

}  // namespace

DWORD PeReplaceResources(std::vector<BYTE>* image, const std::vector<ResourceItem>& items,
                         std::string* message) {
  if (image == nullptr) return ERROR_INVALID_PARAMETER;
  if (image->size() > 0xFFFFFFFFu) return ERROR_FILE_TOO_LARGE;
  PeView view{image->data(), static_cast<DWORD>(image->size())};
  PeHeaders h;
  if (PeReadHeaders(view, &h) != ERROR_SUCCESS || h.IsPe32Plus) {
    SetMessage(message, "not a PE32 image");
    return ERROR_BAD_EXE_FORMAT;
  }
  const PeDataDirectory& dir = h.DataDirectories[PeDirResource];
  if (h.DataDirectoryCount <= PeDirResource || dir.VirtualAddress == 0) {
    SetMessage(message, "the image has no resources");
    return ERROR_RESOURCE_DATA_NOT_FOUND;
  }
  if (h.DataDirectories[PeDirSecurity].Size != 0) {
    SetMessage(message, "the image is signed; its resources cannot change");
    return ERROR_INVALID_DATA;
  }
  PeSection rsrc{};
  DWORD index = h.NumberOfSections;
  for (DWORD i = 0; i < h.NumberOfSections; ++i) {
    PeSection s;
    if (PeGetSection(view, h, i, &s) == ERROR_SUCCESS && s.VirtualAddress == dir.VirtualAddress) {
      rsrc = s;
      index = i;
    }
  }
  const DWORD fa = h.FileAlignment, sa = h.SectionAlignment;
  if (!PeAlignmentsUsable(h)) {
    SetMessage(message, "the image's file or section alignment cannot lay out sections");
    return ERROR_INVALID_DATA;
  }
  if (index == h.NumberOfSections || rsrc.SizeOfRawData == 0 ||
      uint64_t{rsrc.PointerToRawData} + rsrc.SizeOfRawData > image->size()) {
    SetMessage(message, "the resources do not start a section of their own");
    return ERROR_NOT_SUPPORTED;
  }
  std::string why = CheckMovable(view, h, index, rsrc);
  const uint64_t oldRawEnd = PeAlignUp(uint64_t{rsrc.PointerToRawData} + rsrc.SizeOfRawData, fa);
  for (DWORD i = 0; why.empty() && i < h.NumberOfSections; ++i) {
    PeSection s;
    PeGetSection(view, h, i, &s);
    if (i == index || s.SizeOfRawData == 0) continue;
    bool after = i > index;
    if (after ? s.PointerToRawData < oldRawEnd
              : uint64_t{s.PointerToRawData} + s.SizeOfRawData > rsrc.PointerToRawData) {
      why = "the sections' data are not in table order around the resources";
    }
  }
  if (!why.empty()) {
    SetMessage(message, "cannot rewrite the resources: " + why);
    return ERROR_NOT_SUPPORTED;
  }
  std::vector<BYTE> bytes;
  DWORD result = PeBuildResourceSection(items, rsrc.VirtualAddress, &bytes, message);
  if (result != ERROR_SUCCESS) return result;

  DWORD oldSpan = rsrc.VirtualSize != 0 ? rsrc.VirtualSize : rsrc.SizeOfRawData;
  int64_t vaDelta =
      static_cast<int64_t>(PeAlignUp(uint64_t{rsrc.VirtualAddress} + bytes.size(), sa)) -
      static_cast<int64_t>(PeAlignUp(uint64_t{rsrc.VirtualAddress} + oldSpan, sa));
  uint64_t newRaw = PeAlignUp(bytes.size(), fa);
  int64_t rawDelta =
      static_cast<int64_t>(rsrc.PointerToRawData + newRaw) - static_cast<int64_t>(oldRawEnd);
  uint64_t tail = oldRawEnd < image->size() ? image->size() - oldRawEnd : 0;
  uint64_t newSize = rsrc.PointerToRawData + newRaw + tail;
  if (newSize > 0xFFFFFFFFu || static_cast<int64_t>(h.SizeOfImage) + vaDelta > 0xFFFFFFFF) {
    SetMessage(message, "the image would not fit the 32-bit offsets of a PE32 image");
    return ERROR_FILE_TOO_LARGE;
  }

  std::vector<BYTE> out(image->begin(), image->begin() + rsrc.PointerToRawData);
  out.insert(out.end(), bytes.begin(), bytes.end());
  out.resize(static_cast<size_t>(rsrc.PointerToRawData + newRaw), 0);
  if (tail != 0)
    out.insert(out.end(), image->begin() + static_cast<ptrdiff_t>(oldRawEnd), image->end());
  BYTE* p = out.data();
  auto shift32 = [p](DWORD at, int64_t delta) {
    StoreU32(p + at, static_cast<DWORD>(static_cast<int64_t>(LoadU32(p + at)) + delta));
  };
  StoreU32(p + rsrc.HeaderOffset + 8, static_cast<DWORD>(bytes.size()));
  StoreU32(p + rsrc.HeaderOffset + 16, static_cast<DWORD>(newRaw));
  for (DWORD i = index + 1; i < h.NumberOfSections; ++i) {
    DWORD header = h.SectionTableOffset + i * PeSectionHeaderSize;
    shift32(header + 12, vaDelta);
    if (LoadU32(p + header + 20) != 0) shift32(header + 20, rawDelta);
  }
  StoreU32(p + dir.EntryOffset + 4, static_cast<DWORD>(bytes.size()));
  const PeDataDirectory& relocs = h.DataDirectories[PeDirBaseReloc];
  if (h.DataDirectoryCount > PeDirBaseReloc && relocs.VirtualAddress > rsrc.VirtualAddress) {
    shift32(relocs.EntryOffset, vaDelta);
  }
  shift32(h.SizeOfImageOffset, vaDelta);
  if ((rsrc.Characteristics & ScnInitializedData) != 0) {
    int64_t initialized = int64_t{LoadU32(p + h.OptionalHeaderOffset + 8)} +
                          static_cast<int64_t>(newRaw) - int64_t{rsrc.SizeOfRawData};
    StoreU32(p + h.OptionalHeaderOffset + 8, static_cast<DWORD>(initialized < 0 ? 0 : initialized));
  }
  DWORD symbols = LoadU32(p + h.CoffOffset + 8);
  if (symbols != 0 && symbols >= oldRawEnd) shift32(h.CoffOffset + 8, rawDelta);
  result = PeUpdateChecksum(&out, message);
  if (result == ERROR_SUCCESS) *image = std::move(out);
  return result;
}
