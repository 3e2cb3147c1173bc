/*
 * Opens and proves the setup file, gathers entry data in a fixed buffer and creates folder chains.
 * The functions share no state; each reports a Windows error code.
 */
#include "setup_files.h"

#include "kel/common.h"
#include "kel/image_file.h"
#include "kel/manifest.h"

DWORD HoldSetupFile(LPCWSTR setupPath, HANDLE* held) {
  *held = CreateFileW(setupPath, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                      FILE_ATTRIBUTE_NORMAL, nullptr);
  if (*held == INVALID_HANDLE_VALUE) return FailedCallCode(ERROR_FILE_NOT_FOUND);
  DWORD result = ProveImageFile(*held);
  if (result != ERROR_SUCCESS) {
    CloseHandle(*held);
    *held = INVALID_HANDLE_VALUE;
  }
  return result;
}

DWORD AppendChunk(void* context, const BYTE* data, DWORD length) {
  ManifestBuffer* buffer = static_cast<ManifestBuffer*>(context);
  // Compares with the room left because Size + length could wrap; this relies on Size never
  // exceeding Capacity. A refused chunk copies nothing.
  if (length > buffer->Capacity - buffer->Size) return ERROR_INVALID_DATA;
  CopyBytes(buffer->Data + buffer->Size, data, length);
  buffer->Size += length;
  return ERROR_SUCCESS;
}

DWORD CreateFolderChain(WCHAR* path, int end) {
  // The path is cut in place, so the buffer must be writable; each cut character is put back.
  WCHAR saved = path[end];
  path[end] = 0;
  DWORD lastError = ERROR_PATH_NOT_FOUND;
  // For "C:\a\b" and end 6 this tries "C:", "C:\a" and "C:\a\b".
  for (int i = 1; i <= end; ++i) {
    if (i < end && path[i] != ManifestPathSeparator) continue;
    WCHAR c = path[i];
    path[i] = 0;
    if (!CreateDirectoryW(path, nullptr)) lastError = FailedCallCode(ERROR_PATH_NOT_FOUND);
    path[i] = c;
  }
  DWORD attributes = GetFileAttributesW(path);
  path[end] = saved;
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return ERROR_SUCCESS;
  }
  // Something exists there but is not a folder, such as a file of that name.
  return lastError == ERROR_ALREADY_EXISTS ? ERROR_DIRECTORY : lastError;
}
