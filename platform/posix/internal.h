// Shared by the pieces of the POSIX platform layer; nothing outside platform/
// includes it.
#pragma once

#include <mutex>

#include "kel/fault.h"

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace kelposix {

// Counts a call of `op` and tells whether the fault plan makes it fail; when
// it does, the last error is already set to the planned code.
bool FaultHit(KelOp op);

// The transfer limit for ReadFile or WriteFile (KelNoLimit when none).
DWORD TransferLimit(KelOp op);

// Windows' code for an errno value. `path` (may be null) lets ENOENT tell a
// missing file (ERROR_FILE_NOT_FOUND) from a missing folder on the way
// (ERROR_PATH_NOT_FOUND).
DWORD ErrorFromErrno(int error, const char* path);

// Sets the last error from errno and returns false, for one-line failures.
bool FailErrno(const char* path = nullptr);
bool Fail(DWORD code);

// Appends `n` UTF-16 units to `out` as UTF-8, a surrogate pair as one code
// point. An unpaired surrogate becomes U+FFFD, or, when `strict`, ends the
// conversion with false (what was appended before it stays). The one
// encoder of the layer: WideCharToMultiByte and the file names below.
bool EncodeUtf8(const WCHAR* text, size_t n, bool strict, std::string* out);

// UTF-16 to UTF-8 (unpaired surrogates become U+FFFD) and back.
std::string ToUtf8(const WCHAR* text);
std::u16string FromUtf8(const std::string& text);

// MultiByteToWideChar without the fault plan: the layer's own conversions
// (paths it hands out) must not take a fault planned for the product's.
int ConvertToWide(UINT codePage, DWORD flags, LPCSTR source, int sourceBytes, LPWSTR destination,
                  int destinationChars);

// A NUL-terminated copy of `text` that stays valid until KelFaultReset.
const WCHAR* KeepCopy(const WCHAR* text);

// Identity of a file on the host, the key of the share and in-use tables.
struct FileKey {
  dev_t Device;
  ino_t Inode;
  bool operator<(const FileKey& other) const {
    return Device != other.Device ? Device < other.Device : Inode < other.Inode;
  }
  bool operator==(const FileKey& other) const {
    return Device == other.Device && Inode == other.Inode;
  }
};

// Files loaded as a library: deleting one fails with ERROR_ACCESS_DENIED and
// opening one for writing with ERROR_SHARING_VIOLATION, as under Wine.
void AddImageUse(const FileKey& key);
void RemoveImageUse(const FileKey& key);
bool InImageUse(const FileKey& key);

// Files with a live mapping: they cannot be truncated (ERROR_USER_MAPPED_FILE)
// but, unlike a loaded library, can be deleted.
void AddMappedUse(const FileKey& key);
void RemoveMappedUse(const FileKey& key);
bool InMappedUse(const FileKey& key);

// The layer's shared records (the handle registry, the open files, the fault
// plan) are taken by one thread at a time: kelpack compresses and reads on
// several. Recursive, as the calls use one another.
std::recursive_mutex& PlatformLock();
using PlatformGuard = std::lock_guard<std::recursive_mutex>;

// Kinds of object a HANDLE can stand for. Every handle is a heap object whose
// address is registered while it is open, so that a stale or made-up handle is
// recognised (ERROR_INVALID_HANDLE) instead of being dereferenced.
enum class ObjectKind : uint32_t {
  File = 0x4B454C46u,
  Mapping = 0x4B454C4Du,
  Find = 0x4B454C53u,
  Thread = 0x4B454C54u
};

struct Object {
  ObjectKind Kind;
};

void RegisterObject(Object* object);
void UnregisterObject(Object* object);
// The object behind `handle` when it is open and of `kind`, else null.
Object* FindObject(HANDLE handle, ObjectKind kind);
bool IsObject(HANDLE handle);

// Releases a mapping object (called by CloseHandle); files.cpp closes files.
bool CloseMapping(Object* object);
// Releases a thread object (called by CloseHandle); the thread runs on.
bool CloseThread(Object* object);

// For the mapping code: the descriptor, identity and access of an open file.
struct FileInfo {
  int Descriptor;
  FileKey Key;
  DWORD Access;
};
bool GetFileInfo(HANDLE file, FileInfo* info);

// A zero-filled block for LocalFree to release (LocalAlloc's), or null with
// ERROR_NOT_ENOUGH_MEMORY.
void* LocalBlock(SIZE_T bytes);

// The descriptor text a folder is created with, kept beside it (security.cpp):
// true when stored; false with the last error set.
bool StoreSecurity(const std::string& path, PSECURITY_DESCRIPTOR descriptor);

// The path of a module that LoadLibraryW loaded, for GetModuleFileNameW.
bool LoadedModulePath(HMODULE module, std::string* path);

// GetModuleHandleW of a name: the system module of that name (ntdll), or
// null with ERROR_MOD_NOT_FOUND.
HMODULE SystemModule(LPCWSTR name);

// The file of the running image when `address` lies in its view.
bool ImageFileAt(const void* address, FileKey* key);

// The host's NtAreMappedFilesTheSame, which the ntdll module offers.
NTSTATUS WINAPI AreMappedFilesTheSame(PVOID imageAddress, PVOID fileAddress);

// What each piece holds, for KelLive.
unsigned LiveHeapBlocks();
unsigned LiveObjects();
unsigned LiveViews();
unsigned LoadedLibraries();

// Keeps a path that MoveFileExW scheduled for deletion at the next start.
void RecordScheduledDeletion(LPCWSTR path);

// Resets of each piece, called by KelFaultReset.
void ResetProcess();
void ResetRecords();
void ResetFiles();

}  // namespace kelposix
