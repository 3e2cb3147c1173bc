// The copies a run of the engine leaves in the user's temporary folder while
// it runs: the engine library the Loader extracts ("Kel-XXXX.dll", named
// after the process id) and the uninstaller's copy of itself
// ("kel-uninstall-xxxxxxxx\uninstall.exe"). Each run removes its own, but a
// run that was killed cannot; the next run removes those no longer in use.
#pragma once

#include "kel/platform.h"

#include "engine_log.h"

// Whether `name` is exactly the Loader's name for its engine copy: "Kel-",
// four upper-case hexadecimal digits, ".dll". *number is the digits' value:
// the process id of the Loader that made it, its upper 16 bits XORed with its
// lower 16.
bool IsEngineCopyName(LPCWSTR name, DWORD* number);

// Whether `name` is exactly the name of an uninstaller copy's folder:
// "kel-uninstall-" and eight lower-case hexadecimal digits.
bool IsUninstallerFolderName(LPCWSTR name);

// Whether a running process may have made the engine copy numbered `number`:
// one whose id folds to it (ids up to 2^22 are asked, and an id that cannot
// be asked about counts as running). The host knows of no process but its
// own (GetCurrentProcessId).
bool EngineCopyMayBeInUse(DWORD number);

// Removes the entry `name` of the temporary folder `folder` (ending in a
// separator), which a listing gave with `attributes`, when it is a copy of
// ours that nothing uses: an engine copy that is a plain file (no link, no
// folder) whose number no running process has (EngineCopyMayBeInUse) and
// that deletes (a loaded library or a running program does not); an
// uninstaller copy's folder (no link) whose uninstall.exe deletes, then the
// folder itself once it is empty. Every other name is passed over. Logs
// what was removed, and a copy left because it is in use. 0 when something
// was removed; 2 for a name that is not ours or not of the kind; the check's
// or the deletion's code when it stays (5: in use).
DWORD RemoveStaleCopy(LPCWSTR folder, LPCWSTR name, DWORD attributes, EngineLog* log);

// RemoveStaleCopy for every entry of the user's temporary folder. On the
// host, which lists no folders, nothing is done.
void RemoveStaleCopies(EngineLog* log);
