#include "support/text.h"

#include "support/errors.h"
#include "kel/utf.h"

namespace kelpack {

WideString Widen(const std::string& utf8) {
  std::u16string wide;
  if (!Utf8ToUtf16(utf8, &wide)) {
    throw UsageError(utf8.size() > 0x7FFFFFFF ? "text too long" : "not valid UTF-8: " + utf8);
  }
  return WideString(wide.begin(), wide.end());
}

std::string Narrow(const WCHAR* utf16) {
  if (utf16 == nullptr) return std::string();
  return Utf16ToUtf8(reinterpret_cast<const char16_t*>(utf16));
}

std::string Narrow(const WideString& utf16) { return Narrow(utf16.c_str()); }

}  // namespace kelpack
