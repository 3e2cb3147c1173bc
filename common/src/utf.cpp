/*
 * Converts between UTF-16 and 8-bit text, measuring the result before filling a string of that
 * size. Both conversions to UTF-16 go through ToUtf16, where the caller's flags decide whether
 * malformed input fails.
 */
#include "kel/utf.h"

#include <climits>
#include <stdexcept>

namespace {

// The platform's conversion in its two passes: the length, then the text.
bool ToUtf16(UINT codePage, DWORD flags, std::string_view text, std::u16string* out) {
  if (out == nullptr || text.size() > INT_MAX) return false;
  // The platform call fails on a zero length, so empty text must succeed here.
  if (text.empty()) {
    out->clear();
    return true;
  }
  int bytes = static_cast<int>(text.size());
  int units = MultiByteToWideChar(codePage, flags, text.data(), bytes, nullptr, 0);
  if (units <= 0) return false;
  std::u16string wide(static_cast<size_t>(units), u'\0');
  // Fills a local string, so the caller's text stays unchanged if this pass fails.
  if (MultiByteToWideChar(codePage, flags, text.data(), bytes, reinterpret_cast<LPWSTR>(wide.data()),
                          units) != units) {
    return false;
  }
  *out = std::move(wide);
  return true;
}

}  // namespace

bool Utf8ToUtf16(std::string_view utf8, std::u16string* utf16) {
  return ToUtf16(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, utf16);
}

std::u16string AnsiToUtf16(std::string_view ansi) {
  std::u16string wide;
  // The result can be ignored: on failure `wide` is still empty.
  ToUtf16(CP_ACP, 0, ansi, &wide);
  return wide;
}

std::string Utf16ToUtf8(std::u16string_view utf16) {
  if (utf16.empty()) return std::string();
  if (utf16.size() > INT_MAX) throw std::length_error("text too long to convert");
  LPCWSTR source = reinterpret_cast<LPCWSTR>(utf16.data());
  int units = static_cast<int>(utf16.size());
  int bytes = WideCharToMultiByte(CP_UTF8, 0, source, units, nullptr, 0, nullptr, nullptr);
  if (bytes <= 0) return std::string();
  std::string text(static_cast<size_t>(bytes), '\0');
  int written = WideCharToMultiByte(CP_UTF8, 0, source, units, text.data(), bytes, nullptr, nullptr);
  // A failed second pass gives an empty string, not a run of NULs.
  text.resize(written > 0 ? static_cast<size_t>(written) : 0);
  return text;
}
