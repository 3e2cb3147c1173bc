#include "target_paths.h"

#include "kel/common.h"
#include "kel/platform_part.h"
#include "kel/setup_files.h"

ManifestItem NameItem(const char* name) {
  ManifestItem item = {0, 0, FILE_ATTRIBUTE_NORMAL, name, 0, false, {0}, false};
  while (name[item.PathBytes] != 0) ++item.PathBytes;
  return item;
}

DWORD JoinName(LPCWSTR root, const char* name, WCHAR* path) {
  ManifestItem item = NameItem(name);
  return JoinManifestPath(root, &item, path, EnginePathChars);
}

bool PathExists(LPCWSTR path) { return GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES; }

bool LeftBehindLink(EngineLog* log, WCHAR* path, LPCWSTR root) {
  if (!ReparsePointOnTheWay(path, lstrlenW(root), false)) return false;
  LogLine(log, KEL_W("left: %s (a link or junction is on its way)\n"), path);
  return true;
}

DWORD CheckRegisteredLocation(const ProductInfo& product, WCHAR* location, EngineLog* log) {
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
  return false;
}

DWORD NativeSystemPath(const ProductInfo& product, WCHAR* path, EngineLog* log) {
  if (!IsMachine64(product.Machine) || QuerySystemPlatform().NativeMachine == MachineX86) return ERROR_SUCCESS;
  // GetSystemDirectoryW names System32 to a WOW64 process too.
  WCHAR system[EnginePathChars];
  UINT length = GetSystemDirectoryW(system, EnginePathChars);
  if (length == 0 || length >= EnginePathChars) return ERROR_SUCCESS;
  int chars = static_cast<int>(length);
  while (chars > 0 && system[chars - 1] == EnginePathSeparator) --chars;
  for (int i = 0; i < chars; ++i) {
    if (path[i] == 0 || UpcaseNameUnit(path[i]) != UpcaseNameUnit(system[i])) return ERROR_SUCCESS;
  }
  if (path[chars] != 0 && path[chars] != EnginePathSeparator) return ERROR_SUCCESS;
  const WCHAR native[] = KEL_W("Sysnative");
  int parent = ParentEnd(system);
  int rest = lstrlenW(path + chars);
  int nativeChars = static_cast<int>(sizeof native / sizeof native[0]) - 1;
  if (parent + 1 + nativeChars + rest + 1 > static_cast<int>(EnginePathChars)) return ERROR_FILENAME_EXCED_RANGE;
  WCHAR rewritten[EnginePathChars];
  CopyBytes(rewritten, system, static_cast<DWORD>(parent + 1) * sizeof(WCHAR));
  CopyBytes(rewritten + parent + 1, native, static_cast<DWORD>(nativeChars) * sizeof(WCHAR));
  CopyBytes(rewritten + parent + 1 + nativeChars, path + chars, static_cast<DWORD>(rest + 1) * sizeof(WCHAR));
  LogLine(log, KEL_W("system folder: %s is written as %s, the native one (not redirected to SysWOW64)\n"), path,
          rewritten);
  lstrcpynW(path, rewritten, EnginePathChars);
  return ERROR_SUCCESS;
}
