// The uninstaller's run (/uninstall): the product's files removed as its
// recorded list names them, then its registration, from a copy of the
// uninstaller that the one in the target starts.
#pragma once

#include "kel/engine_options.h"
#include "kel/platform.h"

#include "engine_log.h"
#include "files_in_use.h"

// Removes what the list at <location>\uninstall.kel recorded: each file whose
// size and last-write time are as recorded (a changed or foreign file is left
// and named in the log, as is one with a link or junction on its way from
// the location), then the folders that are empty, then the list and the
// location itself when empty. `productCode` must be the list's. 0; 13 for a
// location that is a link or junction, a list of another product or a
// malformed one; the first failure to
// delete a file of ours (the list then stays, so that a later run can
// finish).
DWORD RemoveRecordedFiles(LPCWSTR location, const WCHAR* productCode, EngineLog* log);

// Probes (files_in_use.h) the files at `location` that RemoveRecordedFiles
// would delete, the list among them, and finishes the check; an
// uninstaller's pages call it (BeginInUseCheck first) to ask before anything
// is removed, and again after a Retry (ForgetInUse). 0 (also without a
// list: nothing would be removed); ReadRecordFile's or ParseRecord's code.
DWORD FindFilesInUse(LPCWSTR location, InUseCheck* check);

struct ProductInfo;

// The uninstall of the product installed at `location` as one journaled
// run: first what an interrupted run left there is finished
// (RecoverTarget); then the journal says, committed, that this run removes
// the recorded files and the registration, so that a run that dies half-way
// is completed by the next run of any setup of the product or its
// uninstaller, never left half-removed while its list says it is whole.
// Before anything is written, the files it would remove are probed
// (FindFilesInUse): 32 when one is in use, nothing removed. Then
// RemoveRecordedFiles and DeleteRegistration (not on the host). 0 or the
// first failure's code.
DWORD UninstallAt(LPCWSTR location, const ProductInfo& product, EngineLog* log);

// /uninstall. Run from the target, the uninstaller copies itself into a new
// folder of the temporary folder and starts that copy, which waits for this
// process to end (a running file cannot be deleted) and does the work:
// RemoveRecordedFiles at the registered InstallLocation, then the
// registration, then it schedules its own file for deletion at the next
// start of the system. 0 or the first failure's code.
DWORD RunUninstall(const EngineOptions& options, EngineLog* log);

// The copy's wait for the uninstaller that started it (/kel-parent:), before
// it opens the log that process had open. 0; 1460 after a long time.
DWORD WaitForParent(const EngineOptions& options);
