// Wide strings and the two code pages the product converts: UTF-8, and
// Windows-1252 standing in for the ANSI code page.
#include "internal.h"

#include <string>

namespace {

// Windows-1252 bytes 0x80-0x9F. The five bytes 1252 leaves undefined map to
// the C1 control of the same value, as Windows' own table does.
constexpr char16_t k1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

bool Is1252(UINT codePage) { return codePage == CP_ACP || codePage == 1252; }

// Collects output units, counting them when there is no room to store.
struct WideSink {
  LPWSTR Out;
  int Capacity;  // 0: only count
  int Count = 0;
  bool Overflow = false;
  void Put(char16_t c) {
    if (Capacity != 0) {
      if (Count >= Capacity) {
        Overflow = true;
        return;
      }
      Out[Count] = c;
    }
    ++Count;
  }
};

// Decodes UTF-8 as Wine does. A lead byte that starts no sequence, or one not
// followed by a continuation byte, becomes one U+FFFD. A second byte that is a
// continuation but out of the lead's range (overlong forms, surrogates, beyond
// U+10FFFF) makes the two bytes one U+FFFD; a sequence cut short by a byte
// that is no continuation (or by the end) makes the bytes read so far one
// U+FFFD. Returns false at the first ill-formed sequence when `strict`.
bool DecodeUtf8(const unsigned char* s, size_t n, bool strict, WideSink* sink) {
  size_t i = 0;
  while (i < n) {
    const unsigned char b = s[i];
    if (b < 0x80) {
      sink->Put(b);
      ++i;
      continue;
    }
    int need;
    uint32_t c;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
      c = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      c = b & 0x0F;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      c = b & 0x07;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      need = 0;
      c = 0;
    }
    size_t j = i + 1;
    bool ok = need != 0;
    for (int k = 0; ok && k < need; ++k) {
      if (j >= n || (s[j] & 0xC0) != 0x80) {
        ok = false;
        break;
      }
      const unsigned char t = s[j++];
      if (k == 0 && (t < lo || t > hi)) {
        ok = false;
        break;
      }
      c = (c << 6) | (t & 0x3F);
    }
    if (!ok) {
      if (strict) return false;
      sink->Put(0xFFFD);
      i = j;
      continue;
    }
    if (c >= 0x10000) {
      c -= 0x10000;
      sink->Put(static_cast<char16_t>(0xD800 + (c >> 10)));
      sink->Put(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      sink->Put(static_cast<char16_t>(c));
    }
    i = j;
  }
  return true;
}

void AppendUtf8(std::string& out, uint32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

template <typename T>
size_t LengthOf(const T* s) {
  size_t n = 0;
  while (s[n] != 0) ++n;
  return n;
}

}  // namespace

int lstrlenW(LPCWSTR text) {
  if (text == nullptr) return 0;
  return static_cast<int>(LengthOf(text));
}

LPWSTR lstrcpynW(LPWSTR destination, LPCWSTR source, int count) {
  // Wine survives a null source by returning null and leaving the destination.
  if (source == nullptr || destination == nullptr) return nullptr;
  if (count <= 0) return destination;
  int i = 0;
  for (; i < count - 1 && source[i] != 0; ++i) destination[i] = source[i];
  destination[i] = 0;
  return destination;
}

int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR source, int sourceBytes,
                        LPWSTR destination, int destinationChars) {
  if (kelposix::FaultHit(KelOp::MultiByteToWideChar)) return 0;
  return kelposix::ConvertToWide(codePage, flags, source, sourceBytes, destination, destinationChars);
}

namespace kelposix {

int ConvertToWide(UINT codePage, DWORD flags, LPCSTR source, int sourceBytes, LPWSTR destination,
                  int destinationChars) {
  if (source == nullptr || sourceBytes == 0 || sourceBytes < -1 || destinationChars < 0 ||
      (destination == nullptr && destinationChars != 0) ||
      (destination != nullptr && static_cast<const void*>(destination) == static_cast<const void*>(source))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const auto* bytes = reinterpret_cast<const unsigned char*>(source);
  size_t n = sourceBytes == -1 ? LengthOf(bytes) + 1 : static_cast<size_t>(sourceBytes);
  WideSink sink{destination, destinationChars};
  if (codePage == CP_UTF8) {
    // Other flags are accepted and ignored, as under Wine.
    if (!DecodeUtf8(bytes, n, (flags & MB_ERR_INVALID_CHARS) != 0, &sink)) {
      SetLastError(ERROR_NO_UNICODE_TRANSLATION);
      return 0;
    }
  } else if (Is1252(codePage)) {
    for (size_t i = 0; i < n; ++i) {
      unsigned char b = bytes[i];
      sink.Put(b >= 0x80 && b <= 0x9F ? k1252High[b - 0x80] : b);
    }
  } else {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (sink.Overflow) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  return sink.Count;
}

bool EncodeUtf8(const WCHAR* source, size_t n, bool strict, std::string* out) {
  for (size_t i = 0; i < n; ++i) {
    uint32_t c = source[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n && source[i + 1] >= 0xDC00 && source[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<uint32_t>(source[i + 1]) - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      if (strict) return false;
      c = 0xFFFD;
    }
    AppendUtf8(*out, c);
  }
  return true;
}

}  // namespace kelposix

int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR source, int sourceChars, LPSTR destination,
                        int destinationBytes, LPCSTR defaultChar, LPBOOL usedDefaultChar) {
  if (source == nullptr || sourceChars == 0 || sourceChars < -1 || destinationBytes < 0 ||
      (destination == nullptr && destinationBytes != 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  size_t n = sourceChars == -1 ? LengthOf(source) + 1 : static_cast<size_t>(sourceChars);
  std::string out;
  bool usedDefault = false;
  if (codePage == CP_UTF8) {
    // A default character means nothing to UTF-8; Wine ignores one given.
    usedDefaultChar = nullptr;
    if (!kelposix::EncodeUtf8(source, n, (flags & WC_ERR_INVALID_CHARS) != 0, &out)) {
      SetLastError(ERROR_NO_UNICODE_TRANSLATION);
      return 0;
    }
  } else if (Is1252(codePage)) {
    const char fallback = defaultChar != nullptr ? *defaultChar : '?';
    for (size_t i = 0; i < n; ++i) {
      char16_t c = source[i];
      if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) {
        out += static_cast<char>(c);
        continue;
      }
      int found = -1;
      for (int k = 0; k < 32; ++k) {
        if (k1252High[k] == c) found = k;
      }
      if (found >= 0) {
        out += static_cast<char>(0x80 + found);
      } else {
        out += fallback;
        usedDefault = true;
      }
    }
  } else {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (usedDefaultChar != nullptr) *usedDefaultChar = usedDefault ? TRUE : FALSE;
  if (destinationBytes == 0) return static_cast<int>(out.size());
  if (out.size() > static_cast<size_t>(destinationBytes)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  for (size_t i = 0; i < out.size(); ++i) destination[i] = out[i];
  return static_cast<int>(out.size());
}
