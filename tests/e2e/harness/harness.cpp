// Runs a program as a debuggee and records its debug output.
//
//   harness.exe OUTPUT COMMAND-LINE...
//
// Everything after OUTPUT is the debuggee's command line, exactly as it
// stands in the harness's own. Every OUTPUT_DEBUG_STRING_EVENT is appended to
// OUTPUT ("-": standard output) as raw bytes, without separators, so a file
// holding one message is that message and nothing else. The harness exits
// with the debuggee's exit code; its own failures print to standard error
// and exit with 253.
//
// A debugger is needed because OutputDebugStringW goes nowhere under Wine
// otherwise, and message boxes return at once there, so nothing blocks.
#include "kel/platform.h"

namespace {

constexpr UINT HarnessFailed = 253;

void Complain(const char* what, DWORD code) {
  char text[160];
  int length = wsprintfA(text, "harness: %s failed with error %lu\r\n", what, code);
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), text, static_cast<DWORD>(length), &written, nullptr);
}

// Steps over one argument of a command line (quoted or not) and the spaces
// after it.
LPWSTR SkipArgument(LPWSTR c) {
  while (*c == L' ' || *c == L'\t') ++c;
  bool quoted = false;
  while (*c != 0 && (quoted || (*c != L' ' && *c != L'\t'))) {
    if (*c == L'"') quoted = !quoted;
    ++c;
  }
  while (*c == L' ' || *c == L'\t') ++c;
  return c;
}

// The first argument after the program name, without quotation marks.
bool CopyFirstArgument(LPCWSTR start, LPCWSTR end, WCHAR* out, DWORD room) {
  DWORD length = 0;
  bool quoted = false;
  for (LPCWSTR c = start; c != end && (quoted || (*c != L' ' && *c != L'\t')); ++c) {
    if (*c == L'"') {
      quoted = !quoted;
      continue;
    }
    if (length + 1 >= room) return false;
    out[length++] = *c;
  }
  while (length > 0 && (out[length - 1] == L' ' || out[length - 1] == L'\t')) --length;
  out[length] = 0;
  return length > 0;
}

bool WriteAll(HANDLE file, const BYTE* data, DWORD size) {
  while (size > 0) {
    DWORD written = 0;
    if (!WriteFile(file, data, size, &written, nullptr) || written == 0) return false;
    data += written;
    size -= written;
  }
  return true;
}

// The string of an OUTPUT_DEBUG_STRING_EVENT, as UTF-8 (wide strings are
// converted; 8-bit ones, which Wine sends, are taken as they are).
bool RecordDebugString(HANDLE process, const OUTPUT_DEBUG_STRING_INFO& info, HANDLE output) {
  DWORD units = info.nDebugStringLength;
  if (units == 0) return true;
  DWORD unitSize = info.fUnicode ? 2 : 1;
  DWORD bytes = units * unitSize;
  BYTE* raw = static_cast<BYTE*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, bytes + 2));
  if (raw == nullptr) return false;
  SIZE_T read = 0;
  bool ok = ReadProcessMemory(process, info.lpDebugStringData, raw, bytes, &read) != 0;
  if (ok) {
    // nDebugStringLength counts the terminating NUL; the text is what precedes it.
    if (info.fUnicode) {
      const WCHAR* text = reinterpret_cast<const WCHAR*>(raw);
      int length = lstrlenW(text);
      int utf8Bytes = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
      char* utf8 = static_cast<char*>(HeapAlloc(GetProcessHeap(), 0, utf8Bytes + 1));
      ok = utf8 != nullptr;
      if (ok) {
        WideCharToMultiByte(CP_UTF8, 0, text, length, utf8, utf8Bytes, nullptr, nullptr);
        ok = WriteAll(output, reinterpret_cast<BYTE*>(utf8), static_cast<DWORD>(utf8Bytes));
        HeapFree(GetProcessHeap(), 0, utf8);
      }
    } else {
      ok = WriteAll(output, raw, static_cast<DWORD>(lstrlenA(reinterpret_cast<char*>(raw))));
    }
  }
  HeapFree(GetProcessHeap(), 0, raw);
  return ok;
}

}  // namespace

int main() {
  LPWSTR commandLine = GetCommandLineW();
  LPWSTR outputArgument = SkipArgument(commandLine);
  LPWSTR debuggeeLine = SkipArgument(outputArgument);
  WCHAR outputPath[MAX_PATH];
  if (!CopyFirstArgument(outputArgument, debuggeeLine, outputPath, MAX_PATH) || *debuggeeLine == 0) {
    Complain("usage: harness.exe OUTPUT COMMAND-LINE...; reading the arguments", ERROR_BAD_ARGUMENTS);
    return HarnessFailed;
  }

  HANDLE output;
  if (lstrcmpW(outputPath, L"-") == 0) {
    // WriteFile on the handle: raw bytes, no text-mode "\r\n".
    output = GetStdHandle(STD_OUTPUT_HANDLE);
  } else {
    output = CreateFileW(outputPath, GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
    if (output == INVALID_HANDLE_VALUE) {
      Complain("creating the output file", GetLastError());
      return HarnessFailed;
    }
  }

  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process = {};
  if (!CreateProcessW(nullptr, debuggeeLine, nullptr, nullptr, FALSE, DEBUG_ONLY_THIS_PROCESS,
                      nullptr, nullptr, &startup, &process)) {
    Complain("CreateProcessW", GetLastError());
    return HarnessFailed;
  }

  bool initialBreakpointSeen = false;
  bool recorded = true;
  DWORD exitCode = HarnessFailed;
  for (;;) {
    DEBUG_EVENT event;
    if (!WaitForDebugEvent(&event, INFINITE)) {
      Complain("WaitForDebugEvent", GetLastError());
      return HarnessFailed;
    }
    DWORD continueStatus = DBG_CONTINUE;
    bool done = false;
    switch (event.dwDebugEventCode) {
      case EXCEPTION_DEBUG_EVENT:
        // The system's breakpoint at start-up is ours to swallow; every other
        // exception goes back to the debuggee as if no debugger were there.
        if (!initialBreakpointSeen &&
            event.u.Exception.ExceptionRecord.ExceptionCode == EXCEPTION_BREAKPOINT) {
          initialBreakpointSeen = true;
        } else {
          continueStatus = DBG_EXCEPTION_NOT_HANDLED;
        }
        break;
      case OUTPUT_DEBUG_STRING_EVENT:
        if (!RecordDebugString(process.hProcess, event.u.DebugString, output)) recorded = false;
        break;
      // The image handles must be closed: an open handle on the engine file
      // would stop the Loader from deleting it.
      case CREATE_PROCESS_DEBUG_EVENT:
        if (event.u.CreateProcessInfo.hFile != nullptr) CloseHandle(event.u.CreateProcessInfo.hFile);
        break;
      case LOAD_DLL_DEBUG_EVENT:
        if (event.u.LoadDll.hFile != nullptr) CloseHandle(event.u.LoadDll.hFile);
        break;
      case EXIT_PROCESS_DEBUG_EVENT:
        exitCode = event.u.ExitProcess.dwExitCode;
        done = true;
        break;
      default:
        break;
    }
    ContinueDebugEvent(event.dwProcessId, event.dwThreadId, continueStatus);
    if (done) break;
  }

  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  if (output != GetStdHandle(STD_OUTPUT_HANDLE)) CloseHandle(output);
  if (!recorded) {
    Complain("recording a debug string", GetLastError());
    return HarnessFailed;
  }
  return static_cast<int>(exitCode);
}
