// Files: handles, Windows sharing, attribute bits kept beside the file, times,
// deletion and renaming.
#include "internal.h"

#include <errno.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <vector>

using kelposix::Fail;
using kelposix::FailErrno;
using kelposix::FaultHit;
using kelposix::FileKey;
using kelposix::ObjectKind;

namespace {

// Internal access rights, from the Win32 generic and specific ones.
constexpr DWORD kRead = 1, kWrite = 2, kDelete = 4;
// Only these bits are written and reported. The directory bit comes from the file's mode instead,
// and FILE_ATTRIBUTE_NORMAL is dropped, so storing NORMAL alone stores 0.
constexpr DWORD kKeptAttributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                                  FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                                  FILE_ATTRIBUTE_TEMPORARY;
constexpr char kAttributeName[] = "user.kel.attributes";

struct FileObject : kelposix::Object {
  int Descriptor = -1;
  FileKey Key{};
  DWORD Access = 0;  // kRead | kWrite | kDelete
  DWORD Share = 0;
  bool Sequential = false;  // opened with FILE_FLAG_SEQUENTIAL_SCAN
  bool Folder = false;      // a folder, opened with FILE_FLAG_BACKUP_SEMANTICS
  std::string Name;         // the name it was opened by, or renamed to through it
};

std::vector<FileObject*>& OpenFiles() {
  static std::vector<FileObject*> files;
  return files;
}

// Where the file system refuses extended attributes, the bits live here for
// the life of the process (keyed by the file's identity, not its name, so that
// renaming keeps them).
std::map<FileKey, DWORD>& FallbackAttributes() {
  static std::map<FileKey, DWORD> table;
  return table;
}

bool g_forceFallback = false;

// ReadFile calls per file since the last reset (KelFileReadCalls), and how
// many of them went through a handle opened for sequential reading.
struct ReadCount {
  unsigned All = 0;
  unsigned Sequential = 0;
};
std::map<FileKey, ReadCount>& ReadCalls() {
  static std::map<FileKey, ReadCount> calls;
  return calls;
}

// Reduces the Win32 access mask to the three rights the share check knows. GENERIC_READ | DELETE
// gives kRead | kDelete, which is 5; FILE_READ_ATTRIBUTES alone gives 0, an open that takes no
// part in sharing.
DWORD AccessBits(DWORD access) {
  DWORD bits = 0;
  if (access & (GENERIC_READ | 0x10000000u /* GENERIC_ALL */ | 0x0001u /* FILE_READ_DATA */))
    bits |= kRead;
  if (access & (GENERIC_WRITE | 0x10000000u | 0x0002u /* FILE_WRITE_DATA */ | 0x0004u))
    bits |= kWrite;
  if (access & (DELETE | 0x10000000u)) bits |= kDelete;
  return bits;
}

// Windows' share check: every existing open must share what the new one wants,
// and the new one must share what every existing open has.
bool ShareConflict(const FileKey& key, DWORD access, DWORD share) {
  // An open without data or delete rights conflicts with nothing, and for the same reason the loop
  // below skips existing opens whose Access is 0.
  if (access == 0) return false;
  // A loaded library is held open for reading, sharing read and delete.
  if ((access & kWrite) && kelposix::InImageUse(key)) return true;
  // Both directions must pass. If the file is already open for reading with FILE_SHARE_READ only,
  // a new open for writing conflicts through the existing Share, even when the new one shares
  // everything.
  for (const FileObject* f : OpenFiles()) {
    if (!(f->Key == key) || f->Access == 0) continue;
    if ((access & kRead) && !(f->Share & FILE_SHARE_READ)) return true;
    if ((access & kWrite) && !(f->Share & FILE_SHARE_WRITE)) return true;
    if ((access & kDelete) && !(f->Share & FILE_SHARE_DELETE)) return true;
    if ((f->Access & kRead) && !(share & FILE_SHARE_READ)) return true;
    if ((f->Access & kWrite) && !(share & FILE_SHARE_WRITE)) return true;
    if ((f->Access & kDelete) && !(share & FILE_SHARE_DELETE)) return true;
  }
  return false;
}

FileKey KeyOf(const struct stat& st) { return FileKey{st.st_dev, st.st_ino}; }

// The stored bits of a file, or false when none are stored.
bool LoadAttributes(const std::string& path, const struct stat& st, DWORD* bits) {
  BYTE raw[4];
  // A forced fallback, a missing attribute, an error and a value that is not exactly four bytes
  // long all lead to the same place: the in-process table is asked next.
  ssize_t n = g_forceFallback ? -1 : getxattr(path.c_str(), kAttributeName, raw, sizeof raw);
  if (n == static_cast<ssize_t>(sizeof raw)) {
    *bits = static_cast<DWORD>(raw[0]) | (static_cast<DWORD>(raw[1]) << 8) |
            (static_cast<DWORD>(raw[2]) << 16) | (static_cast<DWORD>(raw[3]) << 24);
    return true;
  }
  auto it = FallbackAttributes().find(KeyOf(st));
  // Leaves *bits untouched, so the caller must have its own default.
  if (it == FallbackAttributes().end()) return false;
  *bits = it->second;
  return true;
}

// Writes the bits low byte first whatever the host's byte order, as LoadAttributes reads them:
// 0x21 (read-only and archive) becomes the bytes 21 00 00 00. Only a file system without extended
// attributes sends the bits to the table; other errors are reported.
bool StoreAttributes(const std::string& path, const struct stat& st, DWORD bits) {
  BYTE raw[4] = {static_cast<BYTE>(bits), static_cast<BYTE>(bits >> 8),
                 static_cast<BYTE>(bits >> 16), static_cast<BYTE>(bits >> 24)};
  if (!g_forceFallback && setxattr(path.c_str(), kAttributeName, raw, sizeof raw, 0) == 0) return true;
  // The flag is tested before errno because with the fallback forced setxattr was never called,
  // and errno would be left over from some earlier call.
  if (g_forceFallback || errno == ENOTSUP || errno == EOPNOTSUPP) {
    FallbackAttributes()[KeyOf(st)] = bits;
    return true;
  }
  return FailErrno(path.c_str());
}

// What GetFileAttributesW reports. As under Wine, a file always carries the
// archive bit and never reports FILE_ATTRIBUTE_NORMAL; a folder reports the
// directory bit and whatever was set on it.
DWORD ReportedAttributes(const std::string& path, const struct stat& st) {
  // With a stored value of 0x01 a file reports 0x21 and a folder 0x11. Nothing stored counts as 0,
  // so a plain file reports 0x20.
  DWORD stored = 0;
  if (!LoadAttributes(path, st, &stored)) stored = 0;
  stored &= kKeptAttributes;
  if (S_ISDIR(st.st_mode)) return stored | FILE_ATTRIBUTE_DIRECTORY;
  return stored | FILE_ATTRIBUTE_ARCHIVE;
}

// Follows symbolic links, so identity and mode are those of the target. An empty path is answered
// here as ERROR_PATH_NOT_FOUND without asking the system.
bool StatPath(const std::string& path, struct stat* st) {
  if (path.empty()) return Fail(ERROR_PATH_NOT_FOUND);
  if (stat(path.c_str(), st) != 0) return FailErrno(path.c_str());
  return true;
}

// Asks for delete while sharing everything, so the only conflict left is an existing open that did
// not grant FILE_SHARE_DELETE.
bool OpenedForDeleteWithoutSharing(const FileKey& key) {
  return ShareConflict(key, kDelete, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
}

FileObject* FindFile(HANDLE handle) {
  return static_cast<FileObject*>(kelposix::FindObject(handle, ObjectKind::File));
}

// Files deleted while open: as under Wine, the name stays until the last
// handle closes, and goes then.
std::map<FileKey, std::string>& PendingDeletes() {
  static std::map<FileKey, std::string> pending;
  return pending;
}

bool IsOpen(const FileKey& key) {
  for (const FileObject* f : OpenFiles()) {
    if (f->Key == key) return true;
  }
  return false;
}

void Unlink(const std::string& name, const struct stat& st) {
  if (S_ISDIR(st.st_mode)) {
    if (rmdir(name.c_str()) == 0) FallbackAttributes().erase(KeyOf(st));
    return;
  }
  if (unlink(name.c_str()) == 0 && st.st_nlink <= 1) FallbackAttributes().erase(KeyOf(st));
}

void CloseFile(FileObject* f) {
  auto& files = OpenFiles();
  files.erase(std::remove(files.begin(), files.end(), f), files.end());
  kelposix::UnregisterObject(f);
  close(f->Descriptor);
  const FileKey key = f->Key;
  delete f;
  auto pending = PendingDeletes().find(key);
  if (pending == PendingDeletes().end() || IsOpen(key)) return;
  // Only if the name still leads to this file (not through a link planted
  // at it): it may have been renamed.
  struct stat st;
  if (lstat(pending->second.c_str(), &st) == 0 && KeyOf(st) == key) Unlink(pending->second, st);
  PendingDeletes().erase(pending);
}

// One and a half seconds after the start of 1970 (tv_sec 1, tv_nsec 500000000) gives
// 116444736000000000 + 10000000 + 5000000 = 116444736015000000. Nanoseconds below 100 are cut off.
uint64_t FileTimeFrom(const struct timespec& ts) {
  // 100-ns units between 1601-01-01 and 1970-01-01.
  constexpr int64_t kEpochDelta = 116444736000000000LL;
  return static_cast<uint64_t>(kEpochDelta + static_cast<int64_t>(ts.tv_sec) * 10000000LL +
                               ts.tv_nsec / 100);
}

struct timespec TimespecFrom(const FILETIME& ft) {
  constexpr int64_t kEpochDelta = 116444736000000000LL;
  // Unsigned arithmetic: a FILETIME read from a file may be any 64-bit value.
  int64_t t = static_cast<int64_t>(
      ((static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime) -
      static_cast<uint64_t>(kEpochDelta));
  int64_t sec = t / 10000000LL;
  int64_t rem = t % 10000000LL;
  // Division truncates toward zero, but tv_nsec must not be negative. For a time one unit before
  // 1970, t is -1, so sec is 0 and rem is -1; the correction makes them -1 and 9999999, which is
  // 999999900 ns.
  if (rem < 0) {
    rem += 10000000LL;
    --sec;
  }
  struct timespec ts;
  ts.tv_sec = static_cast<time_t>(sec);
  ts.tv_nsec = static_cast<long>(rem * 100);
  return ts;
}

void StoreFileTime(LPFILETIME out, const struct timespec& ts) {
  if (out == nullptr) return;
  uint64_t t = FileTimeFrom(ts);
  out->dwLowDateTime = static_cast<DWORD>(t);
  out->dwHighDateTime = static_cast<DWORD>(t >> 32);
}

}  // namespace

void KelForceAttributeFallback(bool on) { g_forceFallback = on; }

namespace kelposix {

// Resets the flag and the read counts only. Open files, pending deletions and bits already in the
// fallback table stay as they are.
void ResetFiles() {
  g_forceFallback = false;
  ReadCalls().clear();
}

// Lends the descriptor: the file object still owns it, and closing the handle closes it. Access is
// turned back into generic bits, without the delete right. On failure `info` is not written.
bool GetFileInfo(HANDLE file, FileInfo* info) {
  FileObject* f = FindFile(file);
  if (f == nullptr) return Fail(ERROR_INVALID_HANDLE);
  info->Descriptor = f->Descriptor;
  info->Key = f->Key;
  info->Access = (f->Access & kRead ? GENERIC_READ : 0) | (f->Access & kWrite ? GENERIC_WRITE : 0);
  return true;
}

}  // namespace kelposix

HANDLE CreateFileW(LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES, DWORD disposition,
                   DWORD flagsAndAttributes, HANDLE) {
  const kelposix::PlatformGuard serial(kelposix::PlatformLock());
  if (FaultHit(KelOp::CreateFile)) return INVALID_HANDLE_VALUE;
  if (disposition < CREATE_NEW || disposition > TRUNCATE_EXISTING) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  if (path == nullptr || path[0] == 0) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  const std::string name = kelposix::ToUtf8(path);
  const DWORD rights = AccessBits(access);
  const bool truncating = disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING;

  int mode = (rights & kRead) && (rights & kWrite) ? O_RDWR : (rights & kWrite) ? O_WRONLY : O_RDONLY;
  // As on Windows, opening never waits: a FIFO opens at once (its reads may
  // wait later, as a pipe's do); the flag is cleared once the file is open.
  mode |= O_NONBLOCK;
  // Each write reaches the disk before it returns, as Windows' write-through.
  if ((flagsAndAttributes & FILE_FLAG_WRITE_THROUGH) != 0) mode |= O_DSYNC;
  const bool noFollow = (flagsAndAttributes & FILE_FLAG_OPEN_REPARSE_POINT) != 0;
  if (noFollow) mode |= O_NOFOLLOW;
  struct stat st;
  bool exists = (noFollow ? lstat(name.c_str(), &st) : stat(name.c_str(), &st)) == 0;
  if (!exists && errno != ENOENT) {
    FailErrno(name.c_str());
    return INVALID_HANDLE_VALUE;
  }
  DWORD afterwards = ERROR_SUCCESS;
  int fd = -1;
  if (exists) {
    if (disposition == CREATE_NEW) {
      SetLastError(ERROR_FILE_EXISTS);
      return INVALID_HANDLE_VALUE;
    }
    // Wine refuses a link it is asked not to follow before it looks at
    // what the link leads to.
    if (noFollow && S_ISLNK(st.st_mode)) {
      SetLastError(ERROR_CANT_RESOLVE_FILENAME);
      return INVALID_HANDLE_VALUE;
    }
    const bool folderOpen = (flagsAndAttributes & FILE_FLAG_BACKUP_SEMANTICS) != 0 &&
                            (disposition == OPEN_EXISTING || disposition == OPEN_ALWAYS);
    if (S_ISDIR(st.st_mode) && (!folderOpen || (rights & kWrite) != 0)) {
      SetLastError(ERROR_ACCESS_DENIED);
      return INVALID_HANDLE_VALUE;
    }
    if (S_ISDIR(st.st_mode)) mode = (mode & ~(O_WRONLY | O_RDWR)) | O_RDONLY | O_DIRECTORY;
    // A read-only file opens for delete (its deletion is refused later), as
    // on Windows; not for writing.
    DWORD stored = ReportedAttributes(name, st);
    if ((stored & FILE_ATTRIBUTE_READONLY) && ((rights & kWrite) || truncating)) {
      SetLastError(ERROR_ACCESS_DENIED);
      return INVALID_HANDLE_VALUE;
    }
    if (ShareConflict(KeyOf(st), rights, share)) {
      SetLastError(ERROR_SHARING_VIOLATION);
      return INVALID_HANDLE_VALUE;
    }
    if (truncating && kelposix::InMappedUse(KeyOf(st))) {
      SetLastError(ERROR_USER_MAPPED_FILE);
      return INVALID_HANDLE_VALUE;
    }
    fd = open(name.c_str(), mode | O_CLOEXEC | (truncating ? O_TRUNC : 0));
    if (fd < 0) {
      FailErrno(name.c_str());
      return INVALID_HANDLE_VALUE;
    }
    // Replacing a file keeps its attribute bits, as under Wine.
    if (disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS) afterwards = ERROR_ALREADY_EXISTS;
  } else {
    if (disposition == OPEN_EXISTING || disposition == TRUNCATE_EXISTING) {
      FailErrno(name.c_str());
      return INVALID_HANDLE_VALUE;
    }
    fd = open(name.c_str(), mode | O_CLOEXEC | O_CREAT | O_EXCL, 0666);
    if (fd < 0) {
      FailErrno(name.c_str());
      return INVALID_HANDLE_VALUE;
    }
    if (fstat(fd, &st) != 0 ||
        !StoreAttributes(name, st, (flagsAndAttributes & kKeptAttributes) | FILE_ATTRIBUTE_ARCHIVE)) {
      DWORD code = GetLastError();
      close(fd);
      unlink(name.c_str());
      SetLastError(code == ERROR_SUCCESS ? ERROR_GEN_FAILURE : code);
      return INVALID_HANDLE_VALUE;
    }
  }
  int status = fcntl(fd, F_GETFL);
  if (status < 0 || fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0 || fstat(fd, &st) != 0) {
    FailErrno(name.c_str());
    close(fd);
    return INVALID_HANDLE_VALUE;
  }
  auto* f = new FileObject();
  f->Kind = ObjectKind::File;
  f->Descriptor = fd;
  f->Key = KeyOf(st);
  f->Access = rights;
  f->Share = share;
  f->Sequential = (flagsAndAttributes & FILE_FLAG_SEQUENTIAL_SCAN) != 0;
  f->Folder = S_ISDIR(st.st_mode);
  f->Name = name;
  OpenFiles().push_back(f);
  kelposix::RegisterObject(f);
  SetLastError(afterwards);
  return f;
}

HANDLE ReOpenFile(HANDLE original, DWORD access, DWORD share, DWORD flags) {
  const kelposix::PlatformGuard serial(kelposix::PlatformLock());
  if (FaultHit(KelOp::CreateFile)) return INVALID_HANDLE_VALUE;
  FileObject* from = FindFile(original);
  if (from == nullptr || from->Folder) {
    SetLastError(ERROR_INVALID_HANDLE);
    return INVALID_HANDLE_VALUE;
  }
  const DWORD rights = AccessBits(access);
  if ((rights & ~kRead) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  // The handles open on the file must allow this one, and it them, as a
  // second open of the file would ask.
  if (ShareConflict(from->Key, rights, share)) {
    SetLastError(ERROR_SHARING_VIOLATION);
    return INVALID_HANDLE_VALUE;
  }
  // A new open of the file itself, not of whatever its name names now: a
  // file position of its own, as Windows gives a reopened handle.
  const std::string self = "/proc/self/fd/" + std::to_string(from->Descriptor);
  int fd = open(self.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0 || !(KeyOf(st) == from->Key)) {
    if (fd >= 0) close(fd);
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  auto* f = new FileObject();
  f->Kind = ObjectKind::File;
  f->Descriptor = fd;
  f->Key = from->Key;
  f->Access = rights;
  f->Share = share;
  f->Sequential = (flags & FILE_FLAG_SEQUENTIAL_SCAN) != 0;
  f->Name = from->Name;
  OpenFiles().push_back(f);
  kelposix::RegisterObject(f);
  SetLastError(ERROR_SUCCESS);
  return f;
}

BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD toRead, LPDWORD read, LPOVERLAPPED) {
  const kelposix::PlatformGuard serial(kelposix::PlatformLock());
  if (read != nullptr) *read = 0;
  if (FaultHit(KelOp::ReadFile)) return FALSE;
  FileObject* f = FindFile(file);
  if (f == nullptr) return Fail(ERROR_INVALID_HANDLE);
  ReadCount& count = ReadCalls()[f->Key];
  ++count.All;
  if (f->Sequential) ++count.Sequential;
  if (!(f->Access & kRead)) return Fail(ERROR_ACCESS_DENIED);
  if (toRead == 0) return TRUE;
  if (buffer == nullptr) return Fail(ERROR_NOACCESS);
  DWORD want = std::min(toRead, kelposix::TransferLimit(KelOp::ReadFile));
  ssize_t n;
  do {
    n = ::read(f->Descriptor, buffer, want);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return FailErrno();
  if (read != nullptr) *read = static_cast<DWORD>(n);
  return TRUE;
}

BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD toWrite, LPDWORD written, LPOVERLAPPED) {
  const kelposix::PlatformGuard serial(kelposix::PlatformLock());
  if (written != nullptr) *written = 0;
  if (FaultHit(KelOp::WriteFile)) return FALSE;
  FileObject* f = FindFile(file);
  if (f == nullptr) return Fail(ERROR_INVALID_HANDLE);
  if (!(f->Access & kWrite)) return Fail(ERROR_ACCESS_DENIED);
  if (toWrite == 0) return TRUE;
  if (buffer == nullptr) return Fail(ERROR_INVALID_USER_BUFFER);
  const DWORD want = std::min(toWrite, kelposix::TransferLimit(KelOp::WriteFile));
  // A synchronous write to a disk file moves everything or fails.
  DWORD done = 0;
  const BYTE* bytes = static_cast<const BYTE*>(buffer);
  while (done < want) {
    ssize_t n = ::write(f->Descriptor, bytes + done, want - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return FailErrno();
    if (n == 0) return Fail(ERROR_DISK_FULL);
    done += static_cast<DWORD>(n);
  }
  if (written != nullptr) *written = done;
  return TRUE;
}

DWORD SetFilePointer(HANDLE file, LONG distanceLow, PLONG distanceHigh, DWORD method) {
  const kelposix::PlatformGuard serial(kelposix::PlatformLock());
  if (FaultHit(KelOp::SetFilePointer)) return INVALID_SET_FILE_POINTER;
  FileObject* f = FindFile(file);
  if (f == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return INVALID_SET_FILE_POINTER;
  }
  int64_t distance = distanceHigh == nullptr
                         ? static_cast<int64_t>(distanceLow)
                         : static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(*distanceHigh)) << 32) |
                                                static_cast<uint32_t>(distanceLow));
  int64_t base = 0;
  if (method == FILE_CURRENT) {
    base = lseek(f->Descriptor, 0, SEEK_CUR);
  } else if (method == FILE_END) {
    struct stat st;
    base = fstat(f->Descriptor, &st) == 0 ? st.st_size : -1;
  } else if (method != FILE_BEGIN) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_SET_FILE_POINTER;
  }
  if (base < 0) {
    FailErrno();
    return INVALID_SET_FILE_POINTER;
  }
  int64_t target;
  if (__builtin_add_overflow(base, distance, &target) || target < 0) {
    SetLastError(ERROR_NEGATIVE_SEEK);
    return INVALID_SET_FILE_POINTER;
  }
  if (lseek(f->Descriptor, static_cast<off_t>(target), SEEK_SET) < 0) {
    FailErrno();
    return INVALID_SET_FILE_POINTER;
  }
  if (distanceHigh != nullptr) *distanceHigh = static_cast<LONG>(static_cast<uint64_t>(target) >> 32);
  // Success leaves the last error alone, except where the low half reads as
  // the failure value and only the last error tells them apart.
  if (static_cast<DWORD>(target) == INVALID_SET_FILE_POINTER) SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(target);
}

DWORD GetFileType(HANDLE file) {
  const kelposix::PlatformGuard serial(kelposix::PlatformLock());
  FileObject* f = FindFile(file);
  if (f == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FILE_TYPE_UNKNOWN;
  }
  struct stat st;
  if (fstat(f->Descriptor, &st) != 0) {
    FailErrno();
    return FILE_TYPE_UNKNOWN;
  }
  if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) return FILE_TYPE_DISK;
  if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) return FILE_TYPE_PIPE;
  if (S_ISCHR(st.st_mode)) return FILE_TYPE_CHAR;
  SetLastError(ERROR_SUCCESS);
  return FILE_TYPE_UNKNOWN;
}

DWORD GetFileSize(HANDLE file, LPDWORD sizeHigh) {
  const kelposix::PlatformGuard serial(kelposix::PlatformLock());
  if (FaultHit(KelOp::GetFileSize)) return INVALID_FILE_SIZE;
  FileObject* f = FindFile(file);
  if (f == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return INVALID_FILE_SIZE;
  }
  struct stat st;
  if (fstat(f->Descriptor, &st) != 0) {
    FailErrno();
    return INVALID_FILE_SIZE;
  }
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  if (sizeHigh != nullptr) *sizeHigh = static_cast<DWORD>(size >> 32);
  if (static_cast<DWORD>(size) == INVALID_FILE_SIZE) SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(size);
}

BOOL SetEndOfFile(HANDLE file) {
  const kelposix::PlatformGuard serial(kelposix::PlatformLock());
  FileObject* f = FindFile(file);
  if (f == nullptr) return Fail(ERROR_INVALID_HANDLE);
  if (!(f->Access & kWrite)) return Fail(ERROR_ACCESS_DENIED);
  off_t position = lseek(f->Descriptor, 0, SEEK_CUR);
  if (position < 0) return FailErrno();
  struct stat st;
  if (fstat(f->Descriptor, &st) != 0) return FailErrno();
  if (position < st.st_size && kelposix::InMappedUse(f->Key)) return Fail(ERROR_USER_MAPPED_FILE);
  if (ftruncate(f->Descriptor, position) != 0) return FailErrno();
  return TRUE;
}

BOOL FlushFileBuffers(HANDLE file) {
  const kelposix::PlatformGuard serial(kelposix::PlatformLock());
  FileObject* f = FindFile(file);
  if (f == nullptr) return Fail(ERROR_INVALID_HANDLE);
  if (!(f->Access & kWrite)) return Fail(ERROR_ACCESS_DENIED);
  if (fsync(f->Descriptor) != 0) return FailErrno();
  return TRUE;
}

BOOL CloseHandle(HANDLE handle) {
  const kelposix::PlatformGuard serial(kelposix::PlatformLock());
  if (FaultHit(KelOp::CloseHandle)) return FALSE;
  if (FileObject* f = FindFile(handle)) {
    CloseFile(f);
    return TRUE;
  }
  if (kelposix::Object* m = kelposix::FindObject(handle, ObjectKind::Mapping)) {
    return kelposix::CloseMapping(m);
  }
  if (kelposix::Object* t = kelposix::FindObject(handle, ObjectKind::Thread)) return kelposix::CloseThread(t);
  // The pseudo-handle of the current process, which closing leaves alone.
  if (handle == INVALID_HANDLE_VALUE) return TRUE;
  return Fail(ERROR_INVALID_HANDLE);
}

// A symbolic link stands for Windows' reparse points (links and junctions):
// as there, the name reports the link itself, FILE_ATTRIBUTE_REPARSE_POINT
// with the bits of what it points to (the archive bit alone when that is
// missing).
DWORD GetFileAttributesW(LPCWSTR path) {
  const kelposix::PlatformGuard serial(kelposix::PlatformLock());
  if (FaultHit(KelOp::GetFileAttributes)) return INVALID_FILE_ATTRIBUTES;
  const std::string name = kelposix::ToUtf8(path);
  struct stat st;
  if (!name.empty() && lstat(name.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    struct stat pointed;
    if (stat(name.c_str(), &pointed) != 0) return FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_ARCHIVE;
    return FILE_ATTRIBUTE_REPARSE_POINT | ReportedAttributes(name, pointed);
  }
  if (!StatPath(name, &st)) return INVALID_FILE_ATTRIBUTES;
  return ReportedAttributes(name, st);
}

BOOL SetFileAttributesW(LPCWSTR path, DWORD attributes) {
  const kelposix::PlatformGuard serial(kelposix::PlatformLock());
  if (FaultHit(KelOp::SetFileAttributes)) return FALSE;
  const std::string name = kelposix::ToUtf8(path);
  struct stat st;
  if (!StatPath(name, &st)) return FALSE;
  return StoreAttributes(name, st, attributes & kKeptAttributes);
}

BOOL SetFileTime(HANDLE file, const FILETIME* creation, const FILETIME* lastAccess,
                 const FILETIME* lastWrite) {
  const kelposix::PlatformGuard serial(kelposix::PlatformLock());
  (void)creation;  // the host keeps no settable creation time
  if (FaultHit(KelOp::SetFileTime)) return FALSE;
  // Wine takes the times through any handle, a read-only one included.
  FileObject* f = FindFile(file);
  if (f == nullptr) return Fail(ERROR_INVALID_HANDLE);
  // Absent, all-zero and all-ones times mean "leave unchanged"; a time with
  // the top bit set (negative as Windows reads it) is refused. The file
  // system clamps the rest to the range it can hold, as it does under Wine.
  auto unchanged = [](const FILETIME* t) {
    return t == nullptr || (t->dwLowDateTime == 0 && t->dwHighDateTime == 0) ||
           (t->dwLowDateTime == 0xFFFFFFFFu && t->dwHighDateTime == 0xFFFFFFFFu);
  };
  for (const FILETIME* t : {lastAccess, lastWrite}) {
    if (!unchanged(t) && (t->dwHighDateTime & 0x80000000u) != 0) return Fail(ERROR_INVALID_PARAMETER);
  }
  struct timespec times[2];
  auto pick = [&](const FILETIME* t, struct timespec* out) {
    if (unchanged(t)) {
      out->tv_sec = 0;
      out->tv_nsec = UTIME_OMIT;
    } else {
      *out = TimespecFrom(*t);
    }
  };
  pick(lastAccess, &times[0]);
  pick(lastWrite, &times[1]);
  if (futimens(f->Descriptor, times) != 0) return FailErrno();
  return TRUE;
}

BOOL GetFileTime(HANDLE file, LPFILETIME creation, LPFILETIME lastAccess, LPFILETIME lastWrite) {
  const kelposix::PlatformGuard serial(kelposix::PlatformLock());
  FileObject* f = FindFile(file);
  if (f == nullptr) return Fail(ERROR_INVALID_HANDLE);
  struct stat st;
  if (fstat(f->Descriptor, &st) != 0) return FailErrno();
  struct statx sx;
  struct timespec born = st.st_mtim;
  if (statx(f->Descriptor, "", AT_EMPTY_PATH, STATX_BTIME, &sx) == 0 && (sx.stx_mask & STATX_BTIME)) {
    born.tv_sec = static_cast<time_t>(sx.stx_btime.tv_sec);
    born.tv_nsec = static_cast<long>(sx.stx_btime.tv_nsec);
  }
  StoreFileTime(creation, born);
  StoreFileTime(lastAccess, st.st_atim);
  StoreFileTime(lastWrite, st.st_mtim);
  return TRUE;
}

BOOL DeleteFileW(LPCWSTR path) {
  const kelposix::PlatformGuard serial(kelposix::PlatformLock());
  if (FaultHit(KelOp::DeleteFile)) return FALSE;
  const std::string name = kelposix::ToUtf8(path);
  struct stat st;
  if (!StatPath(name, &st)) return FALSE;
  if (S_ISDIR(st.st_mode)) return Fail(ERROR_ACCESS_DENIED);
  // Deleting opens the file for delete first, so sharing speaks before the
  // read-only bit and a loaded library do.
  if (OpenedForDeleteWithoutSharing(KeyOf(st))) return Fail(ERROR_SHARING_VIOLATION);
  if (ReportedAttributes(name, st) & FILE_ATTRIBUTE_READONLY) return Fail(ERROR_ACCESS_DENIED);
  if (kelposix::InImageUse(KeyOf(st))) return Fail(ERROR_ACCESS_DENIED);
  if (IsOpen(KeyOf(st))) {
    PendingDeletes()[KeyOf(st)] = name;
    return TRUE;
  }
  if (unlink(name.c_str()) != 0) return FailErrno(name.c_str());
  if (st.st_nlink <= 1) FallbackAttributes().erase(KeyOf(st));
  return TRUE;
}

BOOL CreateDirectoryW(LPCWSTR path, LPSECURITY_ATTRIBUTES security) {
  const kelposix::PlatformGuard serial(kelposix::PlatformLock());
  const std::string name = kelposix::ToUtf8(path);
  if (name.empty()) return Fail(ERROR_PATH_NOT_FOUND);
  if (mkdir(name.c_str(), 0777) != 0) {
    if (errno == EEXIST) return Fail(ERROR_ALREADY_EXISTS);
    if (errno == ENOENT) return Fail(ERROR_PATH_NOT_FOUND);
    return FailErrno(name.c_str());
  }
  // The folder is made with its descriptor or not at all, as on Windows.
  if (security != nullptr && security->lpSecurityDescriptor != nullptr &&
      !kelposix::StoreSecurity(name, security->lpSecurityDescriptor)) {
    DWORD code = GetLastError();
    rmdir(name.c_str());
    return Fail(code);
  }
  return TRUE;
}

BOOL RemoveDirectoryW(LPCWSTR path) {
  const kelposix::PlatformGuard serial(kelposix::PlatformLock());
  const std::string name = kelposix::ToUtf8(path);
  struct stat st;
  if (!StatPath(name, &st)) return FALSE;
  if (!S_ISDIR(st.st_mode)) return Fail(ERROR_DIRECTORY);
  // Removing opens the folder for delete, as deleting a file does.
  if (OpenedForDeleteWithoutSharing(KeyOf(st))) return Fail(ERROR_SHARING_VIOLATION);
  if (rmdir(name.c_str()) != 0) return FailErrno(name.c_str());
  FallbackAttributes().erase(KeyOf(st));
  return TRUE;
}

namespace {

// The attribute bits of an open file, read through its descriptor, so that
// a rename since the open does not matter.
DWORD HandleAttributes(const FileObject* f, const struct stat& st) {
  DWORD stored = 0;
  BYTE raw[4];
  if (!g_forceFallback && fgetxattr(f->Descriptor, kAttributeName, raw, sizeof raw) == static_cast<ssize_t>(sizeof raw)) {
    stored = static_cast<DWORD>(raw[0]) | (static_cast<DWORD>(raw[1]) << 8) |
             (static_cast<DWORD>(raw[2]) << 16) | (static_cast<DWORD>(raw[3]) << 24);
  } else {
    auto it = FallbackAttributes().find(KeyOf(st));
    if (it != FallbackAttributes().end()) stored = it->second;
  }
  stored &= kKeptAttributes;
  if (S_ISDIR(st.st_mode)) return stored | FILE_ATTRIBUTE_DIRECTORY;
  return stored | FILE_ATTRIBUTE_ARCHIVE;
}

// Whether the handle's name still leads to its file itself (not through a
// link at it): what a delete or rename through the handle acts on.
bool NameStillLeads(const FileObject* f) {
  struct stat st;
  return lstat(f->Name.c_str(), &st) == 0 && KeyOf(st) == f->Key;
}

BOOL RenameOpenFile(FileObject* f, const FILE_RENAME_INFO* info, DWORD size) {
  if (info->RootDirectory != nullptr || info->FileNameLength == 0 || info->FileNameLength % 2 != 0 ||
      info->FileNameLength > size - offsetof(FILE_RENAME_INFO, FileName)) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  std::u16string wide(info->FileName, info->FileNameLength / 2);
  const std::string target = kelposix::ToUtf8(wide.c_str());
  if (!NameStillLeads(f)) return Fail(ERROR_FILE_NOT_FOUND);
  struct stat existing;
  if (lstat(target.c_str(), &existing) == 0) {
    if (KeyOf(existing) == f->Key) return TRUE;
    if (!info->ReplaceIfExists) return Fail(ERROR_ALREADY_EXISTS);
    if (S_ISDIR(existing.st_mode) || f->Folder) return Fail(ERROR_ACCESS_DENIED);
    if (ReportedAttributes(target, existing) & FILE_ATTRIBUTE_READONLY) return Fail(ERROR_ACCESS_DENIED);
    if (kelposix::InImageUse(KeyOf(existing)) || OpenedForDeleteWithoutSharing(KeyOf(existing))) {
      return Fail(ERROR_ACCESS_DENIED);
    }
  } else if (errno != ENOENT) {
    return FailErrno(target.c_str());
  }
  if (rename(f->Name.c_str(), target.c_str()) != 0) return FailErrno(target.c_str());
  f->Name = target;
  return TRUE;
}

BOOL MarkForDeletion(FileObject* f, const FILE_DISPOSITION_INFO* info) {
  if (!info->DeleteFile) {
    PendingDeletes().erase(f->Key);
    return TRUE;
  }
  struct stat st;
  if (fstat(f->Descriptor, &st) != 0) return FailErrno();
  if (HandleAttributes(f, st) & FILE_ATTRIBUTE_READONLY) return Fail(ERROR_ACCESS_DENIED);
  if (kelposix::InImageUse(f->Key)) return Fail(ERROR_ACCESS_DENIED);
  if (f->Folder) {
    // Windows refuses a folder that is not empty when it is marked.
    int copy = openat(f->Descriptor, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* dir = copy >= 0 ? fdopendir(copy) : nullptr;
    if (dir == nullptr) {
      if (copy >= 0) close(copy);
      return FailErrno();
    }
    bool empty = true;
    while (struct dirent* entry = readdir(dir)) {
      if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) empty = false;
    }
    closedir(dir);
    if (!empty) return Fail(ERROR_DIR_NOT_EMPTY);
  }
  if (!NameStillLeads(f)) return Fail(ERROR_FILE_NOT_FOUND);
  PendingDeletes()[f->Key] = f->Name;
  return TRUE;
}

ReadCount ReadCallsOf(LPCWSTR path) {
  struct stat st;
  if (path == nullptr || stat(kelposix::ToUtf8(path).c_str(), &st) != 0) return ReadCount();
  auto it = ReadCalls().find(KeyOf(st));
  return it == ReadCalls().end() ? ReadCount() : it->second;
}

}  // namespace

unsigned KelFileReadCalls(LPCWSTR path) { return ReadCallsOf(path).All; }

unsigned KelFileSequentialReadCalls(LPCWSTR path) { return ReadCallsOf(path).Sequential; }

BOOL GetFileInformationByHandle(HANDLE file, LPBY_HANDLE_FILE_INFORMATION information) {
  const kelposix::PlatformGuard serial(kelposix::PlatformLock());
  FileObject* f = FindFile(file);
  if (f == nullptr) return Fail(ERROR_INVALID_HANDLE);
  if (information == nullptr) return Fail(ERROR_NOACCESS);
  struct stat st;
  if (fstat(f->Descriptor, &st) != 0) return FailErrno();
  *information = BY_HANDLE_FILE_INFORMATION{};
  information->dwFileAttributes = HandleAttributes(f, st);
  // GetFileTime's: the birth time where the file system keeps one.
  if (!GetFileTime(file, &information->ftCreationTime, &information->ftLastAccessTime,
                   &information->ftLastWriteTime)) {
    return FALSE;
  }
  information->dwVolumeSerialNumber = static_cast<DWORD>(st.st_dev);
  uint64_t size = S_ISDIR(st.st_mode) ? 0 : static_cast<uint64_t>(st.st_size);
  information->nFileSizeHigh = static_cast<DWORD>(size >> 32);
  information->nFileSizeLow = static_cast<DWORD>(size);
  information->nNumberOfLinks = static_cast<DWORD>(st.st_nlink);
  information->nFileIndexHigh = static_cast<DWORD>(static_cast<uint64_t>(st.st_ino) >> 32);
  information->nFileIndexLow = static_cast<DWORD>(st.st_ino);
  return TRUE;
}

BOOL GetFileInformationByHandleEx(HANDLE file, FILE_INFO_BY_HANDLE_CLASS type, LPVOID information, DWORD size) {
  const kelposix::PlatformGuard serial(kelposix::PlatformLock());
  FileObject* f = FindFile(file);
  if (f == nullptr) return Fail(ERROR_INVALID_HANDLE);
  if (type != FileAttributeTagInfo) return Fail(ERROR_INVALID_PARAMETER);
  if (information == nullptr) return Fail(ERROR_NOACCESS);
  if (size < sizeof(FILE_ATTRIBUTE_TAG_INFO)) return Fail(ERROR_BAD_LENGTH);
  struct stat st;
  if (fstat(f->Descriptor, &st) != 0) return FailErrno();
  auto* tag = static_cast<FILE_ATTRIBUTE_TAG_INFO*>(information);
  tag->FileAttributes = HandleAttributes(f, st);
  tag->ReparseTag = 0;
  return TRUE;
}

BOOL SetFileInformationByHandle(HANDLE file, FILE_INFO_BY_HANDLE_CLASS type, LPVOID information, DWORD size) {
  const kelposix::PlatformGuard serial(kelposix::PlatformLock());
  // Marking for deletion is a deletion, as DeleteFileW's, to the fault plan.
  if (FaultHit(type == FileDispositionInfo ? KelOp::DeleteFile : KelOp::SetFileInformation)) return FALSE;
  FileObject* f = FindFile(file);
  if (f == nullptr) return Fail(ERROR_INVALID_HANDLE);
  if (information == nullptr) return Fail(ERROR_NOACCESS);
  switch (type) {
    case FileDispositionInfo:
      if (size < sizeof(FILE_DISPOSITION_INFO)) return Fail(ERROR_INVALID_PARAMETER);
      if ((f->Access & kDelete) == 0) return Fail(ERROR_ACCESS_DENIED);
      return MarkForDeletion(f, static_cast<const FILE_DISPOSITION_INFO*>(information));
    case FileRenameInfo:
      if (size < sizeof(FILE_RENAME_INFO)) return Fail(ERROR_INVALID_PARAMETER);
      if ((f->Access & kDelete) == 0) return Fail(ERROR_ACCESS_DENIED);
      return RenameOpenFile(f, static_cast<const FILE_RENAME_INFO*>(information), size);
    case FileBasicInfo: {
      if (size < sizeof(FILE_BASIC_INFO)) return Fail(ERROR_INVALID_PARAMETER);
      const auto* basic = static_cast<const FILE_BASIC_INFO*>(information);
      for (const LARGE_INTEGER& time : {basic->CreationTime, basic->LastAccessTime, basic->LastWriteTime,
                                        basic->ChangeTime}) {
        if (time.QuadPart != 0) return Fail(ERROR_NOT_SUPPORTED);
      }
      // 0 leaves the attributes as they are.
      if (basic->FileAttributes == 0) return TRUE;
      struct stat st;
      if (fstat(f->Descriptor, &st) != 0) return FailErrno();
      DWORD bits = basic->FileAttributes & kKeptAttributes;
      BYTE raw[4] = {static_cast<BYTE>(bits), static_cast<BYTE>(bits >> 8), static_cast<BYTE>(bits >> 16),
                     static_cast<BYTE>(bits >> 24)};
      if (!g_forceFallback && fsetxattr(f->Descriptor, kAttributeName, raw, sizeof raw, 0) == 0) return TRUE;
      if (g_forceFallback || errno == ENOTSUP || errno == EOPNOTSUPP) {
        FallbackAttributes()[KeyOf(st)] = bits;
        return TRUE;
      }
      return FailErrno();
    }
    case FileAttributeTagInfo:
      break;  // a question, not a change
  }
  return Fail(ERROR_INVALID_PARAMETER);
}

// Windows' MoveFileW also lets a move to another volume copy; the host
// renames within its file system only, as MoveFileExW does.
BOOL MoveFileW(LPCWSTR from, LPCWSTR to) { return MoveFileExW(from, to, MOVEFILE_COPY_ALLOWED); }

BOOL MoveFileExW(LPCWSTR from, LPCWSTR to, DWORD flags) {
  const kelposix::PlatformGuard serial(kelposix::PlatformLock());
  if (flags & MOVEFILE_DELAY_UNTIL_REBOOT) {
    // There is no next start of the system here: the deletion is recorded
    // for the tests (KelScheduledDeletion). As on Windows nothing is looked
    // at now. Only deletion is offered.
    if (to != nullptr || from == nullptr || from[0] == 0) return Fail(ERROR_INVALID_PARAMETER);
    kelposix::RecordScheduledDeletion(from);
    return TRUE;
  }
  const std::string source = kelposix::ToUtf8(from);
  const std::string target = kelposix::ToUtf8(to);
  struct stat st;
  if (!StatPath(source, &st)) return FALSE;
  if (OpenedForDeleteWithoutSharing(KeyOf(st))) return Fail(ERROR_SHARING_VIOLATION);
  if (target.empty()) return Fail(ERROR_PATH_NOT_FOUND);
  struct stat existing;
  if (stat(target.c_str(), &existing) == 0) {
    if (KeyOf(existing) == KeyOf(st)) return TRUE;
    if (!(flags & MOVEFILE_REPLACE_EXISTING)) return Fail(ERROR_ALREADY_EXISTS);
    if (S_ISDIR(existing.st_mode) || S_ISDIR(st.st_mode)) return Fail(ERROR_ACCESS_DENIED);
    if (ReportedAttributes(target, existing) & FILE_ATTRIBUTE_READONLY) return Fail(ERROR_ACCESS_DENIED);
    if (kelposix::InImageUse(KeyOf(existing))) return Fail(ERROR_ACCESS_DENIED);
    if (OpenedForDeleteWithoutSharing(KeyOf(existing))) return Fail(ERROR_ACCESS_DENIED);
  } else if (errno != ENOENT) {
    return FailErrno(target.c_str());
  }
  if (rename(source.c_str(), target.c_str()) != 0) return FailErrno(target.c_str());
  return TRUE;
}

namespace {

struct FindSearchObject : kelposix::Object {
  DIR* Folder;
  std::string Path;    // the folder, with its separator
  std::string Prefix;  // what every name starts with
};

FindSearchObject* FindSearch(HANDLE handle) {
  return static_cast<FindSearchObject*>(kelposix::FindObject(handle, ObjectKind::Find));
}

// The next name that matches into *data; false at the end (18).
bool NextMatch(FindSearchObject* find, WIN32_FIND_DATAW* data) {
  while (dirent* entry = readdir(find->Folder)) {
    std::string name = entry->d_name;
    if (name.compare(0, find->Prefix.size(), find->Prefix) != 0) continue;
    std::string full = find->Path + name;
    struct stat st;
    if (lstat(full.c_str(), &st) != 0) continue;  // gone in between
    *data = WIN32_FIND_DATAW{};
    if (S_ISLNK(st.st_mode)) {
      struct stat pointed;
      data->dwFileAttributes = stat(full.c_str(), &pointed) == 0
                                   ? FILE_ATTRIBUTE_REPARSE_POINT | ReportedAttributes(full, pointed)
                                   : FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_ARCHIVE;
    } else {
      data->dwFileAttributes = ReportedAttributes(full, st);
      if (!S_ISDIR(st.st_mode)) {
        uint64_t size = static_cast<uint64_t>(st.st_size);
        data->nFileSizeHigh = static_cast<DWORD>(size >> 32);
        data->nFileSizeLow = static_cast<DWORD>(size);
      }
    }
    StoreFileTime(&data->ftLastWriteTime, st.st_mtim);
    StoreFileTime(&data->ftLastAccessTime, st.st_atim);
    StoreFileTime(&data->ftCreationTime, st.st_mtim);
    std::u16string wide = kelposix::FromUtf8(name);
    if (wide.size() >= 260) continue;  // no such name on Windows
    std::copy(wide.begin(), wide.end(), data->cFileName);
    data->cFileName[wide.size()] = 0;
    return true;
  }
  return Fail(ERROR_NO_MORE_FILES);
}

}  // namespace

HANDLE FindFirstFileW(LPCWSTR pattern, LPWIN32_FIND_DATAW data) {
  const kelposix::PlatformGuard serial(kelposix::PlatformLock());
  if (FaultHit(KelOp::FindFile)) return INVALID_HANDLE_VALUE;
  const std::string text = kelposix::ToUtf8(pattern);
  size_t separator = text.rfind('/');
  if (separator == std::string::npos || text.empty() || text.back() != '*' ||
      text.find('*') != text.size() - 1 || text.find('?') != std::string::npos) {
    Fail(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  std::string folder = text.substr(0, separator + 1);
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) {
    FailErrno(folder.c_str());
    if (GetLastError() == ERROR_FILE_NOT_FOUND) SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  FindSearchObject* find = new FindSearchObject;
  find->Kind = ObjectKind::Find;
  find->Folder = dir;
  find->Path = folder;
  find->Prefix = text.substr(separator + 1, text.size() - separator - 2);
  kelposix::RegisterObject(find);
  if (!NextMatch(find, data)) {
    kelposix::UnregisterObject(find);
    closedir(dir);
    delete find;
    Fail(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  return find;
}

BOOL FindNextFileW(HANDLE handle, LPWIN32_FIND_DATAW data) {
  const kelposix::PlatformGuard serial(kelposix::PlatformLock());
  if (FaultHit(KelOp::FindFile)) return FALSE;
  FindSearchObject* find = FindSearch(handle);
  if (find == nullptr) return Fail(ERROR_INVALID_HANDLE);
  return NextMatch(find, data);
}

BOOL FindClose(HANDLE handle) {
  const kelposix::PlatformGuard serial(kelposix::PlatformLock());
  FindSearchObject* find = FindSearch(handle);
  if (find == nullptr) return Fail(ERROR_INVALID_HANDLE);
  kelposix::UnregisterObject(find);
  closedir(find->Folder);
  delete find;
  return TRUE;
}
