// The operations an installation is made of. The engine plans an
// installation as a list of operations (place a file, make folders, move an
// earlier file aside, register the product, ...), writes each one to the
// journal before it runs, and keeps the list as the recorded list once the
// installation has succeeded. Everything one kind of change needs lives with
// its kind: how it is applied, how it is undone (after a failure or a Cancel
// in the same run, or by the next run from the journal of a run that died),
// how the uninstaller removes it, and how it is written as a line.
//
// A kind is a constant OperationKind in the table of operation.cpp (one line
// there adds one); a kind's functions live in the file of its subject.
//
// Line of an operation, in the journal and in the recorded list:
//   <tag>\t<field>\t<field>...\n
// one field per letter of the kind's Layout, in its order:
//   'd'  a number, decimal (Numbers[], in order)
//   'x'  a number, "0x" and 16 hexadecimal digits (Numbers[], in order)
//   'p'  a path relative to the target, held to the manifest's path rule
//        (IsSafeManifestPath), so that a tampered line still names nothing
//        outside the target (Texts[], in order)
//   't'  any UTF-8 text: '\' is written "\\", a tab "\t", a line feed "\n",
//        a carriage return "\r" (Texts[], in order, unescaped)
// A journal (journal.h) is such lines after its header, each written
// before its operation runs, and a line `commit` once the installation is
// whole: a run that finds a journal without it undoes every operation, last
// first; one that finds it completes the clean-up, and applies again each
// operation after that line (such an Apply must be harmless run twice).
//
// The recorded list's `file` (Layout "dxp": size, last-write time, path) and
// `folder` ("p") lines are operations of this form, so lists written before
// the journal existed read as plans.
#pragma once

#include "kel/engine_options.h"
#include "kel/platform.h"

#include "engine_log.h"
#include "install_record.h"
#include "product.h"

#include <stdint.h>

constexpr DWORD OperationNumberLimit = 4;
constexpr DWORD OperationTextLimit = 4;
// The letters of a Layout, at most one per field.
constexpr DWORD OperationFieldLimit = OperationNumberLimit + OperationTextLimit;

struct OperationKind;

// What is known of whether an operation took place.
enum class OperationState : BYTE {
  Unknown,     // read from a journal: judged by what stands now
  Applied,     // this run's Apply succeeded
  NotApplied,  // this run's Apply failed (it left nothing) or never ran
};

// One operation. Texts point into a buffer that outlives the operation (the
// plan's, or the journal's text it was read from); they are not
// NUL-terminated.
struct Operation {
  const OperationKind* Kind;
  OperationState State;
  uint64_t Numbers[OperationNumberLimit];
  const char* Texts[OperationTextLimit];
  DWORD TextBytes[OperationTextLimit];
};

// The folders an operation's paths are relative to: the target, and this
// run's own folders beside it. A journal names them by number, so that a
// line read back names nothing outside them.
enum OperationFolder : DWORD {
  FolderTarget = 0,   // the installation's folder
  FolderStaging = 1,  // <target>.kel-staging: the new files until they move in
  FolderAside = 2,    // <target>.kel-previous[-N]: earlier files the new ones replace
  FolderRemoved = 3,  // <target>.kel-removed[-N]: what an update or an uninstall takes away
  OperationFolderCount
};

// What an operation's calls work against. Zero-filled by the caller, then
// the fields it has set.
struct OperationScope {
  // Full paths without a separator at their end; empty: the run has none.
  LPCWSTR Folders[OperationFolderCount];
  const ProductInfo* Product;  // null when unknown (a journal of a run that is gone)
  EngineLog* Log;
  bool FromJournal;   // an undo of a run that is gone: nothing is known but what stands
  void* Context;      // the running installation's own record for its kinds; null from a journal
  DWORD Removed;      // Remove: what was removed, and what was left for its owner (logged)
  DWORD Left;
  WCHAR Path[EnginePathChars];   // scratch for the kinds' calls
  WCHAR Other[EnginePathChars];
};

struct OperationKind {
  const char* Tag;     // the line's first word: lower-case ASCII letters and '-', unique
  const char* Layout;  // its fields, one letter each (see above)
  // Makes the change. 0 or the failure's code; on a failure it has changed
  // nothing (or undone its part), so that the run's undo need not judge it.
  DWORD (*Apply)(OperationScope* scope, Operation* op);
  // Reverses Apply. Runs for State Applied and Unknown (never NotApplied),
  // last operation first; with Unknown it finds out from what stands whether
  // the change took place, and does nothing when it did not. Must be
  // harmless when run again (a recovery may itself be ended half-way). 0 or
  // the failure's code (logged by the kind; the undo goes on with the next).
  DWORD (*Undo)(OperationScope* scope, const Operation* op);
  // The uninstaller's removal of a recorded operation, last first: reverses
  // what was recorded and leaves what someone changed since (counted in
  // scope->Left and logged). 0 or the failure to remove what is ours. Null:
  // the kind leaves nothing to remove.
  DWORD (*Remove)(OperationScope* scope, const Operation* op);
};

// The kind whose Tag is bytes[0, count); null for none.
const OperationKind* FindOperationKind(const char* tag, DWORD count);

// A text of an operation as wide text into `out` (`room` characters with the
// terminator). 0; 13 for bytes that are not UTF-8; 206 when it does not fit.
DWORD OperationText(const Operation& op, DWORD index, WCHAR* out, int room);

// The path field `index` (of the 'p' fields, counted among all texts) of
// `op` joined to scope->Folders[folder] into `out` (EnginePathChars). 0; 13
// when the run has no such folder; JoinManifestPath's code.
DWORD OperationPath(const OperationScope& scope, const Operation& op, DWORD index, DWORD folder, WCHAR* out);

// An operation's line appended to a growing text (install_record.h).
// 0; 8 for memory; 13 when a field breaks the kind's Layout (a path that is
// not safe, a text holding a NUL).
DWORD AppendOperationLine(RecordText* text, const Operation& op);

// Reads one line (without its line feed) into *op, texts pointing into the
// line (a 't' text with an escape is unescaped into `scratch`, which must
// outlive the operation: as many bytes as the line). State is Unknown.
// 0; 13 for an unknown tag or a field that breaks the Layout.
DWORD ParseOperationLine(const BYTE* line, DWORD bytes, BYTE* scratch, Operation* op);

// The kinds, each defined in the file of its subject (the table of
// operation.cpp lists them all):
extern const OperationKind TargetOperation;   // journal.cpp: the target's folders this run made
extern const OperationKind FoldersOperation;  // journal.cpp: folders made under the target for an item
extern const OperationKind MoveOperation;     // journal.cpp: an earlier file moved aside (undo: put back)
extern const OperationKind PlaceOperation;    // journal.cpp: a new file moved into place (undo: deleted)
extern const OperationKind MoveStagingOperation;  // journal.cpp: the staging folder become the new target (undo: moved back)
extern const OperationKind UndoneOperation;   // journal.cpp: the run's own undo of operation Numbers[0] is done
extern const OperationKind OwnFolderOperation; // journal.cpp: a folder of this run's own beside the target
extern const OperationKind RegisterOperation; // registration.cpp: the product's entry in the list of programs
extern const OperationKind EarlierValueOperation;    // registration.cpp: a value the registration replaces
extern const OperationKind EarlierTrailerOperation;  // registration.cpp: the trailer subkey it replaces
extern const OperationKind UnregisterOperation;      // registration.cpp: the entry removed (an uninstall)
extern const OperationKind RemoveRecordedOperation;  // uninstall.cpp: the recorded files removed (an uninstall)
// operations/step_operations.cpp: the package's steps, each line a step's record line (steps.h)
extern const OperationKind ShortcutOperation;
extern const OperationKind RegistryValueOperation;
extern const OperationKind FileTypeOperation;
extern const OperationKind PathEntryOperation;
extern const OperationKind RetiredStepOperation;  // an earlier version's step an update takes away
