// Test-only edits of a PE image in memory, over the PE reader: write a text
// into an existing version string's slot (stored length unchanged), append a
// trailer. Header-only so that host and Windows test programs share it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kel/common.h"
#include "kel/pe.h"

namespace keltest {

// Writes `text` into the value of `key` in table `table`, then NULs to the end
// of the stored length. False when the string is missing or the text does not
// fit (it must leave room for at least one NUL).
inline bool SetVersionString(std::vector<uint8_t>& image, const std::u16string& table,
                             const std::u16string& key, const std::u16string& text) {
  PeView view = {image.data(), static_cast<DWORD>(image.size())};
  PeHeaders headers;
  PeResourceData data;
  if (PeReadHeaders(view, &headers) != ERROR_SUCCESS) return false;
  if (PeFindVersionResource(view, headers, &data) != ERROR_SUCCESS) return false;
  BYTE* block = image.data() + data.Offset;
  VersionString s;
  if (VersionFindString(block, data.Size, reinterpret_cast<const WCHAR*>(table.c_str()),
                        reinterpret_cast<const WCHAR*>(key.c_str()), &s) != ERROR_SUCCESS) {
    return false;
  }
  if (text.size() >= s.StoredLength) return false;
  if (s.ValueOffset + 2u * s.StoredLength > data.Size) return false;
  for (size_t i = 0; i < s.StoredLength; ++i) {
    StoreU16(block + s.ValueOffset + 2 * i, i < text.size() ? static_cast<uint16_t>(text[i]) : 0);
  }
  return true;
}

inline void AppendBytes(std::vector<uint8_t>& image, const std::string& bytes) {
  image.insert(image.end(), bytes.begin(), bytes.end());
}

}  // namespace keltest
