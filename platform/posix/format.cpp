// wsprintfW and wvsprintfW: the user32 formatter, with its 1,024-character cut.
#include "internal.h"

namespace {

constexpr int kLimit = 1024;  // characters written at most, terminator included

// Nothing here knows the caller's real buffer size, so the buffer must have room for every
// character the result needs, up to 1,024. Put refuses once 1,023 are stored, which leaves the
// last place for the terminator.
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
  // Outside 0x80 to 0x9F a Windows-1252 byte equals its UTF-16 code, so only those 32 values need
  // the conversion.
  if (b < 0x80 || b > 0x9F) return b;
  WCHAR c = 0;
  const char in = static_cast<char>(b);
  kelposix::ConvertToWide(CP_ACP, 0, &in, 1, &c, 1);
  return c;
}

}  // namespace

// Each directive is parsed into flags, width, precision, size and type. The switch then leaves its
// text in `field` or behind a pointer, and one shared tail pads and writes it. The first refused
// Put sets `full`, which ends every loop.
int wvsprintfW(LPWSTR buffer, LPCWSTR format, va_list arguments) {
  if (buffer == nullptr || format == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  Output out{buffer};
  va_list args;
  // Arguments are read from a copy, so the caller's list keeps its position.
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
    // Flags may repeat and come in any order. A leading 0 is taken here, so "%08x" gives the zero
    // flag and width 8.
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
    // 'h' and 'l' pick the width of a character or string; numbers stay 32
    // bits with either. "I64" takes a 64-bit number, "I32" and "I" (the
    // 32-bit target's pointer size) a 32-bit one.
    bool narrow = false, wide = false, sixtyFour = false;
    if (*p == u'h') {
      narrow = true;
      ++p;
    } else if (*p == u'l' || *p == u'w') {
      wide = true;
      ++p;
    } else if (*p == u'I') {
      // The tests run left to right and stop at the first mismatch, so a format ending in "%I" is
      // not read past its terminator.
      if (p[1] == u'6' && p[2] == u'4') {
        sixtyFour = true;
        p += 3;
      } else if (p[1] == u'3' && p[2] == u'2') {
        p += 3;
      } else {
        ++p;
      }
    }
    const WCHAR type = *p;
    // A format that ends inside a directive, such as "%5", writes nothing for it. Stepping on
    // would pass the terminator.
    if (type == 0) break;
    ++p;

    // The field as text, then padded to the width.
    char16_t field[64];
    // Strings redirect this pointer instead of being copied, so their length is not bound by
    // `field`.
    const WCHAR* text = field;
    const char* narrowText = nullptr;
    unsigned length = 0;
    char16_t prefix[3] = {0, 0, 0};
    unsigned prefixLength = 0;
    bool numeric = false;
    unsigned sign = 0;  // leading '-' inside field
    switch (type) {
      case u'c':
      case u'C': {
        const unsigned value = va_arg(args, unsigned);
        // The capital letter swaps the default: %c is wide unless h is given, %C narrow unless l
        // or w is.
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
          // Precision cuts the substitute too: "%.3hs" with null gives "(nu".
          if (narrowText == nullptr) narrowText = "(null)";
          while (narrowText[length] != 0 && (precision == 0 || length < precision)) ++length;
        } else {
          text = va_arg(args, const WCHAR*);
          if (text == nullptr) text = u"(null)";
          while (text[length] != 0 && (precision == 0 || length < precision)) ++length;
        }
        break;
      }
      case u'd':
      case u'i':
      case u'u':
      case u'x':
      case u'X':
      case u'p': {
        numeric = true;
        uint64_t value;
        bool negative = false;
        if (type == u'p') {
          value = reinterpret_cast<uintptr_t>(va_arg(args, void*));
        } else if (sixtyFour) {
          value = va_arg(args, uint64_t);
          if ((type == u'd' || type == u'i') && static_cast<int64_t>(value) < 0) {
            negative = true;
            value = 0 - value;
          }
        } else {
          const uint32_t v32 = va_arg(args, uint32_t);
          value = v32;
          if ((type == u'd' || type == u'i') && static_cast<int32_t>(v32) < 0) {
            negative = true;
            // Unsigned subtraction yields the magnitude even for the lowest value: 0x80000000
            // becomes 2147483648, which a signed negation could not hold.
            value = 0u - v32;
          }
        }
        const char16_t* digits = (type == u'x') ? u"0123456789abcdef" : u"0123456789ABCDEF";
        const unsigned base = (type == u'x' || type == u'X' || type == u'p') ? 16 : 10;
        char16_t reversed[24];
        unsigned n = 0;
        // Digits come out lowest first, and the body runs once even for 0, which so prints as "0".
        do {
          reversed[n++] = digits[value % base];
          value /= base;
        } while (value != 0);
        // The sign counts towards precision and width; the "0x" of '#' counts
        // towards neither, as in user32.
        if (alternate && (type == u'x' || type == u'X')) {
          prefix[prefixLength++] = u'0';
          prefix[prefixLength++] = type;
        }
        unsigned minDigits = hasPrecision ? precision : 0;
        if (type == u'p') minDigits = 2 * sizeof(void*);
        // The cap keeps sign, zeros and digits well inside the 64 characters of `field`.
        if (minDigits > 32) minDigits = 32;
        unsigned k = 0;
        // The sign goes in before the zeros and is counted with them: "%.5d" of -42 gives "-0042".
        if (negative) field[k++] = u'-';
        sign = negative ? 1 : 0;
        while (n + k < minDigits) field[k++] = u'0';
        while (n > 0) field[k++] = reversed[--n];
        length = k;
        break;
      }
      default:
        // An unknown directive stands for itself.
        field[0] = type;
        // No argument is consumed, so later directives still read their own.
        length = 1;
        break;
    }
    // The prefix is left out of the sum: "%#6x" of 255 pads "ff" by four and writes eight
    // characters in all.
    const unsigned pad = width > length ? width - length : 0;
    // Left alignment cancels zero padding, and text or characters are padded with spaces even when
    // 0 is given.
    const bool zeroPad = zero && !left && numeric;
    if (!left && !zeroPad) {
      for (unsigned k = 0; k < pad && !full; ++k) full = !out.Put(u' ');
    }
    for (unsigned k = 0; k < prefixLength && !full; ++k) full = !out.Put(prefix[k]);
    // Prefix and sign must precede the zeros: "%06d" of -42 writes "-", three zeros, then "42".
    for (unsigned k = 0; k < sign && !full; ++k) full = !out.Put(field[k]);
    if (zeroPad) {
      for (unsigned k = 0; k < pad && !full; ++k) full = !out.Put(u'0');
    }
    // Starts after the sign, which is already written.
    for (unsigned k = sign; k < length && !full; ++k) {
      full = !out.Put(narrowText != nullptr ? Widen(static_cast<unsigned char>(narrowText[k])) : text[k]);
    }
    if (left) {
      for (unsigned k = 0; k < pad && !full; ++k) full = !out.Put(u' ');
    }
  }
  va_end(args);
  // Count is at most 1,023 here, so the terminator always falls within the limit.
  buffer[out.Count] = 0;
  // user32 reports a text that reached the limit as 1,024 characters long,
  // even though it stores 1,023 and the terminator.
  return out.Count >= kLimit - 1 ? kLimit : out.Count;
}

int wsprintfW(LPWSTR buffer, LPCWSTR format, ...) {
  va_list arguments;
  va_start(arguments, format);
  int n = wvsprintfW(buffer, format, arguments);
  va_end(arguments);
  return n;
}
