#include "kel/launch.h"

#include "kel/archive.h"
#include "kel/cmdline.h"
#include "kel/common.h"
#include "kel/find_stub.h"

namespace {

constexpr DWORD SetupPathChars = 260;
constexpr DWORD EnginePathChars = 1032;
// "Kel-XXXX.dll" and its NUL must fit behind the temporary folder path.
constexpr DWORD EngineNameChars = 12;
constexpr DWORD DeleteAttempts = 10;
constexpr DWORD DeleteRetryPause = 500;
// Read-only and system are the bits the engine entry stores; both block deletion.
constexpr DWORD DeletableAttributesMask = 0xFFFFFFFAu;

struct LaunchState {
  WCHAR SetupPath[SetupPathChars];
  // Stays empty until a temporary file name has been formed: the clean-up
  // deletes only what this names.
  WCHAR EnginePath[EnginePathChars];
  HMODULE Engine;
  WCHAR* CommandLine;
};

struct CompareContext {
  HANDLE File;
  BYTE* Buffer;
};

// Compares each decoded chunk with the same bytes of the pinned file.
DWORD CompareChunk(void* context, const BYTE* data, DWORD length) {
  CompareContext* compare = static_cast<CompareContext*>(context);
  DWORD done = 0;
  while (done < length) {
    DWORD read = 0;
    if (!ReadFile(compare->File, compare->Buffer, length - done, &read, nullptr)) {
      return GetLastError();
    }
    if (read == 0 || CompareBytes(compare->Buffer, data + done, read) != 0) {
      return ERROR_FILE_INVALID;
    }
    done += read;
  }
  return ERROR_SUCCESS;
}

}  // namespace

DWORD PinEngineFile(LPCWSTR setupPath, DWORD stubOffset, LPCWSTR enginePath, HANDLE* pinned) {
  *pinned = INVALID_HANDLE_VALUE;
  HANDLE file =
      CreateFileW(enginePath, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return GetLastError();

  DWORD result = ERROR_SUCCESS;
  CompareContext compare = {file, static_cast<BYTE*>(HeapAllocZero(StreamBlockSize))};
  ArchiveReader* reader = CreateArchiveReader();
  if (compare.Buffer == nullptr || reader == nullptr) result = ERROR_NOT_ENOUGH_MEMORY;
  EntryHeader header;
  if (result == ERROR_SUCCESS) result = OpenArchive(reader, setupPath, stubOffset);
  if (result == ERROR_SUCCESS) result = FindEntry(reader, &header, EngineEntryId);
  if (result == ERROR_SUCCESS) result = ReadEntryData(reader, &header, CompareChunk, &compare);
  if (result == ERROR_SUCCESS) {
    // Nothing may follow the entry's bytes.
    DWORD read = 0;
    if (!ReadFile(file, compare.Buffer, 1, &read, nullptr)) {
      result = GetLastError();
    } else if (read != 0) {
      result = ERROR_FILE_INVALID;
    }
  }
  if (reader != nullptr) DestroyArchiveReader(reader);
  HeapRelease(compare.Buffer);

  if (result == ERROR_SUCCESS) {
    *pinned = file;
  } else {
    CloseHandle(file);
  }
  return result;
}

namespace {

// Steps 2 to 10: returns the exit code, having reported a failure if any.
DWORD LaunchEngine(LaunchState& state, DWORD processId) {
  DWORD length = GetModuleFileNameW(nullptr, state.SetupPath, SetupPathChars);
  if (length == 0) {
    ReportError(KEL_W("GetModuleFileName() failed => %u\n"), GetLastError());
    return ExitSystemQueryFailed;
  }
  if (length >= SetupPathChars) {
    // A cut path would send the engine the wrong file in /d:.
    ReportError(KEL_W("GetModuleFileName() failed => %u\n"), ERROR_INSUFFICIENT_BUFFER);
    return ExitSystemQueryFailed;
  }

  DWORD stubOffset = 0;
  switch (FindStubSection(reinterpret_cast<const BYTE*>(GetModuleHandleW(nullptr)), &stubOffset)) {
    case StubLookup::Found:
      break;
    case StubLookup::BadImageSignature:
      ReportError(KEL_W("Executable has no valid MZ signature\n"));
      return ExitBadSetupImage;
    case StubLookup::NoStubSection:
      ReportError(KEL_W("Executable has no .kelstub section\n"));
      return ExitBadSetupImage;
  }

  length = GetTempPathW(EnginePathChars, state.EnginePath);
  if (length == 0 || length > EnginePathChars - EngineNameChars - 1) {
    DWORD code = length == 0 ? GetLastError() : ERROR_INSUFFICIENT_BUFFER;
    // No name was formed: the clean-up must not take the folder for the file.
    state.EnginePath[0] = 0;
    ReportError(KEL_W("GetTempPath() failed => %u\n"), code);
    return ExitSystemQueryFailed;
  }
  FormatEngineFileName(state.EnginePath + length, processId);

  DWORD result = ExtractEntry(state.SetupPath, stubOffset, EngineEntryId, state.EnginePath);
  HANDLE pinned = INVALID_HANDLE_VALUE;
  if (result == ERROR_SUCCESS) {
    result = PinEngineFile(state.SetupPath, stubOffset, state.EnginePath, &pinned);
  }
  if (result != ERROR_SUCCESS) {
    ReportError(KEL_W("Error %u while extracting KEL.DLL to %s\n"), result, state.EnginePath);
    return ExitEngineNotStarted;
  }

  state.Engine = LoadLibraryW(state.EnginePath);
  DWORD loadError = state.Engine == nullptr ? GetLastError() : ERROR_SUCCESS;
  CloseHandle(pinned);
  if (state.Engine == nullptr) {
    ReportError(KEL_W("Error %u while loading KEL.DLL %s\n"), loadError, state.EnginePath);
    return ExitEngineNotStarted;
  }

  FARPROC entry = GetProcAddress(state.Engine, EngineEntryPointName);
  if (entry == nullptr) {
    ReportError(KEL_W("Error %u while retrieving KelRunInstaller() entry point from %s\n"),
                GetLastError(), state.EnginePath);
    return ExitEngineNotStarted;
  }

  state.CommandLine = ComposeEngineCommandLine(state.SetupPath);
  if (state.CommandLine == nullptr) {
    ReportError(KEL_W("Error %u while composing the command line for KEL.DLL %s\n"),
                ERROR_NOT_ENOUGH_MEMORY, state.EnginePath);
    return ExitEngineNotStarted;
  }

  auto run = reinterpret_cast<KelRunInstallerWProc>(reinterpret_cast<void (*)()>(entry));
  return run(state.CommandLine, 0);
}

// Clears the attributes that block deletion and deletes, retrying while the
// file is still locked (access denied), for at most ten attempts; any other
// failure ends at once. A file left behind is not reported.
void DeleteEngineFile(LPCWSTR path) {
  DWORD attributes = GetFileAttributesW(path);
  if (attributes == INVALID_FILE_ATTRIBUTES) return;
  SetFileAttributesW(path, attributes & DeletableAttributesMask);
  for (DWORD attempt = 0; attempt < DeleteAttempts; ++attempt) {
    if (DeleteFileW(path)) return;
    if (GetLastError() != ERROR_ACCESS_DENIED) return;
    Sleep(DeleteRetryPause);
  }
}

}  // namespace

void FormatEngineFileName(WCHAR* at, DWORD processId) {
  wsprintfW(at, KEL_W("Kel-%04X.dll"), (processId >> 16) ^ (processId & 0xFFFFu));
}

DWORD RunLaunchSequence() {
  HeapInit();
  DWORD processId = GetCurrentProcessId();

  LaunchState state;
  state.SetupPath[0] = 0;
  state.EnginePath[0] = 0;
  state.Engine = nullptr;
  state.CommandLine = nullptr;

  DWORD exitCode = LaunchEngine(state, processId);

  if (state.Engine != nullptr) FreeLibrary(state.Engine);
  if (state.EnginePath[0] != 0) DeleteEngineFile(state.EnginePath);
  HeapRelease(state.CommandLine);
  return exitCode;
}

#if defined(_WIN32)
extern "C" void WINAPI LoaderMain() {
  // Before anything else can load a library: only the system folder is
  // searched, so a DLL planted beside the setup (a Downloads folder) is
  // never picked up by this elevated process or its engine.
  SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
  ExitProcess(RunLaunchSequence());
}
#endif
