#include "kel/common.h"
#include "kel/pe_writer.h"
#include "kel/utf.h"

namespace {

void SetMessage(std::string* message, const std::string& text) {
  if (message != nullptr) *message = text;
}

// A string table's name: the (language, code page) pair as 8 hex digits.
std::u16string TableName(WORD language, WORD codePage) {
  char digits[8];
  FormatHexDigits((uint32_t{language} << 16) | codePage, 8, digits);
  return std::u16string(digits, digits + 8);
}

// The first translation's string table of the image's version resource.
struct VersionTable {
  DWORD BlockOffset;  // file offset of the VS_VERSIONINFO block
  DWORD BlockSize;
  VersionNode Table;  // offsets relative to the block
};

// The table is meaningful only on success. A missing string table is an error even when the
// resource and its translation are present.
DWORD FindTable(const BYTE* image, DWORD size, VersionTable* table, std::string* message) {
  PeView view{image, size};
  PeHeaders headers;
  if (image == nullptr || PeReadHeaders(view, &headers) != ERROR_SUCCESS) {
    SetMessage(message, "not a PE image");
    return ERROR_BAD_EXE_FORMAT;
  }
  PeResourceData data;
  DWORD result = PeFindVersionResource(view, headers, &data);
  if (result != ERROR_SUCCESS) {
    SetMessage(message, "the image has no version resource");
    return result;
  }
  const BYTE* block = image + data.Offset;
  DWORD translations = 0, bytes = 0;
  result = VersionGetTranslations(block, data.Size, &translations, &bytes);
  // A translation is two 16-bit words; with fewer than four bytes the loads below would read past
  // it.
  if (result == ERROR_SUCCESS && bytes < 4) result = ERROR_RESOURCE_TYPE_NOT_FOUND;
  if (result != ERROR_SUCCESS) {
    SetMessage(message, "the version resource has no translation");
    return result;
  }
  // Only the first translation counts; string tables for other languages are neither listed nor
  // changed.
  std::u16string path = u"\\StringFileInfo\\" +
                        TableName(LoadU16(block + translations), LoadU16(block + translations + 2));
  result = VersionQuery(block, data.Size, reinterpret_cast<const WCHAR*>(path.c_str()),
                        &table->Table);
  if (result != ERROR_SUCCESS) {
    SetMessage(message, "the version resource has no string table for its first translation");
    return result;
  }
  table->BlockOffset = data.Offset;
  table->BlockSize = data.Size;
  return ERROR_SUCCESS;
}

// Appends slots in the order of the table. An error midway leaves those already found in the
// vector, which is why PeListVersionStrings passes a local one.
DWORD ListSlots(const BYTE* image, const VersionTable& table, std::vector<VersionSlot>* slots,
                std::string* message) {
  const BYTE* block = image + table.BlockOffset;
  VersionNode child;
  DWORD result = VersionFirstChild(block, table.BlockSize, table.Table, &child);
  while (result == ERROR_SUCCESS) {
    VersionSlot slot;
    for (DWORD i = 0; i < child.KeyLength; ++i) {
      // KeyLength counts characters, hence the factor of two.
      slot.Key += static_cast<char16_t>(LoadU16(block + child.KeyOffset + 2 * i));
    }
    // The slot is what the stored length claims, but never more than the
    // node holds: a slot that reaches past its node is not ours to write.
    DWORD available = child.ValueOffset <= child.End ? (child.End - child.ValueOffset) / 2 : 0;
    // Both numbers count 16-bit units. A value at 100 in a node that ends at 124 has 12 available,
    // so a stored length of 13 is refused. A value offset beyond the end gives 0 instead of
    // wrapping around.
    DWORD stored = child.ValueLength;
    if (stored > available) {
      SetMessage(message, "the version string " + Utf16ToUtf8(slot.Key) + " reaches past its node");
      return ERROR_INVALID_DATA;
    }
    // Changed from an offset in the block to one in the image, so that a writer needs nothing but
    // the slot.
    slot.ValueOffset = table.BlockOffset + child.ValueOffset;
    slot.StoredLength = child.ValueLength;
    // The text ends at the first zero, but StoredLength keeps the full slot: "1.0" in a slot of 12
    // can later give way to a longer text.
    for (DWORD i = 0; i < stored; ++i) {
      char16_t c = static_cast<char16_t>(LoadU16(block + child.ValueOffset + 2 * i));
      if (c == 0) break;
      slot.Text += c;
    }
    slots->push_back(std::move(slot));
    VersionNode next;
    // The next child is found from the current one, so it goes into a separate node first.
    result = VersionNextChild(block, table.BlockSize, table.Table, child, &next);
    child = next;
  }
  // Running out of children is the normal end of the walk, so an empty table gives an empty list
  // and no error.
  return result == ERROR_NOT_FOUND ? ERROR_SUCCESS : result;
}

// Folds only the ASCII letters, independent of locale; other characters must match exactly.
bool KeyEquals(const std::u16string& a, const std::u16string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char16_t x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char16_t>(x - 32);
    if (y >= 'a' && y <= 'z') y = static_cast<char16_t>(y - 32);
    if (x != y) return false;
  }
  return true;
}

}  // namespace

// The caller's vector is replaced only on success and otherwise keeps what it had.
DWORD PeListVersionStrings(const BYTE* image, DWORD size, std::vector<VersionSlot>* slots,
                           std::string* message) {
  if (slots == nullptr) return ERROR_INVALID_PARAMETER;
  VersionTable table;
  DWORD result = FindTable(image, size, &table, message);
  std::vector<VersionSlot> found;
  if (result == ERROR_SUCCESS) result = ListSlots(image, table, &found, message);
  if (result == ERROR_SUCCESS) *slots = std::move(found);
  return result;
}

// Works in two passes: the first finds and checks the slot for every value, the second writes. One
// unknown key or overlong text therefore leaves the image unchanged.
DWORD PeWriteVersionStrings(std::vector<BYTE>* image, const std::vector<VersionStringValue>& values,
                            std::string* message) {
  if (image == nullptr) return ERROR_INVALID_PARAMETER;
  if (image->size() > 0xFFFFFFFFu) return ERROR_FILE_TOO_LARGE;
  std::vector<VersionSlot> slots;
  DWORD result =
      PeListVersionStrings(image->data(), static_cast<DWORD>(image->size()), &slots, message);
  if (result != ERROR_SUCCESS) return result;
  // Entry i belongs to values[i]. The pointers lead into slots, so that vector must not change
  // from here on.
  std::vector<const VersionSlot*> targets;
  for (const VersionStringValue& value : values) {
    const VersionSlot* target = nullptr;
    // The first slot with an equal key wins. If values holds a key twice, both go to the same slot
    // and the later text stays.
    for (const VersionSlot& slot : slots) {
      if (KeyEquals(slot.Key, value.Key)) {
        target = &slot;
        break;
      }
    }
    if (target == nullptr) {
      SetMessage(message, "the loader's version resource has no " + Utf16ToUtf8(value.Key) + " string");
      return ERROR_NOT_FOUND;
    }
    if (value.Text.find(u'\0') != std::u16string::npos) {
      SetMessage(message, Utf16ToUtf8(value.Key) + " must not contain a NUL character");
      return ERROR_INVALID_DATA;
    }
    // One unit is kept for the terminator, so a slot of 12 takes 11 characters. A slot of length
    // zero accepts only an empty text, for which nothing is written.
    size_t limit = target->StoredLength == 0 ? 0 : target->StoredLength - 1u;
    if (value.Text.size() > limit) {
      SetMessage(message, Utf16ToUtf8(value.Key) + " is " + std::to_string(value.Text.size()) +
                              " characters long; its slot holds at most " +
                              std::to_string(limit));
      return ERROR_INSUFFICIENT_BUFFER;
    }
    targets.push_back(target);
  }
  for (size_t i = 0; i < values.size(); ++i) {
    BYTE* p = image->data() + targets[i]->ValueOffset;
    // Fills the whole slot, with zeros after the text, so that no tail of a longer old string
    // remains. The stored length is not touched, and a later edit can use the full slot again.
    for (DWORD c = 0; c < targets[i]->StoredLength; ++c) {
      StoreU16(p + 2 * c, c < values[i].Text.size() ? values[i].Text[c] : 0);
    }
  }
  return ERROR_SUCCESS;
}

// Gives no reason for a failure, and fixed is written only when true is returned.
bool PeReadFixedVersion(const BYTE* image, DWORD size, VersionFixedInfo* fixed) {
  PeView view{image, size};
  PeHeaders headers;
  PeResourceData data;
  VersionInfo info;
  if (image == nullptr || fixed == nullptr) return false;
  if (PeReadHeaders(view, &headers) != ERROR_SUCCESS) return false;
  if (PeFindVersionResource(view, headers, &data) != ERROR_SUCCESS) return false;
  if (VersionParse(image + data.Offset, data.Size, &info) != ERROR_SUCCESS || !info.HasFixed) {
    return false;
  }
  *fixed = info.Fixed;
  return true;
}

namespace {

// Yields a file offset in the image: the fixed information is the value of the block's root node,
// whose offset is relative to the block.
bool FindFixed(const BYTE* image, DWORD size, DWORD* offset, std::string* message) {
  PeView view{image, size};
  PeHeaders headers;
  PeResourceData data;
  VersionInfo info;
  if (image == nullptr || PeReadHeaders(view, &headers) != ERROR_SUCCESS) {
    SetMessage(message, "not a PE image");
    return false;
  }
  if (PeFindVersionResource(view, headers, &data) != ERROR_SUCCESS ||
      VersionParse(image + data.Offset, data.Size, &info) != ERROR_SUCCESS || !info.HasFixed) {
    SetMessage(message, "the version resource has no VS_FIXEDFILEINFO");
    return false;
  }
  *offset = data.Offset + info.Root.ValueOffset;
  return true;
}

// A node's bytes: wLength, wValueLength, wType, the key, padding, the value,
// then the children, each on a 4-byte boundary from the block's start (every
// node starts on one, so the node's own offsets serve).
bool AppendNode(std::vector<BYTE>* out, const std::u16string& key, WORD type, WORD valueLength,
                const std::vector<BYTE>& value, const std::vector<std::vector<BYTE>>& children) {
  // Room for the three header words, which are stored at the end because the first is the node's
  // total length.
  std::vector<BYTE> b(6, 0);
  for (char16_t c : key) {
    b.push_back(static_cast<BYTE>(c));
    b.push_back(static_cast<BYTE>(c >> 8));
  }
  // Two zero bytes end the key, then the node is padded to a multiple of four. For "Translation"
  // that is 6 + 22 + 2 = 30, so the value starts at 32.
  b.resize(b.size() + 2, 0);
  b.resize((b.size() + 3) & ~size_t{3}, 0);
  b.insert(b.end(), value.begin(), value.end());
  for (const std::vector<BYTE>& child : children) {
    // Padding goes before a child and not after the last one, so the recorded length ends with the
    // node's last real byte.
    b.resize((b.size() + 3) & ~size_t{3}, 0);
    b.insert(b.end(), child.begin(), child.end());
  }
  // The length field has 16 bits. On failure out stays as it was; on success its old contents are
  // replaced, not extended.
  if (b.size() > 0xFFFF) return false;
  StoreU16(b.data(), static_cast<uint16_t>(b.size()));
  // The unit depends on the caller: text nodes pass a count of characters, binary nodes a count of
  // bytes.
  StoreU16(b.data() + 2, valueLength);
  StoreU16(b.data() + 4, type);
  *out = std::move(b);
  return true;
}

}  // namespace

DWORD PeWriteFixedVersions(std::vector<BYTE>* image, const VersionFixedInfo& fixed,
                           std::string* message) {
  if (image == nullptr) return ERROR_INVALID_PARAMETER;
  if (image->size() > 0xFFFFFFFFu) return ERROR_FILE_TOO_LARGE;
  DWORD at = 0;
  if (!FindFixed(image->data(), static_cast<DWORD>(image->size()), &at, message)) {
    return ERROR_INVALID_DATA;
  }
  BYTE* p = image->data() + at;
  // Only the two version numbers, at offsets 8 to 23, are replaced; the signature, flags and other
  // fields of the structure stay.
  StoreU32(p + 8, fixed.FileVersionMS);
  StoreU32(p + 12, fixed.FileVersionLS);
  StoreU32(p + 16, fixed.ProductVersionMS);
  StoreU32(p + 20, fixed.ProductVersionLS);
  return ERROR_SUCCESS;
}

// Strings keep the order given, and keys are not checked for duplicates. The block is assigned
// only once everything fits.
DWORD PeBuildVersionBlock(const VersionFixedInfo& fixed, WORD language, WORD codePage,
                          const std::vector<VersionStringValue>& strings, std::vector<BYTE>* block,
                          std::string* message) {
  if (block == nullptr) return ERROR_INVALID_PARAMETER;
  std::vector<std::vector<BYTE>> nodes;
  for (const VersionStringValue& s : strings) {
    if (s.Text.find(u'\0') != std::u16string::npos) {
      SetMessage(message, Utf16ToUtf8(s.Key) + " must not contain a NUL character");
      return ERROR_INVALID_DATA;
    }
    std::vector<BYTE> value;
    for (char16_t c : s.Text) {
      value.push_back(static_cast<BYTE>(c));
      value.push_back(static_cast<BYTE>(c >> 8));
    }
    // The terminator is part of the value and of its length: "1.0" becomes 8 bytes with a length
    // of 4.
    value.resize(value.size() + 2, 0);
    nodes.emplace_back();
    // The size test comes first so that the cast cannot wrap: 65,534 characters and the terminator
    // make 65,535, the most a WORD holds.
    if (s.Text.size() >= 0xFFFF || !AppendNode(&nodes.back(), s.Key, 1,
                                                static_cast<WORD>(s.Text.size() + 1), value, {})) {
      SetMessage(message, Utf16ToUtf8(s.Key) + " is too long for a version resource");
      return ERROR_INSUFFICIENT_BUFFER;
    }
  }
  std::u16string tableName = TableName(language, codePage);
  std::vector<BYTE> fixedBytes(VersionFixedInfoSize), translation(4);
  // Reads the structure as a run of DWORDs from Signature on, so its fields must stay in file
  // order with nothing between them.
  const DWORD* fields = &fixed.Signature;
  for (DWORD i = 0; i < VersionFixedInfoSize / 4; ++i) StoreU32(fixedBytes.data() + 4 * i, fields[i]);
  // The same pair that names the string table, which is how FindTable gets from the translation to
  // the table.
  StoreU16(translation.data(), language);
  StoreU16(translation.data() + 2, codePage);
  std::vector<BYTE> table, stringFileInfo, var, varFileInfo, root;
  // A parent copies its children's finished bytes, so the order runs from the inside out. The
  // chain stops at the first node that grows too large.
  bool fits = AppendNode(&table, tableName, 1, 0, {}, nodes) &&
              AppendNode(&stringFileInfo, u"StringFileInfo", 1, 0, {}, {table}) &&
              AppendNode(&var, u"Translation", 0, 4, translation, {}) &&
              AppendNode(&varFileInfo, u"VarFileInfo", 1, 0, {}, {var}) &&
              AppendNode(&root, u"VS_VERSION_INFO", 0, static_cast<WORD>(VersionFixedInfoSize),
                         fixedBytes, {stringFileInfo, varFileInfo});
  if (!fits) {
    SetMessage(message, "the version strings together are too long: a version resource holds "
                        "at most 65,535 bytes");
    return ERROR_INSUFFICIENT_BUFFER;
  }
  *block = std::move(root);
  return ERROR_SUCCESS;
}

DWORD PeReadVersionTranslation(const BYTE* image, DWORD size, VersionTranslation* translation,
                               std::string* message) {
  if (translation == nullptr) return ERROR_INVALID_PARAMETER;
  VersionTable table;
  DWORD result = FindTable(image, size, &table, message);
  if (result != ERROR_SUCCESS) return result;
  PeView view{image, size};
  PeHeaders headers;
  PeResourceData data;
  // FindTable has just made these calls with success on the same bytes, so their results are not
  // tested again. They are repeated because VersionTable keeps neither the resource's language nor
  // the translation's offset.
  PeReadHeaders(view, &headers);
  PeFindVersionResource(view, headers, &data);
  DWORD at = 0, bytes = 0;
  VersionGetTranslations(image + table.BlockOffset, table.BlockSize, &at, &bytes);
  translation->Language = LoadU16(image + table.BlockOffset + at);
  translation->CodePage = LoadU16(image + table.BlockOffset + at + 2);
  // Comes from the resource lookup and not from the block, so it may differ from Language.
  translation->ResourceLanguage = data.Language;
  return ERROR_SUCCESS;
}
