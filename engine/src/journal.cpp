#include "journal.h"

#include "kel/common.h"
#include "kel/manifest.h"
#include "kel/setup_files.h"

#include "registration.h"
#include "target_paths.h"

namespace {

constexpr char kHeader[] = "KEL-JOURNAL 1\n";
constexpr char kProduct[] = "product\t";
constexpr char kCommit[] = "commit";
constexpr DWORD CodeChars = 38;

const WCHAR kJournalSuffix[] = KEL_W(".kel-journal");
const WCHAR kStagingSuffix[] = KEL_W(".kel-staging");
const WCHAR kOwnPrefix[] = KEL_W(".kel-");
// The aside folders' names, with "-N" after them when the name was taken.
const WCHAR* const kAsideSuffixes[] = {KEL_W(".kel-previous"), KEL_W(".kel-removed")};

bool SameBytes(const BYTE* at, const BYTE* end, const char* text) {
  DWORD length = 0;
  while (text[length] != 0) ++length;
  return static_cast<DWORD>(end - at) == length && CompareBytes(at, text, length) == 0;
}

// <target><suffix> into `out` (EnginePathChars). 0 or 206.
DWORD BesideTarget(LPCWSTR target, LPCWSTR suffix, WCHAR* out) {
  int length = lstrlenW(target);
  int extra = lstrlenW(suffix);
  if (length + extra >= static_cast<int>(EnginePathChars)) return ERROR_FILENAME_EXCED_RANGE;
  lstrcpynW(out, target, EnginePathChars);
  lstrcpynW(out + length, suffix, EnginePathChars - length);
  return ERROR_SUCCESS;
}

// Whether `name` (a folder's name after the target's) is one this engine
// gives an aside folder: a suffix of kAsideSuffixes, and "-N" after it.
bool IsAsideName(LPCWSTR name) {
  for (const WCHAR* suffix : kAsideSuffixes) {
    int length = lstrlenW(suffix);
    int i = 0;
    while (i < length && name[i] == suffix[i]) ++i;
    if (i != length) continue;
    if (name[i] == 0) return true;
    if (name[i] != u'-' || name[i + 1] == 0) continue;
    bool digits = true;
    for (const WCHAR* c = name + i + 1; *c != 0; ++c) digits = digits && *c >= u'0' && *c <= u'9';
    if (digits) return true;
  }
  return false;
}

// ---- The kinds of this file ------------------------------------------------

// Target: the folders of the target deeper than Numbers[0] characters did
// not stand; this run made them.
DWORD ApplyTarget(OperationScope*, Operation*) { return ERROR_SUCCESS; }

DWORD UndoTarget(OperationScope* scope, const Operation* op) {
  LPCWSTR target = scope->Folders[FolderTarget];
  int length = lstrlenW(target);
  if (op->Numbers[0] >= static_cast<uint64_t>(length)) return ERROR_SUCCESS;
  lstrcpynW(scope->Path, target, EnginePathChars);
  // Each one only when empty again: what stands in it is not this run's.
  RemoveFoldersAbove(scope->Path, length, static_cast<int>(op->Numbers[0]));
  return ERROR_SUCCESS;
}

// Folders: the item at Texts[0] needed folders under the target of which
// the first Numbers[0] bytes of its path stood; this run made the rest.
DWORD ApplyFolders(OperationScope*, Operation*) { return ERROR_SUCCESS; }

DWORD UndoFolders(OperationScope* scope, const Operation* op) {
  if (op->Numbers[0] >= op->TextBytes[0]) return ERROR_SUCCESS;
  DWORD keep = static_cast<DWORD>(op->Numbers[0]);
  DWORD result = ERROR_SUCCESS;
  int keepLength = lstrlenW(scope->Folders[FolderTarget]);
  if (keep != 0) {
    ManifestItem stood = {0, 0, FILE_ATTRIBUTE_DIRECTORY, op->Texts[0], keep, false, {0}, false};
    result = JoinManifestPath(scope->Folders[FolderTarget], &stood, scope->Other, EnginePathChars);
    keepLength = lstrlenW(scope->Other);
  }
  if (result == ERROR_SUCCESS) result = OperationPath(*scope, *op, 0, FolderTarget, scope->Path);
  if (result != ERROR_SUCCESS) return result;
  RemoveFoldersAbove(scope->Path, lstrlenW(scope->Path), keepLength);
  return ERROR_SUCCESS;
}

// Move: the file at Texts[0] of folder Numbers[0] to Texts[1] of folder
// Numbers[1]. A move is whole or not at all, so where the file stands tells
// whether it took place.
DWORD MoveEnds(OperationScope* scope, const Operation* op) {
  DWORD result = OperationPath(*scope, *op, 0, static_cast<DWORD>(op->Numbers[0]), scope->Path);
  if (result == ERROR_SUCCESS) result = OperationPath(*scope, *op, 1, static_cast<DWORD>(op->Numbers[1]), scope->Other);
  return result;
}

DWORD ApplyMove(OperationScope* scope, Operation* op) {
  DWORD result = MoveEnds(scope, op);
  // The folders on the way in the folder it goes to; they stood already in
  // the one it leaves.
  if (result == ERROR_SUCCESS) {
    result = MoveMaking(scope->Path, scope->Other, lstrlenW(scope->Folders[op->Numbers[1]]));
  }
  return result;
}

DWORD UndoMove(OperationScope* scope, const Operation* op) {
  DWORD result = MoveEnds(scope, op);
  if (result != ERROR_SUCCESS) return result;
  // Nothing aside: it never went, or it is back already.
  if (!PathExists(scope->Other)) return ERROR_SUCCESS;
  result = MoveMaking(scope->Other, scope->Path, lstrlenW(scope->Folders[op->Numbers[0]]));
  if (result == ERROR_SUCCESS) {
    LogLine(scope->Log, KEL_W("put back: %s\n"), scope->Path);
  } else {
    LogResult(scope->Log, KEL_W("restoring"), scope->Path, result);
  }
  return result;
}

// Place: a new file of this run moved from Texts[0] of folder Numbers[0]
// into Texts[1] of folder Numbers[1]. Whether it is there is told by its
// old place: empty once it moved.
DWORD ApplyPlace(OperationScope* scope, Operation* op) {
  DWORD result = MoveEnds(scope, op);
  // Into the target the caller has made and checked the folders; into a
  // folder of this run's own they are made here.
  if (result == ERROR_SUCCESS && op->Numbers[1] == FolderTarget) result = MoveOurFile(scope->Path, scope->Other);
  if (result == ERROR_SUCCESS && op->Numbers[1] != FolderTarget) {
    result = MoveMaking(scope->Path, scope->Other, lstrlenW(scope->Folders[op->Numbers[1]]));
  }
  return result;
}

DWORD UndoPlace(OperationScope* scope, const Operation* op) {
  DWORD result = MoveEnds(scope, op);
  if (result != ERROR_SUCCESS) return result;
  if (op->State == OperationState::Unknown && (PathExists(scope->Path) || !PathExists(scope->Other))) {
    return ERROR_SUCCESS;  // it never moved, or its undo is done
  }
  result = DeleteOurFile(scope->Other);
  if (result == ERROR_FILE_NOT_FOUND || result == ERROR_PATH_NOT_FOUND) result = ERROR_SUCCESS;
  return LogResult(scope->Log, KEL_W("removing the new"), scope->Other, result);
}

// MoveStaging: the staging folder, whole, becomes the target, which did not
// stand (a fresh installation: nothing there to move aside or to keep).
// Which of the two names stands tells whether it moved.
DWORD ApplyMoveStaging(OperationScope* scope, Operation*) {
  LPCWSTR staging = scope->Folders[FolderStaging];
  LPCWSTR target = scope->Folders[FolderTarget];
  if (staging == nullptr || staging[0] == 0 || target == nullptr || target[0] == 0) return ERROR_INVALID_DATA;
  return MoveOurFile(staging, target);
}

DWORD UndoMoveStaging(OperationScope* scope, const Operation*) {
  LPCWSTR staging = scope->Folders[FolderStaging];
  LPCWSTR target = scope->Folders[FolderTarget];
  if (staging == nullptr || staging[0] == 0 || target == nullptr || target[0] == 0) return ERROR_INVALID_DATA;
  // Still staged, or back already.
  if (PathExists(staging) || !PathExists(target)) return ERROR_SUCCESS;
  DWORD result = MoveOurFile(target, staging);
  if (result == ERROR_SUCCESS) {
    LogLine(scope->Log, KEL_W("moved back: %s (to %s)\n"), target, staging);
  } else {
    LogResult(scope->Log, KEL_W("moving back the new folder"), target, result);
  }
  return result;
}

DWORD ApplyNothing(OperationScope*, Operation*) { return ERROR_SUCCESS; }
DWORD UndoNothing(OperationScope*, const Operation*) { return ERROR_SUCCESS; }

// OwnFolder: folder Numbers[0] of this run is <target><Texts[0]>. Made by
// the run before this line; a recovery removes it once the moves out of it
// are undone.
DWORD ApplyOwnFolder(OperationScope*, Operation*) { return ERROR_SUCCESS; }

DWORD UndoOwnFolder(OperationScope* scope, const Operation* op) {
  DWORD folder = static_cast<DWORD>(op->Numbers[0]);
  if (folder == FolderTarget || folder >= OperationFolderCount || scope->Folders[folder] == nullptr ||
      scope->Folders[folder][0] == 0 || !PathExists(scope->Folders[folder])) {
    return ERROR_SUCCESS;
  }
  // The staging folder holds only new files, and so does the removal
  // folder's "new" (the new uninstaller and list, waiting to move in); an
  // aside folder that still holds any other file holds an earlier one that
  // could not go back, and stays.
  if (folder == FolderRemoved && JoinName(scope->Folders[folder], "new", scope->Other) == ERROR_SUCCESS &&
      PathExists(scope->Other)) {
    RemoveOwnTree(scope->Other, true, scope->Log);
  }
  bool gone = RemoveOwnTree(scope->Folders[folder], folder == FolderStaging, scope->Log);
  return gone || folder == FolderStaging ? ERROR_SUCCESS : ERROR_ALREADY_EXISTS;
}

DWORD WriteAll(HANDLE file, const BYTE* data, DWORD size) {
  DWORD done = 0;
  while (done < size) {
    DWORD written = 0;
    if (!WriteFile(file, data + done, size - done, &written, nullptr)) return FailedCallCode(ERROR_WRITE_FAULT);
    if (written == 0) return ERROR_HANDLE_DISK_FULL;
    done += written;
  }
  // Write-through puts the bytes on their way; the flush waits for them.
  if (!FlushFileBuffers(file)) return FailedCallCode(ERROR_WRITE_FAULT);
  return ERROR_SUCCESS;
}

DWORD WriteLine(Journal* journal) {
  DWORD result = WriteAll(journal->File, journal->Line.Data, journal->Line.Size);
  journal->Line.Size = 0;
  return result;
}

DWORD AppendBytes(RecordText* text, const char* bytes) {
  // The list's own appender takes lines of operations; a plain line is one
  // with no fields.
  Operation plain = {};
  OperationKind kind = {bytes, "", nullptr, nullptr, nullptr};
  plain.Kind = &kind;
  return AppendOperationLine(text, plain);
}

// A journal read whole: its operations, where its commit stands, and its
// folders' paths.
struct ReadJournal {
  RecordText Text;
  BYTE* Scratch;
  Operation* Ops;
  DWORD Count;
  DWORD CommitAt;  // index of the first operation after the commit; Count + 1: none
  WCHAR Code[CodeChars + 1];
  WCHAR* Folders;  // OperationFolderCount paths of EnginePathChars
};

void ReleaseReadJournal(ReadJournal* read) {
  RecordRelease(&read->Text);
  HeapRelease(read->Scratch);
  HeapRelease(read->Ops);
  HeapRelease(read->Folders);
  *read = ReadJournal{};
}

DWORD ParseJournal(ReadJournal* read) {
  const BYTE* at = read->Text.Data;
  const BYTE* end = at + read->Text.Size;
  // A run that died while it wrote its header had begun nothing.
  DWORD feeds = 0;
  for (const BYTE* c = at; c != end && at != nullptr; ++c) feeds += *c == '\n' ? 1 : 0;
  DWORD start = read->Text.Size < sizeof kHeader - 1 ? read->Text.Size : static_cast<DWORD>(sizeof kHeader - 1);
  if (feeds < 2 && (start == 0 || CompareBytes(at, kHeader, start) == 0)) {
    read->Ops = static_cast<Operation*>(HeapAllocZero(sizeof(Operation)));
    read->CommitAt = 1;
    return read->Ops == nullptr ? ERROR_NOT_ENOUGH_MEMORY : ERROR_SUCCESS;
  }
  if (at == nullptr || static_cast<DWORD>(end - at) < sizeof kHeader - 1 ||
      CompareBytes(at, kHeader, sizeof kHeader - 1) != 0) {
    return ERROR_INVALID_DATA;
  }
  at += sizeof kHeader - 1;
  const BYTE* lineEnd = at;
  while (lineEnd != end && *lineEnd != '\n') ++lineEnd;
  if (lineEnd == end || static_cast<DWORD>(lineEnd - at) < sizeof kProduct - 1 ||
      CompareBytes(at, kProduct, sizeof kProduct - 1) != 0) {
    return ERROR_INVALID_DATA;
  }
  const BYTE* code = at + sizeof kProduct - 1;
  DWORD codeBytes = static_cast<DWORD>(lineEnd - code);
  if (codeBytes == CodeChars) {
    for (DWORD i = 0; i < CodeChars; ++i) {
      if (code[i] < 0x21 || code[i] > 0x7E) return ERROR_INVALID_DATA;
      read->Code[i] = static_cast<WCHAR>(code[i]);
    }
    read->Code[CodeChars] = 0;
  } else if (!(codeBytes == 1 && code[0] == '-')) {
    return ERROR_INVALID_DATA;
  }
  at = lineEnd + 1;
  DWORD lines = 0;
  for (const BYTE* c = at; c != end; ++c) lines += *c == '\n' ? 1 : 0;
  read->Ops = static_cast<Operation*>(HeapAllocZero(SIZE_T{lines} * sizeof(Operation) + sizeof(Operation)));
  read->Scratch = static_cast<BYTE*>(HeapAllocZero(SIZE_T{read->Text.Size} + 1));
  if (read->Ops == nullptr || read->Scratch == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  read->CommitAt = lines + 1;
  while (at != end) {
    lineEnd = at;
    while (lineEnd != end && *lineEnd != '\n') ++lineEnd;
    // A line the run did not finish writing: its operation had not begun.
    if (lineEnd == end) break;
    if (SameBytes(at, lineEnd, kCommit)) {
      if (read->CommitAt <= lines) return ERROR_INVALID_DATA;
      read->CommitAt = read->Count;
    } else {
      Operation* op = &read->Ops[read->Count];
      DWORD parsed = ParseOperationLine(at, static_cast<DWORD>(lineEnd - at),
                                        read->Scratch + (at - read->Text.Data), op);
      if (parsed != ERROR_SUCCESS) return parsed;
      if (op->Kind == &UndoneOperation) {
        // The run undid that one itself: a recovery neither repeats it nor
        // takes what stands now for its doing.
        if (op->Numbers[0] >= read->Count) return ERROR_INVALID_DATA;
        read->Ops[op->Numbers[0]].State = OperationState::NotApplied;
        *op = Operation{};
      } else {
        ++read->Count;
      }
    }
    at = lineEnd + 1;
  }
  if (read->CommitAt > lines) read->CommitAt = read->Count + 1;
  return ERROR_SUCCESS;
}

// The folders the journal names, into scope->Folders. 13 for a name that is
// not one of ours.
DWORD ClaimFolders(ReadJournal* read, LPCWSTR target, OperationScope* scope) {
  read->Folders = static_cast<WCHAR*>(HeapAllocZero(SIZE_T{OperationFolderCount} * EnginePathChars * sizeof(WCHAR)));
  if (read->Folders == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  for (DWORD i = 0; i < OperationFolderCount; ++i) scope->Folders[i] = read->Folders + i * EnginePathChars;
  lstrcpynW(read->Folders, target, EnginePathChars);
  DWORD result = BesideTarget(target, kStagingSuffix, read->Folders + FolderStaging * EnginePathChars);
  WCHAR name[64];
  for (DWORD i = 0; result == ERROR_SUCCESS && i < read->Count; ++i) {
    const Operation& op = read->Ops[i];
    if (op.Kind != &OwnFolderOperation) continue;
    DWORD folder = static_cast<DWORD>(op.Numbers[0]);
    result = OperationText(op, 0, name, 64);
    if (result == ERROR_SUCCESS && (folder == FolderTarget || folder >= OperationFolderCount)) {
      result = ERROR_INVALID_DATA;
    }
    bool ours = folder == FolderStaging ? SameText(name, kStagingSuffix, false) : IsAsideName(name);
    if (result == ERROR_SUCCESS && !ours) result = ERROR_INVALID_DATA;
    if (result == ERROR_SUCCESS) result = BesideTarget(target, name, read->Folders + folder * EnginePathChars);
  }
  return result;
}

// Finishes the journal read into *read: the undo, or the clean-up after its
// commit. 0 or the first failure's code.
DWORD FinishJournal(ReadJournal* read, OperationScope* scope) {
  DWORD result = ERROR_SUCCESS;
  if (read->CommitAt > read->Count) {
    for (DWORD i = read->Count; i-- > 0;) {
      Operation& op = read->Ops[i];
      if (op.State != OperationState::NotApplied) KeepFirst(result, op.Kind->Undo(scope, &op));
    }
    return result;
  }
  // Committed: what replaced or retired files waits in the aside folders,
  // and goes; the staging folder holds nothing that moved in. A file in use
  // is left to the next start of the system (scheduled and logged), as the
  // run itself would have left it.
  for (DWORD folder = FolderStaging; folder < OperationFolderCount; ++folder) {
    LPCWSTR path = scope->Folders[folder];
    if (path[0] != 0 && PathExists(path)) RemoveOwnTree(path, true, scope->Log);
  }
  for (DWORD i = read->CommitAt; i < read->Count; ++i) {
    KeepFirst(result, read->Ops[i].Kind->Apply(scope, &read->Ops[i]));
  }
  return result;
}

// Folders beside the target that bear our names and that no journal claims:
// a staging folder holds only new files and goes; an aside folder goes when
// it holds no file (it may hold the only copy of an earlier one); anything
// else is named.
void ClearUnclaimed(LPCWSTR target, EngineLog* log) {
  WCHAR* pattern = static_cast<WCHAR*>(HeapAllocZero(2 * EnginePathChars * sizeof(WCHAR)));
  if (pattern == nullptr) return;
  WCHAR* path = pattern + EnginePathChars;
  int length = lstrlenW(target);
  WIN32_FIND_DATAW found;
  HANDLE find = INVALID_HANDLE_VALUE;
  if (BesideTarget(target, KEL_W(".kel-*"), pattern) == ERROR_SUCCESS) find = FindFirstFileW(pattern, &found);
  int nameStart = ParentEnd(target) + 1;
  int baseLength = length - nameStart;
  for (bool more = find != INVALID_HANDLE_VALUE; more; more = FindNextFileW(find, &found) != FALSE) {
    // A system that compares names without case may give names the pattern
    // took without it: only ours as the engine writes them.
    int i = 0;
    while (i < baseLength && found.cFileName[i] == target[nameStart + i]) ++i;
    if (i != baseLength) continue;
    LPCWSTR suffix = found.cFileName + baseLength;
    if (BesideTarget(target, suffix, path) != ERROR_SUCCESS) continue;
    bool folder = (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
                  (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
    bool staging = SameText(suffix, kStagingSuffix, false);
    if (folder && (staging || IsAsideName(suffix))) {
      if (RemoveOwnTree(path, staging, log)) {
        LogLine(log, KEL_W("recovered: removed %s (left by an interrupted run)\n"), path);
        continue;
      }
    }
    LogLine(log, KEL_W("left: %s (no run of this setup claims it)\n"), path);
  }
  if (find != INVALID_HANDLE_VALUE) FindClose(find);
  (void)kOwnPrefix;
  HeapRelease(pattern);
}

// One level of RemoveOwnTree: path[0, length) is the folder.
bool RemoveTreeAt(WCHAR* path, int length, int rootLength, bool files, EngineLog* log, int depth) {
  if (depth > 256 || length + 3 >= static_cast<int>(EnginePathChars)) return false;
  WIN32_FIND_DATAW* found = static_cast<WIN32_FIND_DATAW*>(HeapAllocZero(sizeof(WIN32_FIND_DATAW)));
  if (found == nullptr) return false;
  path[length] = EnginePathSeparator;
  path[length + 1] = u'*';
  path[length + 2] = 0;
  HANDLE find = FindFirstFileW(path, found);
  bool whole = true;
  for (bool more = find != INVALID_HANDLE_VALUE; more; more = FindNextFileW(find, found) != FALSE) {
    const WCHAR* name = found->cFileName;
    if ((name[0] == u'.' && name[1] == 0) || (name[0] == u'.' && name[1] == u'.' && name[2] == 0)) continue;
    int nameLength = lstrlenW(name);
    if (length + 1 + nameLength >= static_cast<int>(EnginePathChars)) {
      whole = false;
      continue;
    }
    lstrcpynW(path + length + 1, name, EnginePathChars - length - 1);
    DWORD attributes = found->dwFileAttributes;
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      LogLine(log, KEL_W("left: %s (a link or junction)\n"), path);
      whole = false;
    } else if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      whole = RemoveTreeAt(path, length + 1 + nameLength, rootLength, files, log, depth + 1) && whole;
    } else if (!files) {
      LogLine(log, KEL_W("kept: %s (an earlier file that could not be put back)\n"), path);
      whole = false;
    } else {
      // One in use goes at the next start of the system, with the folders
      // up to this tree's own.
      whole = RemoveAsideFile(log, path, rootLength) && whole;
    }
    path[length + 1] = u'*';
    path[length + 2] = 0;
  }
  if (find != INVALID_HANDLE_VALUE) FindClose(find);
  HeapRelease(found);
  path[length] = 0;
  return RemoveOurFolder(path) == ERROR_SUCCESS && whole;
}

}  // namespace

const OperationKind TargetOperation = {"target", "d", ApplyTarget, UndoTarget, nullptr};
const OperationKind FoldersOperation = {"folders", "dp", ApplyFolders, UndoFolders, nullptr};
const OperationKind MoveOperation = {"move", "dpdp", ApplyMove, UndoMove, nullptr};
const OperationKind PlaceOperation = {"place", "dpdp", ApplyPlace, UndoPlace, nullptr};
const OperationKind MoveStagingOperation = {"move-staging", "", ApplyMoveStaging, UndoMoveStaging, nullptr};
const OperationKind UndoneOperation = {"undone", "d", ApplyNothing, UndoNothing, nullptr};
const OperationKind OwnFolderOperation = {"own-folder", "dt", ApplyOwnFolder, UndoOwnFolder, nullptr};

bool RemoveOwnTree(LPCWSTR path, bool files, EngineLog* log) {
  WCHAR* walk = static_cast<WCHAR*>(HeapAllocZero(EnginePathChars * sizeof(WCHAR)));
  if (walk == nullptr) return false;
  lstrcpynW(walk, path, EnginePathChars);
  int length = lstrlenW(walk);
  bool gone = !IsReparsePoint(walk) && RemoveTreeAt(walk, length, length, files, log, 0);
  HeapRelease(walk);
  return gone;
}

void JournalNone(Journal* journal) {
  ZeroBytes(journal, sizeof *journal);
  journal->File = INVALID_HANDLE_VALUE;
}

namespace {

// Room in the list for one more operation. 0 or 8.
DWORD GrowList(Journal* journal) {
  if (journal->Count < journal->Capacity) return ERROR_SUCCESS;
  DWORD capacity = journal->Capacity < 64 ? 64 : journal->Capacity * 2;
  Operation* grown = static_cast<Operation*>(HeapAllocZero(SIZE_T{capacity} * sizeof(Operation)));
  if (grown == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  if (journal->Count != 0) CopyBytes(grown, journal->Ops, journal->Count * static_cast<DWORD>(sizeof(Operation)));
  HeapRelease(journal->Ops);
  journal->Ops = grown;
  journal->Capacity = capacity;
  return ERROR_SUCCESS;
}

}  // namespace

DWORD JournalNote(Journal* journal, const Operation& op, OperationState state) {
  if (journal->Queued != 0) return ERROR_INVALID_FUNCTION;
  DWORD result = GrowList(journal);
  if (result == ERROR_SUCCESS) result = JournalWrite(journal, op);
  if (result != ERROR_SUCCESS) return result;
  journal->Ops[journal->Count] = op;
  journal->Ops[journal->Count].State = state;
  ++journal->Count;
  return ERROR_SUCCESS;
}

DWORD JournalRun(Journal* journal, OperationScope* scope, const Operation& op) {
  DWORD result = JournalNote(journal, op, OperationState::NotApplied);
  if (result != ERROR_SUCCESS) return result;
  Operation* noted = &journal->Ops[journal->Count - 1];
  result = noted->Kind->Apply(scope, noted);
  if (result == ERROR_SUCCESS) noted->State = OperationState::Applied;
  return result;
}

DWORD JournalQueue(Journal* journal, const Operation& op) {
  DWORD result = GrowList(journal);
  DWORD kept = journal->Line.Size;
  if (result == ERROR_SUCCESS && journal->File != INVALID_HANDLE_VALUE) result = AppendOperationLine(&journal->Line, op);
  if (result != ERROR_SUCCESS) {
    journal->Line.Size = kept;
    return result;
  }
  journal->Ops[journal->Count] = op;
  journal->Ops[journal->Count].State = OperationState::NotApplied;
  ++journal->Count;
  ++journal->Queued;
  return ERROR_SUCCESS;
}

DWORD JournalApplyQueued(Journal* journal, OperationScope* scope, DWORD* failed) {
  if (journal->Queued == 0) return ERROR_SUCCESS;
  DWORD from = journal->Count - journal->Queued;
  DWORD result = journal->File != INVALID_HANDLE_VALUE && journal->Line.Size != 0 ? WriteLine(journal) : ERROR_SUCCESS;
  journal->Line.Size = 0;
  journal->Queued = 0;
  if (result != ERROR_SUCCESS && failed != nullptr) *failed = from;
  for (DWORD i = from; result == ERROR_SUCCESS && i < journal->Count; ++i) {
    Operation* op = &journal->Ops[i];
    result = op->Kind->Apply(scope, op);
    if (result == ERROR_SUCCESS) {
      op->State = OperationState::Applied;
    } else if (failed != nullptr) {
      *failed = i;
    }
  }
  return result;
}

DWORD JournalOwnFolder(Journal* journal, DWORD folder, LPCWSTR name) {
  if (folder == FolderTarget || folder >= OperationFolderCount) return ERROR_INVALID_DATA;
  char* bytes = journal->Names[folder];
  DWORD count = 0;
  for (; name[count] != 0; ++count) {
    if (count + 1 >= sizeof journal->Names[folder] || name[count] > 0x7E || name[count] < 0x20) {
      return ERROR_INVALID_DATA;
    }
    bytes[count] = static_cast<char>(name[count]);
  }
  bytes[count] = 0;
  Operation op = {};
  op.Kind = &OwnFolderOperation;
  op.Numbers[0] = folder;
  op.Texts[0] = bytes;
  op.TextBytes[0] = count;
  return JournalNote(journal, op, OperationState::Applied);
}

DWORD JournalUndo(Journal* journal, OperationScope* scope, DWORD from) {
  DWORD result = ERROR_SUCCESS;
  if (journal->Queued != 0) {
    journal->Queued = 0;
    journal->Line.Size = 0;
  }
  for (DWORD i = journal->Count; i-- > from;) {
    Operation* op = &journal->Ops[i];
    if (op->State == OperationState::NotApplied) continue;
    // Its own folders are this run's clean-up's, not its undo's.
    if (op->Kind == &OwnFolderOperation) continue;
    DWORD undone = op->Kind->Undo(scope, op);
    KeepFirst(result, undone);
    if (undone != ERROR_SUCCESS) continue;
    op->State = OperationState::NotApplied;
    Operation mark = {};
    mark.Kind = &UndoneOperation;
    mark.Numbers[0] = i;
    // A mark that cannot be written leaves the recovery to judge by what
    // stands, as it does for every operation.
    JournalWrite(journal, mark);
  }
  return result;
}

DWORD JournalBegin(Journal* journal, LPCWSTR target, const WCHAR* productCode) {
  JournalNone(journal);
  DWORD result = BesideTarget(target, kJournalSuffix, journal->Path);
  if (result != ERROR_SUCCESS) return result;
  // Shares reading only: a second run over this target cannot open it to
  // recover it, nor delete it, while this one works.
  journal->File = CreateFileW(journal->Path, GENERIC_WRITE | GENERIC_READ, FILE_SHARE_READ, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_WRITE_THROUGH, nullptr);
  if (journal->File == INVALID_HANDLE_VALUE) {
    journal->Path[0] = 0;
    return FailedCallCode(ERROR_ACCESS_DENIED);
  }
  char code[CodeChars + 1] = "-";
  bool hasCode = productCode != nullptr && productCode[0] != 0;
  for (DWORD i = 0; hasCode && i < CodeChars; ++i) {
    if (productCode[i] == 0 || productCode[i] > 0x7F) result = ERROR_INVALID_DATA;
    code[i] = result == ERROR_SUCCESS ? static_cast<char>(productCode[i]) : '-';
  }
  code[hasCode ? CodeChars : 1] = 0;
  // The header is the product line of a plain line: "KEL-JOURNAL 1" first.
  if (result == ERROR_SUCCESS) result = AppendBytes(&journal->Line, "KEL-JOURNAL 1");
  if (result == ERROR_SUCCESS) {
    Operation product = {};
    OperationKind kind = {"product", "t", nullptr, nullptr, nullptr};
    product.Kind = &kind;
    product.Texts[0] = code;
    product.TextBytes[0] = hasCode ? CodeChars : 1;
    result = AppendOperationLine(&journal->Line, product);
  }
  if (result == ERROR_SUCCESS) result = WriteLine(journal);
  if (result != ERROR_SUCCESS) JournalEnd(journal, true);
  return result;
}

DWORD JournalWrite(Journal* journal, const Operation& op) {
  if (journal->File == INVALID_HANDLE_VALUE) return ERROR_SUCCESS;
  journal->Line.Size = 0;
  DWORD result = AppendOperationLine(&journal->Line, op);
  if (result == ERROR_SUCCESS) result = WriteLine(journal);
  return result;
}

DWORD JournalCommit(Journal* journal) {
  if (journal->Queued != 0) return ERROR_INVALID_FUNCTION;
  if (journal->File == INVALID_HANDLE_VALUE) return ERROR_SUCCESS;
  journal->Line.Size = 0;
  DWORD result = AppendBytes(&journal->Line, kCommit);
  if (result == ERROR_SUCCESS) result = WriteLine(journal);
  if (result == ERROR_SUCCESS) journal->Committed = true;
  return result;
}

DWORD JournalEnd(Journal* journal, bool remove) {
  DWORD result = ERROR_SUCCESS;
  if (journal->File != INVALID_HANDLE_VALUE) CloseHandle(journal->File);
  journal->File = INVALID_HANDLE_VALUE;
  if (remove && journal->Path[0] != 0) result = DeleteOurFile(journal->Path);
  journal->Path[0] = 0;
  RecordRelease(&journal->Line);
  HeapRelease(journal->Ops);
  journal->Ops = nullptr;
  journal->Count = 0;
  journal->Queued = 0;
  journal->Capacity = 0;
  return result;
}

DWORD RecoverTarget(LPCWSTR target, const ProductInfo* product, EngineLog* log, bool* recovered) {
  if (recovered != nullptr) *recovered = false;
  OperationScope* scope = static_cast<OperationScope*>(HeapAllocZero(sizeof(OperationScope)));
  if (scope == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  ReadJournal read = {};
  WCHAR* path = static_cast<WCHAR*>(HeapAllocZero(EnginePathChars * sizeof(WCHAR)));
  DWORD result = path == nullptr ? ERROR_NOT_ENOUGH_MEMORY : BesideTarget(target, kJournalSuffix, path);
  // Opened as its run holds it not: while that run works, this fails with 32.
  HANDLE file = INVALID_HANDLE_VALUE;
  if (result == ERROR_SUCCESS) {
    file = CreateFileW(path, GENERIC_READ | DELETE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    DWORD code = file == INVALID_HANDLE_VALUE ? FailedCallCode(ERROR_ACCESS_DENIED) : ERROR_SUCCESS;
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) {
      ClearUnclaimed(target, log);
      HeapRelease(path);
      HeapRelease(scope);
      return ERROR_SUCCESS;
    }
    if (code == ERROR_SHARING_VIOLATION) {
      LogLine(log, KEL_W("refused: another run is working on %s (its journal %s is in use)\n"), target, path);
      NoteFailure(log, KEL_W("another installation of this product is running on"), target);
    }
    result = code;
  }
  if (result == ERROR_SUCCESS) {
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    file = INVALID_HANDLE_VALUE;
    result = LogResult(log, KEL_W("reading the journal"), path, ReadRecordFile(path, &read.Text));
  }
  if (result == ERROR_SUCCESS) {
    result = ParseJournal(&read);
    if (result == ERROR_INVALID_DATA) {
      LogLine(log, KEL_W("left: %s (not a journal this engine can read)\n"), path);
      NoteFailure(log, KEL_W("a journal of an interrupted run cannot be read:"), path);
    }
  }
  if (result == ERROR_SUCCESS && product != nullptr && product->Code[0] != 0 && read.Code[0] != 0 &&
      !SameText(read.Code, product->Code, false)) {
    LogLine(log, KEL_W("left: %s (a journal of %s, not of %s)\n"), path, read.Code, product->Code);
    NoteFailure(log, KEL_W("an interrupted run of another product is in the way:"), path);
    result = ERROR_ALREADY_EXISTS;
  }
  if (result == ERROR_SUCCESS) {
    result = ClaimFolders(&read, target, scope);
    if (result == ERROR_INVALID_DATA) {
      LogLine(log, KEL_W("left: %s (it names a folder that is not one of ours)\n"), path);
      NoteFailure(log, KEL_W("a journal of an interrupted run cannot be read:"), path);
    }
  }
  bool committed = read.CommitAt <= read.Count;
  if (result == ERROR_SUCCESS) {
    LogLine(log, KEL_W("recovering: %s holds %u operations of an interrupted run (%s)\n"), path, read.Count,
            committed ? KEL_W("committed: completing its clean-up") : KEL_W("not committed: undoing it"));
    scope->Product = product;
    scope->Log = log;
    scope->FromJournal = true;
    result = FinishJournal(&read, scope);
    if (result != ERROR_SUCCESS) {
      LogLine(log, KEL_W("kept: %s (error %u finishing it: the next run tries again)\n"), path, result);
      NoteFailure(log, KEL_W("an interrupted run could not be finished:"), path);
    }
  }
  if (result == ERROR_SUCCESS) result = LogResult(log, KEL_W("removing the journal"), path, DeleteOurFile(path));
  // The folders on the way to the target held the journal until now.
  for (DWORD i = 0; result == ERROR_SUCCESS && !committed && i < read.Count; ++i) {
    if (read.Ops[i].Kind == &TargetOperation) TargetOperation.Undo(scope, &read.Ops[i]);
  }
  if (result == ERROR_SUCCESS) {
    if (recovered != nullptr) *recovered = true;
    LogLine(log, KEL_W("recovered: %s %s\n"), target,
            committed ? KEL_W("(the interrupted run had finished; its clean-up is done)")
                      : KEL_W("is as it was before the interrupted run"));
    ClearUnclaimed(target, log);
  }
  if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
  ReleaseReadJournal(&read);
  HeapRelease(path);
  HeapRelease(scope);
  return result;
}

namespace {

// Whether the journal at `path` is one of `product`'s: its header and
// product line read as a journal's.
bool IsJournalOf(LPCWSTR path, const ProductInfo& product) {
  ReadJournal read = {};
  bool ours = ReadRecordFile(path, &read.Text) == ERROR_SUCCESS && ParseJournal(&read) == ERROR_SUCCESS &&
              read.Code[0] != 0 && SameText(read.Code, product.Code, false);
  ReleaseReadJournal(&read);
  return ours;
}

}  // namespace

DWORD RecoverPointedRun(const ProductInfo& product, EngineLog* log) {
  if (product.Code[0] == 0 || !RegistryAvailable()) return ERROR_SUCCESS;
  WCHAR* target = static_cast<WCHAR*>(HeapAllocZero(2 * EnginePathChars * sizeof(WCHAR)));
  if (target == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  WCHAR* path = target + EnginePathChars;
  DWORD result = ReadJournalPointer(product, target, EnginePathChars);
  bool pointed = result == ERROR_SUCCESS || result == ERROR_INVALID_DATA;
  if (result == ERROR_FILE_NOT_FOUND || result == ERROR_INVALID_DATA) result = ERROR_SUCCESS;
  if (result != ERROR_SUCCESS) LogResult(log, KEL_W("reading the journal pointer of"), product.Code, result);
  bool journal = pointed && target[0] != 0 && IsAbsolutePath(target) &&
                 BesideTarget(target, kJournalSuffix, path) == ERROR_SUCCESS && PathExists(path) &&
                 IsJournalOf(path, product);
  if (journal) {
    LogLine(log, KEL_W("recovering: %s, where an interrupted run of %s worked\n"), target, product.Code);
    result = RecoverTarget(target, &product, log, nullptr);
  } else if (pointed) {
    LogLine(log, KEL_W("left: %s (a pointer of %s to it names no journal of the product: the pointer goes)\n"),
            target[0] != 0 ? target : KEL_W("-"), product.Code);
  }
  if (result == ERROR_SUCCESS && pointed) {
    result = LogResult(log, KEL_W("removing the journal pointer of"), product.Code, DeleteJournalPointer(product));
  }
  HeapRelease(target);
  return result;
}
