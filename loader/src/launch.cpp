#include "kel/launch.h"

#include "kel/archive.h"
#include "kel/cmdline.h"
#include "kel/common.h"
#include "kel/find_stub.h"
#include "kel/image_file.h"

namespace {

constexpr DWORD SetupPathChars = 260;
constexpr DWORD EnginePathChars = 1032;
// "Kel-XXXX.dll" and its NUL must fit behind the temporary folder path.
constexpr DWORD EngineNameChars = 12;
constexpr DWORD DeleteAttempts = 10;
constexpr DWORD DeleteRetryPause = 500;
// Read-only and system are the bits the engine entry stores; both block deletion.
constexpr DWORD DeletableAttributesMask = 0xFFFFFFFAu;

}  // namespace

// Why the held file is the image for the whole run: the system does not let
// a file be written while it is mapped as an image, so the image's file has
// the image's bytes; the file opened at the path is proved to be that file
// (by identity: a copy, however equal, is another file); and a handle that
// shares neither writing nor deleting keeps anyone from writing, deleting or
// renaming it until the engine has returned. The hold pins the file, not its
// name: a folder on the way to it can be renamed, or a link in the path
// re-pointed, so the engine is extracted through the held handle; what is
// still read by path ("Arguments", the trailer, the engine's .kelarch through
// /d:) reads the image's bytes while the path still leads to it. The proof
// costs one open, one small view and one call, and no pass over the payload.
DWORD HoldSetupFile(LPCWSTR setupPath, HANDLE* held) {
  *held = INVALID_HANDLE_VALUE;
  // The handle serves the extraction, which reads .kelstub front to back.
  HANDLE file = CreateFileW(setupPath, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (file == INVALID_HANDLE_VALUE) return FailedCallCode(ERROR_FILE_NOT_FOUND);
  DWORD result = ProveImageFile(file);
  if (result == ERROR_SUCCESS) {
    *held = file;
  } else {
    CloseHandle(file);
  }
  return result;
}

namespace {

// Clears the attributes that block deletion and deletes, retrying while the
// file is still locked (access denied), for at most ten attempts; any other
// failure ends at once. When the attributes cannot be read, for whatever
// reason, nothing more is done: without them the bits to keep are unknown,
// and a file that cannot even be queried is not one to delete blindly. A
// file left behind is not reported.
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
  HANDLE held = INVALID_HANDLE_VALUE;
  HANDLE pinned = INVALID_HANDLE_VALUE;
  HMODULE engine = nullptr;
  KelRunInstallerWProc entry = nullptr;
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
    // The setup is held from its first read by path until the engine has
    // returned; the engine is decoded once, its bytes kept to check the pin.
    EntryBytes engineBytes = {nullptr, 0};
    DWORD result = HoldSetupFile(setupPath, &held);
    if (result == ERROR_SUCCESS) {
      // Through the held file: its name may lead elsewhere by now (a folder
      // renamed or a link re-pointed on the way to it). Decoded through the
      // end marker: a damaged byte can decode to another engine of the same
      // size, which only a stream that fails to end cleanly gives away.
      result = ExtractFinalEntryKeepingOnFile(held, stubOffset, EngineEntryId, enginePath,
                                              &engineBytes);
    }
    if (result == ERROR_SUCCESS) result = PinEngineFile(enginePath, &engineBytes, &pinned);
    HeapRelease(engineBytes.Data);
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
    entry = BindProc<KelRunInstallerWProc>(engine, EngineEntryPointName);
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
  if (exitCode == ERROR_SUCCESS) exitCode = entry(commandLine, 0);

  if (engine != nullptr) FreeLibrary(engine);
  // The engine has returned and is unloaded (its DLL_PROCESS_DETACH may still
  // read /d:), or was never loaded: nothing reads the setup by path any more.
  if (held != INVALID_HANDLE_VALUE) CloseHandle(held);
  if (enginePath[0] != 0) DeleteEngineFile(enginePath);
  HeapRelease(commandLine);
  return exitCode;
}

#if defined(_WIN32)
namespace {
typedef BOOL(WINAPI* SetDefaultDllDirectoriesFn)(DWORD flags);
}  // namespace

extern "C" void WINAPI LoaderMain() {
  // Before anything else can load a library: only the system folder is
  // searched, so a DLL planted beside the setup (a Downloads folder) is
  // never picked up by this elevated process or its engine. Bound at run
  // time, so that a system without the call still starts the setup;
  // kernel32 is loaded into every process, and GetModuleHandleW loads
  // nothing.
  auto restrictSearch = BindProc<SetDefaultDllDirectoriesFn>(GetModuleHandleW(L"kernel32.dll"),
                                                             "SetDefaultDllDirectories");
  if (restrictSearch != nullptr) restrictSearch(LOAD_LIBRARY_SEARCH_SYSTEM32);
  ExitProcess(RunLaunchSequence());
}
#endif
