// Test controls of the POSIX platform layer: fault injection, records of what
// the code sent to the user or a window, and the few facts of the "running
// process" that a test must be able to set. Everything is off until a test
// turns it on; KelFaultReset() turns it all off again. Host builds only.
#pragma once

#include "kel/platform.h"

#if defined(_WIN32)
#error "kel/fault.h is for host builds; Windows tests run against the real API"
#endif

enum class KelOp : unsigned {
  HeapAlloc,
  CreateFile,
  ReadFile,
  WriteFile,
  SetFilePointer,
  GetFileSize,
  CloseHandle,
  CreateFileMapping,
  MapViewOfFile,
  GetFileAttributes,
  SetFileAttributes,
  SetFileTime,
  DeleteFile,  // DeleteFileW, and a handle's FileDispositionInfo: each deletion
  GetTempPath,
  GetModuleFileName,
  LoadLibrary,
  GetProcAddress,
  FreeLibrary,
  MultiByteToWideChar,
  GetFileVersionInfoSize,
  GetFileVersionInfo,
  VerQueryValue,
  NtAreMappedFilesTheSame,
  UnmapViewOfFile,
  GetModuleHandle,
  SetFileInformation,  // SetFileInformationByHandle's renames and attributes
  FindFile,            // FindFirstFileW and FindNextFileW
  CreateThread,
  Count
};

// Calls of op number n, n+1, ..., n+times-1 counted from now (n = 1 is the
// next call) fail: the call does nothing, sets `code` as the last error and
// returns the operation's failure value. NtAreMappedFilesTheSame, which sets
// no last error, returns `code` as its status instead. A new call for the
// same op replaces the earlier plan.
void KelFaultFail(KelOp op, unsigned n, DWORD code, unsigned times = 1);

// Before call number n of op (counted from now, n = 1 is the next call) does
// anything, `call` runs once: a test's way to change the world at a chosen
// moment of the code under test. A new call for the same op replaces it.
void KelFaultCallBefore(KelOp op, unsigned n, void (*call)());

// ReadFile or WriteFile move at most maxBytes per call from now on; for
// WriteFile, 0 makes every call succeed having written nothing. For
// HeapAlloc, a block of more than maxBytes fails with ERROR_NOT_ENOUGH_MEMORY,
// as in a process whose address space has no such room (a fuzzer's memory
// cap stays out of reach that way). Pass KelNoLimit to lift the limit.
constexpr DWORD KelNoLimit = 0xFFFFFFFFu;
void KelFaultLimitTransfer(KelOp op, DWORD maxBytes);

// What the code under test holds of the platform at this moment: heap
// blocks not released, open handles (files and mappings; a mapping whose
// handle is closed counts while a view of it lives), mapped views (not the
// running image's) and libraries loaded through LoadLibraryW. Two snapshots
// around a call show what it leaked.
struct KelLiveResources {
  unsigned HeapBlocks;
  unsigned Handles;
  unsigned Views;
  unsigned Libraries;
  bool operator==(const KelLiveResources&) const = default;
};
KelLiveResources KelLive();

// Ends the process at once (_exit with KelDeathExitCode, nothing flushed or
// released, as a killed process ends) before the n-th counted call of any op
// from now; 0 turns it off. A test's way to die at every point of a run,
// in a forked child.
constexpr int KelDeathExitCode = 86;
void KelFaultExitAt(unsigned n);
// Counted calls of every op since the last reset.
unsigned KelFaultAllCalls();

// Calls made of op since the last reset (failed ones included).
unsigned KelFaultCalls(KelOp op);

// ReadFile calls made since the last reset through handles of the file that
// `path` names now (by identity, so they count across renames); 0 for a
// missing file.
unsigned KelFileReadCalls(LPCWSTR path);
// Those of them made through a handle opened with FILE_FLAG_SEQUENTIAL_SCAN.
unsigned KelFileSequentialReadCalls(LPCWSTR path);

// Lifts every fault, clears every counter and record below, and restores the
// process facts (module image, command line, temp path, process id, real sleep).
void KelFaultReset();

// Posted messages, in order.
struct KelPostedMessage {
  HWND Window;
  UINT Message;
  WPARAM WParam;
  LPARAM LParam;
};
unsigned KelPostedCount();
KelPostedMessage KelPosted(unsigned index);

// OutputDebugStringW and MessageBoxW texts, in order (copies, NUL-terminated).
unsigned KelDebugStringCount();
const WCHAR* KelDebugString(unsigned index);
struct KelMessageBox {
  HWND Owner;
  const WCHAR* Text;
  const WCHAR* Caption;
  UINT Style;
};
unsigned KelMessageBoxCount();
KelMessageBox KelMessageBoxAt(unsigned index);

// What MoveFileExW(path, NULL, MOVEFILE_DELAY_UNTIL_REBOOT) scheduled for
// deletion at the next start of the system, in order (copies of the paths).
unsigned KelScheduledDeletionCount();
const WCHAR* KelScheduledDeletion(unsigned index);

// Sleep records its calls; it pauses for real only while real sleep is on
// (off by default, so a test of a retry loop does not wait).
unsigned KelSleepCalls();
DWORD KelSleptMilliseconds();
void KelSetRealSleep(bool on);

// The running executable as GetModuleFileNameW(NULL, ...) names it and as
// GetModuleHandleW(NULL) maps it (a read-only view of the file's bytes, the
// headers where an image loader would put them). The image is the file at
// `imageFile`, or at `path` when that is null, as it is when the first
// GetModuleHandleW(NULL) maps it, as if the process started then: renaming
// or replacing the file afterwards changes the name, not the image. While
// mapped, the image's file is in use as a loaded library is (it cannot be
// written or deleted; it can be renamed). Null restores the default: the
// test program itself.
void KelSetModuleImage(LPCWSTR path, LPCWSTR imageFile = nullptr);

// GetCommandLineW's text; null restores the default.
void KelSetCommandLine(LPCWSTR commandLine);

// GetTempPathW's answer (should end in a separator); null restores the default.
void KelSetTempPath(LPCWSTR path);

// GetCurrentProcessId's answer; 0 restores the real one.
void KelSetProcessId(DWORD id);

// Keeps attribute bits in the in-process table that stands in where the file
// system refuses extended attributes, as if it did. Off again on reset.
void KelForceAttributeFallback(bool on);

// For the parts of the host platform built outside platform/ (the version
// functions over the PE reader): counts a call of `op` and tells whether the
// plan makes it fail, in which case the last error already holds the code.
bool KelFaultHit(KelOp op);
