// Runs a program as a debuggee and records its debug output.
//
//   harness.exe [/swap WHEN REPLACEMENT] OUTPUT COMMAND-LINE...
//
// Everything after OUTPUT is the debuggee's command line, exactly as it
// stands in the harness's own. Every OUTPUT_DEBUG_STRING_EVENT is appended to
// OUTPUT ("-": standard output) as raw bytes, without separators, so a file
// holding one message is that message and nothing else. The harness exits
// with the debuggee's exit code; its own failures print to standard error
// and exit with 253.
//
// With /swap the harness plays a process of the same user that swaps the
// setup file while it runs: it renames the debuggee's program file (the
// first word of its command line) to "<file>.old" and copies REPLACEMENT to
// its path, at the moment WHEN names:
//
//   suspended      after the process is created, before it runs
//   called         when the engine is called (engine_call_gate.h), holding
//                  the engine until the attempt is over
//   exists:FILE    as soon as FILE exists (say, a file the engine installs)
//   loaded         when the engine library is loaded, before it is called
//                  (the first library load once %TEMP%\Kel-XXXX.dll, the
//                  Loader's name for it, exists), the debuggee stopped
//
// WHEN prefixed with "folder:" swaps the file's folder instead: renames it to
// "<folder>.old", creates a folder at its name and copies REPLACEMENT there
// under the file's name, as a renamed folder or a re-pointed link on the
// path would do to a file that is held open.
//
// and prints, on standard output, the error of each step ("rename: 32",
// "copy: 32"; 0 for success), for exists: also the size FILE had once the
// attempt was over ("watched: BYTES"), and, after the debuggee has exited,
// whether its file could be renamed again ("released: 0"; the harness
// renames it back). A trigger that never came prints no attempt.
//
// A debugger is needed because OutputDebugStringW goes nowhere under Wine
// otherwise, and message boxes return at once there, so nothing blocks.
#include "kel/platform.h"

#include "engine_call_gate.h"

namespace {

constexpr UINT HarnessFailed = 253;

void Emit(DWORD standardHandle, const char* format, ...) {
  // wvsprintfA writes at most 1,024 characters and the NUL.
  char text[1025];
  va_list arguments;
  va_start(arguments, format);
  int length = wvsprintfA(text, format, arguments);
  va_end(arguments);
  DWORD written = 0;
  WriteFile(GetStdHandle(standardHandle), text, static_cast<DWORD>(length), &written, nullptr);
}

void Complain(const char* what, DWORD code) {
  Emit(STD_ERROR_HANDLE, "harness: %s failed with error %lu\r\n", what, code);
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

// ---- /swap --------------------------------------------------------------

enum class SwapMoment { None, Suspended, Called, FileExists, EngineLoaded };

// A change the notification missed is still seen this often.
constexpr DWORD WatchRecheckPause = 10;

struct Swap {
  SwapMoment When;
  bool SwapsFolder;  // "folder:": the setup's folder is swapped, not the file
  WCHAR Folder[MAX_PATH];
  WCHAR MovedFolder[MAX_PATH + 16];
  WCHAR Setup[MAX_PATH];
  WCHAR Moved[MAX_PATH + 16];
  WCHAR Replacement[MAX_PATH];
  WCHAR Watched[MAX_PATH];
  HANDLE Process;
  HANDLE Called;  // the engine call gate, for SwapMoment::Called
  HANDLE Go;
  bool Failed;    // the harness's own failure, reported on standard error
  WCHAR Engine[MAX_PATH + 16];  // for SwapMoment::EngineLoaded
  bool Tried;
};

bool StartsWith(LPCWSTR text, LPCWSTR prefix) {
  for (; *prefix != 0; ++prefix, ++text) {
    if (*text != *prefix) return false;
  }
  return true;
}

bool ReadSwapMoment(LPCWSTR when, Swap* swap) {
  if (StartsWith(when, L"folder:")) {
    swap->SwapsFolder = true;
    when += 7;
  }
  if (lstrcmpW(when, L"suspended") == 0) {
    swap->When = SwapMoment::Suspended;
  } else if (lstrcmpW(when, L"called") == 0) {
    swap->When = SwapMoment::Called;
  } else if (lstrcmpW(when, L"loaded") == 0) {
    swap->When = SwapMoment::EngineLoaded;
  } else if (StartsWith(when, L"exists:") && when[7] != 0) {
    swap->When = SwapMoment::FileExists;
    lstrcpynW(swap->Watched, when + 7, MAX_PATH);
  } else {
    return false;
  }
  return true;
}

// A failed call's code, never 0.
DWORD Outcome(BOOL succeeded) {
  return succeeded ? ERROR_SUCCESS : FailedCallCode(ERROR_GEN_FAILURE);
}

// What another process of the same user can do to a setup in a folder it may
// write to: move the file aside and put another one at its path. The copy is
// tried even when the rename failed, so a file that could be overwritten in
// place shows too.
void TrySwap(const Swap& swap) {
  if (swap.SwapsFolder) {
    Emit(STD_OUTPUT_HANDLE, "rename: %lu\n", Outcome(MoveFileW(swap.Folder, swap.MovedFolder)));
    Emit(STD_OUTPUT_HANDLE, "copy: %lu\n",
         Outcome(CreateDirectoryW(swap.Folder, nullptr) &&
                 CopyFileW(swap.Replacement, swap.Setup, FALSE)));
    return;
  }
  Emit(STD_OUTPUT_HANDLE, "rename: %lu\n", Outcome(MoveFileW(swap.Setup, swap.Moved)));
  Emit(STD_OUTPUT_HANDLE, "copy: %lu\n", Outcome(CopyFileW(swap.Replacement, swap.Setup, FALSE)));
}

// True once the watched file exists; false when the debuggee ended first or
// the folder cannot be watched.
bool WaitForWatchedFile(Swap* swap) {
  WCHAR folder[MAX_PATH];
  lstrcpynW(folder, swap->Watched, MAX_PATH);
  int end = lstrlenW(folder);
  while (end > 0 && folder[end] != L'\\') --end;
  folder[end] = 0;
  // The file's folder may not stand yet (an engine's staging folder is made
  // as it starts): the nearest folder that does is watched with its subtree.
  while (end > 0 && GetFileAttributesW(folder) == INVALID_FILE_ATTRIBUTES) {
    while (end > 0 && folder[end] != L'\\') --end;
    folder[end] = 0;
  }
  HANDLE change = FindFirstChangeNotificationW(
      folder, TRUE, FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME);
  if (change == INVALID_HANDLE_VALUE) {
    Complain("watching the folder of the watched file", GetLastError());
    swap->Failed = true;
    return false;
  }
  HANDLE handles[2] = {change, swap->Process};
  bool exists = false;
  for (;;) {
    if (GetFileAttributesW(swap->Watched) != INVALID_FILE_ATTRIBUTES) {
      exists = true;
      break;
    }
    DWORD woke = WaitForMultipleObjects(2, handles, FALSE, WatchRecheckPause);
    if (woke == WAIT_OBJECT_0 + 1) break;
    if (woke == WAIT_OBJECT_0 && !FindNextChangeNotification(change)) {
      Complain("FindNextChangeNotification", GetLastError());
      swap->Failed = true;
      break;
    }
  }
  FindCloseChangeNotification(change);
  return exists;
}

DWORD WINAPI SwapWhenDue(void* context) {
  Swap* swap = static_cast<Swap*>(context);
  if (swap->When == SwapMoment::Called) {
    HANDLE handles[2] = {swap->Called, swap->Process};
    if (WaitForMultipleObjects(2, handles, FALSE, INFINITE) == WAIT_OBJECT_0) TrySwap(*swap);
    SetEvent(swap->Go);
  } else if (WaitForWatchedFile(swap)) {
    TrySwap(*swap);
    // How far the debuggee had got: a file still growing was being written.
    WIN32_FILE_ATTRIBUTE_DATA data;
    DWORD size = 0;
    if (GetFileAttributesExW(swap->Watched, GetFileExInfoStandard, &data)) {
      size = data.nFileSizeHigh != 0 ? MAXDWORD : data.nFileSizeLow;
    }
    Emit(STD_OUTPUT_HANDLE, "watched: %lu\n", size);
  }
  return 0;
}

// Everything the swap needs before the suspended debuggee runs; for
// "suspended", the swap itself. The thread, when one is started, is returned
// in *thread.
bool PrepareSwap(Swap* swap, const PROCESS_INFORMATION& process, HANDLE* thread) {
  *thread = nullptr;
  swap->Process = process.hProcess;
  if (swap->When == SwapMoment::Suspended) {
    TrySwap(*swap);
    return true;
  }
  if (swap->When == SwapMoment::EngineLoaded) {
    // The Loader's name for the engine file: its process id folded to 16 bits.
    DWORD length = GetTempPathW(MAX_PATH, swap->Engine);
    if (length == 0 || length >= MAX_PATH) {
      Complain("GetTempPathW", GetLastError());
      return false;
    }
    DWORD id = process.dwProcessId;
    wsprintfW(swap->Engine + length, L"Kel-%04X.dll", (id >> 16) ^ (id & 0xFFFFu));
    return true;
  }
  if (swap->When == SwapMoment::Called) {
    WCHAR name[EngineCallGateNameChars];
    FormatEngineCalledEventName(name, process.dwProcessId);
    swap->Called = CreateEventW(nullptr, TRUE, FALSE, name);
    FormatEngineGoEventName(name, process.dwProcessId);
    swap->Go = CreateEventW(nullptr, TRUE, FALSE, name);
    if (swap->Called == nullptr || swap->Go == nullptr) {
      Complain("creating the engine call gate", GetLastError());
      return false;
    }
  }
  *thread = CreateThread(nullptr, 0, SwapWhenDue, swap, 0, nullptr);
  if (*thread == nullptr) {
    Complain("CreateThread", GetLastError());
    return false;
  }
  return true;
}

// Once the debuggee is gone nothing of it may hold its file: it can be
// renamed again (and is renamed back).
bool ReportReleased(const Swap& swap) {
  WCHAR aside[MAX_PATH + 16];
  wsprintfW(aside, L"%s.released", swap.Setup);
  BOOL renamed = MoveFileW(swap.Setup, aside);
  Emit(STD_OUTPUT_HANDLE, "released: %lu\n", Outcome(renamed));
  if (renamed && !MoveFileW(aside, swap.Setup)) {
    Complain("renaming the setup file back", GetLastError());
    return false;
  }
  return true;
}

}  // namespace

int main() {
  LPWSTR commandLine = GetCommandLineW();
  LPWSTR outputArgument = SkipArgument(commandLine);
  Swap swap = {};
  WCHAR word[MAX_PATH];
  bool usable = true;
  if (CopyFirstArgument(outputArgument, SkipArgument(outputArgument), word, MAX_PATH) &&
      lstrcmpW(word, L"/swap") == 0) {
    LPWSTR when = SkipArgument(outputArgument);
    LPWSTR replacement = SkipArgument(when);
    outputArgument = SkipArgument(replacement);
    usable = CopyFirstArgument(when, replacement, word, MAX_PATH) && ReadSwapMoment(word, &swap) &&
             CopyFirstArgument(replacement, outputArgument, swap.Replacement, MAX_PATH);
  }
  LPWSTR debuggeeLine = SkipArgument(outputArgument);
  WCHAR outputPath[MAX_PATH];
  if (usable && swap.When != SwapMoment::None) {
    usable = CopyFirstArgument(debuggeeLine, debuggeeLine + lstrlenW(debuggeeLine), swap.Setup,
                               MAX_PATH);
    wsprintfW(swap.Moved, L"%s.old", swap.Setup);
    lstrcpynW(swap.Folder, swap.Setup, MAX_PATH);
    int end = lstrlenW(swap.Folder);
    while (end > 0 && swap.Folder[end] != L'\\') --end;
    swap.Folder[end] = 0;
    wsprintfW(swap.MovedFolder, L"%s.old", swap.Folder);
  }
  if (!usable || !CopyFirstArgument(outputArgument, debuggeeLine, outputPath, MAX_PATH) ||
      *debuggeeLine == 0) {
    Complain("usage: harness.exe [/swap WHEN REPLACEMENT] OUTPUT COMMAND-LINE...; "
             "reading the arguments",
             ERROR_BAD_ARGUMENTS);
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
  // A swap is prepared while the debuggee cannot run yet.
  DWORD creation = DEBUG_ONLY_THIS_PROCESS | (swap.When != SwapMoment::None ? CREATE_SUSPENDED : 0);
  if (!CreateProcessW(nullptr, debuggeeLine, nullptr, nullptr, FALSE, creation, nullptr, nullptr,
                      &startup, &process)) {
    Complain("CreateProcessW", GetLastError());
    return HarnessFailed;
  }
  HANDLE swapThread = nullptr;
  if (swap.When != SwapMoment::None) {
    // The harness's exit takes the debuggee with it.
    if (!PrepareSwap(&swap, process, &swapThread)) return HarnessFailed;
    ResumeThread(process.hThread);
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
        if (swap.When == SwapMoment::EngineLoaded && !swap.Tried &&
            GetFileAttributesW(swap.Engine) != INVALID_FILE_ATTRIBUTES) {
          swap.Tried = true;
          TrySwap(swap);
        }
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

  bool swapped = true;
  if (swap.When != SwapMoment::None) {
    if (swapThread != nullptr) {
      WaitForSingleObject(swapThread, INFINITE);
      CloseHandle(swapThread);
    }
    // Gone for good, its handles closed.
    WaitForSingleObject(process.hProcess, INFINITE);
    swapped = !swap.Failed && ReportReleased(swap);
    if (swap.Called != nullptr) CloseHandle(swap.Called);
    if (swap.Go != nullptr) CloseHandle(swap.Go);
  }

  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  if (output != GetStdHandle(STD_OUTPUT_HANDLE)) CloseHandle(output);
  if (!recorded) {
    Complain("recording a debug string", GetLastError());
    return HarnessFailed;
  }
  if (!swapped) return HarnessFailed;
  return static_cast<int>(exitCode);
}
