#include "kel/cmdline.h"
#include "kel/common.h"
#include "kel/version_api.h"

namespace {

// The copy of the "Arguments" value, or null. The value may not run past the
// block: the reported length is limited to the characters left in it.
WCHAR* CopyValue(const BYTE* block, DWORD blockSize, const void* value, UINT reported) {
  const BYTE* v = static_cast<const BYTE*>(value);
  if (v < block || v >= block + blockSize) return nullptr;
  // Rounds down to whole characters: a value 7 bytes before the block's end has room for 3.
  DWORD available = static_cast<DWORD>((block + blockSize - v) / sizeof(WCHAR));
  DWORD n = reported < available ? reported : available;
  if (n == 0) return nullptr;
  WCHAR* copy = static_cast<WCHAR*>(HeapAllocZero((static_cast<SIZE_T>(n) + 1) * sizeof(WCHAR)));
  if (copy == nullptr) return nullptr;
  // The count includes the terminator, so at most n - 1 characters are copied: n = 3 takes two, n
  // = 1 gives an empty string.
  lstrcpynW(copy, static_cast<LPCWSTR>(value), static_cast<int>(n));
  copy[n] = 0;
  return copy;
}

}  // namespace

WCHAR* ReadVersionArguments(const WCHAR* filePath) {
  if (filePath == nullptr) return nullptr;
  VersionApi api;
  if (VersionApiOpen(&api) != ERROR_SUCCESS) return nullptr;

  WCHAR* arguments = nullptr;
  DWORD handle = 0;
  DWORD size = api.GetFileVersionInfoSize(filePath, &handle);
  BYTE* block = size != 0 ? static_cast<BYTE*>(HeapAllocZero(size)) : nullptr;
  // VerQueryValueW walks the block by the lengths it holds and knows nothing
  // of the buffer: a root node that claims more bytes than the buffer (a
  // resource cut short, or a hostile one) would lead it past the end. What
  // lies inside the buffer is safe to walk (the copy, then zeros).
  if (block != nullptr && api.GetFileVersionInfo(filePath, handle, size, block) &&
      size >= 2 && LoadU16(block) <= size) {
    void* list = nullptr;
    UINT listBytes = 0;
    if (api.VerQueryValue(block, KEL_W("\\VarFileInfo\\Translation"), &list, &listBytes) &&
        list != nullptr && listBytes >= 4) {
      const BYTE* first = static_cast<const BYTE*>(list);
      WCHAR key[64];
      wsprintfW(key, KEL_W("\\StringFileInfo\\%04x%04x\\Arguments"),
                static_cast<unsigned>(LoadU16(first)), static_cast<unsigned>(LoadU16(first + 2)));
      void* value = nullptr;
      UINT length = 0;
      if (api.VerQueryValue(block, key, &value, &length) && value != nullptr && length != 0) {
        arguments = CopyValue(block, size, value, length);
      }
    }
  }
  HeapRelease(block);
  VersionApiClose(&api);
  return arguments;
}
