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
      return FailedCallCode(ERROR_READ_FAULT);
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
  if (file == INVALID_HANDLE_VALUE) return FailedCallCode(ERROR_FILE_NOT_FOUND);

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
      result = FailedCallCode(ERROR_READ_FAULT);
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

  WCHAR setupPath[SetupPathChars];
  // Stays empty until a temporary file name has been formed: the clean-up
  // deletes only what this names.
  WCHAR enginePath[EnginePathChars];
  enginePath[0] = 0;
  DWORD stubOffset = 0;
  HANDLE pinned = INVALID_HANDLE_VALUE;
  HMODULE engine = nullptr;
  FARPROC entry = nullptr;
  WCHAR* commandLine = nullptr;

  // The chain runs on the exit code: 0 while every step has succeeded; a
  // failed step has reported and set the Loader's own code, never 0, and the
  // last step sets the engine's result.
  DWORD exitCode = ERROR_SUCCESS;
  DWORD length = GetModuleFileNameW(nullptr, setupPath, SetupPathChars);
  if (length == 0 || length >= SetupPathChars) {
    // A cut path would send the engine the wrong file in /d:.
    ReportError(KEL_W("GetModuleFileName() failed => %u\n"),
                length == 0 ? GetLastError() : ERROR_INSUFFICIENT_BUFFER);
    exitCode = ExitSystemQueryFailed;
  }
  if (exitCode == ERROR_SUCCESS) {
    StubLookup lookup =
        FindStubSection(reinterpret_cast<const BYTE*>(GetModuleHandleW(nullptr)), &stubOffset);
    if (lookup == StubLookup::BadImageSignature) {
      ReportError(KEL_W("Executable has no valid MZ signature\n"));
      exitCode = ExitBadSetupImage;
    } else if (lookup == StubLookup::NoStubSection) {
      ReportError(KEL_W("Executable has no .kelstub section\n"));
      exitCode = ExitBadSetupImage;
    }
  }
  if (exitCode == ERROR_SUCCESS) {
    length = GetTempPathW(EnginePathChars, enginePath);
    if (length == 0 || length > EnginePathChars - EngineNameChars - 1) {
      DWORD code = length == 0 ? GetLastError() : ERROR_INSUFFICIENT_BUFFER;
      // No name was formed: the clean-up must not take the folder for the file.
      enginePath[0] = 0;
      ReportError(KEL_W("GetTempPath() failed => %u\n"), code);
      exitCode = ExitSystemQueryFailed;
    }
  }
  if (exitCode == ERROR_SUCCESS) {
    FormatEngineFileName(enginePath + length, processId);
    DWORD result = ExtractEntry(setupPath, stubOffset, EngineEntryId, enginePath);
    if (result == ERROR_SUCCESS) result = PinEngineFile(setupPath, stubOffset, enginePath, &pinned);
    if (result != ERROR_SUCCESS) {
      ReportError(KEL_W("Error %u while extracting KEL.DLL to %s\n"), result, enginePath);
      exitCode = ExitEngineNotStarted;
    }
  }
  if (exitCode == ERROR_SUCCESS) {
    engine = LoadLibraryW(enginePath);
    DWORD loadError = engine == nullptr ? GetLastError() : ERROR_SUCCESS;
    // The pin has done its work once LoadLibraryW has mapped the file or refused it.
    CloseHandle(pinned);
    if (engine == nullptr) {
      ReportError(KEL_W("Error %u while loading KEL.DLL %s\n"), loadError, enginePath);
      exitCode = ExitEngineNotStarted;
    }
  }
  if (exitCode == ERROR_SUCCESS) {
    entry = GetProcAddress(engine, EngineEntryPointName);
    if (entry == nullptr) {
      ReportError(KEL_W("Error %u while retrieving KelRunInstaller() entry point from %s\n"),
                  GetLastError(), enginePath);
      exitCode = ExitEngineNotStarted;
    }
  }
  if (exitCode == ERROR_SUCCESS) {
    commandLine = ComposeEngineCommandLine(setupPath);
    if (commandLine == nullptr) {
      ReportError(KEL_W("Error %u while composing the command line for KEL.DLL %s\n"),
                  ERROR_NOT_ENOUGH_MEMORY, enginePath);
      exitCode = ExitEngineNotStarted;
    }
  }
  if (exitCode == ERROR_SUCCESS) {
    auto run = reinterpret_cast<KelRunInstallerWProc>(reinterpret_cast<void (*)()>(entry));
    exitCode = run(commandLine, 0);
  }

  if (engine != nullptr) FreeLibrary(engine);
  if (enginePath[0] != 0) DeleteEngineFile(enginePath);
  HeapRelease(commandLine);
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
