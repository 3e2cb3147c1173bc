#include "text.h"

#include "errors.h"

namespace kelpack {

WideString Widen(const std::string& utf8) {
  if (utf8.empty()) return WideString();
  if (utf8.size() > 0x7FFFFFFF) throw UsageError("text too long");
  int bytes = static_cast<int>(utf8.size());
  int chars = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), bytes, nullptr, 0);
  if (chars <= 0) throw UsageError("not valid UTF-8: " + utf8);
  WideString wide(static_cast<size_t>(chars), WCHAR(0));
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), bytes, wide.data(), chars);
  return wide;
}

std::string Narrow(const WCHAR* utf16) {
  if (utf16 == nullptr || *utf16 == 0) return std::string();
  int bytes = WideCharToMultiByte(CP_UTF8, 0, utf16, -1, nullptr, 0, nullptr, nullptr);
  if (bytes <= 1) return std::string();
  std::string text(static_cast<size_t>(bytes), '\0');
  WideCharToMultiByte(CP_UTF8, 0, utf16, -1, text.data(), bytes, nullptr, nullptr);
  text.resize(static_cast<size_t>(bytes - 1));
  return text;
}

std::string Narrow(const WideString& utf16) { return Narrow(utf16.c_str()); }

}  // namespace kelpack
