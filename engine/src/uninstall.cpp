#include "uninstall.h"

#include "kel/common.h"
#include "kel/manifest.h"
#include "kel/package_parts.h"
#include "kel/pe.h"
#include "kel/setup_files.h"

#include "install_record.h"
#include "journal.h"
#include "operation.h"
#include "product.h"
#include "registration.h"
#include "run_lock.h"
#include "setup_pages.h"
#include "step_operations.h"
#include "target_paths.h"
#include "test_pause.h"
#include "uninstall_window.h"

#include <initializer_list>

namespace {

constexpr DWORD ImageLimit = 64u << 20;

struct Removal {
  LPCWSTR Location;
  EngineLog* Log;
  RemovalReport* Report;  // may be null
  WCHAR Path[EnginePathChars];
  DWORD Result;     // the first file of ours that could not be deleted
  DWORD Removed;
  DWORD Left;
  DWORD Files;      // of the list, and how many were looked at
  DWORD Done;
  bool Folders;     // the second pass: folders
  bool Last;        // the uninstaller's own entry, after both passes
  bool HasUninstaller;
  RecordEntry Uninstaller;
  // The list names a folder's items together: the folder of the entry
  // before, and what was found of it, so that its way is looked at once
  // for all of them, not once for each.
  WCHAR Way[EnginePathChars];  // empty: none yet
  bool WayLinked;              // a link or junction stands on the way to it
  WCHAR Emptied[EnginePathChars];  // the folder whose removal the second pass last tried
};

const WCHAR* const kLeftReasons[] = {KEL_W("changed since it was installed"), KEL_W("a link or junction is on its way"),
                                     KEL_W("a link or junction stands at its name")};

// A file left for its owner: logged, counted and, while there is room, named
// for the window by its path below the location.
void NoteLeft(Removal* removal, LeftReason reason) {
  ++removal->Left;
  LPCWSTR why = kLeftReasons[static_cast<int>(reason)];
  LogLine(removal->Log, KEL_W("left: %s (%s)\n"), removal->Path, why);
  RemovalReport* report = removal->Report;
  if (report == nullptr) return;
  if (report->Why[static_cast<int>(reason)] != nullptr) why = report->Why[static_cast<int>(reason)];
  LPCWSTR below = removal->Path + lstrlenW(removal->Location);
  while (*below == EnginePathSeparator) ++below;
  int at = lstrlenW(report->LeftText);
  int need = lstrlenW(below) + lstrlenW(why) + 5;
  if (at + need >= RemovalLeftChars) return;
  wsprintfW(report->LeftText + at, KEL_W("%s%s (%s)"), at > 0 ? KEL_W("\n") : KEL_W(""), below, why);
  ++report->LeftNamed;
}

DWORD CountFile(void* context, const RecordEntry* entry) {
  if (entry->Kind == RecordKind::File) ++*static_cast<DWORD*>(context);
  return ERROR_SUCCESS;
}

// Whether path[0, end) is `known`; when not, it becomes it.
bool SameAsBefore(WCHAR* known, const WCHAR* path, int end) {
  bool same = lstrlenW(known) == end;
  for (int i = 0; same && i < end; ++i) same = known[i] == path[i];
  if (!same) {
    for (int i = 0; i < end; ++i) known[i] = path[i];
    known[end] = 0;
  }
  return same;
}

DWORD RemoveEntry(void* context, const RecordEntry* entry) {
  Removal* removal = static_cast<Removal*>(context);
  if (entry->Kind == RecordKind::Operation) return ERROR_SUCCESS;  // removed before the files
  DWORD result = JoinManifestPath(removal->Location, &entry->Item, removal->Path, EnginePathChars);
  if (result != ERROR_SUCCESS) {
    KeepFirst(removal->Result, result);
    return ERROR_SUCCESS;
  }
  bool folder = entry->Kind == RecordKind::Folder;
  RemovalReport* report = removal->Report;
  bool first = !removal->Folders && !folder && !removal->Last;  // each file's first look
  if (first && report != nullptr && report->Step != nullptr) {
    report->Step(report->Context, removal->Path, removal->Done, removal->Files);
  }
  if (first) ++removal->Done;
  // Neither a file nor a folder beyond a junction or link on the way.
  if (!SameAsBefore(removal->Way, removal->Path, ParentEnd(removal->Path))) {
    removal->WayLinked = ReparsePointOnTheWay(removal->Path, lstrlenW(removal->Location), false);
  }
  if (removal->WayLinked) {
    if (!removal->Folders && !folder) NoteLeft(removal, LeftReason::LinkOnItsWay);
    return ERROR_SUCCESS;
  }
  if (removal->Folders) {
    // Each folder on the way, deepest first; one that holds anything stays.
    // Tried again for the next item of the same folder, it would stay again:
    // only folders go in this pass, and the deeper one's removal goes on up.
    int end = folder ? lstrlenW(removal->Path) : ParentEnd(removal->Path);
    if (!SameAsBefore(removal->Emptied, removal->Path, end)) {
      RemoveFoldersAbove(removal->Path, end, lstrlenW(removal->Location));
    }
    return ERROR_SUCCESS;
  }
  if (folder) return ERROR_SUCCESS;
  // The uninstaller goes last, and only when everything else of ours went:
  // a removal that stops half-way leaves it for the run that finishes.
  ManifestItem uninstaller = NameItem(KEL_UNINSTALLER_NAME);
  if (!removal->Last &&
      ManifestPathsCollide(entry->Item.Path, entry->Item.PathBytes, uninstaller.Path, uninstaller.PathBytes)) {
    removal->Uninstaller = *entry;
    removal->HasUninstaller = true;
    return ERROR_SUCCESS;
  }
  RecordedState state;
  result = RemoveRecordedFile(removal->Path, entry->Size, entry->Time, &state);
  if (result == ERROR_CANT_RESOLVE_FILENAME) {
    NoteLeft(removal, LeftReason::LinkAtItsName);
    return ERROR_SUCCESS;
  }
  // In use: the list stays, so that a run once it is closed removes it.
  if (result != ERROR_SUCCESS && state != RecordedState::Unchanged) {
    KeepFirst(removal->Result, LogResult(removal->Log, KEL_W("removing"), removal->Path, result));
    return ERROR_SUCCESS;
  }
  switch (state) {
    case RecordedState::Missing:
      break;
    case RecordedState::Changed:
      NoteLeft(removal, LeftReason::Changed);
      break;
    case RecordedState::Unchanged:
      KeepFirst(removal->Result, LogResult(removal->Log, KEL_W("removing"), removal->Path, result));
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

// The package's description of its pages, which the uninstaller carries
// for its texts (see AttachUninstallerTexts); none: the table's own. One
// that does not parse is not the package's: refused.
DWORD ReadUninstallTexts(const BYTE* image, DWORD imageSize, UiConfig* config, EngineLog* log) {
  const BYTE* data = nullptr;
  DWORD size = 0;
  if (!FindUninstallerTexts(image, imageSize, &data, &size)) return ERROR_SUCCESS;
  DWORD line = 0;
  DWORD result = ParseUiPart(data, size, config, &line);
  if (result == ERROR_INVALID_DATA) {
    LogLine(log, KEL_W("refused: line %u of the uninstaller's texts is not one this engine reads\n"), line);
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
DWORD StartCopy(const EngineOptions& options, const BYTE* image, DWORD imageSize, HANDLE handover, EngineLog* log) {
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
    WCHAR number[32];
    wsprintfW(number, L"%u", static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(self)));
    for (LPCWSTR part : {L"\"", static_cast<LPCWSTR>(copy), L"\" /uninstall /kel-parent:",
                         static_cast<LPCWSTR>(number)}) {
      AppendLine(line, LineChars, part);
    }
    if (handover != nullptr) {
      wsprintfW(number, L" /kel-handover:%u", static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(handover)));
      AppendLine(line, LineChars, number);
    }
    if (options.Quiet) AppendLine(line, LineChars, L" /quiet");
    if (options.Registry64) AppendLine(line, LineChars, L" /kel-registry64");
    if (options.Passive) AppendLine(line, LineChars, L" /passive");
    if (options.LogPath[0] != 0) {
      for (LPCWSTR part : {L" /log:\"", static_cast<LPCWSTR>(logPath), L"\""}) AppendLine(line, LineChars, part);
    }
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    // The handle of this process and the lock's hand-over mark are the
    // inheritable handles it has made.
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

DWORD RemoveRecordedFiles(LPCWSTR location, const WCHAR* productCode, EngineLog* log, RemovalReport* report) {
  Removal* removal = static_cast<Removal*>(HeapAllocZero(sizeof(Removal)));
  if (removal == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  removal->Location = location;
  removal->Log = log;
  removal->Report = report;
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
  if (result == ERROR_SUCCESS) result = ParseRecord(list.Data, list.Size, code, CountFile, &removal->Files);
  // The steps first: they were made once the files stood.
  if (result == ERROR_SUCCESS) {
    OperationScope* scope = static_cast<OperationScope*>(HeapAllocZero(sizeof(OperationScope)));
    if (scope == nullptr) result = ERROR_NOT_ENOUGH_MEMORY;
    if (scope != nullptr) {
      scope->Folders[FolderTarget] = location;
      scope->Log = log;
      result = RemoveRecordedSteps(list, scope);
    }
    HeapRelease(scope);
  }
  if (result == ERROR_SUCCESS) result = ParseRecord(list.Data, list.Size, code, RemoveEntry, removal);
  if (result == ERROR_SUCCESS) {
    removal->Folders = true;
    // Looked at again: the first pass may have taken a while.
    removal->Way[0] = 0;
    result = ParseRecord(list.Data, list.Size, code, RemoveEntry, removal);
  }
  if (result == ERROR_SUCCESS && removal->Result == ERROR_SUCCESS && removal->HasUninstaller) {
    removal->Folders = false;
    removal->Last = true;
    result = RemoveEntry(removal, &removal->Uninstaller);
  }
  if (result == ERROR_SUCCESS) result = removal->Result;
  if (result == ERROR_SUCCESS) {
    result = JoinName(location, KEL_RECORD_NAME, removal->Path);
    if (result == ERROR_SUCCESS) result = LogResult(log, KEL_W("removing"), removal->Path, DeleteOurFile(removal->Path));
  }
  if (result == ERROR_SUCCESS) {
    RemoveOurFolder(location);  // stays when something was left in it
    LogLine(log, KEL_W("removed %u files from %s; %u left\n"), removal->Removed, location, removal->Left);
  }
  if (report != nullptr) {
    report->Removed += removal->Removed;
    report->Left += removal->Left;
  }
  RecordRelease(&list);
  HeapRelease(removal);
  return result;
}

namespace {

struct InUseWalk {
  LPCWSTR Location;
  InUseCheck* Check;
  WCHAR Path[EnginePathChars];
};

// What RemoveEntry would delete: a file as recorded, with no link or
// junction on its way.
DWORD ProbeEntry(void* context, const RecordEntry* entry) {
  InUseWalk* walk = static_cast<InUseWalk*>(context);
  if (entry->Kind != RecordKind::File) return ERROR_SUCCESS;
  DWORD result = JoinManifestPath(walk->Location, &entry->Item, walk->Path, EnginePathChars);
  if (result != ERROR_SUCCESS || ReparsePointOnTheWay(walk->Path, lstrlenW(walk->Location), false)) {
    return ERROR_SUCCESS;  // RemoveEntry says why
  }
  if (CheckRecordedFile(walk->Path, entry->Size, entry->Time) != RecordedState::Unchanged) return ERROR_SUCCESS;
  return ProbeFileInUse(walk->Check, walk->Path);
}

const BYTE kTextsSection[8] = {'.', 'k', 'e', 'l', 'u', 'i', 0, 0};

DWORD AlignUp(DWORD value, DWORD alignment) {
  return alignment == 0 ? value : (value + alignment - 1) / alignment * alignment;
}

}  // namespace

DWORD FindFilesInUse(LPCWSTR location, InUseCheck* check) {
  InUseWalk* walk = static_cast<InUseWalk*>(HeapAllocZero(sizeof(InUseWalk)));
  if (walk == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  walk->Location = location;
  walk->Check = check;
  RecordText list = {nullptr, 0, 0};
  WCHAR code[39];
  DWORD result = JoinName(location, KEL_RECORD_NAME, walk->Path);
  // Without a list (or through a link) nothing is removed: RemoveRecordedFiles
  // says why.
  if (result == ERROR_SUCCESS && (IsReparsePoint(location) || !PathExists(walk->Path))) {
    HeapRelease(walk);
    return FinishInUseCheck(check);
  }
  if (result == ERROR_SUCCESS) result = ProbeFileInUse(check, walk->Path);
  if (result == ERROR_SUCCESS) result = ReadRecordFile(walk->Path, &list);
  if (result == ERROR_SUCCESS) result = ParseRecord(list.Data, list.Size, code, ProbeEntry, walk);
  if (result == ERROR_SUCCESS) result = FinishInUseCheck(check);
  RecordRelease(&list);
  HeapRelease(walk);
  return result;
}

DWORD MakeUninstallerFile(const BYTE* image, DWORD imageSize, const PackageParts* parts, BYTE** file,
                          DWORD* fileSize) {
  *file = nullptr;
  *fileSize = 0;
  const BYTE* texts = nullptr;
  DWORD textsSize = 0;
  if (parts == nullptr || FindPackagePart(parts, "ui", &texts, &textsSize) != ERROR_SUCCESS) textsSize = 0;
  PeView view = {image, imageSize};
  PeHeaders headers;
  DWORD result = PeReadHeaders(view, &headers) == ERROR_SUCCESS ? ERROR_SUCCESS : ERROR_INVALID_DATA;
  // The payload's header slot, emptied by MakeUninstallerImage, takes the
  // texts' section: the headers need no room they do not have.
  DWORD header = headers.SectionTableOffset + DWORD{headers.NumberOfSections} * PeSectionHeaderSize;
  if (result == ERROR_SUCCESS && textsSize > 0 &&
      (header + PeSectionHeaderSize > headers.SizeOfHeaders || AlignUp(imageSize, headers.FileAlignment) != imageSize ||
       textsSize > UiPartLimit)) {
    result = ERROR_INVALID_DATA;
  }
  DWORD raw = textsSize > 0 ? AlignUp(textsSize, headers.FileAlignment) : 0;
  if (result == ERROR_SUCCESS) {
    *file = static_cast<BYTE*>(HeapAllocZero(SIZE_T{imageSize} + raw + 1));
    if (*file == nullptr) result = ERROR_NOT_ENOUGH_MEMORY;
  }
  if (result == ERROR_SUCCESS) {
    BYTE* out = *file;
    CopyBytes(out, image, imageSize);
    if (textsSize > 0) {
      CopyBytes(out + imageSize, texts, textsSize);
      BYTE* at = out + header;
      ZeroBytes(at, PeSectionHeaderSize);
      CopyBytes(at, kTextsSection, 8);
      DWORD address = headers.SizeOfImage;  // where the payload's section began
      StoreU32(at + 8, textsSize);
      StoreU32(at + 12, address);
      StoreU32(at + 16, raw);
      StoreU32(at + 20, imageSize);
      StoreU32(at + 36, 0x40000040u);  // initialized data, read
      StoreU16(out + headers.CoffOffset + 2, static_cast<uint16_t>(headers.NumberOfSections + 1));
      StoreU32(out + headers.SizeOfImageOffset, address + AlignUp(textsSize, headers.SectionAlignment));
      DWORD initializedOffset = headers.OptionalHeaderOffset + 8;
      StoreU32(out + initializedOffset, LoadU32(out + initializedOffset) + raw);
      StoreU32(out + headers.CheckSumOffset, PeComputeChecksum(out, imageSize + raw, headers.CheckSumOffset));
    }
    *fileSize = imageSize + raw;
  }
  return result;
}

bool FindUninstallerTexts(const BYTE* image, DWORD size, const BYTE** data, DWORD* dataSize) {
  PeView view = {image, size};
  PeHeaders headers;
  PeSection section;
  if (PeReadHeaders(view, &headers) != ERROR_SUCCESS || headers.NumberOfSections == 0 ||
      PeGetSection(view, headers, headers.NumberOfSections - 1u, &section) != ERROR_SUCCESS ||
      CompareBytes(section.Name, kTextsSection, 8) != 0 || section.PointerToRawData > size ||
      section.VirtualSize > section.SizeOfRawData || section.SizeOfRawData > size - section.PointerToRawData) {
    return false;
  }
  *data = image + section.PointerToRawData;
  *dataSize = section.VirtualSize;
  return true;
}

namespace {

// RemoveRecorded: what the list in the target records is removed (as
// RemoveRecordedFiles does: run again, it finds removed what went). A list
// already gone is an uninstall that had finished its files.
DWORD ApplyRemoveRecorded(OperationScope* scope, Operation*) {
  if (scope->Product == nullptr) return ERROR_INVALID_PARAMETER;
  LPCWSTR location = scope->Folders[FolderTarget];
  DWORD result = JoinName(location, KEL_RECORD_NAME, scope->Path);
  if (result == ERROR_SUCCESS && !PathExists(scope->Path)) {
    if (scope->FromJournal) LogLine(scope->Log, KEL_W("recovered: no list at %s: its files are gone\n"), location);
    return ERROR_SUCCESS;
  }
  if (result == ERROR_SUCCESS) {
    result = RemoveRecordedFiles(location, scope->Product->Code, scope->Log, static_cast<RemovalReport*>(scope->Context));
  }
  if (result == ERROR_SUCCESS && scope->FromJournal) {
    LogLine(scope->Log, KEL_W("recovered: the interrupted uninstall of %s is complete\n"), scope->Product->Code);
  }
  return result;
}

DWORD UndoNothing(OperationScope*, const Operation*) { return ERROR_SUCCESS; }

}  // namespace

const OperationKind RemoveRecordedOperation = {"remove-recorded", "", ApplyRemoveRecorded, UndoNothing, nullptr};

DWORD UninstallAt(LPCWSTR location, const ProductInfo& product, EngineLog* log, RemovalReport* report) {
  Journal* journal = static_cast<Journal*>(HeapAllocZero(sizeof(Journal)));
  OperationScope* scope = static_cast<OperationScope*>(HeapAllocZero(sizeof(OperationScope)));
  DWORD result = journal == nullptr || scope == nullptr ? ERROR_NOT_ENOUGH_MEMORY : ERROR_SUCCESS;
  if (journal != nullptr) JournalNone(journal);
  if (result == ERROR_SUCCESS) result = RecoverTarget(location, &product, log, nullptr);
  // Nothing is removed while a program holds a file of the product: the
  // uninstall stops as it found it (the uninstaller's pages may ask instead).
  InUseCheck* inUse = static_cast<InUseCheck*>(HeapAllocZero(sizeof(InUseCheck)));
  if (result == ERROR_SUCCESS && inUse == nullptr) result = ERROR_NOT_ENOUGH_MEMORY;
  if (result == ERROR_SUCCESS) result = BeginInUseCheck(inUse, log);
  if (result == ERROR_SUCCESS) result = FindFilesInUse(location, inUse);
  if (result == ERROR_SUCCESS && AnyInUse(*inUse)) result = RefuseFilesInUse(*inUse, location);
  if (inUse != nullptr) EndInUseCheck(inUse);
  HeapRelease(inUse);
  if (result == ERROR_SUCCESS) {
    scope->Folders[FolderTarget] = location;
    scope->Product = &product;
    scope->Log = log;
    scope->Context = report;
    result = LogResult(log, KEL_W("creating the journal beside"), location,
                       JournalBegin(journal, location, product.Code));
  }
  // Decided, and so committed at once: what follows the commit is what a
  // recovery completes.
  if (result == ERROR_SUCCESS) result = LogResult(log, KEL_W("writing the journal beside"), location, JournalCommit(journal));
  // Both written before either runs: a recovery applies every line after
  // the commit, so a death while the files go still takes the entry away.
  Operation steps[2] = {};
  steps[0].Kind = &RemoveRecordedOperation;
  steps[1].Kind = &UnregisterOperation;
  for (Operation& step : steps) {
    if (result == ERROR_SUCCESS) result = JournalNote(journal, step, OperationState::NotApplied);
  }
  for (Operation& step : steps) {
    if (result == ERROR_SUCCESS) result = step.Kind->Apply(scope, &step);
  }
  // A failure the run saw is told the user, and the list stays for a later
  // run: the journal has nothing more to say.
  if (journal != nullptr) JournalEnd(journal, true);
  HeapRelease(scope);
  HeapRelease(journal);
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

DWORD RunUninstall(const EngineOptions& options, UiLevel level, EngineLog* log) {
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
    product->Registry64 = options.Registry64;
  }
  if (result == ERROR_SUCCESS && product->Code[0] == 0) {
    LogLine(log, KEL_W("nothing to remove: the package has no ProductCode\n"));
    result = ERROR_INVALID_PARAMETER;
  }
  // Before the registration is read, and handed to the copy without a gap
  // (the mark stands from before this one lets it go until the copy has
  // it): no setup of the product runs while it goes.
  RunLock lock = {};
  HANDLE heir = nullptr;
#if defined(_WIN32)
  if (options.HasParent && options.HasHandover) heir = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(options.Handover));
#endif
  if (result == ERROR_SUCCESS && options.HasParent) TestPause("uninstall-copy");
  if (result == ERROR_SUCCESS) result = TakeRunLock(*product, level, log, &lock, heir);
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
  // The texts of the window: the package's own over the table's.
  UiConfig* config = static_cast<UiConfig*>(HeapAllocZero(sizeof(UiConfig)));
  RemovalReport* report = static_cast<RemovalReport*>(HeapAllocZero(sizeof(RemovalReport)));
  if (result == ERROR_SUCCESS && (config == nullptr || report == nullptr)) result = ERROR_NOT_ENOUGH_MEMORY;
  if (config != nullptr) InitUiConfig(config);
  UninstallWindowInput input = {level, product, config, ChooseTextLanguage(),
                                location != nullptr ? location : KEL_W(""), options.LogPath};
  if (result == ERROR_SUCCESS) result = ReadUninstallTexts(image, imageSize, config, log);
  UninstallWindow* window = nullptr;
  bool shown = false;  // the result is on the window already
  WCHAR about[LogLineChars];
  // The question is the uninstaller's, before its copy is made; the copy
  // shows the progress and the end.
  if (result == ERROR_SUCCESS && level != UiLevel::None && (options.HasParent || level == UiLevel::Full)) {
    OpenUninstallWindow(&input, &window, about, LogLineChars);
    LogLine(log, KEL_W("window: %s\n"), about);
  }
  if (result == ERROR_SUCCESS && !options.HasParent) {
    result = AskToRemove(window);
    if (result == ERROR_CANCELLED) {
      shown = true;
      LogLine(log, KEL_W("the user chose not to remove %s: nothing removed\n"), product->Code);
    } else if (window != nullptr) {
      LogLine(log, KEL_W("the user chose to remove %s\n"), product->Code);
    }
    CloseUninstallWindow(&window);
  }
#if defined(_WIN32)
  if (result == ERROR_SUCCESS && !options.HasParent) {
    HANDLE handover = nullptr;
    result = LogResult(log, KEL_W("marking the hand-over of"), lock.Name, BeginRunLockHandover(*product, lock, &handover));
    if (result == ERROR_SUCCESS) result = StartCopy(options, image, imageSize, handover, log);
    if (handover != nullptr) CloseHandle(handover);
  } else if (result == ERROR_SUCCESS) {
    BeginRemovalPage(window, report);
    LogLine(log, KEL_W("uninstalling %s from %s\n"), product->Code, location);
    // An update that died may have its list aside: put back before it is
    // looked for (and a run of the product that died elsewhere finished).
    result = RecoverPointedRun(*product, log);
    if (result == ERROR_SUCCESS) result = RecoverTarget(location, product, log, nullptr);
    WCHAR* list = static_cast<WCHAR*>(HeapAllocZero(EnginePathChars * sizeof(WCHAR)));
    if (result == ERROR_SUCCESS) result = list == nullptr ? ERROR_NOT_ENOUGH_MEMORY : JoinName(location, KEL_RECORD_NAME, list);
    DWORD attributes = result == ERROR_SUCCESS ? GetFileAttributesW(list) : 0;
    DWORD missing = attributes == INVALID_FILE_ATTRIBUTES ? GetLastError() : ERROR_SUCCESS;
    if (missing == ERROR_FILE_NOT_FOUND || missing == ERROR_PATH_NOT_FOUND) {
      // Removed by hand: nothing is known to be ours, and the entry in the
      // list of programs would otherwise stay for ever.
      LogLine(log, KEL_W("no list at %s: no file removed\n"), list);
      if (result == ERROR_SUCCESS) {
        result = LogResult(log, KEL_W("removing the registration of"), product->Code, DeleteRegistration(*product));
      }
      if (result == ERROR_SUCCESS) LogLine(log, KEL_W("unregistered %s\n"), product->Code);
    } else if (result == ERROR_SUCCESS) {
      result = UninstallAt(location, *product, log, report);
    }
    HeapRelease(list);
    ScheduleOwnDeletion(options.SetupPath, log);
  }
#else
  // Starting the copy and removing the registration need Windows.
  if (result == ERROR_SUCCESS) result = ERROR_CALL_NOT_IMPLEMENTED;
#endif
  // The end as the user sees it, a failure before anything was removed
  // included; the copy's, not its starter's, after a removal.
  if (!shown && level == UiLevel::Full && (options.HasParent || result != ERROR_SUCCESS)) {
    if (window == nullptr && config != nullptr && report != nullptr) {
      OpenUninstallWindow(&input, &window, about, LogLineChars);
    }
    if (window != nullptr && report != nullptr) {
      DWORD told = result;
      KeepFirst(told, log->Result);
      ShowRemovalResult(window, told, *report, log->Failure);
    }
  }
  CloseUninstallWindow(&window);
  if (config != nullptr) ReleaseUiConfig(config);
  HeapRelease(config);
  HeapRelease(report);
  ReleaseRunLock(&lock);
  HeapRelease(location);
  HeapRelease(product);
  HeapRelease(image);
  if (setup != INVALID_HANDLE_VALUE) CloseHandle(setup);
  return result;
}
