#include "kel/common.h"

void ZeroBytes(void* destination, DWORD count) {
  // volatile keeps the compiler from turning the loop into a memset call,
  // which the loader (built without the C runtime start-up) must not depend on.
  volatile BYTE* d = static_cast<BYTE*>(destination);
  for (DWORD i = 0; i < count; ++i) d[i] = 0;
}

void CopyBytes(void* destination, const void* source, DWORD count) {
  volatile BYTE* d = static_cast<BYTE*>(destination);
  const BYTE* s = static_cast<const BYTE*>(source);
  for (DWORD i = 0; i < count; ++i) d[i] = s[i];
}

namespace {
const char HexDigits[] = "0123456789abcdef";
}  // namespace

void FormatHexBytes(const void* bytes, DWORD count, char* text) {
  const BYTE* b = static_cast<const BYTE*>(bytes);
  for (DWORD i = 0; i < count; ++i) {
    text[2 * i] = HexDigits[b[i] >> 4];
    text[2 * i + 1] = HexDigits[b[i] & 0xF];
  }
}

void FormatHexDigits(uint64_t value, DWORD digits, char* text) {
  for (DWORD i = 0; i < digits; ++i) text[i] = HexDigits[(value >> (4 * (digits - 1 - i))) & 0xF];
}

int32_t CompareBytes(const void* a, const void* b, DWORD count) {
  if (a == b) return 0;
  if (a == nullptr) return -1;
  if (b == nullptr) return 1;
  const BYTE* x = static_cast<const BYTE*>(a);
  const BYTE* y = static_cast<const BYTE*>(b);
  for (DWORD i = 0; i < count; ++i) {
    if (x[i] != y[i]) return static_cast<int32_t>(x[i]) - static_cast<int32_t>(y[i]);
  }
  return 0;
}
