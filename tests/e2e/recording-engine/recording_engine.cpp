// A test engine that installs nothing but a record of what it was given, so
// that a test whose setup file is swapped for another package can tell which
// package's engine ran, with which command line, and which file it found at
// /d:. It writes to /log:
//
//   engine: A                      (the build: A or B)
//   command line: <as received>
//
// and copies the file named by /d: to <target>\setup-as-read.exe, reading
// it the way an engine reads its package (GENERIC_READ, FILE_SHARE_READ).
// When the harness holds the call (engine_call_gate.h), the engine first
// signals that it has been called and waits until the harness lets it go.
#include "kel/common.h"

#include "engine_call_gate.h"
#include "kel/engine_options.h"

namespace {

constexpr DWORD CopyBlockBytes = 65536;

void WaitAtTheGate() {
  WCHAR name[EngineCallGateNameChars];
  FormatEngineCalledEventName(name, GetCurrentProcessId());
  HANDLE called = OpenEventW(EVENT_MODIFY_STATE, FALSE, name);
  if (called == nullptr) return;
  FormatEngineGoEventName(name, GetCurrentProcessId());
  HANDLE go = OpenEventW(SYNCHRONIZE, FALSE, name);
  SetEvent(called);
  if (go != nullptr) {
    WaitForSingleObject(go, EngineCallGateTimeout);
    CloseHandle(go);
  }
  CloseHandle(called);
}

DWORD WriteAll(HANDLE file, const void* data, DWORD size) {
  const BYTE* bytes = static_cast<const BYTE*>(data);
  while (size > 0) {
    DWORD written = 0;
    if (!WriteFile(file, bytes, size, &written, nullptr)) return FailedCallCode(ERROR_WRITE_FAULT);
    if (written == 0) return ERROR_HANDLE_DISK_FULL;
    bytes += written;
    size -= written;
  }
  return ERROR_SUCCESS;
}

DWORD WriteWide(HANDLE file, LPCWSTR text) {
  int chars = lstrlenW(text);
  if (chars == 0) return ERROR_SUCCESS;
  int bytes = WideCharToMultiByte(CP_UTF8, 0, text, chars, nullptr, 0, nullptr, nullptr);
  if (bytes <= 0) return FailedCallCode(ERROR_NO_UNICODE_TRANSLATION);
  char* utf8 = static_cast<char*>(HeapAllocZero(static_cast<SIZE_T>(bytes)));
  if (utf8 == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  WideCharToMultiByte(CP_UTF8, 0, text, chars, utf8, bytes, nullptr, nullptr);
  DWORD result = WriteAll(file, utf8, static_cast<DWORD>(bytes));
  HeapRelease(utf8);
  return result;
}

DWORD WriteRecord(LPCWSTR logPath, LPCWSTR commandLine) {
  HANDLE log = CreateFileW(logPath, GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (log == INVALID_HANDLE_VALUE) return FailedCallCode(ERROR_FILE_NOT_FOUND);
  static const char kName[] = "engine: " KEL_RECORDING_ENGINE_NAME "\ncommand line: ";
  DWORD result = WriteAll(log, kName, sizeof kName - 1);
  if (result == ERROR_SUCCESS) result = WriteWide(log, commandLine);
  if (result == ERROR_SUCCESS) result = WriteAll(log, "\n", 1);
  CloseHandle(log);
  return result;
}

DWORD CopySetupFile(LPCWSTR setupPath, LPCWSTR targetFolder) {
  WCHAR copyPath[EnginePathChars + 32];
  wsprintfW(copyPath, L"%s\\setup-as-read.exe", targetFolder);
  HANDLE setup = CreateFileW(setupPath, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
  if (setup == INVALID_HANDLE_VALUE) return FailedCallCode(ERROR_FILE_NOT_FOUND);
  DWORD result = ERROR_SUCCESS;
  HANDLE copy = CreateFileW(copyPath, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (copy == INVALID_HANDLE_VALUE) result = FailedCallCode(ERROR_FILE_NOT_FOUND);
  BYTE* block = nullptr;
  if (result == ERROR_SUCCESS) {
    block = static_cast<BYTE*>(HeapAllocZero(CopyBlockBytes));
    if (block == nullptr) result = ERROR_NOT_ENOUGH_MEMORY;
  }
  while (result == ERROR_SUCCESS) {
    DWORD read = 0;
    if (!ReadFile(setup, block, CopyBlockBytes, &read, nullptr)) {
      result = FailedCallCode(ERROR_READ_FAULT);
    } else if (read == 0) {
      break;
    } else {
      result = WriteAll(copy, block, read);
    }
  }
  HeapRelease(block);
  if (copy != INVALID_HANDLE_VALUE) CloseHandle(copy);
  CloseHandle(setup);
  return result;
}

}  // namespace

extern "C" DWORD WINAPI KelRunInstallerW(LPCWSTR commandLine, DWORD) {
  WaitAtTheGate();
  static EngineOptions options;
  // A test engine of packages without a trailer: the whole line is read.
  DWORD result = ParseEngineOptions(commandLine, nullptr, nullptr, &options);
  if (result == ERROR_SUCCESS && (options.LogPath[0] == 0 || options.TargetPath[0] == 0 ||
                                  options.SetupPath[0] == 0)) {
    result = ERROR_INVALID_PARAMETER;
  }
  if (result == ERROR_SUCCESS) result = WriteRecord(options.LogPath, commandLine);
  if (result == ERROR_SUCCESS) result = CopySetupFile(options.SetupPath, options.TargetPath);
  return result;
}
