#include "kel/common.h"
#include "kel/pe_writer.h"
#include "kel/utf.h"

namespace {

void SetMessage(std::string* message, const std::string& text) {
  if (message != nullptr) *message = text;
}

// The first translation's string table of the image's version resource.
struct VersionTable {
  DWORD BlockOffset;  // file offset of the VS_VERSIONINFO block
  DWORD BlockSize;
  VersionNode Table;  // offsets relative to the block
};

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
  if (result == ERROR_SUCCESS && bytes < 4) result = ERROR_RESOURCE_TYPE_NOT_FOUND;
  if (result != ERROR_SUCCESS) {
    SetMessage(message, "the version resource has no translation");
    return result;
  }
  static const char16_t hex[] = u"0123456789abcdef";
  std::u16string path = u"\\StringFileInfo\\";
  uint32_t pair = (uint32_t{LoadU16(block + translations)} << 16) | LoadU16(block + translations + 2);
  for (int shift = 28; shift >= 0; shift -= 4) path += hex[(pair >> shift) & 0xF];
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

DWORD ListSlots(const BYTE* image, const VersionTable& table, std::vector<VersionSlot>* slots,
                std::string* message) {
  const BYTE* block = image + table.BlockOffset;
  VersionNode child;
  DWORD result = VersionFirstChild(block, table.BlockSize, table.Table, &child);
  while (result == ERROR_SUCCESS) {
    VersionSlot slot;
    for (DWORD i = 0; i < child.KeyLength; ++i) {
      slot.Key += static_cast<char16_t>(LoadU16(block + child.KeyOffset + 2 * i));
    }
    // The slot is what the stored length claims, but never more than the
    // node holds: a slot that reaches past its node is not ours to write.
    DWORD available = child.ValueOffset <= child.End ? (child.End - child.ValueOffset) / 2 : 0;
    DWORD stored = child.ValueLength;
    if (stored > available) {
      SetMessage(message, "the version string " + Utf16ToUtf8(slot.Key) + " reaches past its node");
      return ERROR_INVALID_DATA;
    }
    slot.ValueOffset = table.BlockOffset + child.ValueOffset;
    slot.StoredLength = child.ValueLength;
    for (DWORD i = 0; i < stored; ++i) {
      char16_t c = static_cast<char16_t>(LoadU16(block + child.ValueOffset + 2 * i));
      if (c == 0) break;
      slot.Text += c;
    }
    slots->push_back(std::move(slot));
    VersionNode next;
    result = VersionNextChild(block, table.BlockSize, table.Table, child, &next);
    child = next;
  }
  return result == ERROR_NOT_FOUND ? ERROR_SUCCESS : result;
}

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

DWORD PeWriteVersionStrings(std::vector<BYTE>* image, const std::vector<VersionStringValue>& values,
                            std::string* message) {
  if (image == nullptr) return ERROR_INVALID_PARAMETER;
  if (image->size() > 0xFFFFFFFFu) return ERROR_FILE_TOO_LARGE;
  std::vector<VersionSlot> slots;
  DWORD result =
      PeListVersionStrings(image->data(), static_cast<DWORD>(image->size()), &slots, message);
  if (result != ERROR_SUCCESS) return result;
  std::vector<const VersionSlot*> targets;
  for (const VersionStringValue& value : values) {
    const VersionSlot* target = nullptr;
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
    for (DWORD c = 0; c < targets[i]->StoredLength; ++c) {
      StoreU16(p + 2 * c, c < values[i].Text.size() ? values[i].Text[c] : 0);
    }
  }
  return ERROR_SUCCESS;
}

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
