#include "uninstall.h"

#include "kel/common.h"
#include "kel/manifest.h"
#include "kel/pe.h"

#include "kel/setup_files.h"

#include <algorithm>
#include <initializer_list>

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

constexpr DWORD ImageLimit = 64u << 20;

// KEL_UNINSTALLER_NAME as wide text, for the log.
const WCHAR kUninstaller[] = KEL_W("uninstall.exe");
const WCHAR kRemovedSuffix[] = KEL_W(".kel-removed");

// The steps of FinishProductInstall, so that an undo reverses exactly those.
constexpr DWORD StepEarlierUninstallerAside = 0x1;
constexpr DWORD StepEarlierRecordAside = 0x2;
constexpr DWORD StepUninstallerIn = 0x4;
constexpr DWORD StepRecordIn = 0x8;
constexpr DWORD StepRegistered = 0x10;
// What stands in the aside folder (ProductInstall::Placed): the earlier
// uninstaller and list (the two aside steps above) and the new ones waiting.
constexpr DWORD PlacedNewUninstaller = 0x20;
constexpr DWORD PlacedNewRecord = 0x40;

ManifestItem NameItem(const char* name) {
  ManifestItem item = {0, 0, FILE_ATTRIBUTE_NORMAL, name, 0, false, {0}};
  while (name[item.PathBytes] != 0) ++item.PathBytes;
  return item;
}

// "<root><sep><name>" into `path`.
DWORD JoinName(LPCWSTR root, const char* name, WCHAR* path) {
  ManifestItem item = NameItem(name);
  return JoinManifestPath(root, &item, path, EnginePathChars);
}

bool Exists(LPCWSTR path) { return GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES; }

// A listed file whose way from `root` passes a junction or link is not
// surely inside it: left, and named. True when it is.
bool LeftBehindLink(EngineLog* log, WCHAR* path, LPCWSTR root) {
  if (!ReparsePointOnTheWay(path, lstrlenW(root), false)) return false;
  LogLine(log, KEL_W("left: %s (a link or junction is on its way)\n"), path);
  return true;
}

// The registry is outside the package: a location that is not a plain
// absolute folder is not one this engine registered. Trims the separators
// at its end in place; 0, or 13 (logged).
DWORD CheckRegisteredLocation(const ProductInfo& product, WCHAR* location, EngineLog* log) {
  int length = lstrlenW(location);
  while (length > 0 && location[length - 1] == EnginePathSeparator) location[--length] = 0;
  if (IsAbsolutePath(location)) return ERROR_SUCCESS;
  LogLine(log, KEL_W("refused: the registered InstallLocation of %s is [%s]\n"), product.Code, location);
  return ERROR_INVALID_DATA;
}

// Whether two texts are equal, the way Windows compares names when `fold`.
bool SameText(const WCHAR* a, const WCHAR* b, bool fold) {
  for (;; ++a, ++b) {
    WCHAR x = fold ? UpcaseNameUnit(*a) : *a;
    WCHAR y = fold ? UpcaseNameUnit(*b) : *b;
    if (x != y) return false;
    if (x == 0) return true;
  }
}

// Moves a file, making the folders on the way to its new place.
DWORD MoveMaking(WCHAR* from, WCHAR* to) {
  DWORD result = CreateFolderChain(to, ParentEnd(to));
  if (result == ERROR_SUCCESS && !MoveFileExW(from, to, 0)) result = FailedCallCode(ERROR_ACCESS_DENIED);
  return result;
}

// ---- The manifest, looked at again -------------------------------------------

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
  ++index->Count;
  index->PoolChars += item->PathBytes + 3;
  return ERROR_SUCCESS;
}

DWORD IndexItem(void* context, const ManifestItem* item) {
  NameIndex* index = static_cast<NameIndex*>(context);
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
  ManifestItem item = {0, 0, 0, path, bytes, false, {0}};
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

struct ReservedCheck {
  EngineLog* Log;
};

DWORD RefuseReserved(void* context, const ManifestItem* item) {
  for (const char* name : {KEL_UNINSTALLER_NAME, KEL_RECORD_NAME}) {
    ManifestItem reserved = NameItem(name);
    if (ManifestPathsCollide(item->Path, item->PathBytes, reserved.Path, reserved.PathBytes)) {
      LogLine(static_cast<ReservedCheck*>(context)->Log,
              KEL_W("refused: the package names %s, which the uninstaller needs\n"), kUninstaller);
      return ERROR_INVALID_DATA;
    }
  }
  return ERROR_SUCCESS;
}

// ---- The new list ----------------------------------------------------------

struct RecordBuild {
  ProductInstall* Work;
  uint64_t Bytes;
};

DWORD RecordItem(void* context, const ManifestItem* item) {
  RecordBuild* build = static_cast<RecordBuild*>(context);
  ProductInstall* work = build->Work;
  if ((item->Attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return RecordAddFolder(&work->Record, item->Path, item->PathBytes);
  }
  DWORD result = JoinManifestPath(work->Target, item, work->Path, EnginePathChars);
  uint64_t size = 0, time = 0;
  if (result == ERROR_SUCCESS) {
    result = LogResult(work->Log, KEL_W("reading the size and time of"), work->Path,
                       ReadFileStamp(work->Path, &size, &time));
  }
  if (result == ERROR_SUCCESS) result = RecordAddFile(&work->Record, item->Path, item->PathBytes, size, time);
  build->Bytes += size;
  return result;
}

// ---- The earlier version's files -----------------------------------------------

struct EarlierWalk {
  ProductInstall* Work;
  DWORD Index;
  bool Undo;  // put back what was moved instead
};

DWORD RetireEarlier(void* context, const RecordEntry* entry) {
  EarlierWalk* walk = static_cast<EarlierWalk*>(context);
  ProductInstall* work = walk->Work;
  DWORD index = walk->Index++;
  if (entry->Kind != RecordKind::File) return ERROR_SUCCESS;
  ManifestItem uninstaller = NameItem(KEL_UNINSTALLER_NAME);
  if (ManifestPathsCollide(entry->Item.Path, entry->Item.PathBytes, uninstaller.Path, uninstaller.PathBytes)) {
    return ERROR_SUCCESS;  // replaced in its own step
  }
  DWORD result = JoinManifestPath(work->Target, &entry->Item, work->Path, EnginePathChars);
  if (result == ERROR_SUCCESS) result = JoinManifestPath(work->Removed, &entry->Item, work->Other, EnginePathChars);
  if (result != ERROR_SUCCESS) return result;
  if (walk->Undo) {
    if (work->Retired[index] == 0) return ERROR_SUCCESS;
    if (MoveFileExW(work->Other, work->Path, 0)) {
      work->Retired[index] = 0;
      LogLine(work->Log, KEL_W("put back: %s\n"), work->Path);
    } else {
      work->UndoFailed = true;
      LogResult(work->Log, KEL_W("restoring"), work->Path, FailedCallCode(ERROR_ACCESS_DENIED));
    }
    return ERROR_SUCCESS;
  }
  // The new version has it: the commit has replaced it already.
  if (ManifestNames(*work->Names, entry->Item.Path, entry->Item.PathBytes, false)) {
    return ERROR_SUCCESS;
  }
  if (LeftBehindLink(work->Log, work->Path, work->Target)) return ERROR_SUCCESS;
  switch (CheckRecordedFile(work->Path, entry->Size, entry->Time)) {
    case RecordedState::Missing:
      return ERROR_SUCCESS;
    case RecordedState::Changed:
      LogLine(work->Log, KEL_W("left: %s (changed since it was installed)\n"), work->Path);
      return ERROR_SUCCESS;
    case RecordedState::Unchanged:
      break;
  }
  result = LogResult(work->Log, KEL_W("moving aside the earlier"), work->Path, MoveMaking(work->Path, work->Other));
  if (result == ERROR_SUCCESS) {
    work->Retired[index] = 1;
    LogLine(work->Log, KEL_W("removed: %s (not in this version)\n"), work->Path);
  }
  return result;
}

DWORD CountEntry(void* context, const RecordEntry*) {
  ++*static_cast<DWORD*>(context);
  return ERROR_SUCCESS;
}

// The uninstaller and the list of the earlier version, or the new ones, by
// step bit: where each stands in the target and where it waits beside it.
struct OwnFile {
  DWORD AsideStep;
  DWORD InStep;
  DWORD NewPlaced;
  const char* Name;
};
const OwnFile kOwnFiles[] = {
    {StepEarlierUninstallerAside, StepUninstallerIn, PlacedNewUninstaller, KEL_UNINSTALLER_NAME},
    {StepEarlierRecordAside, StepRecordIn, PlacedNewRecord, KEL_RECORD_NAME},
};

// <Removed>\earlier\<name> and <Removed>\new\<name>.
DWORD OwnFilePaths(ProductInstall* work, const char* name, WCHAR* earlier, WCHAR* fresh) {
  WCHAR folder[EnginePathChars];
  DWORD result = JoinName(work->Removed, "earlier", folder);
  if (result == ERROR_SUCCESS) result = JoinName(folder, name, earlier);
  if (result == ERROR_SUCCESS) result = JoinName(work->Removed, "new", folder);
  if (result == ERROR_SUCCESS) result = JoinName(folder, name, fresh);
  return result;
}

void UndoFinish(ProductInstall* work) {
  if ((work->Steps & StepRegistered) != 0) {
    LogResult(work->Log, KEL_W("restoring the registration of"), work->Product->Code,
              UndoRegistration(*work->Product, work->Undo));
  }
  WCHAR earlier[EnginePathChars], fresh[EnginePathChars];
  for (const OwnFile& own : kOwnFiles) {
    if (JoinName(work->Target, own.Name, work->Path) != ERROR_SUCCESS ||
        OwnFilePaths(work, own.Name, earlier, fresh) != ERROR_SUCCESS) {
      continue;
    }
    if ((work->Steps & own.InStep) != 0) {
      LogResult(work->Log, KEL_W("removing the new"), work->Path, DeleteOurFile(work->Path));
    }
    if ((work->Steps & own.AsideStep) != 0) {
      if (MoveFileExW(earlier, work->Path, 0)) {
        work->Placed &= ~own.AsideStep;
      } else {
        work->UndoFailed = true;
        LogResult(work->Log, KEL_W("restoring"), work->Path, FailedCallCode(ERROR_ACCESS_DENIED));
      }
    }
  }
  if (work->Retired != nullptr) {
    EarlierWalk walk = {work, 0, true};
    WCHAR code[39];
    ParseRecord(work->Earlier.Data, work->Earlier.Size, code, RetireEarlier, &walk);
  }
  work->Steps = 0;
}

// Deletes what this run put into its aside folder (the files it moved
// there and the new uninstaller and list that wait there), then the folder.
// After an undo that could not put everything back the folder stays as it
// is: it may hold the only copy of an earlier file.
void ClearRemoved(ProductInstall* work) {
  if (!work->RemovedMade) return;
  work->RemovedMade = false;
  if (work->UndoFailed) {
    LogLine(work->Log, KEL_W("kept: %s (it holds what could not be put back)\n"), work->Removed);
    return;
  }
  int rootLength = lstrlenW(work->Removed);
  bool left = false;
  WCHAR earlier[EnginePathChars], fresh[EnginePathChars];
  for (const OwnFile& own : kOwnFiles) {
    if (OwnFilePaths(work, own.Name, earlier, fresh) != ERROR_SUCCESS) continue;
    if ((work->Placed & own.NewPlaced) != 0) left = !RemoveAsideFile(work->Log, fresh, rootLength) || left;
    if ((work->Placed & own.AsideStep) != 0) left = !RemoveAsideFile(work->Log, earlier, rootLength) || left;
    for (WCHAR* path : {earlier, fresh}) RemoveFoldersAbove(path, ParentEnd(path), rootLength);
  }
  work->Placed = 0;
  struct Clear {
    static DWORD Entry(void* context, const RecordEntry* entry) {
      EarlierWalk* walk = static_cast<EarlierWalk*>(context);
      ProductInstall* work = walk->Work;
      DWORD index = walk->Index++;
      if (JoinManifestPath(work->Removed, &entry->Item, work->Other, EnginePathChars) != ERROR_SUCCESS) {
        return ERROR_SUCCESS;
      }
      int rootLength = lstrlenW(work->Removed);
      if (entry->Kind == RecordKind::File && work->Retired[index] != 0) {
        work->Retired[index] = 0;
        walk->Undo = !RemoveAsideFile(work->Log, work->Other, rootLength) || walk->Undo;
      }
      RemoveFoldersAbove(work->Other, ParentEnd(work->Other), rootLength);
      return ERROR_SUCCESS;
    }
  };
  if (work->Earlier.Data != nullptr && work->Retired != nullptr) {
    EarlierWalk walk = {work, 0, false};  // Undo: something was left
    WCHAR code[39];
    ParseRecord(work->Earlier.Data, work->Earlier.Size, code, Clear::Entry, &walk);
    left = left || walk.Undo;
  }
  // What could not go now is scheduled with its folders, this one included.
  if (!RemoveDirectoryW(work->Removed) && !left) {
    LogResult(work->Log, KEL_W("removing"), work->Removed, FailedCallCode(ERROR_DIR_NOT_EMPTY));
  }
}

// ---- Removing an installation ----------------------------------------------

struct Removal {
  LPCWSTR Location;
  EngineLog* Log;
  WCHAR Path[EnginePathChars];
  DWORD Result;     // the first file of ours that could not be deleted
  DWORD Removed;
  DWORD Left;
  bool Folders;     // the second pass: folders
};

DWORD RemoveEntry(void* context, const RecordEntry* entry) {
  Removal* removal = static_cast<Removal*>(context);
  DWORD result = JoinManifestPath(removal->Location, &entry->Item, removal->Path, EnginePathChars);
  if (result != ERROR_SUCCESS) {
    KeepFirst(removal->Result, result);
    return ERROR_SUCCESS;
  }
  bool folder = entry->Kind == RecordKind::Folder;
  // Neither a file nor a folder beyond a junction or link on the way.
  if (ReparsePointOnTheWay(removal->Path, lstrlenW(removal->Location), false)) {
    if (!removal->Folders && !folder) {
      ++removal->Left;
      LogLine(removal->Log, KEL_W("left: %s (a link or junction is on its way)\n"), removal->Path);
    }
    return ERROR_SUCCESS;
  }
  if (removal->Folders) {
    // Each folder on the way, deepest first; one that holds anything stays.
    RemoveFoldersAbove(removal->Path, folder ? lstrlenW(removal->Path) : ParentEnd(removal->Path),
                       lstrlenW(removal->Location));
    return ERROR_SUCCESS;
  }
  if (folder) return ERROR_SUCCESS;
  switch (CheckRecordedFile(removal->Path, entry->Size, entry->Time)) {
    case RecordedState::Missing:
      break;
    case RecordedState::Changed:
      ++removal->Left;
      LogLine(removal->Log, KEL_W("left: %s (changed since it was installed)\n"), removal->Path);
      break;
    case RecordedState::Unchanged:
      result = LogResult(removal->Log, KEL_W("removing"), removal->Path, DeleteOurFile(removal->Path));
      KeepFirst(removal->Result, result);
      if (result == ERROR_SUCCESS) {
        ++removal->Removed;
        LogLine(removal->Log, KEL_W("removed: %s\n"), removal->Path);
      }
      break;
  }
  return ERROR_SUCCESS;
}

// The whole file held, into a new block (the owner releases it).
DWORD ReadWholeFile(HANDLE file, BYTE** data, DWORD* size) {
  *data = nullptr;
  *size = 0;
  DWORD high = 0;
  SetLastError(ERROR_SUCCESS);
  DWORD low = GetFileSize(file, &high);
  DWORD result = ERROR_SUCCESS;
  if (low == INVALID_FILE_SIZE && GetLastError() != ERROR_SUCCESS) result = FailedCallCode(ERROR_READ_FAULT);
  if (result == ERROR_SUCCESS && (high != 0 || low > ImageLimit)) result = ERROR_FILE_TOO_LARGE;
  if (result == ERROR_SUCCESS) {
    *data = static_cast<BYTE*>(HeapAllocZero(SIZE_T{low} + 1));
    if (*data == nullptr) result = ERROR_NOT_ENOUGH_MEMORY;
  }
  if (result == ERROR_SUCCESS && SetFilePointer(file, 0, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER) {
    result = FailedCallCode(ERROR_SEEK);
  }
  if (result == ERROR_SUCCESS) result = ReadAll(file, *data, low, size);
  if (result == ERROR_SUCCESS && *size != low) result = ERROR_HANDLE_EOF;
  if (result != ERROR_SUCCESS) {
    HeapRelease(*data);
    *data = nullptr;
    *size = 0;
  }
  return result;
}

#if defined(_WIN32)

// A new folder of the temporary folder that no one else made: CreateDirectoryW
// fails on one that stands, so a planted folder of that name is never used.
DWORD MakePrivateFolder(WCHAR* folder) {
  WCHAR temp[MAX_PATH + 1];
  DWORD length = GetTempPathW(MAX_PATH + 1, temp);
  if (length == 0 || length > MAX_PATH) return FailedCallCode(ERROR_PATH_NOT_FOUND);
  DWORD seed = GetTickCount() ^ (GetCurrentProcessId() << 16);
  for (DWORD attempt = 0; attempt < 100; ++attempt) {
    wsprintfW(folder, L"%skel-uninstall-%08x", temp, seed + attempt * 0x9E3779B9u);
    if (CreateDirectoryW(folder, nullptr)) return ERROR_SUCCESS;
    DWORD code = GetLastError();
    if (code != ERROR_ALREADY_EXISTS) return code != ERROR_SUCCESS ? code : ERROR_ACCESS_DENIED;
  }
  return ERROR_ALREADY_EXISTS;
}

// Appends `text` to the command line being built (`room` characters in all).
void AppendLine(WCHAR* line, DWORD room, LPCWSTR text) {
  int length = lstrlenW(line);
  lstrcpynW(line + length, text, static_cast<int>(room) - length);
}

// The original uninstaller: its file is in use while it runs, so a copy of
// it does the work. No shell and no command interpreter ever sees a path:
// the copy is started by its own full path, and it takes the product's
// location from the registry, not from its command line.
DWORD StartCopy(const EngineOptions& options, const BYTE* image, DWORD imageSize, EngineLog* log) {
  constexpr DWORD LineChars = 2 * EnginePathChars + 128;
  WCHAR* folder = static_cast<WCHAR*>(HeapAllocZero((3 * EnginePathChars + LineChars) * sizeof(WCHAR)));
  if (folder == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  WCHAR* copy = folder + EnginePathChars;
  WCHAR* logPath = copy + EnginePathChars;
  WCHAR* line = logPath + EnginePathChars;
  DWORD result = MakePrivateFolder(folder);
  if (result == ERROR_SUCCESS) result = JoinName(folder, KEL_UNINSTALLER_NAME, copy);
  // The copy starts in its own folder: a relative log path is made whole
  // here, where the user meant it.
  if (result == ERROR_SUCCESS && options.LogPath[0] != 0) {
    DWORD length = GetFullPathNameW(options.LogPath, EnginePathChars, logPath, nullptr);
    if (length == 0) result = FailedCallCode(ERROR_INVALID_PARAMETER);
    if (length >= EnginePathChars) result = ERROR_FILENAME_EXCED_RANGE;
  }
  // Held from its write until the copy has started: the folder is new, but
  // it takes its rights from the temporary folder, where any process of the
  // user may write, and the copy runs elevated.
  HANDLE held = INVALID_HANDLE_VALUE;
  if (result == ERROR_SUCCESS) {
    result = LogResult(log, KEL_W("writing"), copy, WriteHeldFile(copy, image, imageSize, &held));
  }
  HANDLE self = nullptr;
  if (result == ERROR_SUCCESS &&
      !DuplicateHandle(GetCurrentProcess(), GetCurrentProcess(), GetCurrentProcess(), &self,
                       SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION,
                       TRUE, 0)) {
    result = FailedCallCode(ERROR_INVALID_HANDLE);
    self = nullptr;
  }
  if (result == ERROR_SUCCESS) {
    WCHAR number[16];
    wsprintfW(number, L"%u", static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(self)));
    for (LPCWSTR part : {L"\"", static_cast<LPCWSTR>(copy), L"\" /uninstall /kel-parent:",
                         static_cast<LPCWSTR>(number)}) {
      AppendLine(line, LineChars, part);
    }
    if (options.Quiet) AppendLine(line, LineChars, L" /quiet");
    if (options.Passive) AppendLine(line, LineChars, L" /passive");
    if (options.LogPath[0] != 0) {
      for (LPCWSTR part : {L" /log:\"", static_cast<LPCWSTR>(logPath), L"\""}) AppendLine(line, LineChars, part);
    }
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    // The handle of this process is the one inheritable handle it has made.
    if (!CreateProcessW(copy, line, nullptr, nullptr, TRUE, 0, nullptr, folder, &startup, &process)) {
      result = LogResult(log, KEL_W("starting"), copy, FailedCallCode(ERROR_FILE_NOT_FOUND));
    } else {
      CloseHandle(process.hThread);
      CloseHandle(process.hProcess);
      LogLine(log, KEL_W("uninstalling from a copy: %s\n"), copy);
    }
  }
  if (self != nullptr) CloseHandle(self);
  if (held != INVALID_HANDLE_VALUE) CloseHandle(held);
  if (result != ERROR_SUCCESS && copy[0] != 0) DeleteFileW(copy);
  if (result != ERROR_SUCCESS && folder[0] != 0) RemoveDirectoryW(folder);
  HeapRelease(folder);
  return result;
}

// The copy's own file and folder cannot go while it runs; the system
// deletes them at its next start. That needs the right to write the
// machine's pending operations, so a per-user uninstall leaves them in the
// user's temporary folder, where the system's clean-up finds them.
void ScheduleOwnDeletion(LPCWSTR setupPath, EngineLog* log) {
  WCHAR temp[MAX_PATH + 1];
  DWORD length = GetTempPathW(MAX_PATH + 1, temp);
  if (length == 0 || length > MAX_PATH || CompareStringOrdinal(setupPath, static_cast<int>(length), temp,
                                                               static_cast<int>(length), TRUE) != CSTR_EQUAL) {
    return;  // not a copy in the temporary folder: nothing of ours to delete
  }
  WCHAR folder[EnginePathChars];
  lstrcpynW(folder, setupPath, EnginePathChars);
  folder[ParentEnd(folder)] = 0;
  for (LPCWSTR path : {setupPath, static_cast<LPCWSTR>(folder)}) {
    if (MoveFileExW(path, nullptr, MOVEFILE_DELAY_UNTIL_REBOOT)) {
      LogLine(log, KEL_W("deleted at the next start of the system: %s\n"), path);
    } else {
      LogLine(log, KEL_W("left: %s (error %u scheduling its deletion)\n"), path, GetLastError());
    }
  }
}

#endif

}  // namespace

bool RemoveAsideFile(EngineLog* log, WCHAR* path, int rootLength) {
  if (!Exists(path)) return true;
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

DWORD MakeUninstallerImage(BYTE* image, DWORD size) {
  PeView view = {image, size};
  PeHeaders headers;
  DWORD result = PeReadHeaders(view, &headers);
  if (result != ERROR_SUCCESS) return ERROR_INVALID_DATA;
  if (headers.NumberOfSections < 2 || headers.IsPe32Plus) return ERROR_INVALID_DATA;
  DWORD last = headers.NumberOfSections - 1u;
  PeSection archive;
  result = PeGetSection(view, headers, last, &archive);
  if (result != ERROR_SUCCESS || CompareBytes(archive.Name, ".kelarch", 8) != 0 ||
      archive.PointerToRawData != size) {
    return ERROR_INVALID_DATA;
  }
  DWORD header = headers.SectionTableOffset + last * PeSectionHeaderSize;
  ZeroBytes(image + header, PeSectionHeaderSize);
  StoreU16(image + headers.CoffOffset + 2, static_cast<uint16_t>(last));
  // The image ends where the section after it began: the packager lays the
  // sections out one after the other.
  StoreU32(image + headers.SizeOfImageOffset, archive.VirtualAddress);
  DWORD initializedOffset = headers.OptionalHeaderOffset + 8;
  DWORD initialized = LoadU32(image + initializedOffset);
  StoreU32(image + initializedOffset, initialized >= archive.SizeOfRawData ? initialized - archive.SizeOfRawData : 0);
  if (headers.DataDirectoryCount > PeDirSecurity) {
    ZeroBytes(image + headers.DataDirectories[PeDirSecurity].EntryOffset, 8);
  }
  StoreU32(image + headers.CheckSumOffset, PeComputeChecksum(image, size, headers.CheckSumOffset));
  return ERROR_SUCCESS;
}

DWORD ChooseRegisteredTarget(ProductInstall* work, const ProductInfo& product, EngineLog* log, WCHAR* target) {
  work->Product = &product;
  work->Log = log;
  work->Active = product.Code[0] != 0 && RegistryAvailable();
  if (product.Code[0] == 0) {
    LogLine(log, KEL_W("not registered: the package has no ProductCode\n"));
    return ERROR_SUCCESS;
  }
  if (!work->Active) {
    LogLine(log, KEL_W("not registered: this build has no registry\n"));
    return ERROR_SUCCESS;
  }
  WCHAR location[EnginePathChars];
  DWORD result = FindRegistration(product, location, EnginePathChars);
  if (result == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
  if (result != ERROR_SUCCESS) {
    return LogResult(log, KEL_W("reading the registration of"), product.Code, result);
  }
  result = CheckRegisteredLocation(product, location, log);
  if (result != ERROR_SUCCESS) return result;
  work->Registered = true;
  LogLine(log, KEL_W("updating %s at %s (registered)\n"), product.Code, location);
  if (target[0] != 0 && !SameText(target, location, true)) {
    LogLine(log, KEL_W("not used: %s (the product is installed at %s)\n"), target, location);
  }
  lstrcpynW(target, location, EnginePathChars);
  return ERROR_SUCCESS;
}

DWORD PrepareProductInstall(ProductInstall* work, LPCWSTR target, const BYTE* manifest, DWORD manifestSize,
                            BYTE* image, DWORD imageSize) {
  if (!work->Active) return ERROR_SUCCESS;
  lstrcpynW(work->Target, target, EnginePathChars);
  ReservedCheck check = {work->Log};
  DWORD result = ParseManifest(manifest, manifestSize, RefuseReserved, &check);
  // Made now, so that a setup that cannot give one fails before anything is
  // written rather than after every file is in.
  if (result == ERROR_SUCCESS && MakeUninstallerImage(image, imageSize) != ERROR_SUCCESS) {
    LogLine(work->Log, KEL_W("refused: the setup's image part does not make an uninstaller\n"));
    result = ERROR_INVALID_DATA;
  }
  // An update removes the earlier version's files under the target: through
  // a junction there it would remove another folder's.
  if (result == ERROR_SUCCESS && work->Registered && IsReparsePoint(work->Target)) {
    LogLine(work->Log, KEL_W("refused: %s is a link or junction\n"), work->Target);
    result = ERROR_INVALID_DATA;
  }
  if (result == ERROR_SUCCESS && work->Registered) {
    result = JoinName(work->Target, KEL_RECORD_NAME, work->Path);
    DWORD read = result == ERROR_SUCCESS ? ReadRecordFile(work->Path, &work->Earlier) : result;
    WCHAR code[39];
    if (read == ERROR_SUCCESS) {
      read = ParseRecord(work->Earlier.Data, work->Earlier.Size, code, CountEntry, &work->EarlierEntries);
      if (read == ERROR_SUCCESS && !SameText(code, work->Product->Code, false)) read = ERROR_INVALID_DATA;
    }
    if (read != ERROR_SUCCESS) {
      // Without a list nothing of the earlier version is known to be ours:
      // its files are replaced where the new one has them, and left otherwise.
      LogLine(work->Log, KEL_W("no list of the earlier version at %s (error %u): its other files stay\n"),
              work->Path, read);
      RecordRelease(&work->Earlier);
      work->EarlierEntries = 0;
    }
    if (result == ERROR_SUCCESS && work->EarlierEntries != 0) {
      work->Retired = static_cast<BYTE*>(HeapAllocZero(work->EarlierEntries));
      work->Names = static_cast<NameIndex*>(HeapAllocZero(sizeof(NameIndex)));
      if (work->Retired == nullptr || work->Names == nullptr) result = ERROR_NOT_ENOUGH_MEMORY;
    }
    if (result == ERROR_SUCCESS && work->Names != nullptr) result = BuildNameIndex(manifest, manifestSize, work->Names);
  }
  return result;
}

DWORD FinishProductInstall(ProductInstall* work, const BYTE* manifest, DWORD manifestSize, const BYTE* image,
                           DWORD imageSize) {
  if (!work->Active) return ERROR_SUCCESS;
  WCHAR* earlier = static_cast<WCHAR*>(HeapAllocZero(2 * EnginePathChars * sizeof(WCHAR)));
  if (earlier == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  WCHAR* fresh = earlier + EnginePathChars;

  // The new uninstaller and list wait in <target>.kel-removed\new until the
  // earlier ones are out of the way.
  // A new folder of this run's own: a name that stands (a folder an earlier
  // run could not delete, or a junction someone planted) is passed over.
  DWORD result = LogResult(work->Log, KEL_W("creating a new folder beside"), work->Target,
                           MakeFreshFolder(work->Target, kRemovedSuffix, work->Removed, EnginePathChars));
  work->RemovedMade = result == ERROR_SUCCESS;
  if (result == ERROR_SUCCESS) LogLine(work->Log, KEL_W("aside folder: %s\n"), work->Removed);
  if (result == ERROR_SUCCESS) result = OwnFilePaths(work, KEL_UNINSTALLER_NAME, earlier, fresh);
  if (result == ERROR_SUCCESS) result = CreateFolderChain(fresh, ParentEnd(fresh));
  if (result == ERROR_SUCCESS) {
    result = LogResult(work->Log, KEL_W("writing"), fresh, WriteWholeFile(fresh, image, imageSize));
  }
  if (result == ERROR_SUCCESS) work->Placed |= PlacedNewUninstaller;
  uint64_t size = 0, time = 0;
  if (result == ERROR_SUCCESS) result = ReadFileStamp(fresh, &size, &time);
  RecordBuild build = {work, size};
  if (result == ERROR_SUCCESS) result = RecordBegin(&work->Record, work->Product->Code);
  if (result == ERROR_SUCCESS) result = ParseManifest(manifest, manifestSize, RecordItem, &build);
  if (result == ERROR_SUCCESS) {
    ManifestItem self = NameItem(KEL_UNINSTALLER_NAME);
    result = RecordAddFile(&work->Record, self.Path, self.PathBytes, size, time);
  }
  if (result == ERROR_SUCCESS) result = OwnFilePaths(work, KEL_RECORD_NAME, earlier, fresh);
  if (result == ERROR_SUCCESS) {
    result = LogResult(work->Log, KEL_W("writing"), fresh, WriteRecordFile(fresh, work->Record));
  }
  if (result == ERROR_SUCCESS) work->Placed |= PlacedNewRecord;

  // The earlier version's files that this one does not have.
  if (result == ERROR_SUCCESS && work->Retired != nullptr) {
    EarlierWalk walk = {work, 0, false};
    WCHAR code[39];
    result = ParseRecord(work->Earlier.Data, work->Earlier.Size, code, RetireEarlier, &walk);
  }
  // The earlier uninstaller and list aside, the new ones in.
  for (const OwnFile& own : kOwnFiles) {
    if (result == ERROR_SUCCESS) result = JoinName(work->Target, own.Name, work->Path);
    if (result == ERROR_SUCCESS) result = OwnFilePaths(work, own.Name, earlier, fresh);
    if (result == ERROR_SUCCESS && Exists(work->Path)) {
      result = LogResult(work->Log, KEL_W("moving aside the earlier"), work->Path, MoveMaking(work->Path, earlier));
      if (result == ERROR_SUCCESS) {
        work->Steps |= own.AsideStep;
        work->Placed |= own.AsideStep;
      }
    }
    if (result == ERROR_SUCCESS && !MoveFileExW(fresh, work->Path, 0)) {
      result = LogResult(work->Log, KEL_W("moving into place"), work->Path, FailedCallCode(ERROR_ACCESS_DENIED));
    }
    if (result == ERROR_SUCCESS) {
      work->Steps |= own.InStep;
      work->Placed &= ~own.NewPlaced;
      LogLine(work->Log, KEL_W("file %s\n"), work->Path);
    }
  }

  if (result == ERROR_SUCCESS) {
    WCHAR* uninstaller = fresh;
    result = JoinName(work->Target, KEL_UNINSTALLER_NAME, uninstaller);
    uint64_t kib = (build.Bytes + 1023) / 1024;
    RegistrationValues values = {work->Target, uninstaller, kib > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<DWORD>(kib)};
    if (result == ERROR_SUCCESS) {
      result = LogResult(work->Log, KEL_W("registering"), work->Product->Code,
                         WriteRegistration(*work->Product, values, &work->Undo));
    }
    if (result == ERROR_SUCCESS) {
      work->Steps |= StepRegistered;
      LogLine(work->Log, KEL_W("registered %s: %s %s\n"), work->Product->Code,
              work->Product->PerUser ? KEL_W("for this user") : KEL_W("for the machine"), uninstaller);
    }
  }
  if (result != ERROR_SUCCESS) {
    UndoFinish(work);
    ClearRemoved(work);
  }
  HeapRelease(earlier);
  return result;
}

void CompleteProductInstall(ProductInstall* work) {
  if (!work->Active) return;
  ClearRemoved(work);
  if (work->Earlier.Data == nullptr || work->Names == nullptr) return;
  // The earlier version's folders that are empty now, deepest first, but
  // none that this version has (an empty folder may be one of its items).
  struct Folders {
    static DWORD Entry(void* context, const RecordEntry* entry) {
      ProductInstall* work = static_cast<ProductInstall*>(context);
      if (JoinManifestPath(work->Target, &entry->Item, work->Other, EnginePathChars) != ERROR_SUCCESS ||
          ReparsePointOnTheWay(work->Other, lstrlenW(work->Target), false)) {
        return ERROR_SUCCESS;
      }
      int end = static_cast<int>(entry->Item.PathBytes);
      if (entry->Kind == RecordKind::File) {
        while (end > 0 && entry->Item.Path[end - 1] != '/') --end;
        --end;  // without the separator
      }
      while (end > 0) {
        ManifestItem folder = {0, 0, FILE_ATTRIBUTE_DIRECTORY, entry->Item.Path, static_cast<DWORD>(end), false, {0}};
        if (ManifestNames(*work->Names, folder.Path, folder.PathBytes, true) ||
            JoinManifestPath(work->Target, &folder, work->Other, EnginePathChars) != ERROR_SUCCESS ||
            !RemoveDirectoryW(work->Other)) {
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

void EndProductInstall(ProductInstall* work) {
  EndRegistration(work->Undo);
  work->Undo = nullptr;
  RecordRelease(&work->Earlier);
  RecordRelease(&work->Record);
  HeapRelease(work->Retired);
  work->Retired = nullptr;
  if (work->Names != nullptr) ReleaseNameIndex(work->Names);
  HeapRelease(work->Names);
  work->Names = nullptr;
}

DWORD RemoveRecordedFiles(LPCWSTR location, const WCHAR* productCode, EngineLog* log) {
  Removal* removal = static_cast<Removal*>(HeapAllocZero(sizeof(Removal)));
  if (removal == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  removal->Location = location;
  removal->Log = log;
  RecordText list = {nullptr, 0, 0};
  WCHAR code[39];
  DWORD result = ERROR_SUCCESS;
  // Whatever the list names would be looked for in the folder it leads to.
  if (IsReparsePoint(location)) {
    LogLine(log, KEL_W("refused: %s is a link or junction\n"), location);
    result = ERROR_INVALID_DATA;
  }
  if (result == ERROR_SUCCESS) result = JoinName(location, KEL_RECORD_NAME, removal->Path);
  if (result == ERROR_SUCCESS) {
    result = LogResult(log, KEL_W("reading"), removal->Path, ReadRecordFile(removal->Path, &list));
  }
  if (result == ERROR_SUCCESS) result = ParseRecord(list.Data, list.Size, code, nullptr, nullptr);
  if (result == ERROR_SUCCESS && !SameText(code, productCode, false)) {
    LogLine(log, KEL_W("refused: the list at %s is of %s, not %s\n"), location, code, productCode);
    result = ERROR_INVALID_DATA;
  }
  if (result == ERROR_SUCCESS) result = ParseRecord(list.Data, list.Size, code, RemoveEntry, removal);
  if (result == ERROR_SUCCESS) {
    removal->Folders = true;
    result = ParseRecord(list.Data, list.Size, code, RemoveEntry, removal);
  }
  if (result == ERROR_SUCCESS) result = removal->Result;
  if (result == ERROR_SUCCESS) {
    result = JoinName(location, KEL_RECORD_NAME, removal->Path);
    if (result == ERROR_SUCCESS) result = LogResult(log, KEL_W("removing"), removal->Path, DeleteOurFile(removal->Path));
  }
  if (result == ERROR_SUCCESS) {
    RemoveDirectoryW(location);  // stays when something was left in it
    LogLine(log, KEL_W("removed %u files from %s; %u left\n"), removal->Removed, location, removal->Left);
  }
  RecordRelease(&list);
  HeapRelease(removal);
  return result;
}

DWORD WaitForParent(const EngineOptions& options) {
  if (!options.HasParent) return ERROR_SUCCESS;
#if defined(_WIN32)
  // The uninstaller that started this copy has nothing left to do but
  // return through the Loader; a long wait only covers a machine under load.
  constexpr DWORD ParentWaitMilliseconds = 10u * 60u * 1000u;
  HANDLE parent = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(options.Parent));
  // Only a process is waited for: any other handle of this process that the
  // number may name is not.
  if (GetProcessId(parent) == 0) return FailedCallCode(ERROR_INVALID_HANDLE);
  DWORD waited = WaitForSingleObject(parent, ParentWaitMilliseconds);
  DWORD result = waited == WAIT_OBJECT_0 ? ERROR_SUCCESS
                 : waited == WAIT_TIMEOUT ? ERROR_TIMEOUT
                                          : FailedCallCode(ERROR_INVALID_HANDLE);
  CloseHandle(parent);
  return result;
#else
  return ERROR_CALL_NOT_IMPLEMENTED;
#endif
}

DWORD RunUninstall(const EngineOptions& options, EngineLog* log) {
  if (options.SetupPath[0] == 0) return ERROR_INVALID_PARAMETER;
  HANDLE setup = INVALID_HANDLE_VALUE;
  DWORD result = HoldSetupFile(options.SetupPath, &setup);
  if (result == ERROR_FILE_INVALID) {
    LogLine(log, KEL_W("%s is not the running setup: nothing removed\n"), options.SetupPath);
  }
  BYTE* image = nullptr;
  DWORD imageSize = 0;
  if (result == ERROR_SUCCESS) result = ReadWholeFile(setup, &image, &imageSize);
  ProductInfo* product = nullptr;
  if (result == ERROR_SUCCESS) {
    product = static_cast<ProductInfo*>(HeapAllocZero(sizeof(ProductInfo)));
    if (product == nullptr) result = ERROR_NOT_ENOUGH_MEMORY;
  }
  if (result == ERROR_SUCCESS) {
    PeView view = {image, imageSize};
    result = ReadProductInfo(view, product);
  }
  if (result == ERROR_SUCCESS && product->Code[0] == 0) {
    LogLine(log, KEL_W("nothing to remove: the package has no ProductCode\n"));
    result = ERROR_INVALID_PARAMETER;
  }
  WCHAR* location = nullptr;
  if (result == ERROR_SUCCESS) {
    location = static_cast<WCHAR*>(HeapAllocZero(EnginePathChars * sizeof(WCHAR)));
    if (location == nullptr) result = ERROR_NOT_ENOUGH_MEMORY;
  }
  if (result == ERROR_SUCCESS) {
    result = FindRegistration(*product, location, EnginePathChars);
    if (result == ERROR_FILE_NOT_FOUND) LogLine(log, KEL_W("%s is not installed\n"), product->Code);
  }
  if (result == ERROR_SUCCESS) result = CheckRegisteredLocation(*product, location, log);
#if defined(_WIN32)
  if (result == ERROR_SUCCESS && !options.HasParent) {
    result = StartCopy(options, image, imageSize, log);
  } else if (result == ERROR_SUCCESS) {
    LogLine(log, KEL_W("uninstalling %s from %s\n"), product->Code, location);
    WCHAR* list = static_cast<WCHAR*>(HeapAllocZero(EnginePathChars * sizeof(WCHAR)));
    result = list == nullptr ? ERROR_NOT_ENOUGH_MEMORY : JoinName(location, KEL_RECORD_NAME, list);
    DWORD attributes = result == ERROR_SUCCESS ? GetFileAttributesW(list) : 0;
    DWORD missing = attributes == INVALID_FILE_ATTRIBUTES ? GetLastError() : ERROR_SUCCESS;
    if (missing == ERROR_FILE_NOT_FOUND || missing == ERROR_PATH_NOT_FOUND) {
      // Removed by hand: nothing is known to be ours, and the entry in the
      // list of programs would otherwise stay for ever.
      LogLine(log, KEL_W("no list at %s: no file removed\n"), list);
    } else if (result == ERROR_SUCCESS) {
      result = RemoveRecordedFiles(location, product->Code, log);
    }
    HeapRelease(list);
    if (result == ERROR_SUCCESS) {
      result = LogResult(log, KEL_W("removing the registration of"), product->Code, DeleteRegistration(*product));
    }
    if (result == ERROR_SUCCESS) LogLine(log, KEL_W("unregistered %s\n"), product->Code);
    ScheduleOwnDeletion(options.SetupPath, log);
  }
#else
  // Starting the copy and removing the registration need Windows.
  if (result == ERROR_SUCCESS) result = ERROR_CALL_NOT_IMPLEMENTED;
#endif
  HeapRelease(location);
  HeapRelease(product);
  HeapRelease(image);
  if (setup != INVALID_HANDLE_VALUE) CloseHandle(setup);
  return result;
}
