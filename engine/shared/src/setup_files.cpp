#include "kel/setup_files.h"

#include "kel/common.h"
#include "kel/image_file.h"
#include "kel/manifest.h"
#include "kel/pe.h"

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

DWORD FindPayloadArchive(HANDLE file, DWORD* offset) {
  BYTE* headers = static_cast<BYTE*>(HeapAllocZero(SetupHeaderBytes));
  DWORD result = headers == nullptr ? ERROR_NOT_ENOUGH_MEMORY : ERROR_SUCCESS;
  DWORD size = 0;
  if (result == ERROR_SUCCESS) result = ReadAll(file, headers, SetupHeaderBytes, &size);
  PeView view = {headers, size};
  PeHeaders pe;
  PeSection section;
  if (result == ERROR_SUCCESS) result = PeReadHeaders(view, &pe);
  if (result == ERROR_SUCCESS) result = PeFindSection(view, pe, ".kelarch", &section);
  if (result == ERROR_SUCCESS && section.PointerToRawData == 0) result = ERROR_NOT_FOUND;
  if (result == ERROR_SUCCESS) *offset = section.PointerToRawData;
  HeapRelease(headers);
  return result;
}

DWORD OpenPayloadArchive(HANDLE file, DWORD offset, ArchiveReader** reader) {
  *reader = CreateArchiveReader();
  if (*reader == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  DWORD result = OpenArchiveOnFile(*reader, file, offset);
  if (result != ERROR_SUCCESS) {
    DestroyArchiveReader(*reader);
    *reader = nullptr;
  }
  return result;
}

DWORD OpenSetupPayload(LPCWSTR setupPath, HANDLE* held, ArchiveReader** reader) {
  *reader = nullptr;
  DWORD result = HoldSetupFile(setupPath, held);
  DWORD offset = 0;
  if (result == ERROR_SUCCESS) result = FindPayloadArchive(*held, &offset);
  if (result == ERROR_SUCCESS) result = OpenPayloadArchive(*held, offset, reader);
  if (result != ERROR_SUCCESS && *held != INVALID_HANDLE_VALUE) {
    CloseHandle(*held);
    *held = INVALID_HANDLE_VALUE;
  }
  return result;
}

DWORD ReadManifestEntry(ArchiveReader* reader, ManifestBuffer* buffer) {
  *buffer = ManifestBuffer{nullptr, 0, 0};
  EntryHeader header;
  DWORD result = ReadEntryHeader(reader, &header);
  if (result == ERROR_READ_FAULT) result = ERROR_INVALID_DATA;
  if (result == ERROR_SUCCESS &&
      (GetEntryId(header) != ManifestEntryId || GetEntrySize(header) > ManifestSizeLimit)) {
    result = ERROR_INVALID_DATA;
  }
  if (result == ERROR_SUCCESS) {
    buffer->Capacity = static_cast<DWORD>(GetEntrySize(header));
    buffer->Data = static_cast<BYTE*>(HeapAllocZero(SIZE_T{buffer->Capacity} + 1));
    if (buffer->Data == nullptr) result = ERROR_NOT_ENOUGH_MEMORY;
  }
  if (result == ERROR_SUCCESS) result = ReadEntryData(reader, &header, AppendChunk, buffer);
  if (result != ERROR_SUCCESS) {
    HeapRelease(buffer->Data);
    *buffer = ManifestBuffer{nullptr, 0, 0};
  }
  return result;
}

DWORD AppendChunk(void* context, const BYTE* data, DWORD length) {
  ManifestBuffer* buffer = static_cast<ManifestBuffer*>(context);
  if (length > buffer->Capacity - buffer->Size) return ERROR_INVALID_DATA;
  CopyBytes(buffer->Data + buffer->Size, data, length);
  buffer->Size += length;
  return ERROR_SUCCESS;
}

DWORD CreateFolderChain(WCHAR* path, int end) {
  WCHAR saved = path[end];
  path[end] = 0;
  DWORD lastError = ERROR_PATH_NOT_FOUND;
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
  return lastError == ERROR_ALREADY_EXISTS ? ERROR_DIRECTORY : lastError;
}

DWORD MakeFreshFolder(LPCWSTR base, LPCWSTR suffix, WCHAR* out, int room) {
  constexpr DWORD Attempts = 100;
  int length = lstrlenW(base) + lstrlenW(suffix);
  // Room for "-100" and the terminator.
  if (length + 5 > room) return ERROR_FILENAME_EXCED_RANGE;
  lstrcpynW(out, base, room);
  lstrcpynW(out + lstrlenW(out), suffix, room - lstrlenW(out));
  for (DWORD attempt = 1; attempt <= Attempts; ++attempt) {
    WCHAR* at = out + length;
    if (attempt > 1) {
      *at++ = u'-';
      if (attempt >= 100) *at++ = static_cast<WCHAR>(u'0' + attempt / 100);
      if (attempt >= 10) *at++ = static_cast<WCHAR>(u'0' + attempt / 10 % 10);
      *at++ = static_cast<WCHAR>(u'0' + attempt % 10);
    }
    *at = 0;
    if (CreateDirectoryW(out, nullptr)) return ERROR_SUCCESS;
    DWORD code = FailedCallCode(ERROR_PATH_NOT_FOUND);
    if (code != ERROR_ALREADY_EXISTS) {
      out[0] = 0;
      return code;
    }
  }
  out[0] = 0;
  return ERROR_ALREADY_EXISTS;
}

DWORD ScheduleDeletion(WCHAR* path, int keep) {
  DWORD result = ERROR_SUCCESS;
  int end = lstrlenW(path);
  for (int at = end; at > keep; --at) {
    if (at != end && path[at] != ManifestPathSeparator) continue;
    WCHAR saved = path[at];
    path[at] = 0;
    if (!MoveFileExW(path, nullptr, MOVEFILE_DELAY_UNTIL_REBOOT)) KeepFirst(result, FailedCallCode(ERROR_ACCESS_DENIED));
    path[at] = saved;
  }
  return result;
}

bool IsReparsePoint(LPCWSTR path) {
  DWORD attributes = GetFileAttributesW(path);
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

bool ReparsePointOnTheWay(WCHAR* path, int from, bool withRoot) {
  int end = ParentEnd(path);
  bool found = false;
  for (int at = from; !found && at <= end; ++at) {
    if (path[at] != ManifestPathSeparator && at != end) continue;
    if (at == from && !withRoot) continue;
    WCHAR saved = path[at];
    path[at] = 0;
    found = IsReparsePoint(path);
    path[at] = saved;
  }
  return found;
}

void RemoveFoldersAbove(WCHAR* path, int end, int keep) {
  for (int at = end; at > keep; --at) {
    if (at != end && path[at] != ManifestPathSeparator) continue;
    WCHAR saved = path[at];
    path[at] = 0;
    RemoveDirectoryW(path);
    path[at] = saved;
  }
}

int ParentEnd(const WCHAR* path) {
  int at = lstrlenW(path);
  while (at > 0 && path[at] != ManifestPathSeparator) --at;
  return at;
}

DWORD DeleteOurFile(LPCWSTR path) {
  SetFileAttributesW(path, FILE_ATTRIBUTE_NORMAL);
  return DeleteFileW(path) ? ERROR_SUCCESS : FailedCallCode(ERROR_ACCESS_DENIED);
}

DWORD ReadAll(HANDLE file, BYTE* data, DWORD size, DWORD* read) {
  *read = 0;
  while (*read < size) {
    DWORD got = 0;
    if (!ReadFile(file, data + *read, size - *read, &got, nullptr)) {
      return FailedCallCode(ERROR_READ_FAULT);
    }
    if (got == 0) break;
    *read += got;
  }
  return ERROR_SUCCESS;
}
