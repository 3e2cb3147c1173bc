// Shared by every module: the process heap, byte operations, little-endian
// field access, result-code names and the one error-flow helper.
//
// Error flow: `result` starts at ERROR_SUCCESS and each step runs only while it
// is still 0; one clean-up block runs on every path, releases what was taken and
// never overwrites the first failure (KeepFirst); a failure never reads as
// success. Returning early is only for a function that holds nothing yet
// (argument checks: a null record gives 87).
#pragma once

#include "kel/platform.h"

#include <stdint.h>

// ---- Process heap --------------------------------------------------------

// Fetches the process heap that serves every later allocation. The launch
// sequence calls it first; the allocation below fetches it itself when nobody
// did, so libraries and tests need not.
void HeapInit();

// A zero-filled block of `bytes` bytes (HEAP_ZERO_MEMORY), or null when memory
// is short. A request of 0 bytes gives a valid, empty block.
void* HeapAllocZero(SIZE_T bytes);

// Releases a block from HeapAllocZero; null is allowed and does nothing.
void HeapRelease(void* block);

// ---- Byte operations (32-bit unsigned counts) ----------------------------

void ZeroBytes(void* destination, DWORD count);

// Copies front to back, so an overlapping copy to a lower address is safe.
void CopyBytes(void* destination, const void* source, DWORD count);

// 0 when a and b are the same address; -1 when only a is null; +1 when b is
// null; otherwise a[i] - b[i] (unsigned bytes) of the first unequal pair, or
// 0 when all `count` bytes are equal. Zero bytes do not stop the comparison.
int32_t CompareBytes(const void* a, const void* b, DWORD count);

// ---- Hexadecimal digits --------------------------------------------------

// `count` bytes as 2 * count lowercase hexadecimal digits at `text`, first
// byte first (a digest's spelling); no terminator is written.
void FormatHexBytes(const void* bytes, DWORD count, char* text);

// The lowest `digits` (at most 16) hexadecimal digits of `value`, most
// significant first, lowercase, at `text` (a number's spelling, zero padded);
// no terminator is written.
void FormatHexDigits(uint64_t value, DWORD digits, char* text);

// ---- Little-endian fields ------------------------------------------------

inline uint16_t LoadU16(const void* p) {
  const BYTE* b = static_cast<const BYTE*>(p);
  return static_cast<uint16_t>(b[0] | (b[1] << 8));
}
inline uint32_t LoadU32(const void* p) {
  const BYTE* b = static_cast<const BYTE*>(p);
  return static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) |
         (static_cast<uint32_t>(b[2]) << 16) | (static_cast<uint32_t>(b[3]) << 24);
}
inline uint64_t LoadU64(const void* p) {
  const BYTE* b = static_cast<const BYTE*>(p);
  return static_cast<uint64_t>(LoadU32(b)) | (static_cast<uint64_t>(LoadU32(b + 4)) << 32);
}
inline void StoreU16(void* p, uint16_t v) {
  BYTE* b = static_cast<BYTE*>(p);
  b[0] = static_cast<BYTE>(v);
  b[1] = static_cast<BYTE>(v >> 8);
}
inline void StoreU32(void* p, uint32_t v) {
  BYTE* b = static_cast<BYTE*>(p);
  for (int i = 0; i < 4; ++i) b[i] = static_cast<BYTE>(v >> (8 * i));
}
inline void StoreU64(void* p, uint64_t v) {
  StoreU32(p, static_cast<uint32_t>(v));
  StoreU32(static_cast<BYTE*>(p) + 4, static_cast<uint32_t>(v >> 32));
}

// ---- Result codes ----------------------------------------------------------

// The symbolic name of a Windows error code that this system produces or
// passes on ("ERROR_INVALID_DATA"), or null for a code it does not know.
const char* ResultName(DWORD code);

// The one error-flow helper (the rule is at the top of this file): a step or
// clean-up reports its code here, and only the first failure is kept.
inline void KeepFirst(DWORD& result, DWORD code) {
  if (result == ERROR_SUCCESS) result = code;
}
