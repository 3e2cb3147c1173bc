// The uninstaller's run (/uninstall): the product's files removed as its
// recorded list names them, then its registration, from a copy of the
// uninstaller that the one in the target starts.
#pragma once

#include "kel/engine_options.h"
#include "kel/platform.h"

#include "engine_log.h"
#include "files_in_use.h"
#include "progress_ui.h"

// What a removal tells its window as it goes, and what it left: filled by
// RemoveRecordedFiles. Zero-filled before the run; Step may be null.
constexpr int RemovalLeftChars = 1024;
// Why a file was left.
enum class LeftReason { Changed, LinkOnItsWay, LinkAtItsName, Count };
struct RemovalReport {
  // Before each file of the list is looked at: its path, how many came
  // before it and how many files the list names.
  void (*Step)(void* context, LPCWSTR path, DWORD done, DWORD total);
  void* Context;
  // The reasons in the user's words, for LeftText; null: the log's English.
  LPCWSTR Why[static_cast<int>(LeftReason::Count)];
  DWORD Removed;
  DWORD Left;
  // The first of what was left, one a line: its path below the location and
  // why ("keep.txt (changed since it was installed)"); cut at a whole line.
  WCHAR LeftText[RemovalLeftChars];
  DWORD LeftNamed;  // how many LeftText names
};

// Removes what the list at <location>\uninstall.kel recorded: each file whose
// size and last-write time are as recorded (a changed or foreign file is left
// and named in the log, as is one with a link or junction on its way from
// the location), then the folders that are empty, then the uninstaller
// (only when every other file of ours went: a later run needs it), then the
// list and the location itself when empty. `productCode` must be the list's. 0; 13 for a
// location that is a link or junction, a list of another product or a
// malformed one; the first failure to
// delete a file of ours (the list then stays, so that a later run can
// finish). `report` (may be null) follows it and gets what was removed and
// left.
DWORD RemoveRecordedFiles(LPCWSTR location, const WCHAR* productCode, EngineLog* log,
                          RemovalReport* report = nullptr);

// Probes (files_in_use.h) the files at `location` that RemoveRecordedFiles
// would delete, the list among them, and finishes the check; an
// uninstaller's pages call it (BeginInUseCheck first) to ask before anything
// is removed, and again after a Retry (ForgetInUse). 0 (also without a
// list: nothing would be removed); ReadRecordFile's or ParseRecord's code.
DWORD FindFilesInUse(LPCWSTR location, InUseCheck* check);

struct ProductInfo;
struct PackageParts;

// The uninstaller's file, from the image that MakeUninstallerImage made: when
// the package has a "ui" part, its bytes follow as a section ".kelui" of
// their own in the place of the payload's, so that the uninstaller shows the
// package's own texts (and nothing else of it). *file is a new block, the
// caller's to release. 0; 13 for an image not so made; 8.
DWORD MakeUninstallerFile(const BYTE* image, DWORD imageSize, const PackageParts* parts, BYTE** file,
                          DWORD* fileSize);

// The "ui" part an uninstaller's file carries (see MakeUninstallerFile);
// false when it has none.
bool FindUninstallerTexts(const BYTE* image, DWORD size, const BYTE** data, DWORD* dataSize);

// The uninstall of the product installed at `location` as one journaled
// run: first what an interrupted run left there is finished
// (RecoverTarget); then the journal says, committed, that this run removes
// the recorded files and the registration, so that a run that dies half-way
// is completed by the next run of any setup of the product or its
// uninstaller, never left half-removed while its list says it is whole.
// Before anything is written, the files it would remove are probed
// (FindFilesInUse): 32 when one is in use, nothing removed. Then
// RemoveRecordedFiles and DeleteRegistration (not on the host). 0 or the
// first failure's code. `report` as for RemoveRecordedFiles.
DWORD UninstallAt(LPCWSTR location, const ProductInfo& product, EngineLog* log, RemovalReport* report = nullptr);

// /uninstall. Run from the target, the uninstaller copies itself into a new
// folder of the temporary folder and starts that copy, which waits for this
// process to end (a running file cannot be deleted) and does the work:
// RemoveRecordedFiles at the registered InstallLocation, then the
// registration, then it schedules its own file for deletion at the next
// start of the system. 0 or the first failure's code.
//
// At UiLevel::Full the uninstaller asks "Remove <product>?" before it starts
// the copy (No: 1223, nothing removed), and the copy shows the progress and
// then what it removed or left, or why it stopped; at Progress the copy
// shows the progress only; at None nothing is shown. Where no window can be
// made the run goes on without one, as a setup does.
DWORD RunUninstall(const EngineOptions& options, UiLevel level, EngineLog* log);

// The copy's wait for the uninstaller that started it (/kel-parent:), before
// it opens the log that process had open. 0; 1460 after a long time.
DWORD WaitForParent(const EngineOptions& options);
