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
