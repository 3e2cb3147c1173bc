#include "earlier_version.h"

#include "kel/common.h"
#include "kel/manifest.h"
#include "kel/setup_files.h"

#include "target_paths.h"

#include <algorithm>

// The new manifest's paths, joined to an empty root and upper-cased as
// Windows compares names, in sorted order: an update asks of every earlier
// file whether the new version has it, which one pass per question would
// make quadratic.
struct NameIndex {
  WCHAR* Pool;
  DWORD* Start;
  DWORD* Order;
  DWORD Count;
  DWORD Capacity;
  DWORD Used;
  DWORD PoolChars;
  const BYTE* Manifest;  // for each item's kind
};

namespace {

int CompareFolded(const WCHAR* a, const WCHAR* b) {
  for (;; ++a, ++b) {
    if (*a != *b || *a == 0) return static_cast<int>(*a) - static_cast<int>(*b);
  }
}

// Joins `item` to an empty root into `out` (room for its bytes and two more),
// upper-cased. 0 or JoinManifestPath's code.
DWORD FoldedPath(const ManifestItem* item, WCHAR* out, int room) {
  DWORD result = JoinManifestPath(KEL_W(""), item, out, room);
  for (WCHAR* c = out; result == ERROR_SUCCESS && *c != 0; ++c) *c = UpcaseNameUnit(*c);
  return result;
}

DWORD CountItem(void* context, const ManifestItem* item) {
  NameIndex* index = static_cast<NameIndex*>(context);
  if (item->IsPart) return ERROR_SUCCESS;  // never installed: no file of the new version
  ++index->Count;
  index->PoolChars += item->PathBytes + 3;
  return ERROR_SUCCESS;
}

DWORD IndexItem(void* context, const ManifestItem* item) {
  NameIndex* index = static_cast<NameIndex*>(context);
  if (item->IsPart) return ERROR_SUCCESS;
  if (index->Used == index->Count) return ERROR_INVALID_DATA;
  DWORD i = index->Used++;
  // Each entry's first unit tells a folder (1) from a file (2); the path follows.
  DWORD at = i == 0 ? 0 : index->Start[i - 1] + static_cast<DWORD>(lstrlenW(index->Pool + index->Start[i - 1])) + 1;
  index->Start[i] = at;
  index->Order[i] = i;
  index->Pool[at] = (item->Attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? 1 : 2;
  return FoldedPath(item, index->Pool + at + 1, static_cast<int>(item->PathBytes + 2));
}

void ReleaseNameIndex(NameIndex* index) {
  HeapRelease(index->Pool);
  HeapRelease(index->Start);
  HeapRelease(index->Order);
  index->Pool = nullptr;
  index->Start = nullptr;
  index->Order = nullptr;
  index->Count = 0;
}

DWORD BuildNameIndex(const BYTE* manifest, DWORD size, NameIndex* index) {
  ReleaseNameIndex(index);
  index->PoolChars = 0;
  index->Used = 0;
  DWORD result = ParseManifest(manifest, size, CountItem, index);
  if (result == ERROR_SUCCESS) {
    index->Pool = static_cast<WCHAR*>(HeapAllocZero(SIZE_T{index->PoolChars} * sizeof(WCHAR) + sizeof(WCHAR)));
    index->Start = static_cast<DWORD*>(HeapAllocZero(SIZE_T{index->Count} * sizeof(DWORD) + sizeof(DWORD)));
    index->Order = static_cast<DWORD*>(HeapAllocZero(SIZE_T{index->Count} * sizeof(DWORD) + sizeof(DWORD)));
    if (index->Pool == nullptr || index->Start == nullptr || index->Order == nullptr) result = ERROR_NOT_ENOUGH_MEMORY;
  }
  if (result == ERROR_SUCCESS) result = ParseManifest(manifest, size, IndexItem, index);
  if (result == ERROR_SUCCESS) {
    const WCHAR* pool = index->Pool;
    const DWORD* start = index->Start;
    std::sort(index->Order, index->Order + index->Count, [&](DWORD a, DWORD b) {
      return CompareFolded(pool + start[a] + 1, pool + start[b] + 1) < 0;
    });
  }
  if (result != ERROR_SUCCESS) ReleaseNameIndex(index);
  return result;
}

// Whether the new manifest has an item at `path` (a folder when folderOnly).
bool ManifestNames(const NameIndex& index, const char* path, DWORD bytes, bool folderOnly) {
  if (index.Count == 0) return false;
  WCHAR* wanted = static_cast<WCHAR*>(HeapAllocZero((SIZE_T{bytes} + 3) * sizeof(WCHAR)));
  if (wanted == nullptr) return true;  // not known to be gone: left alone
  ManifestItem item = {0, 0, 0, path, bytes, false, {0}, false};
  bool found = false;
  if (FoldedPath(&item, wanted, static_cast<int>(bytes + 2)) == ERROR_SUCCESS) {
    DWORD low = 0, high = index.Count;
    while (low < high) {
      DWORD middle = low + (high - low) / 2;
      const WCHAR* entry = index.Pool + index.Start[index.Order[middle]];
      int order = CompareFolded(entry + 1, wanted);
      if (order == 0) {
        found = !folderOnly || entry[0] == 1;
        break;
      }
      if (order < 0) {
        low = middle + 1;
      } else {
        high = middle;
      }
    }
  }
  HeapRelease(wanted);
  return found;
}

struct EarlierWalk {
  ProductInstall* Work;
  Journal* Plan;
  OperationScope* Scope;
};

DWORD RetireEarlier(void* context, const RecordEntry* entry) {
  EarlierWalk* walk = static_cast<EarlierWalk*>(context);
  ProductInstall* work = walk->Work;
  if (entry->Kind != RecordKind::File) return ERROR_SUCCESS;
  ManifestItem uninstaller = NameItem(KEL_UNINSTALLER_NAME);
  if (ManifestPathsCollide(entry->Item.Path, entry->Item.PathBytes, uninstaller.Path, uninstaller.PathBytes)) {
    return ERROR_SUCCESS;  // replaced in its own step
  }
  DWORD result = JoinManifestPath(work->Target, &entry->Item, work->TargetPath, EnginePathChars);
  if (result != ERROR_SUCCESS) return result;
  // The new version has it: the commit has replaced it already.
  if (ManifestNames(*work->Names, entry->Item.Path, entry->Item.PathBytes, false)) {
    return ERROR_SUCCESS;
  }
  if (LeftBehindLink(work->Log, work->TargetPath, work->Target)) return ERROR_SUCCESS;
  switch (CheckRecordedFile(work->TargetPath, entry->Size, entry->Time)) {
    case RecordedState::Missing:
      return ERROR_SUCCESS;
    case RecordedState::Changed:
      LogLine(work->Log, KEL_W("left: %s (changed since it was installed)\n"), work->TargetPath);
      return ERROR_SUCCESS;
    case RecordedState::Unchanged:
      break;
  }
  // The entry's path points into the earlier list, which lives as long as
  // the plan.
  Operation retire = {};
  retire.Kind = &MoveOperation;
  retire.Numbers[0] = FolderTarget;
  retire.Numbers[1] = FolderRemoved;
  retire.Texts[0] = retire.Texts[1] = entry->Item.Path;
  retire.TextBytes[0] = retire.TextBytes[1] = entry->Item.PathBytes;
  result = LogResult(work->Log, KEL_W("moving aside the earlier"), work->TargetPath,
                     JournalRun(walk->Plan, walk->Scope, retire));
  if (result == ERROR_SUCCESS) {
    LogLine(work->Log, KEL_W("removed: %s (not in this version)\n"), work->TargetPath);
  }
  return result;
}

DWORD CountEntry(void* context, const RecordEntry*) {
  ++*static_cast<DWORD*>(context);
  return ERROR_SUCCESS;
}

}  // namespace

DWORD ReadEarlierVersion(ProductInstall* work, const BYTE* manifest, DWORD manifestSize) {
  if (!work->Registered) return ERROR_SUCCESS;
  DWORD result = JoinName(work->Target, KEL_RECORD_NAME, work->TargetPath);
  DWORD read = result == ERROR_SUCCESS ? ReadRecordFile(work->TargetPath, &work->Earlier) : result;
  WCHAR code[39];
  if (read == ERROR_SUCCESS) {
    read = ParseRecord(work->Earlier.Data, work->Earlier.Size, code, CountEntry, &work->EarlierEntries);
    if (read == ERROR_SUCCESS && !SameText(code, work->Product->Code, false)) read = ERROR_INVALID_DATA;
  }
  if (read != ERROR_SUCCESS) {
    // Without a list nothing of the earlier version is known to be ours:
    // its files are replaced where the new one has them, and left otherwise.
    LogLine(work->Log, KEL_W("no list of the earlier version at %s (error %u): its other files stay\n"),
            work->TargetPath, read);
    RecordRelease(&work->Earlier);
    work->EarlierEntries = 0;
  }
  if (result == ERROR_SUCCESS && work->EarlierEntries != 0) {
    work->Names = static_cast<NameIndex*>(HeapAllocZero(sizeof(NameIndex)));
    if (work->Names == nullptr) result = ERROR_NOT_ENOUGH_MEMORY;
  }
  if (result == ERROR_SUCCESS && work->Names != nullptr) result = BuildNameIndex(manifest, manifestSize, work->Names);
  return result;
}

DWORD RetireEarlierFiles(ProductInstall* work, Journal* plan, OperationScope* scope) {
  if (work->Earlier.Data == nullptr || work->EarlierEntries == 0) return ERROR_SUCCESS;
  EarlierWalk walk = {work, plan, scope};
  WCHAR code[39];
  return ParseRecord(work->Earlier.Data, work->Earlier.Size, code, RetireEarlier, &walk);
}

void RemoveEmptiedFolders(ProductInstall* work) {
  if (work->Earlier.Data == nullptr || work->Names == nullptr) return;
  // None that this version has: an empty folder may be one of its items.
  struct Folders {
    static DWORD Entry(void* context, const RecordEntry* entry) {
      ProductInstall* work = static_cast<ProductInstall*>(context);
      if (entry->Kind == RecordKind::Operation) return ERROR_SUCCESS;
      if (JoinManifestPath(work->Target, &entry->Item, work->TargetPath, EnginePathChars) != ERROR_SUCCESS ||
          ReparsePointOnTheWay(work->TargetPath, lstrlenW(work->Target), false)) {
        return ERROR_SUCCESS;
      }
      int end = static_cast<int>(entry->Item.PathBytes);
      if (entry->Kind == RecordKind::File) {
        while (end > 0 && entry->Item.Path[end - 1] != '/') --end;
        --end;  // without the separator
      }
      while (end > 0) {
        ManifestItem folder = {0, 0, FILE_ATTRIBUTE_DIRECTORY, entry->Item.Path, static_cast<DWORD>(end), false, {0}, false};
        if (ManifestNames(*work->Names, folder.Path, folder.PathBytes, true) ||
            JoinManifestPath(work->Target, &folder, work->TargetPath, EnginePathChars) != ERROR_SUCCESS ||
            RemoveOurFolder(work->TargetPath) != ERROR_SUCCESS) {
          break;
        }
        while (end > 0 && entry->Item.Path[end - 1] != '/') --end;
        --end;
      }
      return ERROR_SUCCESS;
    }
  };
  WCHAR code[39];
  ParseRecord(work->Earlier.Data, work->Earlier.Size, code, Folders::Entry, work);
}

void ReleaseEarlierVersion(ProductInstall* work) {
  RecordRelease(&work->Earlier);
  if (work->Names != nullptr) ReleaseNameIndex(work->Names);
  HeapRelease(work->Names);
  work->Names = nullptr;
  work->EarlierEntries = 0;
}
