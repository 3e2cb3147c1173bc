#include "kel/cmdline.h"
#include "kel/common.h"

namespace {

constexpr DWORD kWindowUnit = 65536;

WCHAR* AllocateText(DWORD characters) {
  // characters + 1 stays far below 2^31 for any window (at most 131,071 bytes).
  return static_cast<WCHAR*>(HeapAllocZero((static_cast<SIZE_T>(characters) + 1) * sizeof(WCHAR)));
}

WCHAR* DecodeNarrow(const BYTE* w, DWORD length) {
  // Candidate text starts from the end backwards: the nearest opener wins, and
  // an opener must begin at window offset 1 or later (p - 2 >= 1).
  for (DWORD p = length - 2; p >= 3; --p) {
    if (w[p - 2] != 0x3C || w[p - 1] != 0x7C) continue;
    DWORD n = length - 2 - p;
    UINT codePage = CP_ACP;
    if (p >= 6 && w[p - 5] == 0xEF && w[p - 4] == 0xBB && w[p - 3] == 0xBF) codePage = CP_UTF8;
    WCHAR* text = AllocateText(n);
    if (text == nullptr) return nullptr;
    // A failed conversion reports 0 characters and leaves an empty string.
    int written = n == 0 ? 0
                         : MultiByteToWideChar(codePage, 0, reinterpret_cast<LPCSTR>(w + p),
                                               static_cast<int>(n), text, static_cast<int>(n));
    if (written < 0 || static_cast<DWORD>(written) > n) written = 0;
    text[written] = 0;
    return text;
  }
  return nullptr;
}

WCHAR* DecodeWide(const BYTE* w, DWORD length) {
  // Units count back from the end of the file, so q keeps the parity of the
  // length and the trailer may begin at an odd offset.
  for (DWORD q = length - 4; q >= 5; q -= 2) {
    if (LoadU16(w + q - 2) != 0x007C || LoadU16(w + q - 4) != 0x003C) continue;
    DWORD n = (length - 4 - q) / 2;
    WCHAR* text = AllocateText(n);
    if (text == nullptr) return nullptr;
    for (DWORD i = 0; i < n; ++i) text[i] = static_cast<WCHAR>(LoadU16(w + q + 2 * i));
    text[n] = 0;
    return text;
  }
  return nullptr;
}

}  // namespace

SearchWindow ComputeSearchWindow(DWORD sizeLow, DWORD sizeHigh) {
  SearchWindow window;
  window.OffsetLow = (sizeLow - kWindowUnit) & 0xFFFF0000u;
  window.OffsetHigh = sizeHigh - (sizeLow < kWindowUnit ? 1u : 0u);
  window.Length = sizeLow - window.OffsetLow;
  return window;
}

WCHAR* DecodeTrailerWindow(const BYTE* window, DWORD length) {
  if (window == nullptr || length < 4) return nullptr;
  if (window[length - 2] == 0x7C && window[length - 1] == 0x3E) {
    return length >= 5 ? DecodeNarrow(window, length) : nullptr;
  }
  if (LoadU16(window + length - 4) == 0x007C && LoadU16(window + length - 2) == 0x003E) {
    return length >= 9 ? DecodeWide(window, length) : nullptr;
  }
  return nullptr;
}

WCHAR* ReadTrailerText(const WCHAR* filePath) {
  if (filePath == nullptr) return nullptr;
  HANDLE file = CreateFileW(filePath, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return nullptr;
  DWORD sizeHigh = 0;
  DWORD sizeLow = GetFileSize(file, &sizeHigh);
  if (sizeLow == INVALID_FILE_SIZE && GetLastError() != NO_ERROR) {
    CloseHandle(file);
    return nullptr;
  }
  SearchWindow window = ComputeSearchWindow(sizeLow, sizeHigh);
  HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
  CloseHandle(file);
  if (mapping == nullptr) return nullptr;
  // A file shorter than one unit gives a window before its first byte, which
  // the platform refuses to map.
  const BYTE* view = static_cast<const BYTE*>(
      MapViewOfFile(mapping, FILE_MAP_READ, window.OffsetHigh, window.OffsetLow, window.Length));
  CloseHandle(mapping);
  if (view == nullptr) return nullptr;
  WCHAR* text = DecodeTrailerWindow(view, window.Length);
  UnmapViewOfFile(view);
  return text;
}
