// What the pages decide, the same on both builds (see setup_pages.h).
#include "setup_pages.h"

#include "kel/common.h"
#include "kel/engine_options.h"

namespace {

bool IsDriveLetter(WCHAR c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); }

// A path the installation can stand on by itself: on Windows a drive's
// ("C:\...") or a share's ("\\server\share\..."); "C:folder" and "\folder"
// depend on the current drive and folder, which the user does not see.
bool IsFullPath(LPCWSTR path) {
  if (EnginePathSeparator != u'\\') return path[0] == EnginePathSeparator;
  if (IsDriveLetter(path[0]) && path[1] == u':' && path[2] == u'\\') return true;
  return path[0] == u'\\' && path[1] == u'\\' && path[2] != 0 && path[2] != u'\\';
}

bool HasBadCharacter(LPCWSTR path) {
  // The drive's colon is the only one a Windows path holds.
  int start = EnginePathSeparator == u'\\' && IsDriveLetter(path[0]) && path[1] == u':' ? 2 : 0;
  for (int i = start; path[i] != 0; ++i) {
    WCHAR c = path[i];
    if (c < 0x20 || c == u'*' || c == u'?' || c == u'"' || c == u'<' || c == u'>' || c == u'|' ||
        (EnginePathSeparator == u'\\' && (c == u':' || c == u'/'))) {
      return true;
    }
  }
  return false;
}

}  // namespace

TextId CheckInstallFolder(LPCWSTR path, uint64_t needed, uint64_t free, DWORD* reason) {
  *reason = 0;
  int length = lstrlenW(path);
  if (length == 0 || !IsFullPath(path)) return TextId::FolderRelative;
  if (length >= static_cast<int>(EnginePathChars) - 64 || HasBadCharacter(path)) return TextId::FolderInvalid;
  WCHAR* at = static_cast<WCHAR*>(HeapAllocZero(EnginePathChars * sizeof(WCHAR)));
  if (at == nullptr) {
    *reason = ERROR_NOT_ENOUGH_MEMORY;
    return TextId::FolderUnwritable;
  }
  lstrcpynW(at, path, EnginePathChars);
  // The nearest folder that stands is where the installation's folders are
  // made: a file there (or at the path itself) is in the way.
  TextId problem = TextId::Count;
  int end = length;
  for (;;) {
    while (end > 1 && at[end - 1] == EnginePathSeparator) at[--end] = 0;
    DWORD attributes = GetFileAttributesW(at);
    if (attributes != INVALID_FILE_ATTRIBUTES) {
      if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) problem = TextId::FolderIsFile;
      break;
    }
    while (end > 0 && at[end - 1] != EnginePathSeparator) --end;
    if (end <= 1 || (EnginePathSeparator == u'\\' && end <= 3)) {
      // Only the drive or the share is left: it must stand by itself.
      at[end] = 0;
      attributes = end > 0 ? GetFileAttributesW(at) : INVALID_FILE_ATTRIBUTES;
      if (attributes == INVALID_FILE_ATTRIBUTES) {
        *reason = ERROR_PATH_NOT_FOUND;
        problem = TextId::FolderUnwritable;
      }
      break;
    }
    at[end] = 0;
  }
  // Whether a file can be made there is only known by making one: access
  // lists, a read-only medium and a full quota all say no the same way.
  if (problem == TextId::Count) {
    end = lstrlenW(at);
    if (end > 0 && at[end - 1] != EnginePathSeparator) at[end++] = EnginePathSeparator;
    wsprintfW(at + end, KEL_W("kel-write-check-%u.tmp"), GetCurrentProcessId());
    HANDLE probe = CreateFileW(at, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (probe == INVALID_HANDLE_VALUE) {
      *reason = FailedCallCode(ERROR_ACCESS_DENIED);
      problem = TextId::FolderUnwritable;
    } else {
      CloseHandle(probe);
      DeleteFileW(at);
    }
  }
  if (problem == TextId::Count && free != UINT64_MAX && needed > free) problem = TextId::FolderNoRoom;
  HeapRelease(at);
  return problem;
}
