// The operations a package's steps become (kel/package_steps.h): a
// shortcut, a registry value, a file type, a PATH entry. Each kind has its
// apply, its undo and its removal here, in one place:
//   Apply   does the work and keeps in the operation what it found and made,
//           so that Undo can reverse it; on a failure nothing of it is left.
//   Undo    reverses Apply exactly (a failed or cancelled installation,
//           recovery from a record): what Apply replaced comes back.
//   Remove  the uninstaller's: takes away what Apply made, as long as it is
//           still as Apply left it; what another program wrote or changed
//           since stays.
// Prepare finds what Apply will replace or make and keeps it in the
// operation before anything changes, so that a journal line written before
// the operation runs already holds what Undo needs; Apply prepares an
// operation that is not yet, and is harmless run twice. Undo judges by what
// stands: a value that is not as Apply writes it (Apply never ran, or
// another program changed it since) is left as it is.
// Format writes an operation as one record line (UTF-8, fields separated by
// tabs, the kind's word first), Parse reads it back, so that Undo and Remove
// run from a record alone. Release frees what an operation holds; harmless
// twice.
//
// Plan* turn a step of the description into its operation: placeholders
// expanded, payload paths joined to the installation folder, the registry
// value's bytes made. They run on both builds; Apply, Undo and Remove reach
// the registry, COM and the shell, which exist on Windows only: on the host
// they return 120 (ERROR_CALL_NOT_IMPLEMENTED), and the kinds are tested
// under Wine (tests/e2e, kel-e2e-steps).
#pragma once

#include "kel/package_steps.h"
#include "kel/platform.h"

#include <stdint.h>

constexpr DWORD StepKeyChars = 512;
constexpr DWORD StepNameChars = 256;
constexpr DWORD StepPathChars = 1024;
// A registry value, an earlier shortcut: what an operation keeps of them.
constexpr DWORD StepValueLimit = 64u << 10;
// The registry's 64-bit view (KEY_WOW64_64KEY), for an operation's View.
constexpr DWORD StepView64 = 0x0100;

// The registry's value types, as the system numbers them.
constexpr DWORD StepTypeString = 1;        // REG_SZ
constexpr DWORD StepTypeExpandString = 2;  // REG_EXPAND_SZ
constexpr DWORD StepTypeBinary = 3;        // REG_BINARY
constexpr DWORD StepTypeDword = 4;         // REG_DWORD
constexpr DWORD StepTypeMultiString = 7;   // REG_MULTI_SZ
constexpr DWORD StepTypeQword = 11;        // REG_QWORD

// Where and for whom a package's steps apply.
struct StepContext {
  LPCWSTR Target;           // the installation folder
  StepPlaceholders Values;  // what the placeholders stand for (UTF-8)
  bool PerUser;             // the user's folders and HKCU; else all users' and HKLM
  DWORD View;               // 0, or StepView64 for a 64-bit package
};

// What Remove does with a value that is still as Apply wrote it.
enum class RemoveRule : DWORD {
  Keep,     // leaves it
  Ours,     // deletes it
  Restore,  // puts back what it replaced (deletes it when it replaced none)
};

struct RegistryValueOp {
  bool Machine;  // HKLM, else HKCU
  DWORD View;
  WCHAR Key[StepKeyChars];
  WCHAR Name[StepNameChars];
  DWORD Type;
  BYTE* Data;  // what Apply writes
  DWORD Size;
  RemoveRule Rule;
  // What Prepare found.
  bool Prepared;
  DWORD CreatedKeys;  // the key's last names that did not exist before
  bool Existed;       // a value stood there: OldType, OldData
  DWORD OldType;
  BYTE* OldData;
  DWORD OldSize;
};

// 0; the registry's code; 13 for a value larger than StepValueLimit that it
// would have to keep. Undo and Remove: 0 or the first failure's code; a key
// they would delete that holds anything now stays.
DWORD PrepareRegistryValue(RegistryValueOp* op);
DWORD ApplyRegistryValue(RegistryValueOp* op);
DWORD UndoRegistryValue(const RegistryValueOp& op);
DWORD RemoveRegistryValue(const RegistryValueOp& op);
// Reverses RemoveRegistryValue (an update's undo): the value is written
// again where it is missing or stands as the removal restored it. 0 or the
// registry's code.
DWORD RestoreRegistryValue(const RegistryValueOp& op);
void ReleaseRegistryValue(RegistryValueOp* op);

// A file type: its ProgID's values, and for each extension our entry among
// its OpenWithProgids and its default (restored at removal while still ours).
struct FileTypeOp {
  RegistryValueOp* Values;
  DWORD Count;
};
DWORD PrepareFileType(FileTypeOp* op);
DWORD ApplyFileType(FileTypeOp* op);
DWORD UndoFileType(const FileTypeOp& op);
DWORD RemoveFileType(const FileTypeOp& op);
void ReleaseFileType(FileTypeOp* op);

struct PathEntryOp {
  bool Machine;  // the machine's Path, else the user's
  DWORD View;
  WCHAR Entry[StepPathChars];
  // What Prepare found.
  bool Prepared;
  bool Added;         // false: the entry stood there already, and stays
  bool CreatedValue;  // there was no Path value at all
};
// 0; the registry's code; 13 for a Path that is no string; 206 when it would
// grow past StepValueLimit. Each broadcasts WM_SETTINGCHANGE "Environment"
// after a change.
DWORD PreparePathEntry(PathEntryOp* op);
DWORD ApplyPathEntry(PathEntryOp* op);
DWORD UndoPathEntry(const PathEntryOp& op);
DWORD RemovePathEntry(const PathEntryOp& op);

struct ShortcutOp {
  ShortcutLocation Location;
  bool PerUser;
  WCHAR FolderName[StepNameChars];  // under Programs; empty: none
  WCHAR Name[StepNameChars];        // without ".lnk"
  WCHAR Target[StepPathChars];
  WCHAR Arguments[StepPathChars];
  WCHAR WorkingFolder[StepPathChars];
  WCHAR Icon[StepPathChars];
  DWORD IconIndex;
  WCHAR Description[StepPathChars];
  WCHAR AppId[StepNameChars];
  // What Prepare found, and Apply made.
  bool Prepared;
  WCHAR Path[StepPathChars];    // the .lnk
  WCHAR Folder[StepPathChars];  // the folder Apply makes for it; empty: none
  uint64_t Size;                // the .lnk as Apply wrote it: Remove takes only that;
  uint64_t Time;                // 0, 0 (a journal's line): whatever stands there
  BYTE* Previous;  // a shortcut of that name it replaced
  DWORD PreviousSize;
  bool HadPrevious;
};
// 0; the shell's or the file system's code (an HRESULT that carries none as
// it stands); 87 for a folder name that is no single safe name once
// expanded; 13 for an earlier shortcut larger than StepValueLimit.
DWORD PrepareShortcut(ShortcutOp* op);
DWORD ApplyShortcut(ShortcutOp* op);
DWORD UndoShortcut(const ShortcutOp& op);
DWORD RemoveShortcut(const ShortcutOp& op);
// An update's removal of a shortcut an earlier version made: moved to
// `aside` (a file of the run's own folder) while it is as it was written,
// so that Return puts back the very file. Return does nothing when nothing
// waits at `aside`. 0 or the file system's code.
DWORD RetireShortcut(const ShortcutOp& op, LPCWSTR aside);
DWORD ReturnShortcut(const ShortcutOp& op, LPCWSTR aside);
void ReleaseShortcut(ShortcutOp* op);

// The operation of a step. 0; 13 for text that is not UTF-8 once expanded;
// 206 when a text or path does not fit; 8 for memory.
DWORD PlanRegistryValue(const RegistryStep& step, const StepContext& context, RegistryValueOp* op);
DWORD PlanFileType(const FileTypeStep& step, const StepContext& context, FileTypeOp* op);
DWORD PlanPathEntry(const PathStep& step, const StepContext& context, PathEntryOp* op);
DWORD PlanShortcut(const ShortcutStep& step, const StepContext& context, ShortcutOp* op);

// A record line being written, in a buffer that grows; Release frees it.
struct StepLine {
  char* Data;
  DWORD Size;
  DWORD Capacity;
};
void ReleaseStepLine(StepLine* line);

// Appends the operation's line, without its line feed. 0 or 8.
DWORD FormatRegistryValue(const RegistryValueOp& op, StepLine* line);
DWORD FormatFileType(const FileTypeOp& op, StepLine* line);
DWORD FormatPathEntry(const PathEntryOp& op, StepLine* line);
DWORD FormatShortcut(const ShortcutOp& op, StepLine* line);

// The kind a record line names (its first field); false for none of these.
bool StepLineKind(const char* line, DWORD bytes, StepKind* kind);

// Reads a line Format wrote into a zeroed operation. 0; 13 for a line that
// is not one; 8 for memory (the operation is released then).
DWORD ParseRegistryValue(const char* line, DWORD bytes, RegistryValueOp* op);
DWORD ParseFileType(const char* line, DWORD bytes, FileTypeOp* op);
DWORD ParsePathEntry(const char* line, DWORD bytes, PathEntryOp* op);
DWORD ParseShortcut(const char* line, DWORD bytes, ShortcutOp* op);

// A step's operation of whichever kind, and its kind's calls over it.
struct StepOp {
  StepKind Kind;
  RegistryValueOp Value;
  FileTypeOp Type;
  PathEntryOp Path;
  ShortcutOp Shortcut;
};
// Zero-filled but for its kind; null for memory. Free: harmless on null.
StepOp* NewStepOp(StepKind kind);
void FreeStepOp(StepOp* op);
DWORD PrepareStepOp(StepOp* op);
DWORD ApplyStepOp(StepOp* op);
DWORD UndoStepOp(const StepOp& op);
DWORD RemoveStepOp(const StepOp& op);
DWORD FormatStepOp(const StepOp& op, StepLine* line);
// A record line, or a step of the description, into a new operation
// (*out null on a failure): Parse*'s and Plan*'s codes.
DWORD ParseStepOp(const char* line, DWORD bytes, StepOp** out);
DWORD PlanStepOp(const PackageStep& step, const StepContext& context, StepOp** out);

// Joins up to three texts into `out` (`room` characters): 0, or 206 with
// `out` emptied when they do not fit. The kinds' one way to make a path or
// key from parts.
DWORD Concat(WCHAR* out, DWORD room, LPCWSTR a, LPCWSTR b, LPCWSTR c = KEL_W(""));
