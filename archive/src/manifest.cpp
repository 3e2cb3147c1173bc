#include "kel/manifest.h"

// From the generated table: pairs of (unit, its upper case), ascending by unit.
extern const uint16_t KelUpcasePairs[][2];
extern const unsigned KelUpcasePairCount;

namespace {

// "KEL-MANIFEST " and one digit, the version, then a line feed.
const char ManifestHeader[] = "KEL-MANIFEST ";
constexpr DWORD ManifestHeaderBytes = sizeof(ManifestHeader) - 1 + 2;
constexpr DWORD ManifestVersionAt = ManifestHeaderBytes - 2;

bool IsHexDigit(BYTE c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

uint64_t HexValue(BYTE c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// "0x" then exactly `digits` hexadecimal digits.
bool ParseHex(const BYTE* p, DWORD bytes, DWORD digits, uint64_t* value) {
  if (bytes != digits + 2 || p[0] != '0' || p[1] != 'x') return false;
  uint64_t v = 0;
  for (DWORD i = 2; i < bytes; ++i) {
    if (!IsHexDigit(p[i])) return false;
    v = (v << 4) | HexValue(p[i]);
  }
  *value = v;
  return true;
}


// Exactly 64 lowercase hexadecimal digits: one spelling per digest, so that
// two manifests of one payload read the same.
bool ParseHash(const BYTE* p, DWORD bytes, BYTE digest[32]) {
  if (bytes != ManifestHashChars) return false;
  for (DWORD i = 0; i < bytes; ++i) {
    BYTE c = p[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  for (DWORD i = 0; i < 32; ++i) {
    digest[i] = static_cast<BYTE>((HexValue(p[2 * i]) << 4) | HexValue(p[2 * i + 1]));
  }
  return true;
}

// Decimal without sign or leading zeros, checked against 64-bit overflow.
bool ParseDecimal(const BYTE* p, DWORD bytes, uint64_t* value) {
  if (bytes == 0 || bytes > 20) return false;
  if (p[0] == '0' && bytes > 1) return false;
  uint64_t v = 0;
  for (DWORD i = 0; i < bytes; ++i) {
    if (p[i] < '0' || p[i] > '9') return false;
    uint64_t digit = p[i] - '0';
    if (v > (UINT64_MAX - digit) / 10) return false;
    v = v * 10 + digit;
  }
  *value = v;
  return true;
}

// One well-formed UTF-8 sequence at p (no overlongs, no surrogates, at most
// U+10FFFF); its length, or 0.
DWORD Utf8SequenceLength(const BYTE* p, DWORD bytes) {
  BYTE c = p[0];
  if (c < 0x80) return 1;
  DWORD length;
  uint32_t code;
  if (c >= 0xC2 && c <= 0xDF) {
    length = 2;
    code = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    length = 3;
    code = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    length = 4;
    code = c & 0x07;
  } else {
    return 0;
  }
  if (bytes < length) return 0;
  for (DWORD i = 1; i < length; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    code = (code << 6) | (p[i] & 0x3F);
  }
  if (length == 3 && (code < 0x800 || (code >= 0xD800 && code <= 0xDFFF))) return 0;
  if (length == 4 && (code < 0x10000 || code > 0x10FFFF)) return 0;
  return length;
}

char AsciiUpper(BYTE c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

bool NameIs(const BYTE* p, DWORD bytes, const char* name) {
  DWORD i = 0;
  for (; name[i] != 0; ++i) {
    if (i >= bytes || AsciiUpper(p[i]) != name[i]) return false;
  }
  return i == bytes;
}

// Windows opens a device, not a file, for these names, with or without an
// extension ("nul.txt" is the null device too); an engine must never be led
// to write to one.
bool IsDeviceName(const BYTE* p, DWORD bytes) {
  DWORD stem = 0;
  while (stem < bytes && p[stem] != '.') ++stem;
  // "nul .txt" is the null device as well.
  while (stem > 0 && p[stem - 1] == ' ') --stem;
  static const char* const fixed[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  for (const char* name : fixed) {
    if (NameIs(p, stem, name)) return true;
  }
  if (stem < 4 || !(NameIs(p, 3, "COM") || NameIs(p, 3, "LPT"))) return false;
  // COM0-COM9 and the superscript digits Windows also reserves (UTF-8 C2 B9,
  // C2 B2, C2 B3), likewise for LPT.
  if (stem == 4 && p[3] >= '0' && p[3] <= '9') return true;
  return stem == 5 && p[3] == 0xC2 && (p[4] == 0xB9 || p[4] == 0xB2 || p[4] == 0xB3);
}

bool IsSafeComponent(const BYTE* p, DWORD bytes) {
  if (bytes == 0) return false;
  if (bytes == 1 && p[0] == '.') return false;
  if (bytes == 2 && p[0] == '.' && p[1] == '.') return false;
  // Windows drops trailing dots and spaces, so "a." would name the file "a":
  // two items could then land on one file.
  if (p[bytes - 1] == '.' || p[bytes - 1] == ' ') return false;
  if (IsDeviceName(p, bytes)) return false;
  for (DWORD i = 0; i < bytes;) {
    BYTE c = p[i];
    if (c < 0x20 || c == 0x7F) return false;
    switch (c) {
      case '<': case '>': case ':': case '"': case '\\': case '|': case '?': case '*':
        return false;
      default:
        break;
    }
    DWORD length = Utf8SequenceLength(p + i, bytes - i);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

// Splits one line (without its line feed) into its fields and checks them.
bool ParseLine(const BYTE* line, DWORD bytes, DWORD version, ManifestItem* item) {
  const BYTE* fields[3];
  DWORD lengths[3];
  DWORD start = 0;
  for (DWORD f = 0; f < 3; ++f) {
    DWORD end = start;
    while (end < bytes && line[end] != '\t') ++end;
    if (end == bytes) return false;
    fields[f] = line + start;
    lengths[f] = end - start;
    start = end + 1;
  }
  uint64_t id = 0, size = 0, attributes = 0;
  if (!ParseHex(fields[0], lengths[0], 16, &id)) return false;
  if (!ParseDecimal(fields[1], lengths[1], &size)) return false;
  if (!ParseHex(fields[2], lengths[2], 8, &attributes)) return false;
  bool folder = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  *item = ManifestItem{};
  // A version-2 file names its hash before the path; a folder has none, and
  // a hash on one would be read as part of its path, which no tab may be.
  if (version >= 2 && !folder) {
    DWORD end = start;
    while (end < bytes && line[end] != '\t') ++end;
    if (end == bytes || !ParseHash(line + start, end - start, item->Sha256)) return false;
    item->HasSha256 = true;
    start = end + 1;
  }
  const char* path = reinterpret_cast<const char*>(line + start);
  DWORD pathBytes = bytes - start;
  if (version >= ManifestPartsVersion && pathBytes > 0 && path[0] == ':') {
    // A part is never a file on disk: no attributes, and a size that an
    // engine can hold in memory.
    if (!IsPartName(path + 1, pathBytes - 1) || attributes != 0 || size > ManifestPartSizeLimit) return false;
    item->IsPart = true;
    ++path;
    --pathBytes;
  } else if (!IsSafeManifestPath(path, pathBytes)) {
    return false;
  }
  if (folder && (id != 0 || size != 0)) return false;
  // A file needs an entry; 0 and the manifest's own id would name none.
  if (!folder && (id == 0 || id == ManifestEntryId)) return false;
  item->Id = id;
  item->Size = size;
  item->Attributes = static_cast<DWORD>(attributes);
  item->Path = path;
  item->PathBytes = pathBytes;
  return true;
}

// The parts seen so far, for their order, count and names.
struct PartNames {
  const char* Names[ManifestPartLimit];
  DWORD Bytes[ManifestPartLimit];
  DWORD Count;
  bool PayloadSeen;
};

bool TakePart(PartNames* parts, const ManifestItem& item) {
  if (!item.IsPart) {
    parts->PayloadSeen = true;
    return true;
  }
  if (parts->PayloadSeen || parts->Count == ManifestPartLimit) return false;
  for (DWORD i = 0; i < parts->Count; ++i) {
    if (parts->Bytes[i] == item.PathBytes && CompareBytes(parts->Names[i], item.Path, item.PathBytes) == 0) {
      return false;
    }
  }
  parts->Names[parts->Count] = item.Path;
  parts->Bytes[parts->Count++] = item.PathBytes;
  return true;
}

// Walks the lines after the header; with a visitor, visits each item.
DWORD WalkLines(const BYTE* text, DWORD size, DWORD version, ManifestVisitor visitor,
                void* context) {
  DWORD position = ManifestHeaderBytes;
  PartNames parts;
  parts.Count = 0;
  parts.PayloadSeen = false;
  while (position < size) {
    DWORD end = position;
    while (end < size && text[end] != '\n') ++end;
    if (end == size) return ERROR_INVALID_DATA;  // the last line lacks its line feed
    ManifestItem item;
    if (!ParseLine(text + position, end - position, version, &item)) return ERROR_INVALID_DATA;
    if (visitor == nullptr && !TakePart(&parts, item)) return ERROR_INVALID_DATA;
    if (visitor != nullptr) {
      DWORD result = visitor(context, &item);
      if (result != ERROR_SUCCESS) return result;
    }
    position = end + 1;
  }
  return ERROR_SUCCESS;
}

// The UTF-16 units of a well-formed UTF-8 text, one or two per code point.
struct UnitReader {
  const BYTE* Text;
  DWORD Bytes;
  DWORD Position;
  WCHAR Pending;  // the low surrogate of a pair, or 0

  bool Next(WCHAR* unit) {
    if (Pending != 0) {
      *unit = Pending;
      Pending = 0;
      return true;
    }
    if (Position >= Bytes) return false;
    DWORD length = Utf8SequenceLength(Text + Position, Bytes - Position);
    if (length == 0) length = 1;  // not reached for a checked path; never loops
    BYTE lead = Text[Position];
    uint32_t code = length == 1 ? lead : lead & (0xFF >> (length + 1));
    for (DWORD i = 1; i < length; ++i) code = (code << 6) | (Text[Position + i] & 0x3F);
    Position += length;
    if (code >= 0x10000) {
      code -= 0x10000;
      *unit = static_cast<WCHAR>(0xD800 + (code >> 10));
      Pending = static_cast<WCHAR>(0xDC00 + (code & 0x3FF));
    } else {
      *unit = static_cast<WCHAR>(code);
    }
    return true;
  }
};

uint32_t FoldedHash(const char* path, DWORD bytes) {
  UnitReader reader = {reinterpret_cast<const BYTE*>(path), bytes, 0, 0};
  uint32_t hash = 2166136261u;
  WCHAR unit;
  while (reader.Next(&unit)) {
    hash = (hash ^ UpcaseNameUnit(unit)) * 16777619u;
  }
  return hash;
}

struct CollisionSearch {
  ManifestItem* Items;  // those seen so far
  DWORD* Slots;         // 1 + index into Items, 0 for a free slot
  DWORD Mask;
  DWORD Count;
  DWORD Limit;
  ManifestItem* First;
  ManifestItem* Second;
};

// Stops the walk at the first collision; any other value is an error.
constexpr DWORD CollisionFound = ERROR_ALREADY_EXISTS;

DWORD CountItem(void* context, const ManifestItem* item) {
  if (!item->IsPart) ++*static_cast<DWORD*>(context);
  return ERROR_SUCCESS;
}

DWORD AddItem(void* context, const ManifestItem* item) {
  CollisionSearch* search = static_cast<CollisionSearch*>(context);
  if (item->IsPart) return ERROR_SUCCESS;
  if (search->Count >= search->Limit) return ERROR_INVALID_DATA;
  DWORD slot = FoldedHash(item->Path, item->PathBytes) & search->Mask;
  while (search->Slots[slot] != 0) {
    const ManifestItem& seen = search->Items[search->Slots[slot] - 1];
    if (ManifestPathsCollide(seen.Path, seen.PathBytes, item->Path, item->PathBytes)) {
      *search->First = seen;
      *search->Second = *item;
      return CollisionFound;
    }
    slot = (slot + 1) & search->Mask;
  }
  search->Items[search->Count] = *item;
  search->Slots[slot] = ++search->Count;
  return ERROR_SUCCESS;
}

}  // namespace

DWORD ManifestVersion(const BYTE* text, DWORD size) {
  if (text == nullptr || size < ManifestHeaderBytes || text[ManifestHeaderBytes - 1] != '\n') return 0;
  for (DWORD i = 0; i < ManifestVersionAt; ++i) {
    if (text[i] != static_cast<BYTE>(ManifestHeader[i])) return 0;
  }
  DWORD version = static_cast<DWORD>(text[ManifestVersionAt]) - '0';
  return version >= ManifestOldestVersion && version <= ManifestNewestVersion ? version : 0;
}

WCHAR UpcaseNameUnit(WCHAR unit) {
  if (unit < 0x80) return (unit >= u'a' && unit <= u'z') ? static_cast<WCHAR>(unit - 32) : unit;
  unsigned low = 0, high = KelUpcasePairCount;
  while (low < high) {
    unsigned middle = low + (high - low) / 2;
    if (KelUpcasePairs[middle][0] < unit) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  return (low < KelUpcasePairCount && KelUpcasePairs[low][0] == unit)
             ? static_cast<WCHAR>(KelUpcasePairs[low][1])
             : unit;
}

bool ManifestPathsCollide(const char* a, DWORD aBytes, const char* b, DWORD bBytes) {
  UnitReader left = {reinterpret_cast<const BYTE*>(a), aBytes, 0, 0};
  UnitReader right = {reinterpret_cast<const BYTE*>(b), bBytes, 0, 0};
  for (;;) {
    WCHAR x, y;
    bool more = left.Next(&x);
    if (more != right.Next(&y)) return false;
    if (!more) return true;
    if (UpcaseNameUnit(x) != UpcaseNameUnit(y)) return false;
  }
}

DWORD FindCaseCollision(const BYTE* text, DWORD size, ManifestItem* first, ManifestItem* second,
                        bool* found) {
  if (first == nullptr || second == nullptr || found == nullptr) return ERROR_INVALID_PARAMETER;
  *found = false;
  DWORD count = 0;
  DWORD result = ParseManifest(text, size, CountItem, &count);
  if (result != ERROR_SUCCESS || count < 2) return result;
  // Half full at most, so that a probe ends soon.
  DWORD slots = 4;
  while (slots / 2 < count) slots *= 2;
  CollisionSearch search = {};
  search.Items = static_cast<ManifestItem*>(HeapAllocZero(SIZE_T{count} * sizeof(ManifestItem)));
  search.Slots = static_cast<DWORD*>(HeapAllocZero(SIZE_T{slots} * sizeof(DWORD)));
  if (search.Items == nullptr || search.Slots == nullptr) result = ERROR_NOT_ENOUGH_MEMORY;
  if (result == ERROR_SUCCESS) {
    search.Mask = slots - 1;
    search.Limit = count;
    search.First = first;
    search.Second = second;
    result = ParseManifest(text, size, AddItem, &search);
    if (result == CollisionFound) {
      *found = true;
      result = ERROR_SUCCESS;
    }
  }
  HeapRelease(search.Slots);
  HeapRelease(search.Items);
  return result;
}

bool IsPartName(const char* name, DWORD bytes) {
  if (name == nullptr || bytes == 0 || bytes > ManifestPartNameChars) return false;
  for (DWORD i = 0; i < bytes; ++i) {
    char c = name[i];
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

bool IsSafeManifestPath(const char* path, DWORD bytes) {
  if (path == nullptr || bytes == 0) return false;
  const BYTE* p = reinterpret_cast<const BYTE*>(path);
  DWORD start = 0;
  for (DWORD i = 0; i < bytes; ++i) {
    if (p[i] == '/') {
      if (!IsSafeComponent(p + start, i - start)) return false;
      start = i + 1;
    }
  }
  return IsSafeComponent(p + start, bytes - start);
}

bool ManifestNamesFitWindows(const char* path, DWORD bytes) {
  if (path == nullptr) return false;
  UnitReader reader = {reinterpret_cast<const BYTE*>(path), bytes, 0, 0};
  DWORD units = 0;
  WCHAR unit;
  while (reader.Next(&unit)) {
    units = unit == u'/' ? 0 : units + 1;
    if (units > ManifestNameUnitLimit) return false;
  }
  return true;
}

DWORD ParseManifest(const BYTE* text, DWORD size, ManifestVisitor visitor, void* context) {
  if ((text == nullptr && size != 0) || visitor == nullptr) return ERROR_INVALID_PARAMETER;
  DWORD version = ManifestVersion(text, size);
  if (version == 0) return ERROR_INVALID_DATA;
  DWORD result = WalkLines(text, size, version, nullptr, nullptr);
  if (result == ERROR_SUCCESS) result = WalkLines(text, size, version, visitor, context);
  return result;
}

void FormatManifestHash(const BYTE digest[32], char text[ManifestHashChars + 1]) {
  FormatHexBytes(digest, 32, text);
  text[ManifestHashChars] = 0;
}

DWORD JoinManifestPath(LPCWSTR target, const ManifestItem* item, WCHAR* path, int room) {
  int length = lstrlenW(target);
  if (length + 2 >= room) return ERROR_FILENAME_EXCED_RANGE;
  CopyBytes(path, target, static_cast<DWORD>(length) * sizeof(WCHAR));
  path[length++] = ManifestPathSeparator;
  int chars = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, item->Path,
                                  static_cast<int>(item->PathBytes), path + length,
                                  room - length - 1);
  if (chars <= 0) {
    DWORD code = FailedCallCode(ERROR_NO_UNICODE_TRANSLATION);
    return code == ERROR_INSUFFICIENT_BUFFER ? ERROR_FILENAME_EXCED_RANGE : code;
  }
  for (int i = length; i < length + chars; ++i) {
    if (path[i] == u'/') path[i] = ManifestPathSeparator;
  }
  path[length + chars] = 0;
  return ERROR_SUCCESS;
}
