#include <set>

#include "kel/common.h"
#include "kel/pe_writer.h"

namespace {

constexpr size_t IconDirSize = 6;
constexpr size_t IconEntrySize = 16;
constexpr size_t GroupEntrySize = 14;
constexpr BYTE PngSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

void SetMessage(std::string* message, const std::string& text) {
  if (message != nullptr) *message = text;
}

uint32_t LoadBe32(const BYTE* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// The entry's size in pixels: 0 stands for 256 (or more, for a PNG).
uint32_t EntryPixels(BYTE value) { return value == 0 ? 256 : value; }

std::string CheckPng(const IconImage& image) {
  const std::vector<BYTE>& d = image.Data;
  if (d.size() < 8 + 8 + 13 || CompareBytes(d.data() + 8 + 4, "IHDR", 4) != 0 ||
      LoadBe32(d.data() + 8) != 13) {
    return "a PNG image without its IHDR header";
  }
  uint32_t width = LoadBe32(d.data() + 16), height = LoadBe32(d.data() + 20);
  bool wide = image.Width == 0 ? width >= 256 : width == image.Width;
  bool high = image.Height == 0 ? height >= 256 : height == image.Height;
  if (!wide || !high) {
    return "a PNG image of " + std::to_string(width) + " x " + std::to_string(height) +
           " pixels, but its entry says " + std::to_string(EntryPixels(image.Width)) + " x " +
           std::to_string(EntryPixels(image.Height));
  }
  return std::string();
}

std::string CheckDib(const IconImage& image) {
  const std::vector<BYTE>& d = image.Data;
  if (d.size() < 40) return "shorter than a BITMAPINFOHEADER";
  uint32_t headerSize = LoadU32(d.data());
  int32_t width = static_cast<int32_t>(LoadU32(d.data() + 4));
  int32_t height = static_cast<int32_t>(LoadU32(d.data() + 8));
  WORD planes = LoadU16(d.data() + 12), bits = LoadU16(d.data() + 14);
  uint32_t compression = LoadU32(d.data() + 16), used = LoadU32(d.data() + 32);
  if (headerSize < 40 || headerSize > d.size()) return "neither a PNG image nor a BITMAPINFOHEADER";
  if (planes != 1) return "a bitmap with " + std::to_string(planes) + " planes, not 1";
  if (bits != 1 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32) {
    return "a bitmap of " + std::to_string(bits) + " bits per pixel";
  }
  if (compression != 0 && !(compression == 3 && (bits == 16 || bits == 32))) {
    return "a compressed bitmap (compression " + std::to_string(compression) + ")";
  }
  if (width <= 0 || static_cast<uint32_t>(width) != EntryPixels(image.Width) || height <= 0 ||
      static_cast<uint32_t>(height) != 2 * EntryPixels(image.Height)) {
    return "a bitmap of " + std::to_string(width) + " x " + std::to_string(height) +
           " (colour and mask), but its entry says " + std::to_string(EntryPixels(image.Width)) +
           " x " + std::to_string(EntryPixels(image.Height));
  }
  uint64_t colours = used != 0 ? used : (bits <= 8 ? 1u << bits : 0);
  if (bits <= 8 && colours > (1u << bits)) return "a palette larger than its bit depth allows";
  if (colours > 256) return "a palette of more than 256 colours";
  uint64_t rows = static_cast<uint32_t>(height) / 2;
  uint64_t colourRow = (uint64_t{static_cast<uint32_t>(width)} * bits + 31) / 32 * 4;
  uint64_t maskRow = (uint64_t{static_cast<uint32_t>(width)} + 31) / 32 * 4;
  uint64_t masks = compression == 3 && headerSize == 40 ? 12 : 0;
  uint64_t needed = headerSize + masks + 4 * colours + (colourRow + maskRow) * rows;
  if (needed > d.size()) {
    return "a bitmap whose colours, pixels and mask need " + std::to_string(needed) +
           " bytes, but its entry holds " + std::to_string(d.size());
  }
  return std::string();
}

// The RT_ICON ids a group names; false when the group is malformed.
bool GroupIds(const std::vector<BYTE>& group, std::vector<WORD>* ids) {
  if (group.size() < IconDirSize) return false;
  size_t count = LoadU16(group.data() + 4);
  if (group.size() < IconDirSize + count * GroupEntrySize) return false;
  for (size_t i = 0; i < count; ++i)
    ids->push_back(LoadU16(group.data() + IconDirSize + i * GroupEntrySize + 12));
  return true;
}

bool IsType(const ResourceItem& item, WORD type) {
  return !item.Type.IsNamed && item.Type.Id == type;
}

}  // namespace

DWORD IcoRead(const BYTE* data, size_t size, std::vector<IconImage>* images, std::string* message) {
  if (images == nullptr || (data == nullptr && size != 0)) return ERROR_INVALID_PARAMETER;
  if (size < IconDirSize) {
    SetMessage(message, "shorter than an icon file's 6-byte header");
    return ERROR_INVALID_DATA;
  }
  if (LoadU16(data) != 0 || LoadU16(data + 2) != 1) {
    SetMessage(message, "not an icon file: the header is not 0, 1 (a cursor or another file?)");
    return ERROR_INVALID_DATA;
  }
  size_t count = LoadU16(data + 4);
  if (count == 0) {
    SetMessage(message, "an icon file without images");
    return ERROR_INVALID_DATA;
  }
  if (size - IconDirSize < count * IconEntrySize) {
    SetMessage(message, "the directory of " + std::to_string(count) +
                            " images reaches past the end of the file");
    return ERROR_INVALID_DATA;
  }
  std::vector<IconImage> found;
  for (size_t i = 0; i < count; ++i) {
    const BYTE* e = data + IconDirSize + i * IconEntrySize;
    IconImage image;
    image.Width = e[0];
    image.Height = e[1];
    image.ColorCount = e[2];
    image.Reserved = e[3];
    image.Planes = LoadU16(e + 4);
    image.BitCount = LoadU16(e + 6);
    uint32_t bytes = LoadU32(e + 8), offset = LoadU32(e + 12);
    std::string problem;
    if (bytes == 0)
      problem = "has no bytes";
    else if (offset < IconDirSize + count * IconEntrySize)
      problem = "starts inside the directory";
    else if (offset > size || bytes > size - offset)
      problem = "reaches past the end of the file";
    if (problem.empty()) {
      image.Data.assign(data + offset, data + offset + bytes);
      bool png = bytes >= 8 && CompareBytes(image.Data.data(), PngSignature, 8) == 0;
      problem = png ? CheckPng(image) : CheckDib(image);
    }
    if (!problem.empty()) {
      SetMessage(message, "image " + std::to_string(i + 1) + " of " + std::to_string(count) +
                              " (at offset " + std::to_string(offset) + ", " +
                              std::to_string(bytes) + " bytes): " + problem);
      return ERROR_INVALID_DATA;
    }
    found.push_back(std::move(image));
  }
  *images = std::move(found);
  return ERROR_SUCCESS;
}

DWORD PeSetIconGroup(std::vector<ResourceItem>* items, const std::vector<IconImage>& images,
                     std::string* message) {
  if (items == nullptr) return ERROR_INVALID_PARAMETER;
  if (images.empty() || images.size() > 0xFFFF) {
    SetMessage(message, "an icon group holds 1 to 65,535 images");
    return ERROR_INVALID_DATA;
  }
  ResourceId groupName;
  groupName.Id = 1;
  WORD language = 0;
  std::vector<WORD> dropped;
  for (size_t i = 0; i < items->size(); ++i) {
    if (!IsType((*items)[i], PeRtGroupIcon)) continue;
    groupName = (*items)[i].Name;
    language = (*items)[i].Language;
    GroupIds((*items)[i].Data, &dropped);
    items->erase(items->begin() + static_cast<ptrdiff_t>(i));
    break;
  }
  std::set<WORD> kept, taken;
  for (const ResourceItem& item : *items) {
    if (IsType(item, PeRtGroupIcon)) {
      std::vector<WORD> ids;
      GroupIds(item.Data, &ids);
      kept.insert(ids.begin(), ids.end());
    }
  }
  std::set<WORD> drop(dropped.begin(), dropped.end());
  std::vector<ResourceItem> rest;
  for (ResourceItem& item : *items) {
    bool unused = IsType(item, PeRtIcon) && !item.Name.IsNamed && drop.count(item.Name.Id) != 0 &&
                  kept.count(item.Name.Id) == 0;
    if (unused) continue;
    if (IsType(item, PeRtIcon) && !item.Name.IsNamed) taken.insert(item.Name.Id);
    rest.push_back(std::move(item));
  }
  std::vector<BYTE> group(IconDirSize + images.size() * GroupEntrySize, 0);
  StoreU16(group.data() + 2, 1);
  StoreU16(group.data() + 4, static_cast<WORD>(images.size()));
  WORD id = 0;
  for (size_t i = 0; i < images.size(); ++i) {
    do {
      if (id == 0xFFFF) {
        SetMessage(message, "no free RT_ICON ids are left");
        return ERROR_INVALID_DATA;
      }
      ++id;
    } while (taken.count(id) != 0);
    const IconImage& image = images[i];
    if (image.Data.size() > 0xFFFFFFFFu) return ERROR_FILE_TOO_LARGE;
    BYTE* e = group.data() + IconDirSize + i * GroupEntrySize;
    e[0] = image.Width;
    e[1] = image.Height;
    e[2] = image.ColorCount;
    e[3] = image.Reserved;
    StoreU16(e + 4, image.Planes);
    StoreU16(e + 6, image.BitCount);
    StoreU32(e + 8, static_cast<DWORD>(image.Data.size()));
    StoreU16(e + 12, id);
    ResourceItem icon;
    icon.Type.Id = PeRtIcon;
    icon.Name.Id = id;
    icon.Language = language;
    icon.Data = image.Data;
    rest.push_back(std::move(icon));
  }
  ResourceItem groupItem;
  groupItem.Type.Id = PeRtGroupIcon;
  groupItem.Name = groupName;
  groupItem.Language = language;
  groupItem.Data = std::move(group);
  rest.push_back(std::move(groupItem));
  *items = std::move(rest);
  return ERROR_SUCCESS;
}
