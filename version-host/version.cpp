// The host's stand-in for version.dll's calls. They answer as the system's
// version.dll does for the 32-bit (Unicode) version resources of PE files: the
// same sizes, the same block layout, the same lengths and the same failure
// codes. Like the system's, they read the file with the image reader, pe/'s,
// which is why they live above pe/ rather than in platform/; only the
// platform's kel_platform_version links them, so the rest of the layer links
// nothing above it.
#include "kel/common.h"
#include "kel/fault.h"
#include "kel/pe.h"

namespace {

// The system reserves room behind the copied resource for converted text of
// the "A" calls, and marks the block with this signature right after it.
const BYTE kBlockSignature[4] = {'F', 'E', '2', 'X'};

struct MappedFile {
  const BYTE* View;
  DWORD Size;
};

DWORD MapWholeFile(LPCWSTR path, MappedFile* file) {
  file->View = nullptr;
  file->Size = 0;
  HANDLE handle = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return FailedCallCode(ERROR_FILE_NOT_FOUND);
  DWORD high = 0;
  DWORD low = GetFileSize(handle, &high);
  DWORD result = ERROR_SUCCESS;
  // Neither an empty file nor one past 4 GiB is an image that holds resources.
  if (low == INVALID_FILE_SIZE && GetLastError() != NO_ERROR) {
    result = GetLastError();
  } else if (high != 0 || low == 0) {
    result = ERROR_RESOURCE_DATA_NOT_FOUND;
  }
  HANDLE mapping = nullptr;
  if (result == ERROR_SUCCESS) {
    mapping = CreateFileMappingW(handle, nullptr, PAGE_READONLY, 0, 0, nullptr);
    if (mapping == nullptr) result = FailedCallCode(ERROR_RESOURCE_DATA_NOT_FOUND);
  }
  CloseHandle(handle);
  if (result == ERROR_SUCCESS) {
    file->View = static_cast<const BYTE*>(MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, low));
    if (file->View == nullptr) result = FailedCallCode(ERROR_RESOURCE_DATA_NOT_FOUND);
  }
  if (mapping != nullptr) CloseHandle(mapping);
  if (result == ERROR_SUCCESS) file->Size = low;
  return result;
}

// The version resource of the file at `path`: its size and, when `block` is
// given, a copy of at most `capacity` bytes of it.
DWORD ReadVersionResource(LPCWSTR path, DWORD* resourceSize, BYTE* block, DWORD capacity) {
  if (path == nullptr) return ERROR_INVALID_PARAMETER;
  MappedFile file;
  DWORD result = MapWholeFile(path, &file);
  if (result != ERROR_SUCCESS) return result;
  PeView view = {file.View, file.Size};
  PeHeaders headers;
  PeResourceData data;
  // Whatever is missing (an image, its resources, the version type, name or
  // language) or malformed, the system's answer is "resource data not found".
  if (PeReadHeaders(view, &headers) != ERROR_SUCCESS ||
      PeFindVersionResource(view, headers, &data) != ERROR_SUCCESS) {
    result = ERROR_RESOURCE_DATA_NOT_FOUND;
  }
  // A resource too small for the root node's header is no version resource.
  if (result == ERROR_SUCCESS && data.Size < 6) result = ERROR_RESOURCE_DATA_NOT_FOUND;
  if (result == ERROR_SUCCESS) {
    *resourceSize = data.Size;
    if (block != nullptr) {
      DWORD copied = data.Size < capacity ? data.Size : capacity;
      CopyBytes(block, file.View + data.Offset, copied);
      if (copied >= 2) {
        DWORD length = LoadU16(block);
        if (capacity >= 4 && length <= capacity - 4) CopyBytes(block + length, kBlockSignature, 4);
      }
    }
  }
  UnmapViewOfFile(file.View);
  return result;
}

}  // namespace

DWORD GetFileVersionInfoSizeW(LPCWSTR path, LPDWORD handle) {
  if (handle != nullptr) *handle = 0;
  if (KelFaultHit(KelOp::GetFileVersionInfoSize)) return 0;
  DWORD size = 0;
  DWORD result = ReadVersionResource(path, &size, nullptr, 0);
  if (result == ERROR_SUCCESS && size > (0xFFFFFFFFu - 4) / 2) result = ERROR_RESOURCE_DATA_NOT_FOUND;
  if (result != ERROR_SUCCESS) {
    SetLastError(result);
    return 0;
  }
  return size * 2 + 4;
}

BOOL GetFileVersionInfoW(LPCWSTR path, DWORD handle, DWORD size, LPVOID block) {
  (void)handle;  // ignored by the system as well
  if (KelFaultHit(KelOp::GetFileVersionInfo)) return FALSE;
  if (block == nullptr) {
    SetLastError(ERROR_INVALID_DATA);
    return FALSE;
  }
  DWORD resourceSize = 0;
  DWORD result = ReadVersionResource(path, &resourceSize, static_cast<BYTE*>(block), size);
  if (result != ERROR_SUCCESS) {
    SetLastError(result);
    return FALSE;
  }
  return TRUE;
}

BOOL VerQueryValueW(LPCVOID block, LPCWSTR subBlock, LPVOID* value, PUINT length) {
  if (KelFaultHit(KelOp::VerQueryValue)) return FALSE;
  if (block == nullptr || value == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The block carries its own extent: the root node's length.
  const BYTE* bytes = static_cast<const BYTE*>(block);
  DWORD size = LoadU16(bytes);
  VersionNode node;
  DWORD result = VersionQuery(bytes, size, subBlock, &node);
  if (result != ERROR_SUCCESS) {
    if (length != nullptr) *length = 0;
    SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
    return FALSE;
  }
  *value = const_cast<BYTE*>(bytes + node.ValueOffset);
  if (length != nullptr) *length = node.ValueLength;
  return TRUE;
}
