// wsprintfW and wvsprintfW: the user32 formatter, with its 1,024-character cut.
#include "internal.h"

namespace {

constexpr int kLimit = 1024;  // characters written at most, terminator included

struct Output {
  LPWSTR Buffer;
  int Count = 0;
  bool Put(char16_t c) {
    if (Count >= kLimit - 1) return false;
    Buffer[Count++] = c;
    return true;
  }
};

// Windows-1252 for the narrow strings of %hs and %hc.
char16_t Widen(unsigned char b) {
  if (b < 0x80 || b > 0x9F) return b;
  WCHAR c = 0;
  const char in = static_cast<char>(b);
  MultiByteToWideChar(CP_ACP, 0, &in, 1, &c, 1);
  return c;
}

}  // namespace

int wvsprintfW(LPWSTR buffer, LPCWSTR format, va_list arguments) {
  if (buffer == nullptr || format == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  Output out{buffer};
  va_list args;
  va_copy(args, arguments);
  const WCHAR* p = format;
  bool full = false;
  while (*p != 0 && !full) {
    if (*p != u'%') {
      full = !out.Put(*p++);
      continue;
    }
    ++p;
    if (*p == u'%') {
      full = !out.Put(*p++);
      continue;
    }
    bool left = false, zero = false, alternate = false;
    for (;; ++p) {
      if (*p == u'-') left = true;
      else if (*p == u'0') zero = true;
      else if (*p == u'#') alternate = true;
      else break;
    }
    unsigned width = 0;
    while (*p >= u'0' && *p <= u'9') width = width * 10 + static_cast<unsigned>(*p++ - u'0');
    bool hasPrecision = false;
    unsigned precision = 0;
    if (*p == u'.') {
      hasPrecision = true;
      ++p;
      while (*p >= u'0' && *p <= u'9') precision = precision * 10 + static_cast<unsigned>(*p++ - u'0');
    }
    bool narrow = false, wide = false;
    if (*p == u'h') {
      narrow = true;
      ++p;
    } else if (*p == u'l' || *p == u'w') {
      wide = true;
      ++p;
    }
    const WCHAR type = *p;
    if (type == 0) break;
    ++p;

    // The field as text, then padded to the width.
    char16_t field[64];
    const WCHAR* text = field;
    const char* narrowText = nullptr;
    unsigned length = 0;
    char16_t prefix[3] = {0, 0, 0};
    unsigned prefixLength = 0;
    bool numeric = false;
    switch (type) {
      case u'c':
      case u'C': {
        const unsigned value = va_arg(args, unsigned);
        const bool asNarrow = type == u'C' ? !wide : narrow;
        field[0] = asNarrow ? Widen(static_cast<unsigned char>(value)) : static_cast<char16_t>(value);
        length = 1;
        break;
      }
      case u's':
      case u'S': {
        const bool asNarrow = type == u'S' ? !wide : narrow;
        if (asNarrow) {
          narrowText = va_arg(args, const char*);
          if (narrowText == nullptr) narrowText = "(null)";
          while (narrowText[length] != 0 && (!hasPrecision || length < precision)) ++length;
        } else {
          text = va_arg(args, const WCHAR*);
          if (text == nullptr) text = u"(null)";
          while (text[length] != 0 && (!hasPrecision || length < precision)) ++length;
        }
        break;
      }
      case u'd':
      case u'i':
      case u'u':
      case u'x':
      case u'X': {
        numeric = true;
        uint32_t value = va_arg(args, uint32_t);
        bool negative = false;
        if ((type == u'd' || type == u'i') && static_cast<int32_t>(value) < 0) {
          negative = true;
          value = 0u - value;
        }
        const char16_t* digits = type == u'X' ? u"0123456789ABCDEF" : u"0123456789abcdef";
        const unsigned base = (type == u'x' || type == u'X') ? 16 : 10;
        char16_t reversed[16];
        unsigned n = 0;
        do {
          reversed[n++] = digits[value % base];
          value /= base;
        } while (value != 0);
        if (negative) prefix[prefixLength++] = u'-';
        if (alternate && base == 16) {
          prefix[prefixLength++] = u'0';
          prefix[prefixLength++] = type;
        }
        const unsigned minDigits = hasPrecision && precision < 32 ? precision : 0;
        while (n < minDigits) reversed[n++] = u'0';
        for (unsigned k = 0; k < n; ++k) field[k] = reversed[n - 1 - k];
        length = n;
        break;
      }
      default:
        // An unknown directive stands for itself.
        field[0] = type;
        length = 1;
        break;
    }
    const unsigned total = prefixLength + length;
    const unsigned pad = width > total ? width - total : 0;
    const bool zeroPad = zero && !left && numeric;
    if (!left && !zeroPad) {
      for (unsigned k = 0; k < pad && !full; ++k) full = !out.Put(u' ');
    }
    for (unsigned k = 0; k < prefixLength && !full; ++k) full = !out.Put(prefix[k]);
    if (zeroPad) {
      for (unsigned k = 0; k < pad && !full; ++k) full = !out.Put(u'0');
    }
    for (unsigned k = 0; k < length && !full; ++k) {
      full = !out.Put(narrowText != nullptr ? Widen(static_cast<unsigned char>(narrowText[k])) : text[k]);
    }
    if (left) {
      for (unsigned k = 0; k < pad && !full; ++k) full = !out.Put(u' ');
    }
  }
  va_end(args);
  buffer[out.Count] = 0;
  return out.Count;
}

int wsprintfW(LPWSTR buffer, LPCWSTR format, ...) {
  va_list arguments;
  va_start(arguments, format);
  int n = wvsprintfW(buffer, format, arguments);
  va_end(arguments);
  return n;
}
