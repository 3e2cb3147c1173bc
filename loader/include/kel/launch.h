// The launch sequence of a setup executable: find the engine archive in the
// running image, hold the setup file as that image, extract the engine
// library to the temporary folder, load it, call KelRunInstallerW with the
// engine command line, clean up, and give the exit code. LoaderMain, the
// executable's entry point, ends the process with it.
#pragma once

#include "kel/archive.h"
#include "kel/held_file.h"
#include "kel/platform.h"

// Exit codes of the Loader's own failures; any other value is the engine's.
constexpr DWORD ExitSystemQueryFailed = 255;  // setup path or temporary folder not had
constexpr DWORD ExitBadSetupImage = 254;      // no valid signature or no usable .kelstub
constexpr DWORD ExitEngineNotStarted = 249;   // engine not extracted, loaded or found

// The engine library's entry point, looked up by its decorated name.
typedef DWORD(WINAPI* KelRunInstallerWProc)(LPCWSTR commandLine, DWORD reserved);
constexpr const char* EngineEntryPointName = "_KelRunInstallerW@8";

// "Kel-%04X.dll" from the process id folded to 16 bits, written at `at`
// (room for 13 characters).
void FormatEngineFileName(WCHAR* at, DWORD processId);

// Formats with the platform's wvsprintfW (%u, %s) into 1,032 characters,
// sends the text to the debugger output and shows it in a message box
// captioned "KEL Loader". Reports; sets nothing.
void ReportError(LPCWSTR format, ...);

// Holds the setup file as the image the system started, from before the
// Loader first reads it by path until the engine has returned: opens
// `setupPath` for reading without write or delete sharing and proves, while
// holding it, that it is the running image's file (ntdll's
// NtAreMappedFilesTheSame over a one-byte view of it and the image). On 0,
// *held is the handle for the caller to close once the engine has returned;
// otherwise it is INVALID_HANDLE_VALUE and the result is CreateFileW's code
// (32 while another process has the file open for writing), the mapping's
// code, or ERROR_FILE_INVALID (1006) when the file is not the image's or
// ntdll lacks the call.
DWORD HoldSetupFile(LPCWSTR setupPath, HANDLE* held);

// Holds the extracted engine file as it is until the caller has loaded it:
// HoldFileAsWritten over the bytes the extraction wrote (`expected`,
// ExtractEntryKeeping), with its results. On 0, *pinned is the handle for
// the caller to close once LoadLibraryW has mapped the file.
inline DWORD PinEngineFile(LPCWSTR enginePath, const EntryBytes* expected, HANDLE* pinned) {
  return HoldFileAsWritten(enginePath, expected->Data, expected->Size, pinned);
}

// Runs the whole sequence, clean-up included, and returns the exit code.
// Reports at most one failure.
DWORD RunLaunchSequence();

#if defined(_WIN32)
// The executable's entry point (no C runtime start-up); never returns.
extern "C" void WINAPI LoaderMain();
#endif
