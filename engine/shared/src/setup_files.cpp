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
  // The Loader's reader passes over the reserved fields; an engine installs
  // no archive that verify refuses, and verify refuses these when not zero.
  const ArchiveHeader& header = (*reader)->Header;
  if (result == ERROR_SUCCESS && (LoadU32(header.Reserved1) != 0 || LoadU64(header.Reserved2) != 0)) {
    result = ERROR_INVALID_DATA;
  }
  if (result != ERROR_SUCCESS) {
    DestroyArchiveReader(*reader);
    *reader = nullptr;
  }
  return result;
}

DWORD OpenSetupPayload(LPCWSTR setupPath, HANDLE* held, ArchiveReader** reader, DWORD* offset) {
  *reader = nullptr;
  DWORD result = HoldSetupFile(setupPath, held);
  DWORD at = 0;
  if (result == ERROR_SUCCESS) result = FindPayloadArchive(*held, &at);
  if (result == ERROR_SUCCESS) result = OpenPayloadArchive(*held, at, reader);
  if (result == ERROR_SUCCESS && offset != nullptr) *offset = at;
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

const WCHAR MachineFolderAccess[] = KEL_W("D:P(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)(A;OICI;0x1200a9;;;BU)");

DWORD BeginMachineFolderSecurity(SECURITY_ATTRIBUTES* security) {
  security->nLength = sizeof *security;
  security->lpSecurityDescriptor = nullptr;
  security->bInheritHandle = FALSE;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(MachineFolderAccess, SDDL_REVISION_1, &descriptor,
                                                            nullptr)) {
    return FailedCallCode(ERROR_INVALID_PARAMETER);
  }
  security->lpSecurityDescriptor = descriptor;
  return ERROR_SUCCESS;
}

void EndFolderSecurity(SECURITY_ATTRIBUTES* security) {
  if (security->lpSecurityDescriptor != nullptr) LocalFree(security->lpSecurityDescriptor);
  security->lpSecurityDescriptor = nullptr;
}

namespace {

// The attributes of what `handle` is; 1921 when it is a link or junction
// itself (Windows opens one with FILE_FLAG_OPEN_REPARSE_POINT).
DWORD HandleAttributes(HANDLE handle, DWORD* attributes) {
  FILE_ATTRIBUTE_TAG_INFO tag;
  if (!GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof tag)) {
    return FailedCallCode(ERROR_ACCESS_DENIED);
  }
  *attributes = tag.FileAttributes;
  return (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? ERROR_CANT_RESOLVE_FILENAME : ERROR_SUCCESS;
}

}  // namespace

DWORD OpenChecked(LPCWSTR path, DWORD access, HANDLE* handle, DWORD* attributes) {
  *attributes = INVALID_FILE_ATTRIBUTES;
  // Sharing as DeleteFileW and MoveFileExW share, so that what they could
  // do this can; what the handle is bound to is the file itself.
  *handle = CreateFileW(path, access | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                        nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (*handle == INVALID_HANDLE_VALUE) return FailedCallCode(ERROR_FILE_NOT_FOUND);
  DWORD result = HandleAttributes(*handle, attributes);
  if (result != ERROR_SUCCESS) {
    CloseHandle(*handle);
    *handle = INVALID_HANDLE_VALUE;
    *attributes = INVALID_FILE_ATTRIBUTES;
    return result;
  }
  return ERROR_SUCCESS;
}

DWORD DeleteOpened(HANDLE handle, DWORD attributes) {
  DWORD result = ERROR_SUCCESS;
  // Whatever attributes its entry gave it: a read-only file refuses deletion.
  constexpr DWORD Blocking = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
  bool clear = (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 && (attributes & Blocking) != 0;
  FILE_BASIC_INFO basic = {};
  if (clear) {
    basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    if (!SetFileInformationByHandle(handle, FileBasicInfo, &basic, sizeof basic)) {
      result = FailedCallCode(ERROR_ACCESS_DENIED);
    }
  }
  FILE_DISPOSITION_INFO gone = {TRUE};
  if (result == ERROR_SUCCESS && !SetFileInformationByHandle(handle, FileDispositionInfo, &gone, sizeof gone)) {
    result = FailedCallCode(ERROR_ACCESS_DENIED);
    // A file that stays (a library in use) keeps the attributes it had.
    if (clear) {
      basic.FileAttributes = attributes;
      SetFileInformationByHandle(handle, FileBasicInfo, &basic, sizeof basic);
    }
  }
  return result;
}

namespace {

// Whether the name at `path` is a link or junction, asked of a handle that
// does not follow one. A name that cannot be opened (missing, a drive's
// or server's part of a path) is none.
bool LinkAt(LPCWSTR path) {
  HANDLE handle;
  DWORD attributes;
  DWORD result = OpenChecked(path, 0, &handle, &attributes);
  if (result == ERROR_SUCCESS) CloseHandle(handle);
  return result == ERROR_CANT_RESOLVE_FILENAME;
}

// Checks the folder at `path` as LinkAt does and keeps it held in `hold`:
// opened for reading (an open that asks for nothing is not counted by the
// share check) and sharing all but delete. 1921 for a link; 8 when the hold
// cannot grow; 0 otherwise, held or, for a name that cannot be held so (a
// drive's part of the path, a folder open for delete elsewhere), checked.
DWORD CheckAndHold(LPCWSTR path, FolderHold* hold) {
  // "C:" names the drive's current folder, not a folder on the way.
  int length = lstrlenW(path);
  if (length > 0 && path[length - 1] == u':') return ERROR_SUCCESS;
  HANDLE handle = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    if (GetLastError() == ERROR_CANT_RESOLVE_FILENAME) return ERROR_CANT_RESOLVE_FILENAME;
    return LinkAt(path) ? ERROR_CANT_RESOLVE_FILENAME : ERROR_SUCCESS;
  }
  DWORD attributes;
  DWORD result = HandleAttributes(handle, &attributes);
  if (result == ERROR_SUCCESS && hold->Count == hold->Capacity) {
    int capacity = hold->Capacity == 0 ? 16 : hold->Capacity * 2;
    HANDLE* grown = static_cast<HANDLE*>(HeapAllocZero(sizeof(HANDLE) * static_cast<SIZE_T>(capacity)));
    if (grown == nullptr) {
      result = ERROR_NOT_ENOUGH_MEMORY;
    } else {
      if (hold->Count > 0) CopyBytes(grown, hold->Handles, static_cast<DWORD>(sizeof(HANDLE) * hold->Count));
      HeapRelease(hold->Handles);
      hold->Handles = grown;
      hold->Capacity = capacity;
    }
  }
  if (result != ERROR_SUCCESS) {
    CloseHandle(handle);
    return result;
  }
  hold->Handles[hold->Count++] = handle;
  return ERROR_SUCCESS;
}

// Deletes through a checked handle: what is deleted is the file or folder
// at `path` itself, never what a link there leads to. 1921 for a link;
// `directory` tells which kind is wanted (the other: 5, as DeleteFileW
// refuses a folder, or 267).
DWORD DeleteChecked(LPCWSTR path, bool directory) {
  HANDLE handle;
  DWORD attributes;
  DWORD result = OpenChecked(path, DELETE | FILE_WRITE_ATTRIBUTES, &handle, &attributes);
  if (result != ERROR_SUCCESS) return result;
  if (((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) != directory) {
    result = directory ? ERROR_DIRECTORY : ERROR_ACCESS_DENIED;
  }
  if (result == ERROR_SUCCESS) result = DeleteOpened(handle, attributes);
  CloseHandle(handle);
  return result;
}

}  // namespace

void ReleaseFolderHold(FolderHold* hold) {
  for (int i = hold->Count; i-- > 0;) CloseHandle(hold->Handles[i]);
  HeapRelease(hold->Handles);
  hold->Handles = nullptr;
  hold->Count = 0;
  hold->Capacity = 0;
}

DWORD CreateFolderChainFrom(WCHAR* path, int from, int end, SECURITY_ATTRIBUTES* security, FolderHold* hold) {
  WCHAR saved = path[end];
  path[end] = 0;
  DWORD result = ERROR_SUCCESS;
  DWORD lastError = ERROR_PATH_NOT_FOUND;
  for (int i = from + 1; result == ERROR_SUCCESS && i <= end; ++i) {
    if (i < end && path[i] != ManifestPathSeparator) continue;
    WCHAR c = path[i];
    path[i] = 0;
    if (!CreateDirectoryW(path, security)) lastError = FailedCallCode(ERROR_PATH_NOT_FOUND);
    // A link or junction standing at a folder's name would take every
    // later step elsewhere: it is refused, never followed.
    if (hold != nullptr) {
      result = CheckAndHold(path, hold);
    } else if (LinkAt(path)) {
      result = ERROR_CANT_RESOLVE_FILENAME;
    }
    path[i] = c;
  }
  HANDLE handle = INVALID_HANDLE_VALUE;
  DWORD attributes = INVALID_FILE_ATTRIBUTES;
  if (result == ERROR_SUCCESS && OpenChecked(path, 0, &handle, &attributes) == ERROR_SUCCESS) CloseHandle(handle);
  path[end] = saved;
  if (result != ERROR_SUCCESS) return result;
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return ERROR_SUCCESS;
  }
  return lastError == ERROR_ALREADY_EXISTS ? ERROR_DIRECTORY : lastError;
}

DWORD CreateFolderChain(WCHAR* path, int end) { return CreateFolderChainFrom(path, 0, end, nullptr, nullptr); }

DWORD MakeFreshFolder(LPCWSTR base, LPCWSTR suffix, WCHAR* out, int room, SECURITY_ATTRIBUTES* security) {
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
    if (CreateDirectoryW(out, security)) return ERROR_SUCCESS;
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

bool IsReparsePoint(LPCWSTR path) { return LinkAt(path); }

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
  // Below a link or junction every folder is another one's: none goes.
  WCHAR saved = path[end];
  path[end] = 0;
  bool linked = LinkAt(path) || ReparsePointOnTheWay(path, keep, false);
  path[end] = saved;
  for (int at = end; !linked && at > keep; --at) {
    if (at != end && path[at] != ManifestPathSeparator) continue;
    saved = path[at];
    path[at] = 0;
    DWORD result = DeleteChecked(path, true);
    path[at] = saved;
    // One that stays (not empty, in use) keeps the ones above it.
    if (result != ERROR_SUCCESS) break;
  }
}

DWORD RemoveOurFolder(LPCWSTR path) { return DeleteChecked(path, true); }

DWORD MoveOurFile(LPCWSTR from, LPCWSTR to) {
  HANDLE handle;
  DWORD attributes;
  DWORD result = OpenChecked(from, DELETE, &handle, &attributes);
  if (result != ERROR_SUCCESS) return result;
  int length = lstrlenW(to);
  SIZE_T bytes = sizeof(FILE_RENAME_INFO) + sizeof(WCHAR) * static_cast<SIZE_T>(length + 1);
  FILE_RENAME_INFO* rename = static_cast<FILE_RENAME_INFO*>(HeapAllocZero(bytes));
  if (rename == nullptr) result = ERROR_NOT_ENOUGH_MEMORY;
  if (result == ERROR_SUCCESS) {
    rename->ReplaceIfExists = FALSE;
    rename->RootDirectory = nullptr;
    rename->FileNameLength = static_cast<DWORD>(sizeof(WCHAR) * static_cast<SIZE_T>(length));
    CopyBytes(rename->FileName, to, static_cast<DWORD>(sizeof(WCHAR) * static_cast<SIZE_T>(length + 1)));
    if (!SetFileInformationByHandle(handle, FileRenameInfo, rename, static_cast<DWORD>(bytes))) {
      result = FailedCallCode(ERROR_ACCESS_DENIED);
    }
  }
  HeapRelease(rename);
  CloseHandle(handle);
  return result;
}

int ParentEnd(const WCHAR* path) {
  int at = lstrlenW(path);
  while (at > 0 && path[at] != ManifestPathSeparator) --at;
  return at;
}

DWORD DeleteOurFile(LPCWSTR path) { return DeleteChecked(path, false); }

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

DWORD ReadWholeFile(LPCWSTR path, DWORD limit, BYTE** data, DWORD* size) {
  *data = nullptr;
  *size = 0;
  HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return FailedCallCode(ERROR_FILE_NOT_FOUND);
  DWORD high = 0;
  DWORD low = GetFileSize(file, &high);
  DWORD result = ERROR_SUCCESS;
  if (low == INVALID_FILE_SIZE && GetLastError() != ERROR_SUCCESS) result = FailedCallCode(ERROR_READ_FAULT);
  if (result == ERROR_SUCCESS && (high != 0 || low > limit)) result = ERROR_INVALID_DATA;
  if (result == ERROR_SUCCESS) {
    *data = static_cast<BYTE*>(HeapAllocZero(SIZE_T{low} + 1));
    if (*data == nullptr) result = ERROR_NOT_ENOUGH_MEMORY;
  }
  DWORD read = 0;
  if (result == ERROR_SUCCESS) result = ReadAll(file, *data, low, &read);
  if (result == ERROR_SUCCESS && read < low) result = ERROR_HANDLE_EOF;  // it shrank while being read
  CloseHandle(file);
  if (result == ERROR_SUCCESS) {
    *size = read;
  } else {
    HeapRelease(*data);
    *data = nullptr;
  }
  return result;
}

DWORD WriteWholeFile(LPCWSTR path, const BYTE* data, DWORD size) {
  HANDLE file = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return FailedCallCode(ERROR_ACCESS_DENIED);
  DWORD result = ERROR_SUCCESS;
  DWORD done = 0;
  while (result == ERROR_SUCCESS && done < size) {
    DWORD written = 0;
    if (!WriteFile(file, data + done, size - done, &written, nullptr)) {
      result = FailedCallCode(ERROR_WRITE_FAULT);
    } else if (written == 0) {
      result = ERROR_HANDLE_DISK_FULL;
    } else {
      done += written;
    }
  }
  if (!CloseHandle(file)) KeepFirst(result, FailedCallCode(ERROR_WRITE_FAULT));
  if (result != ERROR_SUCCESS) DeleteFileW(path);
  return result;
}
