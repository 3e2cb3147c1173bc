#include "kel/cmdline.h"
#include "kel/common.h"

namespace {

WCHAR* AllocateText(DWORD characters) {
  // characters + 1 stays far below 2^31 for any window (at most 131,071 bytes).
  return static_cast<WCHAR*>(HeapAllocZero((static_cast<SIZE_T>(characters) + 1) * sizeof(WCHAR)));
}

TrailerSpan Span(TrailerForm form, DWORD start, DWORD textOffset, DWORD textEnd) {
  TrailerSpan span;
  span.Form = form;
  span.Start = start;
  span.TextOffset = textOffset;
  span.TextBytes = textEnd - textOffset;
  return span;
}

TrailerSpan LocateNarrow(const BYTE* w, DWORD length) {
  // Candidate text starts from the end backwards: the nearest opener wins, and
  // an opener must begin at window offset 1 or later (p - 2 >= 1).
  for (DWORD p = length - 2; p >= 3; --p) {
    if (w[p - 2] != 0x3C || w[p - 1] != 0x7C) continue;
    if (p >= 6 && w[p - 5] == 0xEF && w[p - 4] == 0xBB && w[p - 3] == 0xBF) {
      return Span(TrailerForm::Utf8, p - 5, p, length - 2);
    }
    return Span(TrailerForm::Ansi, p - 2, p, length - 2);
  }
  return Span(TrailerForm::None, 0, 0, 0);
}

TrailerSpan LocateWide(const BYTE* w, DWORD length) {
  // Units count back from the end of the file, so q keeps the parity of the
  // length and the trailer may begin at an odd offset.
  for (DWORD q = length - 4; q >= 5; q -= 2) {
    if (LoadU16(w + q - 2) != 0x007C || LoadU16(w + q - 4) != 0x003C) continue;
    return Span(TrailerForm::Utf16, q - 4, q, length - 4);
  }
  return Span(TrailerForm::None, 0, 0, 0);
}

}  // namespace

SearchWindow ComputeSearchWindow(DWORD sizeLow, DWORD sizeHigh) {
  SearchWindow window;
  window.OffsetLow = (sizeLow - TrailerWindowUnit) & 0xFFFF0000u;
  window.OffsetHigh = sizeHigh - (sizeLow < TrailerWindowUnit ? 1u : 0u);
  window.Length = sizeLow - window.OffsetLow;
  return window;
}

TrailerSpan LocateTrailer(const BYTE* window, DWORD length) {
  if (window != nullptr && length >= 4) {
    if (window[length - 2] == 0x7C && window[length - 1] == 0x3E) return LocateNarrow(window, length);
    if (LoadU16(window + length - 4) == 0x007C && LoadU16(window + length - 2) == 0x003E) {
      return LocateWide(window, length);
    }
  }
  return Span(TrailerForm::None, 0, 0, 0);
}

WCHAR* DecodeTrailerWindow(const BYTE* window, DWORD length) {
  TrailerSpan span = LocateTrailer(window, length);
  if (span.Form == TrailerForm::None) return nullptr;
  const BYTE* bytes = window + span.TextOffset;
  DWORD n = span.Form == TrailerForm::Utf16 ? span.TextBytes / 2 : span.TextBytes;
  WCHAR* text = AllocateText(n);
  if (text == nullptr) return nullptr;
  if (span.Form == TrailerForm::Utf16) {
    for (DWORD i = 0; i < n; ++i) text[i] = static_cast<WCHAR>(LoadU16(bytes + 2 * i));
  } else if (n != 0) {
    // A failed conversion reports 0 characters and leaves an empty string.
    UINT codePage = span.Form == TrailerForm::Utf8 ? CP_UTF8 : CP_ACP;
    int written = MultiByteToWideChar(codePage, 0, reinterpret_cast<LPCSTR>(bytes), static_cast<int>(n),
                                      text, static_cast<int>(n));
    if (written < 0 || static_cast<DWORD>(written) > n) written = 0;
    text[written] = 0;
  }
  return text;
}

namespace {

// The one reading of a held file's trailer, inlined into both callers: the
// Loader's reader drops its result, and so the Loader's image stays as small
// as it was.
inline __attribute__((always_inline)) DWORD ReadTrailerOnFile(HANDLE file, WCHAR** text) {
  *text = nullptr;
  DWORD sizeHigh = 0;
  DWORD sizeLow = GetFileSize(file, &sizeHigh);
  // With no last error, 0xFFFFFFFF is the size's low half. A file shorter
  // than one unit has no trailer (its window would start before its first
  // byte, which the platform refuses to map).
  if (sizeLow == INVALID_FILE_SIZE && GetLastError() != ERROR_SUCCESS) return GetLastError();
  if (sizeHigh == 0 && sizeLow < TrailerWindowUnit) return ERROR_SUCCESS;
  SearchWindow window = ComputeSearchWindow(sizeLow, sizeHigh);
  // A view keeps its mapping, which may go once the view is made.
  HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
  if (mapping == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  const BYTE* view = static_cast<const BYTE*>(
      MapViewOfFile(mapping, FILE_MAP_READ, window.OffsetHigh, window.OffsetLow, window.Length));
  CloseHandle(mapping);
  if (view == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  *text = DecodeTrailerWindow(view, window.Length);
  // Null is no trailer, or no memory for one.
  DWORD result = *text == nullptr && LocateTrailer(view, window.Length).Form != TrailerForm::None
                     ? ERROR_NOT_ENOUGH_MEMORY
                     : ERROR_SUCCESS;
  UnmapViewOfFile(view);
  return result;
}

}  // namespace

DWORD ReadTrailerFromFile(HANDLE file, WCHAR** text) { return ReadTrailerOnFile(file, text); }

WCHAR* ReadTrailerText(const WCHAR* filePath) {
  if (filePath == nullptr) return nullptr;
  HANDLE file = CreateFileW(filePath, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return nullptr;
  // The readers report nothing (kel/cmdline.h): a failure is none.
  WCHAR* text = nullptr;
  ReadTrailerOnFile(file, &text);
  CloseHandle(file);
  return text;
}
