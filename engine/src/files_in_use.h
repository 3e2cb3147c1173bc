// Which of the files a run is about to replace or remove are in use, found
// before the first of them is touched, so that the run can stop with
// nothing changed instead of replacing a file under a running program or
// failing half-way through its commit.
//
// Two ways of finding them, both used:
// - a probe of each file: an open for the right to delete it that shares
//   everything, which fails (32) exactly when another program's open denies
//   the rename or the deletion the commit will do; nothing is moved;
// - the system's Restart Manager (rstrtmgr.dll from the system folder,
//   bound at run time), where it exists: it names the programs that have
//   the files open or loaded (a running program or a library it loaded can
//   be renamed, so the probe alone does not see those), and can close
//   them and restart them once the run is over.
//
// Usage: zero-fill, BeginInUseCheck, ProbeFileInUse for each file, then
// FinishInUseCheck; to look again (Retry), ForgetInUse and the same probes;
// EndInUseCheck on every path.
#pragma once

#include "kel/engine_options.h"
#include "kel/platform.h"

#include "engine_log.h"

constexpr DWORD InUseShownFiles = 4;     // the files a page names; the log names every one
constexpr DWORD InUseProgramLimit = 8;   // the programs a page names
constexpr int InUseProgramChars = 256;

struct InUseProgram {
  DWORD ProcessId;
  bool Restartable;  // the Restart Manager can restart it after closing it
  WCHAR Name[InUseProgramChars];
};

struct RestartManager;

struct InUseCheck {
  EngineLog* Log;
  DWORD Files;                 // files the probe found in use
  WCHAR* Shown;                // the first InUseShownFiles of them, EnginePathChars each (heap)
  DWORD Programs;              // programs the Restart Manager named (at most InUseProgramLimit kept)
  DWORD ProgramsFound;         // how many it named in all
  InUseProgram Program[InUseProgramLimit];
  RestartManager* Manager;     // null: none on this system
  bool Registered;             // the files are registered with the Restart Manager's session
  bool ShutDown;               // the programs were closed by this run: restart them at the end
  DWORD Probed;                // files probed in the last pass
};

// Prepares a check; where the Restart Manager exists, starts its session
// (logged; a system without one, or a session that cannot start, leaves the
// probe alone). 0; 8 for memory.
DWORD BeginInUseCheck(InUseCheck* check, EngineLog* log);

// Probes the file at `path` (a path that does not stand, or a folder, is not
// in use) and, on the first pass, registers it with the Restart Manager.
// A file found in use is logged and counted. 0: a file the probe cannot
// open for another reason is the commit's to report.
DWORD ProbeFileInUse(InUseCheck* check, LPCWSTR path);

// Once every file is probed: asks the Restart Manager which programs hold
// them. 0 (a Restart Manager that cannot answer is logged and left out).
DWORD FinishInUseCheck(InUseCheck* check);

// Whether anything was found in use.
inline bool AnyInUse(const InUseCheck& check) { return check.Files != 0 || check.ProgramsFound != 0; }

// Whether the programs can be closed here and restarted after: the Restart
// Manager named them all, and each of them can be restarted.
bool CanClosePrograms(const InUseCheck& check);

// Before a second look: forgets what was found (the Restart Manager's
// session and its files stay).
void ForgetInUse(InUseCheck* check);

// Asks the programs the Restart Manager named to close (never forced: a
// program that refuses keeps its files, and a Retry finds them again). 0 or
// the Restart Manager's code (logged).
DWORD CloseProgramsInUse(InUseCheck* check);

// The programs this run closed are restarted, and the Restart Manager's
// session ended; harmless twice.
void EndInUseCheck(InUseCheck* check);

// The result a run that cannot ask the user returns for files in use: 32
// (ERROR_SHARING_VIOLATION), after a log line that says what was found and
// the failure's words for the failure page.
DWORD RefuseFilesInUse(const InUseCheck& check, LPCWSTR folder);
