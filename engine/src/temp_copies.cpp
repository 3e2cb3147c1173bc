#include "temp_copies.h"

#include "kel/engine_options.h"
#include "kel/setup_files.h"

#include "install_record.h"
#include "target_paths.h"

// The copy's name from the install record's header, widened after expansion.
#define KEL_WIDE_NAME(s) KEL_W(s)

namespace {

// A hexadecimal digit of the case the copies' names are written in (the
// Loader's "%04X", the uninstaller's "%08x"); -1 for anything else.
int HexDigit(WCHAR c, bool upper) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  WCHAR first = upper ? u'A' : u'a';
  if (c >= first && c <= first + 5) return c - first + 10;
  return -1;
}

// Whether `name` is `prefix`, `digits` hexadecimal digits and `suffix`,
// exactly; *value the digits' value.
bool MatchNumbered(LPCWSTR name, LPCWSTR prefix, int digits, bool upper, LPCWSTR suffix, DWORD* value) {
  *value = 0;
  for (; *prefix != 0; ++prefix, ++name) {
    if (*name != *prefix) return false;
  }
  for (int i = 0; i < digits; ++i, ++name) {
    int digit = HexDigit(*name, upper);
    if (digit < 0) return false;
    *value = (*value << 4) | static_cast<DWORD>(digit);
  }
  for (; *suffix != 0; ++suffix, ++name) {
    if (*name != *suffix) return false;
  }
  return *name == 0;
}

// "<folder><name>" into `path` (EnginePathChars); 206 when it does not fit.
DWORD JoinTemp(LPCWSTR folder, LPCWSTR name, WCHAR* path) {
  int length = lstrlenW(folder);
  if (length + lstrlenW(name) + 1 > static_cast<int>(EnginePathChars)) return ERROR_FILENAME_EXCED_RANGE;
  lstrcpynW(path, folder, EnginePathChars);
  lstrcpynW(path + length, name, static_cast<int>(EnginePathChars) - length);
  return ERROR_SUCCESS;
}

DWORD LogKept(EngineLog* log, LPCWSTR path, DWORD result) {
  if (result == ERROR_SUCCESS || result == ERROR_FILE_NOT_FOUND || result == ERROR_PATH_NOT_FOUND) {
    // Gone already, or never written: nothing stays.
  } else if (result == ERROR_ACCESS_DENIED || result == ERROR_SHARING_VIOLATION) {
    LogLine(log, KEL_W("left: %s (in use)\n"), path);
  } else if (result == ERROR_CANT_RESOLVE_FILENAME) {
    LogLine(log, KEL_W("left: %s (a link or junction stands at its name)\n"), path);
  } else {
    LogLine(log, KEL_W("left: %s (error %u)\n"), path, result);
  }
  return result;
}

DWORD RemoveEngineCopy(LPCWSTR path, DWORD number, DWORD attributes, EngineLog* log) {
  constexpr DWORD NotPlain = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT;
  if ((attributes & NotPlain) != 0) return ERROR_FILE_NOT_FOUND;
  // Between its extraction and its load a live Loader's copy is a closed
  // file that would delete: the number is all that tells it from a dead
  // one's. This process's own copy is loaded, and not worth a line.
  if (EngineCopyMayBeInUse(number)) {
    if (number != ((GetCurrentProcessId() >> 16) ^ (GetCurrentProcessId() & 0xFFFFu))) {
      LogLine(log, KEL_W("left: %s (a running process may own it)\n"), path);
    }
    return ERROR_ACCESS_DENIED;
  }
  // By a handle on the name itself: what stands there now is checked, and a
  // link planted since the listing is refused, never followed.
  DWORD result = LogKept(log, path, DeleteOurFile(path));
  if (result == ERROR_SUCCESS) LogLine(log, KEL_W("removed a copy an earlier run left: %s\n"), path);
  return result;
}

DWORD RemoveUninstallerCopy(WCHAR* path, DWORD attributes, EngineLog* log) {
  constexpr DWORD NotPlain = FILE_ATTRIBUTE_REPARSE_POINT;
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 || (attributes & NotPlain) != 0) return ERROR_FILE_NOT_FOUND;
  // A link planted in its place since the listing is refused by the checked
  // deletion of the file below it and of the folder.
  WCHAR* copy = static_cast<WCHAR*>(HeapAllocZero(EnginePathChars * sizeof(WCHAR)));
  if (copy == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  int length = lstrlenW(path);
  DWORD result = length + 2 + lstrlenW(KEL_WIDE_NAME(KEL_UNINSTALLER_NAME)) > static_cast<int>(EnginePathChars)
                     ? ERROR_FILENAME_EXCED_RANGE
                     : ERROR_SUCCESS;
  if (result == ERROR_SUCCESS) {
    lstrcpynW(copy, path, EnginePathChars);
    copy[length] = EnginePathSeparator;
    lstrcpynW(copy + length + 1, KEL_WIDE_NAME(KEL_UNINSTALLER_NAME), static_cast<int>(EnginePathChars) - length - 1);
    if (ReparsePointOnTheWay(copy, length, true)) result = ERROR_CANT_RESOLVE_FILENAME;
  }
  // This process's own copy runs: not worth a line.
  if (result == ERROR_SUCCESS) {
    WCHAR self[MAX_PATH + 1];
    DWORD selfLength = GetModuleFileNameW(nullptr, self, MAX_PATH);
    if (selfLength > 0 && selfLength < MAX_PATH) {
      self[selfLength] = 0;
      if (SameText(self, copy, true)) result = ERROR_ACCESS_DENIED;
    }
  }
  // A folder without the copy in it is left: an uninstaller that has just
  // made it is about to write the copy there.
  if (result == ERROR_SUCCESS) result = LogKept(log, copy, DeleteOurFile(copy));
  if (result == ERROR_SUCCESS) {
    LogLine(log, KEL_W("removed a copy an earlier run left: %s\n"), copy);
    // One that holds anything else stays, with what it holds.
    if (RemoveOurFolder(path) == ERROR_SUCCESS) LogLine(log, KEL_W("removed its folder: %s\n"), path);
  }
  HeapRelease(copy);
  return result;
}

}  // namespace

bool IsEngineCopyName(LPCWSTR name, DWORD* number) {
  return MatchNumbered(name, KEL_W("Kel-"), 4, true, KEL_W(".dll"), number);
}

bool IsUninstallerFolderName(LPCWSTR name) {
  DWORD value;
  return MatchNumbered(name, KEL_W("kel-uninstall-"), 8, false, KEL_W(""), &value);
}

bool EngineCopyMayBeInUse(DWORD number) {
#if defined(_WIN32)
  // Ids are spread over 2^22 values at most on the systems we know; a copy
  // whose Loader had a larger one is not guarded by this, only by the
  // deletion's refusal while it is loaded.
  constexpr DWORD HighValues = 64;
  for (DWORD high = 0; high < HighValues; ++high) {
    DWORD id = (high << 16) | (number ^ high);
    if (id == 0) continue;  // the idle process is never a setup
    HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id);
    if (process == nullptr) {
      // No such process; any other refusal (another user's, a protected
      // one) is a process that may be running a setup.
      if (GetLastError() != ERROR_INVALID_PARAMETER) return true;
      continue;
    }
    bool running = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
    CloseHandle(process);
    if (running) return true;
  }
  return false;
#else
  DWORD self = GetCurrentProcessId();
  return number == ((self >> 16) ^ (self & 0xFFFFu));
#endif
}

DWORD RemoveStaleCopy(LPCWSTR folder, LPCWSTR name, DWORD attributes, EngineLog* log) {
  DWORD number = 0;
  bool engine = IsEngineCopyName(name, &number);
  if (!engine && !IsUninstallerFolderName(name)) return ERROR_FILE_NOT_FOUND;
  WCHAR* path = static_cast<WCHAR*>(HeapAllocZero(EnginePathChars * sizeof(WCHAR)));
  if (path == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  DWORD result = JoinTemp(folder, name, path);
  if (result == ERROR_SUCCESS) {
    result = engine ? RemoveEngineCopy(path, number, attributes, log) : RemoveUninstallerCopy(path, attributes, log);
  }
  HeapRelease(path);
  return result;
}

void RemoveStaleCopies(EngineLog* log) {
#if defined(_WIN32)
  WCHAR folder[MAX_PATH + 1];
  DWORD length = GetTempPathW(MAX_PATH + 1, folder);
  if (length == 0 || length > MAX_PATH - 1) return;
  WCHAR pattern[MAX_PATH + 2];
  wsprintfW(pattern, L"%s*", folder);
  WIN32_FIND_DATAW found;
  // Every name, matched here: a pattern would also match short 8.3 names.
  HANDLE listing = FindFirstFileExW(pattern, FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
  if (listing == INVALID_HANDLE_VALUE) return;
  do {
    RemoveStaleCopy(folder, found.cFileName, found.dwFileAttributes, log);
  } while (FindNextFileW(listing, &found));
  FindClose(listing);
#else
  static_cast<void>(log);
#endif
}
