#include "step_operations.h"

#include "kel/common.h"
#include "kel/package_steps.h"

#include "steps.h"
#include "target_paths.h"

namespace {

const WCHAR* StepWord(StepKind kind) {
  switch (kind) {
    case StepKind::Registry: return KEL_W("registry value");
    case StepKind::FileType: return KEL_W("file type");
    case StepKind::PathEntry: return KEL_W("PATH entry");
    case StepKind::Shortcut: return KEL_W("shortcut");
  }
  return KEL_W("step");
}

// What a step changes, for the log.
void DescribeValue(const RegistryValueOp& op, WCHAR* out) {
  wsprintfW(out, KEL_W("%s\\%.400s\\%.200s"), op.Machine ? KEL_W("HKLM") : KEL_W("HKCU"), op.Key, op.Name);
}

void DescribeStep(const StepOp& op, WCHAR* out) {
  out[0] = 0;
  switch (op.Kind) {
    case StepKind::Registry: DescribeValue(op.Value, out); break;
    case StepKind::FileType:
      if (op.Type.Count != 0) DescribeValue(op.Type.Values[0], out);
      break;
    case StepKind::PathEntry: wsprintfW(out, KEL_W("%.600s"), op.Path.Entry); break;
    case StepKind::Shortcut: wsprintfW(out, KEL_W("%.600s"), op.Shortcut.Path); break;
  }
}

// "<done> <kind>: <what>", or on a failure the failure's line, which the
// failure window shows ("failed: <doing> <kind> <what>: error N").
void LogStep(EngineLog* log, LPCWSTR done, LPCWSTR doing, const StepOp& op, DWORD result) {
  WCHAR* about = static_cast<WCHAR*>(HeapAllocZero(2 * LogLineChars * sizeof(WCHAR)));
  if (about == nullptr) return;
  WCHAR* what = about + LogLineChars;
  DescribeStep(op, about);
  if (result == ERROR_SUCCESS) {
    LogLine(log, KEL_W("%s %s: %s\n"), done, StepWord(op.Kind), about);
  } else {
    wsprintfW(what, KEL_W("%s %s"), doing, StepWord(op.Kind));
    LogResult(log, what, about, result);
  }
  HeapRelease(about);
}

// ---- The kinds --------------------------------------------------------------

// A step's line holds what its undo and removal need, not the whole step
// (a shortcut's target is not in it): the installation applies the step
// from its plan, and a journal never holds one after its commit.
DWORD ApplyStepLine(OperationScope*, Operation*) { return ERROR_INVALID_FUNCTION; }

DWORD UndoStepLine(OperationScope* scope, const Operation* op) {
  StepOp* step = nullptr;
  DWORD result = ParseStepOp(op->Texts[0], op->TextBytes[0], &step);
  if (result != ERROR_SUCCESS) return LogResult(scope->Log, KEL_W("reading the step of"), KEL_W("the journal"), result);
  result = UndoStepOp(*step);
  LogStep(scope->Log, KEL_W("undone:"), KEL_W("undoing the"), *step, result);
  FreeStepOp(step);
  return result;
}

DWORD RemoveStepLine(OperationScope* scope, const Operation* op) {
  StepOp* step = nullptr;
  DWORD result = ParseStepOp(op->Texts[0], op->TextBytes[0], &step);
  if (result != ERROR_SUCCESS) return LogResult(scope->Log, KEL_W("reading the step of"), KEL_W("the list"), result);
  result = RemoveStepOp(*step);
  LogStep(scope->Log, KEL_W("removed:"), KEL_W("removing the"), *step, result);
  FreeStepOp(step);
  return result;
}

// Retired: an earlier version's step (Texts[0], its recorded line) that this
// version does not have, or a shortcut it makes anew. Numbers[0] names the
// file in the removal folder where a retired shortcut waits until the end.
DWORD RetiredAside(const OperationScope& scope, const Operation& op, WCHAR* out) {
  LPCWSTR folder = scope.Folders[FolderRemoved];
  if (folder == nullptr || folder[0] == 0 || op.Numbers[0] > 0xFFFFFFFFu) return ERROR_INVALID_DATA;
  WCHAR name[32];
  wsprintfW(name, KEL_W("\\step-%u.lnk"), static_cast<DWORD>(op.Numbers[0]));
  return Concat(out, EnginePathChars, folder, name);
}

DWORD ApplyRetired(OperationScope* scope, Operation* op) {
  StepOp* step = nullptr;
  DWORD result = ParseStepOp(op->Texts[0], op->TextBytes[0], &step);
  if (result == ERROR_SUCCESS && step->Kind == StepKind::Shortcut) {
    result = RetiredAside(*scope, *op, scope->Path);
    if (result == ERROR_SUCCESS) result = RetireShortcut(step->Shortcut, scope->Path);
  } else if (result == ERROR_SUCCESS) {
    result = RemoveStepOp(*step);
  }
  if (step != nullptr) LogStep(scope->Log, KEL_W("retired (the earlier version's):"), KEL_W("retiring the earlier version's"), *step, result);
  FreeStepOp(step);
  return result;
}

DWORD UndoRetired(OperationScope* scope, const Operation* op) {
  StepOp* step = nullptr;
  DWORD result = ParseStepOp(op->Texts[0], op->TextBytes[0], &step);
  if (result != ERROR_SUCCESS) return LogResult(scope->Log, KEL_W("reading the step of"), KEL_W("the journal"), result);
  switch (step->Kind) {
    case StepKind::Registry:
      result = RestoreRegistryValue(step->Value);
      break;
    case StepKind::FileType:
      for (DWORD i = 0; i < step->Type.Count; ++i) KeepFirst(result, RestoreRegistryValue(step->Type.Values[i]));
      break;
    case StepKind::PathEntry:
      // Added again unless it stands: it is ours only when it was then.
      if (step->Path.Added) {
        step->Path.Prepared = false;
        result = ApplyPathEntry(&step->Path);
      }
      break;
    case StepKind::Shortcut:
      result = RetiredAside(*scope, *op, scope->Path);
      if (result == ERROR_SUCCESS) result = ReturnShortcut(step->Shortcut, scope->Path);
      break;
  }
  LogStep(scope->Log, KEL_W("put back (the earlier version's):"), KEL_W("putting back the earlier version's"), *step, result);
  FreeStepOp(step);
  return result;
}

}  // namespace

const OperationKind ShortcutOperation = {"shortcut", "t", ApplyStepLine, UndoStepLine, RemoveStepLine};
const OperationKind RegistryValueOperation = {"registry-value", "t", ApplyStepLine, UndoStepLine, RemoveStepLine};
const OperationKind FileTypeOperation = {"file-type", "t", ApplyStepLine, UndoStepLine, RemoveStepLine};
const OperationKind PathEntryOperation = {"path-entry", "t", ApplyStepLine, UndoStepLine, RemoveStepLine};
const OperationKind RetiredStepOperation = {"retired-step", "dt", ApplyRetired, UndoRetired, nullptr};

namespace {

const OperationKind* KindOf(StepKind kind) {
  switch (kind) {
    case StepKind::Registry: return &RegistryValueOperation;
    case StepKind::FileType: return &FileTypeOperation;
    case StepKind::PathEntry: return &PathEntryOperation;
    case StepKind::Shortcut: return &ShortcutOperation;
  }
  return nullptr;
}

bool IsStepKind(const OperationKind* kind) {
  return kind == &ShortcutOperation || kind == &RegistryValueOperation || kind == &FileTypeOperation ||
         kind == &PathEntryOperation;
}

// A growing list of pointers.
template <typename T>
DWORD Push(T** items, DWORD* count, DWORD* capacity, T item) {
  if (*count == *capacity) {
    DWORD grown = *capacity < 16 ? 16 : *capacity * 2;
    T* bigger = static_cast<T*>(HeapAllocZero(SIZE_T{grown} * sizeof(T)));
    if (bigger == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    if (*count != 0) CopyBytes(bigger, *items, *count * static_cast<DWORD>(sizeof(T)));
    HeapRelease(*items);
    *items = bigger;
    *capacity = grown;
  }
  (*items)[(*count)++] = item;
  return ERROR_SUCCESS;
}

}  // namespace

struct PackageSteps {
  StepContext Context;
  char* Values;          // the placeholders' UTF-8 texts
  StepOp** Ops;          // this version's, in order
  DWORD Count, Capacity;
  DWORD* Match;          // per op: 1 + the earlier op it is applied over; 0: none
  StepOp** Earlier;      // the earlier version's
  DWORD EarlierCount, EarlierCapacity;
  StepLine* EarlierLines;  // their recorded lines, unescaped
  DWORD EarlierLineCount, EarlierLineCapacity;
  StepLine* Kept;        // every line an operation of the plan points to
  DWORD KeptCount, KeptCapacity;
  DWORD* Recorded;       // per applied op: its line among Kept
  DWORD RecordedCount, RecordedCapacity;
  DWORD Retired;
  DWORD Failure;         // a visitor's
};

namespace {

DWORD Keep(PackageSteps* steps, StepLine line, DWORD* index) {
  DWORD result = Push(&steps->Kept, &steps->KeptCount, &steps->KeptCapacity, line);
  if (result != ERROR_SUCCESS) {
    ReleaseStepLine(&line);
    return result;
  }
  *index = steps->KeptCount - 1;
  return ERROR_SUCCESS;
}

Operation LineOperation(const OperationKind* kind, const StepLine& line) {
  Operation op = {};
  op.Kind = kind;
  op.Texts[0] = line.Data;
  op.TextBytes[0] = line.Size;
  return op;
}

DWORD PlanOne(void* context, const PackageStep* step) {
  PackageSteps* steps = static_cast<PackageSteps*>(context);
  StepOp* op = nullptr;
  DWORD result = PlanStepOp(*step, steps->Context, &op);
  if (result == ERROR_SUCCESS) result = Push(&steps->Ops, &steps->Count, &steps->Capacity, op);
  if (result != ERROR_SUCCESS) FreeStepOp(op);
  return result;
}

// A copy of `count` bytes as a line of its own.
DWORD CopyLine(const char* bytes, DWORD count, StepLine* line) {
  *line = StepLine{};
  line->Data = static_cast<char*>(HeapAllocZero(SIZE_T{count} + 1));
  if (line->Data == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  CopyBytes(line->Data, bytes, count);
  line->Size = count;
  line->Capacity = count + 1;
  return ERROR_SUCCESS;
}

DWORD ReadEarlierOne(void* context, const RecordEntry* entry) {
  PackageSteps* steps = static_cast<PackageSteps*>(context);
  if (entry->Kind != RecordKind::Operation) return ERROR_SUCCESS;
  BYTE* scratch = static_cast<BYTE*>(HeapAllocZero(SIZE_T{entry->LineBytes} + 1));
  if (scratch == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  Operation op;
  DWORD result = ParseOperationLine(entry->Line, entry->LineBytes, scratch, &op);
  StepLine line = {};
  StepOp* step = nullptr;
  bool ours = result == ERROR_SUCCESS && IsStepKind(op.Kind);
  if (ours) result = CopyLine(op.Texts[0], op.TextBytes[0], &line);
  if (ours && result == ERROR_SUCCESS) result = ParseStepOp(line.Data, line.Size, &step);
  if (ours && result == ERROR_SUCCESS) result = Push(&steps->EarlierLines, &steps->EarlierLineCount,
                                                      &steps->EarlierLineCapacity, line);
  if (ours && result == ERROR_SUCCESS) {
    line = StepLine{};
    result = Push(&steps->Earlier, &steps->EarlierCount, &steps->EarlierCapacity, step);
    // Line and operation go in pairs.
    if (result != ERROR_SUCCESS) ReleaseStepLine(&steps->EarlierLines[--steps->EarlierLineCount]);
    else step = nullptr;
  }
  FreeStepOp(step);
  ReleaseStepLine(&line);
  HeapRelease(scratch);
  return result;
}

bool SameValue(const RegistryValueOp& a, const RegistryValueOp& b) {
  return a.Machine == b.Machine && a.View == b.View && SameText(a.Key, b.Key, true) && SameText(a.Name, b.Name, true);
}

// Whether the two name the same thing: the one's Apply goes over the
// other's. `shortcutPath`: where a's shortcut would stand.
bool SameThing(const StepOp& a, LPCWSTR shortcutPath, const StepOp& b) {
  if (a.Kind != b.Kind) return false;
  switch (a.Kind) {
    case StepKind::Registry: return SameValue(a.Value, b.Value);
    case StepKind::FileType:
      return a.Type.Count != 0 && b.Type.Count != 0 && SameValue(a.Type.Values[0], b.Type.Values[0]);
    case StepKind::PathEntry:
      return a.Path.Machine == b.Path.Machine && a.Path.View == b.Path.View && SameText(a.Path.Entry, b.Path.Entry, true);
    case StepKind::Shortcut: return SameText(shortcutPath, b.Shortcut.Path, true);
  }
  return false;
}

// Where the shortcut of `op` stands, found as Prepare finds it, on a copy:
// the operation itself is prepared only when its turn comes.
DWORD ShortcutPathOf(const StepOp& op, WCHAR* out) {
  out[0] = 0;
  if (op.Kind != StepKind::Shortcut) return ERROR_SUCCESS;
  ShortcutOp* copy = static_cast<ShortcutOp*>(HeapAllocZero(sizeof(ShortcutOp)));
  if (copy == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  CopyBytes(copy, &op.Shortcut, sizeof(ShortcutOp));
  copy->Previous = nullptr;
  copy->Prepared = false;
  DWORD result = PrepareShortcut(copy);
  if (result == ERROR_SUCCESS) lstrcpynW(out, copy->Path, StepPathChars);
  ReleaseShortcut(copy);
  HeapRelease(copy);
  return result;
}

// What stood before the earlier version, taken into `now`'s recorded line:
// the uninstaller puts that back, not the earlier version's.
void MergeValue(RegistryValueOp* now, RegistryValueOp* before) {
  now->CreatedKeys = before->CreatedKeys;
  now->Existed = before->Existed;
  now->OldType = before->OldType;
  BYTE* data = now->OldData;
  DWORD size = now->OldSize;
  now->OldData = before->OldData;
  now->OldSize = before->OldSize;
  before->OldData = data;
  before->OldSize = size;
}

void MergeEarlier(StepOp* now, StepOp* before) {
  switch (now->Kind) {
    case StepKind::Registry: MergeValue(&now->Value, &before->Value); break;
    case StepKind::FileType:
      for (DWORD i = 0; i < now->Type.Count; ++i) {
        for (DWORD j = 0; j < before->Type.Count; ++j) {
          if (SameValue(now->Type.Values[i], before->Type.Values[j])) {
            MergeValue(&now->Type.Values[i], &before->Type.Values[j]);
            break;
          }
        }
      }
      break;
    case StepKind::PathEntry:
      now->Path.Added = before->Path.Added;
      now->Path.CreatedValue = before->Path.CreatedValue;
      break;
    case StepKind::Shortcut: {
      ShortcutOp& a = now->Shortcut;
      ShortcutOp& b = before->Shortcut;
      BYTE* previous = a.Previous;
      DWORD previousSize = a.PreviousSize;
      bool had = a.HadPrevious;
      a.Previous = b.Previous;
      a.PreviousSize = b.PreviousSize;
      a.HadPrevious = b.HadPrevious;
      b.Previous = previous;
      b.PreviousSize = previousSize;
      b.HadPrevious = had;
      if (a.Folder[0] == 0) lstrcpynW(a.Folder, b.Folder, StepPathChars);
      break;
    }
  }
}

// Retires the line `line` (an earlier step, or its part this version lacks).
DWORD Retire(PackageSteps* steps, Journal* plan, OperationScope* scope, StepLine line) {
  DWORD index = 0;
  DWORD result = Keep(steps, line, &index);
  if (result != ERROR_SUCCESS) return result;
  Operation op = LineOperation(&RetiredStepOperation, steps->Kept[index]);
  op.Numbers[0] = ++steps->Retired;
  return JournalRun(plan, scope, op);
}

// The values of an earlier file type that this version's no longer has.
DWORD RetireLeftValues(PackageSteps* steps, Journal* plan, OperationScope* scope, const StepOp& now,
                       const StepOp& before) {
  FileTypeOp left = {};
  left.Values = static_cast<RegistryValueOp*>(HeapAllocZero(SIZE_T{before.Type.Count} * sizeof(RegistryValueOp) + 1));
  if (left.Values == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  for (DWORD j = 0; j < before.Type.Count; ++j) {
    bool kept = false;
    for (DWORD i = 0; i < now.Type.Count && !kept; ++i) kept = SameValue(now.Type.Values[i], before.Type.Values[j]);
    // Shallow copies: the earlier operation owns their bytes.
    if (!kept) left.Values[left.Count++] = before.Type.Values[j];
  }
  DWORD result = ERROR_SUCCESS;
  if (left.Count != 0) {
    StepLine line = {};
    result = FormatFileType(left, &line);
    if (result == ERROR_SUCCESS) {
      result = Retire(steps, plan, scope, line);
    } else {
      ReleaseStepLine(&line);
    }
  }
  HeapRelease(left.Values);
  return result;
}

DWORD ToUtf8(LPCWSTR text, char* out, int room) {
  out[0] = 0;
  if (text[0] == 0) return ERROR_SUCCESS;
  return WideCharToMultiByte(CP_UTF8, 0, text, -1, out, room, nullptr, nullptr) > 0 ? ERROR_SUCCESS
                                                                                   : ERROR_FILENAME_EXCED_RANGE;
}

}  // namespace

DWORD ApplyPackageSteps(const PackageParts* parts, const ProductInfo& product, LPCWSTR target,
                        const RecordText& earlier, Journal* plan, OperationScope* scope, PackageSteps** out) {
  *out = nullptr;
  const BYTE* text = nullptr;
  DWORD size = 0;
  DWORD found = FindPackagePart(parts, KEL_STEPS_PART, &text, &size);
  if (found != ERROR_SUCCESS && found != ERROR_FILE_NOT_FOUND) return found;
  PackageSteps* steps = static_cast<PackageSteps*>(HeapAllocZero(sizeof(PackageSteps)));
  if (steps == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  *out = steps;
  EngineLog* log = scope->Log;
  // The placeholders' texts, UTF-8: the target, then the product's name,
  // version and company.
  constexpr int ValueBytes = 3 * EnginePathChars;
  steps->Values = static_cast<char*>(HeapAllocZero(4 * ValueBytes));
  DWORD result = steps->Values == nullptr ? ERROR_NOT_ENOUGH_MEMORY : ERROR_SUCCESS;
  LPCWSTR sources[] = {target, product.Name, product.Version, product.Publisher};
  for (int i = 0; result == ERROR_SUCCESS && i < 4; ++i) result = ToUtf8(sources[i], steps->Values + i * ValueBytes, ValueBytes);
  if (result == ERROR_SUCCESS) {
    steps->Context.Target = target;
    steps->Context.Values = {steps->Values, steps->Values + ValueBytes, steps->Values + 2 * ValueBytes,
                             steps->Values + 3 * ValueBytes};
    steps->Context.PerUser = product.PerUser != FALSE;
    steps->Context.View = product.Registry64 ? StepView64 : 0;
  }
  if (result == ERROR_SUCCESS && found == ERROR_SUCCESS) {
    DWORD line = 0;
    result = ParsePackageSteps(text, size, PlanOne, steps, &line);
    if (result != ERROR_SUCCESS) {
      LogLine(log, KEL_W("refused: the package's steps cannot be planned (line %u, error %u)\n"), line, result);
    }
  }
  if (result == ERROR_SUCCESS && earlier.Data != nullptr) {
    WCHAR code[39];
    result = LogResult(log, KEL_W("reading the earlier version's steps in"), target,
                       ParseRecord(earlier.Data, earlier.Size, code, ReadEarlierOne, steps));
  }
  if (result == ERROR_SUCCESS && steps->Count == 0 && steps->EarlierCount == 0) return ERROR_SUCCESS;

  // Which earlier step each of this version's goes over.
  bool* used = nullptr;
  WCHAR* where = static_cast<WCHAR*>(HeapAllocZero(StepPathChars * sizeof(WCHAR)));
  if (result == ERROR_SUCCESS) {
    steps->Match = static_cast<DWORD*>(HeapAllocZero(SIZE_T{steps->Count} * sizeof(DWORD) + 1));
    used = static_cast<bool*>(HeapAllocZero(SIZE_T{steps->EarlierCount} + 1));
    if (steps->Match == nullptr || used == nullptr || where == nullptr) result = ERROR_NOT_ENOUGH_MEMORY;
  }
  for (DWORD i = 0; result == ERROR_SUCCESS && i < steps->Count; ++i) {
    result = ShortcutPathOf(*steps->Ops[i], where);
    for (DWORD j = 0; result == ERROR_SUCCESS && j < steps->EarlierCount; ++j) {
      if (!used[j] && SameThing(*steps->Ops[i], where, *steps->Earlier[j])) {
        used[j] = true;
        steps->Match[i] = j + 1;
        break;
      }
    }
  }
  // The earlier steps this version drops go first, last first; so does an
  // earlier shortcut this version makes anew, so that its file comes back
  // whole if this run is undone.
  for (DWORD j = steps->EarlierCount; result == ERROR_SUCCESS && j-- > 0;) {
    const StepOp& before = *steps->Earlier[j];
    if (!used[j] || before.Kind == StepKind::Shortcut) {
      StepLine line = {};
      result = CopyLine(steps->EarlierLines[j].Data, steps->EarlierLines[j].Size, &line);
      if (result == ERROR_SUCCESS) result = Retire(steps, plan, scope, line);
    } else if (before.Kind == StepKind::FileType) {
      for (DWORD i = 0; i < steps->Count; ++i) {
        if (steps->Match[i] == j + 1) result = RetireLeftValues(steps, plan, scope, *steps->Ops[i], before);
      }
    }
  }
  // This version's steps, in order: each written down with what it found
  // before it changes anything.
  for (DWORD i = 0; result == ERROR_SUCCESS && i < steps->Count; ++i) {
    StepOp* op = steps->Ops[i];
    result = PrepareStepOp(op);
    StepLine line = {};
    if (result == ERROR_SUCCESS) result = FormatStepOp(*op, &line);
    DWORD index = 0;
    if (result == ERROR_SUCCESS) {
      result = Keep(steps, line, &index);
    } else {
      ReleaseStepLine(&line);
    }
    DWORD at = plan->Count;
    if (result == ERROR_SUCCESS) {
      result = LogResult(log, KEL_W("writing the journal for"), target,
                         JournalNote(plan, LineOperation(KindOf(op->Kind), steps->Kept[index]),
                                     OperationState::NotApplied));
    }
    if (result == ERROR_SUCCESS) result = ApplyStepOp(op);
    LogStep(log, KEL_W("made"), KEL_W("making the"), *op, result);
    if (result == ERROR_SUCCESS) {
      plan->Ops[at].State = OperationState::Applied;
      if (steps->Match[i] != 0) MergeEarlier(op, steps->Earlier[steps->Match[i] - 1]);
      StepLine recorded = {};
      result = FormatStepOp(*op, &recorded);
      if (result == ERROR_SUCCESS) {
        result = Keep(steps, recorded, &index);
      } else {
        ReleaseStepLine(&recorded);
      }
    }
    if (result == ERROR_SUCCESS) result = Push(&steps->Recorded, &steps->RecordedCount, &steps->RecordedCapacity, index);
  }
  HeapRelease(used);
  HeapRelease(where);
  return result;
}

DWORD RecordPackageSteps(const PackageSteps* steps, RecordText* record) {
  DWORD result = ERROR_SUCCESS;
  for (DWORD i = 0; steps != nullptr && result == ERROR_SUCCESS && i < steps->RecordedCount; ++i) {
    DWORD index = steps->Recorded[i];
    StepKind kind;
    const StepLine& line = steps->Kept[index];
    if (!StepLineKind(line.Data, line.Size, &kind)) return ERROR_INVALID_DATA;
    result = AppendOperationLine(record, LineOperation(KindOf(kind), line));
  }
  return result;
}

void ReleasePackageSteps(PackageSteps** handle) {
  PackageSteps* steps = *handle;
  *handle = nullptr;
  if (steps == nullptr) return;
  for (DWORD i = 0; i < steps->Count; ++i) FreeStepOp(steps->Ops[i]);
  for (DWORD i = 0; i < steps->EarlierCount; ++i) FreeStepOp(steps->Earlier[i]);
  for (DWORD i = 0; i < steps->EarlierLineCount; ++i) ReleaseStepLine(&steps->EarlierLines[i]);
  for (DWORD i = 0; i < steps->KeptCount; ++i) ReleaseStepLine(&steps->Kept[i]);
  HeapRelease(steps->Ops);
  HeapRelease(steps->Earlier);
  HeapRelease(steps->EarlierLines);
  HeapRelease(steps->Kept);
  HeapRelease(steps->Recorded);
  HeapRelease(steps->Match);
  HeapRelease(steps->Values);
  HeapRelease(steps);
}

namespace {

struct RecordedLines {
  const BYTE** Lines;
  DWORD* Bytes;
  DWORD Count, Capacity, BytesCount, BytesCapacity;
};

DWORD CollectLine(void* context, const RecordEntry* entry) {
  if (entry->Kind != RecordKind::Operation) return ERROR_SUCCESS;
  RecordedLines* lines = static_cast<RecordedLines*>(context);
  DWORD result = Push(&lines->Lines, &lines->Count, &lines->Capacity, entry->Line);
  if (result == ERROR_SUCCESS) result = Push(&lines->Bytes, &lines->BytesCount, &lines->BytesCapacity, entry->LineBytes);
  return result;
}

}  // namespace

DWORD RemoveRecordedSteps(const RecordText& list, OperationScope* scope) {
  RecordedLines lines = {};
  WCHAR code[39];
  DWORD result = ParseRecord(list.Data, list.Size, code, CollectLine, &lines);
  if (result == ERROR_SUCCESS && lines.BytesCount != lines.Count) result = ERROR_NOT_ENOUGH_MEMORY;
  // Each one is tried, last first: what goes goes, and the list stays for
  // a next try of what did not.
  for (DWORD i = result == ERROR_SUCCESS ? lines.Count : 0; i-- > 0;) {
    BYTE* scratch = static_cast<BYTE*>(HeapAllocZero(SIZE_T{lines.Bytes[i]} + 1));
    Operation op;
    DWORD one = scratch == nullptr ? ERROR_NOT_ENOUGH_MEMORY
                                   : ParseOperationLine(lines.Lines[i], lines.Bytes[i], scratch, &op);
    if (one == ERROR_SUCCESS && op.Kind->Remove != nullptr) one = op.Kind->Remove(scope, &op);
    HeapRelease(scratch);
    KeepFirst(result, one);
  }
  HeapRelease(lines.Lines);
  HeapRelease(lines.Bytes);
  return result;
}
