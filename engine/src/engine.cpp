// The sample engine: installs the payload of the setup package that the
// Loader names in /d: into the folder named by /target:.
//
// The package's .kelarch archive begins with the manifest entry; the
// manifest lists every payload item in the order of the entries that
// follow, so one forward pass over the archive installs everything.
#include "kel/archive.h"
#include "kel/common.h"
#include "kel/image_file.h"
#include "kel/manifest.h"
#include "kel/pe.h"
#include "kel/platform.h"

#include "engine_options.h"

namespace {

// The setup file's headers are read from its first bytes; a PE image whose
// section table lies further in is not one the packager wrote.
constexpr DWORD HeaderBytes = 65536;
constexpr DWORD LogLineChars = 1024;

// ---- Log -----------------------------------------------------------------

struct EngineLog {
  HANDLE File;    // INVALID_HANDLE_VALUE: no log asked for
  DWORD Result;   // the first failed write
};

void LogBytes(EngineLog* log, const char* bytes, DWORD count) {
  if (log->File == INVALID_HANDLE_VALUE || log->Result != ERROR_SUCCESS) return;
  while (count > 0) {
    DWORD written = 0;
    if (!WriteFile(log->File, bytes, count, &written, nullptr)) {
      log->Result = FailedCallCode(ERROR_WRITE_FAULT);
      return;
    }
    if (written == 0) {
      log->Result = ERROR_HANDLE_DISK_FULL;
      return;
    }
    bytes += written;
    count -= written;
  }
}

// Wide text as UTF-8, of any length.
void LogWide(EngineLog* log, LPCWSTR text, int chars) {
  if (log->File == INVALID_HANDLE_VALUE || chars <= 0) return;
  int bytes = WideCharToMultiByte(CP_UTF8, 0, text, chars, nullptr, 0, nullptr, nullptr);
  char* utf8 = bytes > 0 ? static_cast<char*>(HeapAllocZero(static_cast<SIZE_T>(bytes))) : nullptr;
  if (utf8 == nullptr) {
    KeepFirst(log->Result, bytes > 0 ? ERROR_NOT_ENOUGH_MEMORY : FailedCallCode(ERROR_NO_UNICODE_TRANSLATION));
    return;
  }
  WideCharToMultiByte(CP_UTF8, 0, text, chars, utf8, bytes, nullptr, nullptr);
  LogBytes(log, utf8, static_cast<DWORD>(bytes));
  HeapRelease(utf8);
}

void LogLine(EngineLog* log, LPCWSTR format, ...) {
  WCHAR line[LogLineChars];
  va_list arguments;
  va_start(arguments, format);
  wvsprintfW(line, format, arguments);
  va_end(arguments);
  // A cut line reports more characters than it holds; its length is what counts.
  LogWide(log, line, lstrlenW(line));
}

// Where the Loader put this library, so that a reader of the log (or a test)
// can check that the file is gone afterwards.
void LogOwnFile(EngineLog* log) {
  HMODULE self = nullptr;
  WCHAR path[MAX_PATH];
  if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                             GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                         reinterpret_cast<LPCWSTR>(&LogOwnFile), &self) &&
      GetModuleFileNameW(self, path, MAX_PATH) != 0) {
    LogLine(log, KEL_W("engine file: %s\n"), path);
  }
}

// ---- Folders and paths ------------------------------------------------------

// Creates every folder of `path` up to (excluding) position `end`. Steps that
// fail (the drive, a folder that exists) are normal; what counts is whether
// the whole folder stands at the end.
DWORD CreateFolderChain(WCHAR* path, int end) {
  WCHAR saved = path[end];
  path[end] = 0;
  DWORD lastError = ERROR_PATH_NOT_FOUND;
  for (int i = 1; i <= end; ++i) {
    if (i < end && path[i] != EnginePathSeparator) continue;
    WCHAR c = path[i];
    path[i] = 0;
    if (!CreateDirectoryW(path, nullptr)) lastError = FailedCallCode(ERROR_PATH_NOT_FOUND);
    path[i] = c;
  }
  DWORD attributes = GetFileAttributesW(path);
  path[end] = saved;
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return ERROR_SUCCESS;
  }
  return lastError == ERROR_ALREADY_EXISTS ? ERROR_DIRECTORY : lastError;
}

void FormatU64(uint64_t value, WCHAR* text) {
  WCHAR digits[24];
  int count = 0;
  do {
    digits[count++] = static_cast<WCHAR>(u'0' + value % 10);
    value /= 10;
  } while (value != 0);
  for (int i = 0; i < count; ++i) text[i] = digits[count - 1 - i];
  text[count] = 0;
}

// ---- The package -------------------------------------------------------------

// Holds the setup file that /d: names as the image of the process, which is
// the Loader's: opened for reading without write or delete sharing (the
// Loader's own hold shares reading only, so this open fits beside it) and
// proved to be the running image's file, so that what is installed is the
// package the system started, whatever its path names later. On 0, *held is
// the handle for the caller to close; otherwise INVALID_HANDLE_VALUE, and
// the result is CreateFileW's code or ProveImageFile's (1006: another file).
DWORD HoldSetupFile(LPCWSTR setupPath, HANDLE* held) {
  *held = CreateFileW(setupPath, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                      FILE_ATTRIBUTE_NORMAL, nullptr);
  if (*held == INVALID_HANDLE_VALUE) return FailedCallCode(ERROR_FILE_NOT_FOUND);
  DWORD result = ProveImageFile(*held);
  if (result != ERROR_SUCCESS) {
    CloseHandle(*held);
    *held = INVALID_HANDLE_VALUE;
  }
  return result;
}

// The file offset of the .kelarch section of the setup file just held (read
// from its start, where a new handle stands).
DWORD FindPayloadArchive(HANDLE file, DWORD* offset) {
  DWORD result = ERROR_SUCCESS;
  BYTE* headers = static_cast<BYTE*>(HeapAllocZero(HeaderBytes));
  DWORD size = 0;
  if (headers == nullptr) result = ERROR_NOT_ENOUGH_MEMORY;
  while (result == ERROR_SUCCESS && size < HeaderBytes) {
    DWORD read = 0;
    if (!ReadFile(file, headers + size, HeaderBytes - size, &read, nullptr)) {
      result = FailedCallCode(ERROR_READ_FAULT);
    } else if (read == 0) {
      break;
    }
    size += read;
  }

  PeView view = {headers, size};
  PeHeaders pe;
  PeSection section;
  if (result == ERROR_SUCCESS) result = PeReadHeaders(view, &pe);
  if (result == ERROR_SUCCESS) result = PeFindSection(view, pe, ".kelarch", &section);
  if (result == ERROR_SUCCESS && section.PointerToRawData == 0) result = ERROR_NOT_FOUND;
  if (result == ERROR_SUCCESS) *offset = section.PointerToRawData;

  HeapRelease(headers);
  return result;
}

struct ManifestBuffer {
  BYTE* Data;
  DWORD Size;
  DWORD Capacity;
};

DWORD AppendChunk(void* context, const BYTE* data, DWORD length) {
  ManifestBuffer* buffer = static_cast<ManifestBuffer*>(context);
  if (length > buffer->Capacity - buffer->Size) return ERROR_INVALID_DATA;
  CopyBytes(buffer->Data + buffer->Size, data, length);
  buffer->Size += length;
  return ERROR_SUCCESS;
}

struct Installation {
  ArchiveReader* Reader;
  LPCWSTR Target;
  EngineLog* Log;
  WCHAR Path[EnginePathChars];
  DWORD Files;
  DWORD Folders;
};

DWORD InstallItem(void* context, const ManifestItem* item) {
  Installation* install = static_cast<Installation*>(context);
  DWORD result = JoinManifestPath(install->Target, item, install->Path, EnginePathChars);
  if (result != ERROR_SUCCESS) return result;
  int length = lstrlenW(install->Path);

  if ((item->Attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    result = CreateFolderChain(install->Path, length);
    if (result == ERROR_SUCCESS) {
      ++install->Folders;
      LogLine(install->Log, KEL_W("folder %s\n"), install->Path);
    }
    return result;
  }

  int parent = length;
  while (parent > 0 && install->Path[parent] != EnginePathSeparator) --parent;
  result = CreateFolderChain(install->Path, parent);

  // The manifest and the entries must tell the same story.
  EntryHeader header;
  if (result == ERROR_SUCCESS) result = ReadEntryHeader(install->Reader, &header);
  if (result == ERROR_SUCCESS &&
      (GetEntryId(header) != item->Id || GetEntrySize(header) != item->Size)) {
    result = ERROR_INVALID_DATA;
  }
  if (result == ERROR_SUCCESS) {
    // A file of an earlier installation may be hidden, and Windows refuses to
    // create a hidden file anew; the reader clears only read-only and system.
    DWORD existing = GetFileAttributesW(install->Path);
    if (existing != INVALID_FILE_ATTRIBUTES && (existing & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      SetFileAttributesW(install->Path, FILE_ATTRIBUTE_NORMAL);
    }
    result = ExtractEntryToFile(install->Reader, &header, install->Path);
  }
  if (result == ERROR_SUCCESS) {
    ++install->Files;
    WCHAR size[24];
    FormatU64(item->Size, size);
    LogLine(install->Log, KEL_W("file %s (%s bytes)\n"), install->Path, size);
  }
  return result;
}

// Two names that differ only in case would install as one file, the second
// overwriting the first; the package is refused before anything is written.
DWORD RefuseCaseCollision(const BYTE* text, DWORD size, EngineLog* log) {
  ManifestItem first, second;
  bool found = false;
  DWORD result = FindCaseCollision(text, size, &first, &second, &found);
  if (result != ERROR_SUCCESS || !found) return result;
  WCHAR a[EnginePathChars], b[EnginePathChars];
  if (JoinManifestPath(KEL_W("."), &first, a, EnginePathChars) == ERROR_SUCCESS &&
      JoinManifestPath(KEL_W("."), &second, b, EnginePathChars) == ERROR_SUCCESS) {
    LogLine(log, KEL_W("%s and %s differ only in case and would install as one file: nothing installed\n"),
            a + 2, b + 2);
  }
  return ERROR_ALREADY_EXISTS;
}

DWORD Install(const EngineOptions& options, EngineLog* log) {
  if (options.SetupPath[0] == 0 || options.TargetPath[0] == 0) return ERROR_INVALID_PARAMETER;

  // Held until the installation has ended; everything is read through it.
  HANDLE setup = INVALID_HANDLE_VALUE;
  DWORD result = HoldSetupFile(options.SetupPath, &setup);
  if (result == ERROR_FILE_INVALID) {
    LogLine(log, KEL_W("%s is not the running setup: nothing installed\n"), options.SetupPath);
  }
  DWORD offset = 0;
  if (result == ERROR_SUCCESS) result = FindPayloadArchive(setup, &offset);
  ArchiveReader* reader = nullptr;
  if (result == ERROR_SUCCESS) {
    reader = CreateArchiveReader();
    if (reader == nullptr) result = ERROR_NOT_ENOUGH_MEMORY;
  }
  if (result == ERROR_SUCCESS) result = OpenArchiveOnFile(reader, setup, offset);

  EntryHeader header;
  if (result == ERROR_SUCCESS) result = ReadEntryHeader(reader, &header);
  if (result == ERROR_SUCCESS &&
      (GetEntryId(header) != ManifestEntryId || GetEntrySize(header) > ManifestSizeLimit)) {
    result = ERROR_INVALID_DATA;
  }
  ManifestBuffer manifest = {nullptr, 0, 0};
  if (result == ERROR_SUCCESS) {
    manifest.Capacity = static_cast<DWORD>(GetEntrySize(header));
    // One byte more, so that an empty manifest still has a block.
    manifest.Data = static_cast<BYTE*>(HeapAllocZero(SIZE_T{manifest.Capacity} + 1));
    if (manifest.Data == nullptr) result = ERROR_NOT_ENOUGH_MEMORY;
  }
  if (result == ERROR_SUCCESS) result = ReadEntryData(reader, &header, AppendChunk, &manifest);

  Installation* install = nullptr;
  if (result == ERROR_SUCCESS) {
    install = static_cast<Installation*>(HeapAllocZero(sizeof(Installation)));
    if (install == nullptr) result = ERROR_NOT_ENOUGH_MEMORY;
  }
  if (result == ERROR_SUCCESS) {
    install->Reader = reader;
    install->Target = options.TargetPath;
    install->Log = log;
    lstrcpynW(install->Path, options.TargetPath, EnginePathChars);
    result = CreateFolderChain(install->Path, lstrlenW(install->Path));
  }
  if (result == ERROR_SUCCESS) result = RefuseCaseCollision(manifest.Data, manifest.Size, log);
  if (result == ERROR_SUCCESS) result = ParseManifest(manifest.Data, manifest.Size, InstallItem, install);
  if (result == ERROR_SUCCESS) {
    LogLine(log, KEL_W("installed %u files and %u folders into %s\n"), install->Files,
            install->Folders, options.TargetPath);
  }

  HeapRelease(install);
  HeapRelease(manifest.Data);
  if (reader != nullptr) DestroyArchiveReader(reader);
  if (setup != INVALID_HANDLE_VALUE) CloseHandle(setup);
  return result;
}

}  // namespace

extern "C" DWORD WINAPI KelRunInstallerW(LPCWSTR commandLine, DWORD reserved) {
  HeapInit();
  EngineOptions* options = static_cast<EngineOptions*>(HeapAllocZero(sizeof(EngineOptions)));
  if (options == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  DWORD result = ParseEngineOptions(commandLine, options);

  EngineLog log = {INVALID_HANDLE_VALUE, ERROR_SUCCESS};
  if (options->LogPath[0] != 0) {
    log.File = CreateFileW(options->LogPath, GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                           CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (log.File == INVALID_HANDLE_VALUE) KeepFirst(result, FailedCallCode(ERROR_FILE_NOT_FOUND));
  }
  LogLine(&log, KEL_W("command line: "));
  if (commandLine != nullptr) LogWide(&log, commandLine, lstrlenW(commandLine));
  LogLine(&log, KEL_W("\nreserved: %u\n"), reserved);
  LogOwnFile(&log);

  if (result != ERROR_SUCCESS) {
    LogLine(&log, KEL_W("bad options: error %u\n"), result);
  } else if (options->HasExitCode) {
    LogLine(&log, KEL_W("exit code %u asked for: nothing installed\n"), options->ExitCode);
    result = options->ExitCode;
  } else {
    result = Install(*options, &log);
    KeepFirst(result, log.Result);
  }
  LogLine(&log, KEL_W("result: %u\n"), result);

  if (log.File != INVALID_HANDLE_VALUE) CloseHandle(log.File);
  HeapRelease(options);
  return result;
}
