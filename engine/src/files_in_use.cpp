#include "files_in_use.h"

#include "kel/common.h"

#if defined(_WIN32)
#include <restartmanager.h>
#endif

#if defined(_WIN32)

namespace {

// The Restart Manager's registration goes in batches: one call for each file
// would be a round trip to its service per file.
constexpr DWORD BatchPaths = 32;

}  // namespace

struct RestartManager {
  HMODULE Module;
  DWORD Session;
  bool Started;
  DWORD(WINAPI* StartSession)(DWORD*, DWORD, WCHAR*);
  DWORD(WINAPI* RegisterResources)(DWORD, UINT, LPCWSTR*, UINT, RM_UNIQUE_PROCESS*, UINT, LPCWSTR*);
  DWORD(WINAPI* GetList)(DWORD, UINT*, UINT*, RM_PROCESS_INFO*, LPDWORD);
  DWORD(WINAPI* Shutdown)(DWORD, ULONG, RM_WRITE_STATUS_CALLBACK);
  DWORD(WINAPI* Restart)(DWORD, DWORD, RM_WRITE_STATUS_CALLBACK);
  DWORD(WINAPI* EndSession)(DWORD);
  WCHAR* Batch;  // BatchPaths paths of EnginePathChars
  DWORD Pending;
  DWORD Result;  // the first failed registration: the session's answer is incomplete
};

namespace {

// From the system folder only: rstrtmgr.dll is no KnownDLL, and a copy
// planted beside the setup must not run with its rights.
DWORD StartRestartManager(RestartManager* manager, EngineLog* log) {
  manager->Module = LoadLibraryExW(L"rstrtmgr.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  DWORD result = manager->Module == nullptr ? FailedCallCode(ERROR_MOD_NOT_FOUND) : ERROR_SUCCESS;
  if (result == ERROR_SUCCESS) {
    manager->StartSession = BindProc<decltype(manager->StartSession)>(manager->Module, "RmStartSession");
    manager->RegisterResources =
        BindProc<decltype(manager->RegisterResources)>(manager->Module, "RmRegisterResources");
    manager->GetList = BindProc<decltype(manager->GetList)>(manager->Module, "RmGetList");
    manager->Shutdown = BindProc<decltype(manager->Shutdown)>(manager->Module, "RmShutdown");
    manager->Restart = BindProc<decltype(manager->Restart)>(manager->Module, "RmRestart");
    manager->EndSession = BindProc<decltype(manager->EndSession)>(manager->Module, "RmEndSession");
    if (manager->StartSession == nullptr || manager->RegisterResources == nullptr || manager->GetList == nullptr ||
        manager->Shutdown == nullptr || manager->Restart == nullptr || manager->EndSession == nullptr) {
      result = ERROR_PROC_NOT_FOUND;
    }
  }
  WCHAR key[CCH_RM_SESSION_KEY + 1];
  if (result == ERROR_SUCCESS) result = manager->StartSession(&manager->Session, 0, key);
  manager->Started = result == ERROR_SUCCESS;
  if (result == ERROR_SUCCESS) {
    manager->Batch = static_cast<WCHAR*>(HeapAllocZero(SIZE_T{BatchPaths} * EnginePathChars * sizeof(WCHAR)));
    if (manager->Batch == nullptr) result = ERROR_NOT_ENOUGH_MEMORY;
  }
  if (result == ERROR_SUCCESS) {
    LogLine(log, KEL_W("files in use: the Restart Manager's session is started\n"));
  } else {
    LogLine(log, KEL_W("files in use: no Restart Manager (error %u): the programs are not named\n"), result);
  }
  return result;
}

void StopRestartManager(RestartManager* manager) {
  if (manager->Started) manager->EndSession(manager->Session);
  manager->Started = false;
  HeapRelease(manager->Batch);
  manager->Batch = nullptr;
  if (manager->Module != nullptr) FreeLibrary(manager->Module);
  manager->Module = nullptr;
}

void FlushRegistration(RestartManager* manager) {
  if (manager->Pending == 0) return;
  LPCWSTR paths[BatchPaths];
  for (DWORD i = 0; i < manager->Pending; ++i) paths[i] = manager->Batch + SIZE_T{i} * EnginePathChars;
  DWORD result = manager->RegisterResources(manager->Session, manager->Pending, paths, 0, nullptr, 0, nullptr);
  KeepFirst(manager->Result, result);
  manager->Pending = 0;
}

}  // namespace

#endif

namespace {

// Opening for the right to delete, sharing everything, is what a rename or a
// deletion asks of the sharing of every other open; it changes nothing.
// A name that does not stand is not in use; the name itself is opened, not
// what a link at it points to.
bool Held(LPCWSTR path) {
  DWORD attributes = GetFileAttributesW(path);
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return false;
  HANDLE file = CreateFileW(path, DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file != INVALID_HANDLE_VALUE) {
    CloseHandle(file);
    return false;
  }
  DWORD code = GetLastError();
  return code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION;
}

}  // namespace

DWORD BeginInUseCheck(InUseCheck* check, EngineLog* log) {
  check->Log = log;
  check->Shown = static_cast<WCHAR*>(HeapAllocZero(SIZE_T{InUseShownFiles} * EnginePathChars * sizeof(WCHAR)));
  if (check->Shown == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
#if defined(_WIN32)
  check->Manager = static_cast<RestartManager*>(HeapAllocZero(sizeof(RestartManager)));
  if (check->Manager == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  // Without one the probe still finds what would stop the commit.
  if (StartRestartManager(check->Manager, log) != ERROR_SUCCESS) {
    StopRestartManager(check->Manager);
    HeapRelease(check->Manager);
    check->Manager = nullptr;
  }
#endif
  return ERROR_SUCCESS;
}

DWORD ProbeFileInUse(InUseCheck* check, LPCWSTR path) {
  ++check->Probed;
  if (Held(path)) {
    if (check->Files < InUseShownFiles) {
      lstrcpynW(check->Shown + SIZE_T{check->Files} * EnginePathChars, path, EnginePathChars);
    }
    ++check->Files;
    LogLine(check->Log, KEL_W("in use: %s\n"), path);
  }
#if defined(_WIN32)
  RestartManager* manager = check->Manager;
  if (manager != nullptr && !check->Registered && GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES) {
    lstrcpynW(manager->Batch + SIZE_T{manager->Pending} * EnginePathChars, path, EnginePathChars);
    if (++manager->Pending == BatchPaths) FlushRegistration(manager);
  }
#endif
  return ERROR_SUCCESS;
}

DWORD FinishInUseCheck(InUseCheck* check) {
#if defined(_WIN32)
  RestartManager* manager = check->Manager;
  if (manager != nullptr) {
    if (!check->Registered) FlushRegistration(manager);
    check->Registered = true;
    UINT needed = 0;
    UINT count = 0;
    DWORD reasons = 0;
    DWORD result = manager->Result;
    RM_PROCESS_INFO* found = nullptr;
    // The list may grow between the two calls: asked again then, a few
    // times, and left out after that (ERROR_MORE_DATA, logged).
    for (int attempt = 0; result == ERROR_SUCCESS && attempt < 3; ++attempt) {
      HeapRelease(found);
      found = nullptr;
      count = needed;
      if (count > 0) {
        found = static_cast<RM_PROCESS_INFO*>(HeapAllocZero(SIZE_T{count} * sizeof(RM_PROCESS_INFO)));
        if (found == nullptr) result = ERROR_NOT_ENOUGH_MEMORY;
      }
      if (result == ERROR_SUCCESS) result = manager->GetList(manager->Session, &needed, &count, found, &reasons);
      if (result != ERROR_MORE_DATA || attempt == 2) break;
      result = ERROR_SUCCESS;
    }
    if (result != ERROR_SUCCESS) {
      LogLine(check->Log, KEL_W("files in use: the Restart Manager named no programs (error %u)\n"), result);
      count = 0;
    }
    check->ProgramsFound = count;
    for (UINT i = 0; i < count; ++i) {
      const RM_PROCESS_INFO& info = found[i];
      LogLine(check->Log, KEL_W("in use by: %s (process %u%s)\n"), info.strAppName, info.Process.dwProcessId,
              info.bRestartable ? KEL_W(", can be restarted") : KEL_W(""));
      if (i >= InUseProgramLimit) continue;
      InUseProgram* program = &check->Program[check->Programs++];
      program->ProcessId = info.Process.dwProcessId;
      program->Restartable = info.bRestartable != FALSE;
      lstrcpynW(program->Name, info.strAppName, InUseProgramChars);
    }
    HeapRelease(found);
  }
#endif
  if (AnyInUse(*check)) {
    LogLine(check->Log, KEL_W("files in use: %u of %u files, %u programs named\n"), check->Files, check->Probed,
            check->ProgramsFound);
  }
  return ERROR_SUCCESS;
}

bool CanClosePrograms(const InUseCheck& check) {
  if (check.ProgramsFound == 0 || check.ProgramsFound > InUseProgramLimit) return false;
  for (DWORD i = 0; i < check.Programs; ++i) {
    if (!check.Program[i].Restartable) return false;
  }
  return true;
}

void ForgetInUse(InUseCheck* check) {
  check->Files = 0;
  check->Programs = 0;
  check->ProgramsFound = 0;
  check->Probed = 0;
}

DWORD CloseProgramsInUse(InUseCheck* check) {
#if defined(_WIN32)
  RestartManager* manager = check->Manager;
  if (manager == nullptr) return ERROR_CALL_NOT_IMPLEMENTED;
  // Marked before the call: a program it closed before failing on another
  // comes back all the same.
  check->ShutDown = true;
  DWORD result = manager->Shutdown(manager->Session, 0, nullptr);
  if (result == ERROR_SUCCESS) {
    LogLine(check->Log, KEL_W("files in use: the programs were closed; they are restarted at the end\n"));
  } else {
    LogLine(check->Log, KEL_W("files in use: the programs could not all be closed (error %u)\n"), result);
  }
  return result;
#else
  (void)check;
  return ERROR_CALL_NOT_IMPLEMENTED;
#endif
}

void EndInUseCheck(InUseCheck* check) {
#if defined(_WIN32)
  RestartManager* manager = check->Manager;
  if (manager != nullptr) {
    if (check->ShutDown && manager->Started) {
      DWORD restarted = manager->Restart(manager->Session, 0, nullptr);
      LogLine(check->Log, restarted == ERROR_SUCCESS ? KEL_W("files in use: the closed programs were restarted\n")
                                                     : KEL_W("files in use: the closed programs could not all be "
                                                             "restarted (error %u)\n"),
              restarted);
    }
    StopRestartManager(manager);
    HeapRelease(manager);
  }
#endif
  check->Manager = nullptr;
  check->ShutDown = false;
  HeapRelease(check->Shown);
  check->Shown = nullptr;
}

DWORD RefuseFilesInUse(const InUseCheck& check, LPCWSTR folder) {
  LPCWSTR first = check.Files != 0 ? check.Shown : folder;
  if (check.ProgramsFound != 0) {
    LogLine(check.Log, KEL_W("refused: files are in use by %s%s: nothing changed (close it and run again)\n"),
            check.Program[0].Name, check.ProgramsFound > 1 ? KEL_W(" and other programs") : KEL_W(""));
  } else {
    LogLine(check.Log, KEL_W("refused: %s is in use by another program: nothing changed (close it and run again)\n"),
            first);
  }
  NoteFailure(check.Log, KEL_W("a file is in use by another program:"), first);
  return ERROR_SHARING_VIOLATION;
}
