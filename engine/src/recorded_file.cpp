// The files a recorded list speaks of: written and held as written, and
// judged and removed only when they are as the list recorded them. Apart
// from the list's text (install_record.cpp), so that what works on single
// files (the steps' operations too) needs nothing of the journal.
#include "install_record.h"

#include "kel/common.h"
#include "kel/held_file.h"
#include "kel/setup_files.h"

DWORD WriteHeldFile(LPCWSTR path, const BYTE* data, DWORD size, HANDLE* held) {
  *held = INVALID_HANDLE_VALUE;
  DWORD result = WriteWholeFile(path, data, size);
  if (result != ERROR_SUCCESS) return result;
  result = HoldFileAsWritten(path, data, size, held);
  if (result != ERROR_SUCCESS) DeleteFileW(path);
  return result;
}

namespace {

DWORD ReadHandleStamp(HANDLE file, uint64_t* size, uint64_t* time) {
  DWORD result = ERROR_SUCCESS;
  DWORD high = 0;
  SetLastError(ERROR_SUCCESS);
  DWORD low = GetFileSize(file, &high);
  if (low == INVALID_FILE_SIZE && GetLastError() != ERROR_SUCCESS) result = FailedCallCode(ERROR_READ_FAULT);
  FILETIME written = {0, 0};
  if (result == ERROR_SUCCESS && !GetFileTime(file, nullptr, nullptr, &written)) {
    result = FailedCallCode(ERROR_READ_FAULT);
  }
  if (result == ERROR_SUCCESS) {
    *size = (uint64_t{high} << 32) | low;
    *time = (uint64_t{written.dwHighDateTime} << 32) | written.dwLowDateTime;
  }
  return result;
}

}  // namespace

DWORD ReadFileStamp(LPCWSTR path, uint64_t* size, uint64_t* time) {
  *size = 0;
  *time = 0;
  // Looking needs no rights beyond reading, and shares everything, so that
  // a file held by its program can still be judged.
  HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return FailedCallCode(ERROR_FILE_NOT_FOUND);
  DWORD result = ReadHandleStamp(file, size, time);
  CloseHandle(file);
  return result;
}

RecordedState CheckRecordedFile(LPCWSTR path, uint64_t size, uint64_t time) {
  DWORD attributes = GetFileAttributesW(path);
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    DWORD code = GetLastError();
    return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND ? RecordedState::Missing
                                                                         : RecordedState::Changed;
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return RecordedState::Changed;
  uint64_t nowSize = 0, nowTime = 0;
  if (ReadFileStamp(path, &nowSize, &nowTime) != ERROR_SUCCESS) return RecordedState::Changed;
  return nowSize == size && nowTime == time ? RecordedState::Unchanged : RecordedState::Changed;
}

DWORD RemoveRecordedFile(LPCWSTR path, uint64_t size, uint64_t time, RecordedState* state) {
  *state = RecordedState::Changed;
  HANDLE file;
  DWORD attributes;
  DWORD result = OpenChecked(path, DELETE | FILE_WRITE_ATTRIBUTES, &file, &attributes);
  if (result == ERROR_CANT_RESOLVE_FILENAME) return result;
  if (result == ERROR_FILE_NOT_FOUND || result == ERROR_PATH_NOT_FOUND) {
    *state = RecordedState::Missing;
    return ERROR_SUCCESS;
  }
  // Another program has it open: neither judged nor removed, and not the
  // user's change either. The caller's removal fails with the system's code.
  if (result == ERROR_SHARING_VIOLATION || result == ERROR_LOCK_VIOLATION) return result;
  // One that cannot be opened to be judged is not proved ours.
  if (result != ERROR_SUCCESS) return ERROR_SUCCESS;
  uint64_t nowSize = 0, nowTime = 0;
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 && ReadHandleStamp(file, &nowSize, &nowTime) == ERROR_SUCCESS &&
      nowSize == size && nowTime == time) {
    *state = RecordedState::Unchanged;
    result = DeleteOpened(file, attributes);
  }
  CloseHandle(file);
  return result;
}
