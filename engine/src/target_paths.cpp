/*
 * Helpers that join, test, compare, move and delete paths in an installation's target. Names the
 * engine keeps there become manifest items first, so they go through the same JoinManifestPath as
 * the package's entries. Results are system error codes or a bool, and a file left behind is
 * logged with its reason.
 */
#include "target_paths.h"

#include "kel/common.h"
#include "kel/setup_files.h"

ManifestItem NameItem(const char* name) {
  // The item points at `name` rather than copying it, so the string must outlive the item.
  ManifestItem item = {0, 0, FILE_ATTRIBUTE_NORMAL, name, 0, false, {0}, false};
  while (name[item.PathBytes] != 0) ++item.PathBytes;
  return item;
}

DWORD JoinName(LPCWSTR root, const char* name, WCHAR* path) {
  ManifestItem item = NameItem(name);
  return JoinManifestPath(root, &item, path, EnginePathChars);
}

// A query that fails for another reason, such as denied access, also counts as absent.
bool PathExists(LPCWSTR path) { return GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES; }

bool LeftBehindLink(EngineLog* log, WCHAR* path, LPCWSTR root) {
  if (!ReparsePointOnTheWay(path, lstrlenW(root), false)) return false;
  LogLine(log, KEL_W("left: %s (a link or junction is on its way)\n"), path);
  return true;
}

DWORD CheckRegisteredLocation(const ProductInfo& product, WCHAR* location, EngineLog* log) {
  // "C:\App\" becomes "C:\App"; a bare root "C:\" becomes "C:" and is judged in that form.
  int length = lstrlenW(location);
  while (length > 0 && location[length - 1] == EnginePathSeparator) location[--length] = 0;
  if (IsAbsolutePath(location)) return ERROR_SUCCESS;
  LogLine(log, KEL_W("refused: the registered InstallLocation of %s is [%s]\n"), product.Code, location);
  return ERROR_INVALID_DATA;
}

bool SameText(const WCHAR* a, const WCHAR* b, bool fold) {
  for (;; ++a, ++b) {
    WCHAR x = fold ? UpcaseNameUnit(*a) : *a;
    WCHAR y = fold ? UpcaseNameUnit(*b) : *b;
    if (x != y) return false;
    // The units are equal, so a zero here ends both texts.
    if (x == 0) return true;
  }
}

DWORD MoveMaking(WCHAR* from, WCHAR* to, int toRoot) {
  DWORD result = CreateFolderChainFrom(to, toRoot, ParentEnd(to), nullptr, nullptr);
  if (result == ERROR_SUCCESS) result = MoveOurFile(from, to);
  return result;
}

bool RemoveAsideFile(EngineLog* log, WCHAR* path, int rootLength) {
  if (!PathExists(path)) return true;
  DWORD result = DeleteOurFile(path);
  if (result == ERROR_SUCCESS) return true;
  DWORD scheduled = ScheduleDeletion(path, rootLength - 1);
  if (scheduled == ERROR_SUCCESS) {
    LogLine(log, KEL_W("left until the next start of the system: %s (error %u deleting it)\n"), path, result);
  } else {
    LogLine(log, KEL_W("left: %s (error %u deleting it, error %u scheduling its deletion)\n"), path, result,
            scheduled);
  }
  // False even when scheduled: the file stands until the restart.
  return false;
}
