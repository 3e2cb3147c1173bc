// Holding a file as written; see kel/held_file.h.
#include "kel/held_file.h"

#include "kel/common.h"

namespace {

// The file is compared a chunk at a time, so the memory held does not grow
// with the file.
constexpr DWORD CompareChunkBytes = 64u << 10;

}  // namespace

DWORD HoldFileAsWritten(LPCWSTR path, const BYTE* data, DWORD size, HANDLE* held) {
  *held = INVALID_HANDLE_VALUE;
  HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return FailedCallCode(ERROR_FILE_NOT_FOUND);

  DWORD result = ERROR_SUCCESS;
  BYTE* chunk = static_cast<BYTE*>(HeapAllocZero(CompareChunkBytes));
  if (chunk == nullptr) result = ERROR_NOT_ENOUGH_MEMORY;
  DWORD done = 0;
  bool ended = false;
  while (result == ERROR_SUCCESS && !ended) {
    // One byte more than is left, while it fits: nothing may follow the
    // bytes written.
    DWORD left = size - done;
    DWORD want = left < CompareChunkBytes ? left + 1 : CompareChunkBytes;
    DWORD got = 0;
    if (!ReadFile(file, chunk, want, &got, nullptr)) {
      result = FailedCallCode(ERROR_READ_FAULT);
    } else if (got > left || (got == 0 && left != 0) || CompareBytes(chunk, data + done, got) != 0) {
      result = ERROR_FILE_INVALID;
    } else {
      done += got;
      ended = got == 0;
    }
  }
  HeapRelease(chunk);

  if (result == ERROR_SUCCESS) {
    *held = file;
  } else {
    CloseHandle(file);
  }
  return result;
}
