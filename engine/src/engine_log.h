// The engine's log (/log:): UTF-8 lines, shared by the installation, the
// registration and the uninstaller so that one file tells the whole run.
#pragma once

#include "kel/platform.h"

constexpr DWORD LogLineChars = 1024;

struct EngineLog {
  HANDLE File;    // INVALID_HANDLE_VALUE: no log asked for
  DWORD Result;   // the first failed write
  WCHAR Failure[LogLineChars];  // the first failed step and its path, for the failure window
};

// Opens the log at `path` for log->File: a new file, or the end of the one
// there when `append`. Never through what is planted at the path for an
// elevated run to write elsewhere: the name is opened itself, never followed
// (FILE_FLAG_OPEN_REPARSE_POINT), and refused (1921, nothing written) when it
// is a link, a junction or a folder, or when the file has another name (a
// hard link to someone else's file); only then is an old log emptied.
// 0 with log->File open; else log->File stays INVALID_HANDLE_VALUE and the
// result is that code or CreateFileW's.
DWORD OpenEngineLog(EngineLog* log, LPCWSTR path, bool append);

void LogBytes(EngineLog* log, const char* bytes, DWORD count);
// Wide text as UTF-8, of any length.
void LogWide(EngineLog* log, LPCWSTR text, int chars);
// A wvsprintfW line of up to 1,023 characters (longer ones are cut).
void LogLine(EngineLog* log, LPCWSTR format, ...);
// Where the Loader put this library.
void LogOwnFile(EngineLog* log);
// Keeps the first failure's words (the step and its path) for the user.
void NoteFailure(EngineLog* log, LPCWSTR what, LPCWSTR path);
// Logs "failed: <what> <path>: error <code> <name>" when `result` is not 0,
// keeping the first failure's step and path in log->Failure for the user;
// returns `result`.
DWORD LogResult(EngineLog* log, LPCWSTR what, LPCWSTR path, DWORD result);
