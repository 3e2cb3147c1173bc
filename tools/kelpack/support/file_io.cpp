// Whole-file reads, the all-or-nothing output file of the commands that
// write one, and the folders on the way to it.
#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "support/errors.h"
#include "support/file_io.h"
#include "kel/archive_writer.h"
#include "kel/common.h"
#include "kel/pe_writer.h"

namespace kelpack {

namespace {

// The whole file, or with `limit` its first `limit` bytes.
std::vector<BYTE> ReadBytes(const std::string& path, std::optional<size_t> limit) {
  WideString wide = Widen(path);
  HANDLE file = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            0, nullptr);
  if (file == INVALID_HANDLE_VALUE) throw Failure(path, "cannot open", FailedCallCode(ERROR_GEN_FAILURE));
  DWORD high = 0;
  DWORD low = GetFileSize(file, &high);
  // 0xFFFFFFFF is also a possible low half of a real size, so the last error decides whether the
  // call failed.
  DWORD code = (low == INVALID_FILE_SIZE) ? GetLastError() : ERROR_SUCCESS;
  std::vector<BYTE> bytes;
  // Only whole-file reads refuse 4 GiB and more; a read with a limit may take the start of a file
  // of that size.
  if (code == ERROR_SUCCESS && high != 0 && !limit) code = ERROR_FILE_TOO_LARGE;
  if (code == ERROR_SUCCESS) {
    uint64_t size = (uint64_t{high} << 32) | low;
    // The minimum is taken in 64 bits before the cast: a limit of 16 on a 5 GiB file gives 16
    // bytes, and a limit past the end gives the file's size.
    bytes.resize(static_cast<size_t>(limit ? std::min<uint64_t>(size, *limit) : size));
    size_t done = 0;
    while (code == ERROR_SUCCESS && done < bytes.size()) {
      DWORD want = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1u << 20));
      DWORD got = 0;
      // A read of 0 bytes before the buffer is full means the file shrank after it was measured.
      // It counts as an error, since the rest of the vector would otherwise pass as zeros from the
      // file.
      if (!ReadFile(file, bytes.data() + done, want, &got, nullptr)) code = FailedCallCode(ERROR_GEN_FAILURE);
      else if (got == 0) code = ERROR_HANDLE_EOF;
      done += got;
    }
  }
  // Errors in the loop are kept in code rather than thrown, so that the handle is closed first.
  CloseHandle(file);
  if (code != ERROR_SUCCESS) throw Failure(path, "cannot read", code);
  return bytes;
}

}  // namespace

std::vector<BYTE> ReadWholeFile(const std::string& path) { return ReadBytes(path, std::nullopt); }

std::vector<BYTE> ReadFileStart(const std::string& path, size_t limit) { return ReadBytes(path, limit); }

std::string SourceFailure(DWORD code, const char* otherwise) {
  // The folder walk saw a regular file; these mean another took its place.
  if (code == ERROR_CANT_RESOLVE_FILENAME) {
    return "is a symbolic link; links are not followed, a payload holds only files and folders";
  }
  if (code == ERROR_NOT_SUPPORTED) return "is not a regular file (a FIFO, device, socket or folder)";
  if (code == ERROR_INVALID_DATA) {
    return "changed while it was packed: its size or bytes are no longer those first read; try "
           "again once nothing writes to it";
  }
  return otherwise;
}

// The caller owns the returned handle and has to close it.
HANDLE OpenSourceFile(const std::string& path, uint64_t* size) {
  WideString wide = Widen(path);
  HANDLE file = INVALID_HANDLE_VALUE;
  DWORD code = OpenArchiveSource(wide.c_str(), &file, size);
  if (code != ERROR_SUCCESS) {
    // Only these two codes get SourceFailure's words, so its empty fallback never reaches the
    // user. The words for ERROR_INVALID_DATA speak of bytes already read, which does not fit an
    // open.
    throw Failure(path, code == ERROR_CANT_RESOLVE_FILENAME || code == ERROR_NOT_SUPPORTED
                            ? SourceFailure(code, "")
                            : "cannot open",
                  code);
  }
  return file;
}

// For "a.msi" in process 812 the names are "a.msi.kelpack-812.tmp", then
// "a.msi.kelpack-812-1.tmp". The process id keeps parallel runs apart.
std::string TemporaryBeside(const std::string& target, unsigned attempt) {
  std::string name = target + ".kelpack-" + std::to_string(GetCurrentProcessId());
  if (attempt > 0) name += "-" + std::to_string(attempt);
  return name + ".tmp";
}

OutputFile::OutputFile(std::string target) : OutputFile(target, target) {}

// The temporary file must be on the target's volume, because Commit moves it without allowing a
// copy; `beside` may otherwise name a different place.
OutputFile::OutputFile(std::string target, const std::string& beside) : target_(std::move(target)) {
  // Enough attempts to pass any number of leftovers a user would keep, few
  // enough that a folder which refuses every name fails soon.
  constexpr unsigned attempts = 100;
  DWORD code = ERROR_SUCCESS;
  for (unsigned attempt = 0; attempt < attempts; ++attempt) {
    temporary_ = TemporaryBeside(beside, attempt);
    temporaryWide_ = Widen(temporary_);
    // Set before the file is created, so that an interrupt right after the create still finds the
    // name registered.
    cleanup_.emplace(temporary_);
    // CREATE_NEW fails on an existing name, so a leftover or another run's file is never
    // overwritten. Read access is for Read, which reads back what was written.
    handle_ = CreateFileW(temporaryWide_.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                          CREATE_NEW, 0, nullptr);
    if (handle_ != INVALID_HANDLE_VALUE) return;
    // Not ours: it must not be removed on an interrupt.
    code = FailedCallCode(ERROR_GEN_FAILURE);
    cleanup_.reset();
    // Only a name already taken is worth another attempt; other errors would most likely meet the
    // next name too.
    if (code != ERROR_FILE_EXISTS && code != ERROR_ALREADY_EXISTS) break;
  }
  // Throwing from here means the destructor does not run, so it cannot delete a file that this
  // object did not create.
  throw Failure(target_, "cannot create the temporary file " + temporary_, code);
}

OutputFile::~OutputFile() {
  // The file was opened without sharing, so on Windows it has to be closed before it can be
  // deleted.
  if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
  if (!committed_) {
    // An extraction gives the file its entry's attributes; a read-only one
    // would not be deleted on Windows.
    SetFileAttributesW(temporaryWide_.c_str(), FILE_ATTRIBUTE_NORMAL);
    DeleteFileW(temporaryWide_.c_str());
  }
}

void OutputFile::Write(const void* data, size_t size) {
  const BYTE* p = static_cast<const BYTE*>(data);
  while (size > 0) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(size, 1u << 20));
    DWORD written = 0;
    if (!WriteFile(handle_, p, chunk, &written, nullptr)) {
      throw Failure(target_, "cannot write", FailedCallCode(ERROR_GEN_FAILURE));
    }
    // A successful write of 0 bytes would make this loop run forever, so it is reported as a full
    // disk. Shorter writes than asked for just continue from where they stopped.
    if (written == 0) throw Failure(target_, "cannot write", ERROR_HANDLE_DISK_FULL);
    p += written;
    size -= written;
  }
}

void OutputFile::WriteZeros(uint64_t count) {
  static const BYTE zeros[4096] = {};
  while (count > 0) {
    // 10000 zeros go out as 4096, 4096 and 1808.
    size_t chunk = static_cast<size_t>(std::min<uint64_t>(count, sizeof zeros));
    Write(zeros, chunk);
    count -= chunk;
  }
}

void OutputFile::Seek(uint64_t offset) {
  LONG high = static_cast<LONG>(offset >> 32);
  // A valid position can have 0xFFFFFFFF as its low half, equal to the failure value. Clearing the
  // last error first lets the test below tell the two apart; a stale error would look like a
  // failed seek.
  SetLastError(ERROR_SUCCESS);
  DWORD low = SetFilePointer(handle_, static_cast<LONG>(static_cast<DWORD>(offset)), &high,
                             FILE_BEGIN);
  if (low == INVALID_SET_FILE_POINTER && GetLastError() != ERROR_SUCCESS) {
    throw Failure(target_, "cannot seek", GetLastError());
  }
}

size_t OutputFile::Read(void* data, size_t size) {
  DWORD got = 0;
  // One call gives at most 1 MiB and may give less, so callers loop until they have enough; 0
  // means the end of the file.
  DWORD want = static_cast<DWORD>(std::min<size_t>(size, 1u << 20));
  if (!ReadFile(handle_, data, want, &got, nullptr)) {
    throw Failure(target_, "cannot read back", FailedCallCode(ERROR_GEN_FAILURE));
  }
  return got;
}

void OutputFile::Close() {
  if (handle_ == INVALID_HANDLE_VALUE) return;
  HANDLE handle = handle_;
  // Cleared before the close, so that the destructor does not close the handle again if this
  // throws. It also makes a second Close, such as the one in Commit, do nothing.
  handle_ = INVALID_HANDLE_VALUE;
  if (!CloseHandle(handle)) throw Failure(target_, "cannot close", FailedCallCode(ERROR_GEN_FAILURE));
}

void OutputFile::Commit(bool replaceProtected) {
  // Closing comes first because Windows will not move a file held open without sharing. If it
  // fails, the target has not been touched yet.
  Close();
  WideString target = Widen(target_);
  if (replaceProtected) {
    // Windows refuses to replace a read-only file, so the attributes are cleared first, but only
    // when the caller asked for it. A missing target or a folder is left to the move below.
    DWORD attributes = GetFileAttributesW(target.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 &&
        (attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM)) != 0) {
      SetFileAttributesW(target.c_str(), FILE_ATTRIBUTE_NORMAL);
    }
  }
  if (!MoveFileExW(temporaryWide_.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    throw Failure(target_, "cannot replace", FailedCallCode(ERROR_GEN_FAILURE));
  }
  // Set only after the move succeeded; until then the destructor still deletes the temporary file.
  committed_ = true;
}

void WriteWholeFile(const std::string& target, const std::vector<BYTE>& bytes) {
  // If Write or Commit throws, unwinding destroys `out` and its temporary file goes with it.
  OutputFile out(target);
  out.Write(bytes.data(), bytes.size());
  out.Commit();
}

std::string FolderOf(const std::string& path) {
#if defined(_WIN32)
  size_t slash = path.find_last_of("/\\");
#else
  size_t slash = path.rfind('/');
#endif
  // The slash is kept, so "/a" gives "/" and not an empty string. A bare file name gives "", for
  // which MakeFolders does nothing.
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

void MakeFolders(const std::string& folder) {
  if (folder.empty()) return;
  std::error_code error;
  // Going through std::u8string makes the path's bytes count as UTF-8 instead of the Windows code
  // page. Folders that already exist are no error.
  std::filesystem::create_directories(std::filesystem::path(std::u8string(folder.begin(), folder.end())), error);
  if (error) throw Failure(folder, "cannot create the folder", CodeOf(error));
}

}  // namespace kelpack
