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
