#include "engine_log.h"

#include "kel/common.h"

#include <stdarg.h>

DWORD OpenEngineLog(EngineLog* log, LPCWSTR path, bool append) {
  log->File = INVALID_HANDLE_VALUE;
  // OPEN_ALWAYS, not CREATE_ALWAYS: nothing is emptied before the handle has
  // shown what it names.
  HANDLE file = CreateFileW(path, GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return FailedCallCode(ERROR_FILE_NOT_FOUND);
  BY_HANDLE_FILE_INFORMATION info;
  DWORD result = GetFileInformationByHandle(file, &info) ? ERROR_SUCCESS : FailedCallCode(ERROR_ACCESS_DENIED);
  if (result == ERROR_SUCCESS &&
      ((info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0 ||
       info.nNumberOfLinks > 1)) {
    result = ERROR_CANT_RESOLVE_FILENAME;
  }
  if (result == ERROR_SUCCESS) {
    DWORD moved = append ? SetFilePointer(file, 0, nullptr, FILE_END) : SetFilePointer(file, 0, nullptr, FILE_BEGIN);
    if (moved == INVALID_SET_FILE_POINTER || (!append && !SetEndOfFile(file))) {
      result = FailedCallCode(ERROR_WRITE_FAULT);
    }
  }
  if (result != ERROR_SUCCESS) {
    CloseHandle(file);
    return result;
  }
  log->File = file;
  return ERROR_SUCCESS;
}

void LogBytes(EngineLog* log, const char* bytes, DWORD count) {
  if (log->File == INVALID_HANDLE_VALUE || log->Result != ERROR_SUCCESS) return;
  while (count > 0) {
    DWORD written = 0;
    if (!WriteFile(log->File, bytes, count, &written, nullptr)) {
      log->Result = FailedCallCode(ERROR_WRITE_FAULT);
      return;
    }
    if (written == 0) {
      log->Result = ERROR_HANDLE_DISK_FULL;
      return;
    }
    bytes += written;
    count -= written;
  }
}

void LogWide(EngineLog* log, LPCWSTR text, int chars) {
  if (log->File == INVALID_HANDLE_VALUE || chars <= 0) return;
  int bytes = WideCharToMultiByte(CP_UTF8, 0, text, chars, nullptr, 0, nullptr, nullptr);
  char* utf8 = bytes > 0 ? static_cast<char*>(HeapAllocZero(static_cast<SIZE_T>(bytes))) : nullptr;
  if (utf8 == nullptr) {
    KeepFirst(log->Result, bytes > 0 ? ERROR_NOT_ENOUGH_MEMORY : FailedCallCode(ERROR_NO_UNICODE_TRANSLATION));
    return;
  }
  WideCharToMultiByte(CP_UTF8, 0, text, chars, utf8, bytes, nullptr, nullptr);
  LogBytes(log, utf8, static_cast<DWORD>(bytes));
  HeapRelease(utf8);
}

void LogLine(EngineLog* log, LPCWSTR format, ...) {
  WCHAR line[LogLineChars];
  va_list arguments;
  va_start(arguments, format);
  wvsprintfW(line, format, arguments);
  va_end(arguments);
  // A cut line reports more characters than it holds; its length is what counts.
  LogWide(log, line, lstrlenW(line));
}

// Where the Loader put this library, so that a reader of the log (or a test)
// can check that the file is gone afterwards.
void LogOwnFile(EngineLog* log) {
  HMODULE self = nullptr;
  WCHAR path[MAX_PATH];
  if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                             GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                         reinterpret_cast<LPCWSTR>(&LogOwnFile), &self) &&
      GetModuleFileNameW(self, path, MAX_PATH) != 0) {
    LogLine(log, KEL_W("engine file: %s\n"), path);
  }
}

void NoteFailure(EngineLog* log, LPCWSTR what, LPCWSTR path) {
  if (log->Failure[0] == 0) wsprintfW(log->Failure, KEL_W("%.200s %.800s"), what, path);
}

DWORD LogResult(EngineLog* log, LPCWSTR what, LPCWSTR path, DWORD result) {
  if (result != ERROR_SUCCESS) {
    const char* name = ResultName(result);
    WCHAR wideName[64];
    int i = 0;
    for (; name != nullptr && name[i] != 0 && i < 63; ++i) wideName[i] = static_cast<WCHAR>(name[i]);
    wideName[i] = 0;
    LogLine(log, KEL_W("failed: %s %s: error %u %s\n"), what, path, result, wideName);
    // The one code every checked open gives for a link or junction met on
    // the way: said in words, since the code's name does not tell it.
    if (result == ERROR_CANT_RESOLVE_FILENAME) {
      LogLine(log, KEL_W("refused: a link or junction stands at or on the way to %s (it is not followed)\n"), path);
    }
    NoteFailure(log, what, path);
  }
  return result;
}
