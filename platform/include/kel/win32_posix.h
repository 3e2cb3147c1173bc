// The Win32 subset that the product calls, for builds that are not Windows.
// Names, types, constants and results follow Win32, so the same code compiles
// on both builds. Include "kel/platform.h", not this header.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#define WINAPI
#define CALLBACK

typedef int BOOL;
typedef uint8_t BYTE;
typedef uint16_t WORD;
typedef uint32_t DWORD;
typedef int32_t LONG;
typedef uint32_t UINT;
typedef int INT;
typedef uint64_t ULONGLONG;
typedef int64_t LONGLONG;
typedef size_t SIZE_T;
typedef uintptr_t ULONG_PTR;
typedef uintptr_t DWORD_PTR;
typedef intptr_t INT_PTR;
typedef intptr_t LONG_PTR;
typedef uintptr_t WPARAM;
typedef intptr_t LPARAM;
typedef intptr_t LRESULT;
typedef char CHAR;
typedef char16_t WCHAR;

typedef BOOL* LPBOOL;
typedef BYTE* LPBYTE;
typedef WORD* LPWORD;
typedef DWORD* LPDWORD;
typedef LONG* PLONG;
typedef UINT* PUINT;
typedef void* LPVOID;
typedef void* PVOID;
typedef const void* LPCVOID;
typedef CHAR* LPSTR;
typedef const CHAR* LPCSTR;
typedef WCHAR* LPWSTR;
typedef const WCHAR* LPCWSTR;

typedef void* HANDLE;
typedef struct HWND__* HWND;
typedef struct HINSTANCE__* HINSTANCE;
typedef HINSTANCE HMODULE;
typedef INT_PTR (*FARPROC)();

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

struct FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
};
typedef FILETIME* LPFILETIME;

struct BY_HANDLE_FILE_INFORMATION {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD dwVolumeSerialNumber;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD nNumberOfLinks;
  DWORD nFileIndexHigh;
  DWORD nFileIndexLow;
};
typedef BY_HANDLE_FILE_INFORMATION* LPBY_HANDLE_FILE_INFORMATION;

struct WIN32_FIND_DATAW {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD dwReserved0;
  DWORD dwReserved1;
  WCHAR cFileName[260];
  WCHAR cAlternateFileName[14];
};
typedef WIN32_FIND_DATAW* LPWIN32_FIND_DATAW;

struct SECURITY_ATTRIBUTES {
  DWORD nLength;
  LPVOID lpSecurityDescriptor;
  BOOL bInheritHandle;
};
typedef SECURITY_ATTRIBUTES* LPSECURITY_ATTRIBUTES;

// A security descriptor and its access list are opaque here: the host keeps
// a descriptor as its text (see kel/platform.h's MachineFolderSecurity).
typedef void* PSECURITY_DESCRIPTOR;
struct ACL;
typedef ACL* PACL;
typedef void* PSID;
typedef void* HLOCAL;
typedef DWORD SECURITY_INFORMATION;
typedef DWORD ULONG;
typedef ULONG* PULONG;
typedef BYTE BOOLEAN;

union LARGE_INTEGER {
  struct {
    DWORD LowPart;
    LONG HighPart;
  } u;
  LONGLONG QuadPart;
};

// Threads.
typedef DWORD (*LPTHREAD_START_ROUTINE)(LPVOID parameter);
struct SYSTEM_INFO {
  WORD wProcessorArchitecture;
  WORD wReserved;
  DWORD dwPageSize;
  LPVOID lpMinimumApplicationAddress;
  LPVOID lpMaximumApplicationAddress;
  DWORD_PTR dwActiveProcessorMask;
  DWORD dwNumberOfProcessors;
  DWORD dwProcessorType;
  DWORD dwAllocationGranularity;
  WORD wProcessorLevel;
  WORD wProcessorRevision;
};
typedef SYSTEM_INFO* LPSYSTEM_INFO;
#define INFINITE 0xFFFFFFFFu
#define WAIT_OBJECT_0 0u
#define WAIT_TIMEOUT 258u
#define WAIT_FAILED 0xFFFFFFFFu
#define STILL_ACTIVE 259u

// The classes of SetFileInformationByHandle the product uses.
enum FILE_INFO_BY_HANDLE_CLASS {
  FileBasicInfo = 0,
  FileRenameInfo = 3,
  FileDispositionInfo = 4,
  FileAttributeTagInfo = 9
};

struct FILE_ATTRIBUTE_TAG_INFO {
  DWORD FileAttributes;
  DWORD ReparseTag;
};

struct FILE_BASIC_INFO {
  LARGE_INTEGER CreationTime;
  LARGE_INTEGER LastAccessTime;
  LARGE_INTEGER LastWriteTime;
  LARGE_INTEGER ChangeTime;
  DWORD FileAttributes;
};

struct FILE_DISPOSITION_INFO {
  BOOLEAN DeleteFile;
};

struct FILE_RENAME_INFO {
  BOOLEAN ReplaceIfExists;
  HANDLE RootDirectory;
  DWORD FileNameLength;  // in bytes, without the terminator
  WCHAR FileName[1];
};

// Overlapped I/O is never used; the type exists for the signatures.
struct OVERLAPPED;
typedef OVERLAPPED* LPOVERLAPPED;

#define INVALID_HANDLE_VALUE ((HANDLE)(LONG_PTR)-1)
#define INVALID_FILE_ATTRIBUTES ((DWORD)0xFFFFFFFF)
#define INVALID_FILE_SIZE ((DWORD)0xFFFFFFFF)
#define INVALID_SET_FILE_POINTER ((DWORD)0xFFFFFFFF)
#define MAX_PATH 260

// Access, sharing, creation, attributes and flags.
#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define FILE_SHARE_READ 0x00000001u
#define FILE_SHARE_WRITE 0x00000002u
#define FILE_SHARE_DELETE 0x00000004u
#define CREATE_NEW 1u
#define CREATE_ALWAYS 2u
#define OPEN_EXISTING 3u
#define OPEN_ALWAYS 4u
#define TRUNCATE_EXISTING 5u
#define FILE_ATTRIBUTE_READONLY 0x00000001u
#define FILE_ATTRIBUTE_HIDDEN 0x00000002u
#define FILE_ATTRIBUTE_SYSTEM 0x00000004u
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010u
#define FILE_ATTRIBUTE_ARCHIVE 0x00000020u
#define FILE_ATTRIBUTE_NORMAL 0x00000080u
#define FILE_ATTRIBUTE_TEMPORARY 0x00000100u
#define FILE_ATTRIBUTE_REPARSE_POINT 0x00000400u
#define FILE_FLAG_SEQUENTIAL_SCAN 0x08000000u
#define FILE_FLAG_WRITE_THROUGH 0x80000000u
// A symbolic link at the path is not followed: opening it fails with 1921.
#define FILE_FLAG_OPEN_REPARSE_POINT 0x00200000u
#define FILE_TYPE_UNKNOWN 0x0000u
#define FILE_TYPE_DISK 0x0001u
#define FILE_TYPE_CHAR 0x0002u
#define FILE_TYPE_PIPE 0x0003u
#define FILE_BEGIN 0u
#define FILE_CURRENT 1u
#define FILE_END 2u
#define MOVEFILE_REPLACE_EXISTING 0x00000001u
#define MOVEFILE_COPY_ALLOWED 0x00000002u
#define MOVEFILE_DELAY_UNTIL_REBOOT 0x00000004u
#define MOVEFILE_WRITE_THROUGH 0x00000008u
#define DELETE 0x00010000u
#define READ_CONTROL 0x00020000u
#define FILE_READ_ATTRIBUTES 0x00000080u
#define FILE_WRITE_ATTRIBUTES 0x00000100u
// Opens a folder as well as a file (OPEN_EXISTING or OPEN_ALWAYS).
#define FILE_FLAG_BACKUP_SEMANTICS 0x02000000u

// Security descriptors.
#define SDDL_REVISION_1 1u
#define DACL_SECURITY_INFORMATION 0x00000004u
#define PROTECTED_DACL_SECURITY_INFORMATION 0x80000000u
enum SE_OBJECT_TYPE { SE_UNKNOWN_OBJECT_TYPE = 0, SE_FILE_OBJECT = 1 };

// Mapping.
#define PAGE_READONLY 0x02u
#define FILE_MAP_READ 0x0004u

// Heap.
#define HEAP_ZERO_MEMORY 0x00000008u

// Libraries.
#define GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT 0x00000002u
#define GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS 0x00000004u
#define LOAD_LIBRARY_SEARCH_SYSTEM32 0x00000800u
#define LOAD_LIBRARY_SEARCH_DEFAULT_DIRS 0x00001000u

// Text.
#define CP_ACP 0u
#define CP_UTF8 65001u
#define MB_ERR_INVALID_CHARS 0x00000008u
#define WC_ERR_INVALID_CHARS 0x00000080u

// Messages.
#define MB_OK 0x00000000u
#define MB_ICONERROR 0x00000010u
#define MB_SERVICE_NOTIFICATION 0x00200000u
#define WM_USER 0x0400u
#define IDOK 1

// Error codes: each one that a module returns or compares, with Windows'
// value (tests/unit/sources compares them with winerror.h). No module defines
// a code of its own.
#define ERROR_SUCCESS 0u
#define NO_ERROR 0u
#define ERROR_INVALID_FUNCTION 1u
#define ERROR_FILE_NOT_FOUND 2u
#define ERROR_PATH_NOT_FOUND 3u
#define ERROR_TOO_MANY_OPEN_FILES 4u
#define ERROR_ACCESS_DENIED 5u
#define ERROR_INVALID_HANDLE 6u
#define ERROR_NOT_ENOUGH_MEMORY 8u
#define ERROR_INVALID_DATA 13u
#define ERROR_OUTOFMEMORY 14u
#define ERROR_NOT_SAME_DEVICE 17u
#define ERROR_NO_MORE_FILES 18u
#define ERROR_WRITE_PROTECT 19u
#define ERROR_CRC 23u
#define ERROR_BAD_LENGTH 24u
#define ERROR_SEEK 25u
#define ERROR_WRITE_FAULT 29u
#define ERROR_READ_FAULT 30u
#define ERROR_GEN_FAILURE 31u
#define ERROR_SHARING_VIOLATION 32u
#define ERROR_LOCK_VIOLATION 33u
#define ERROR_HANDLE_EOF 38u
#define ERROR_HANDLE_DISK_FULL 39u
#define ERROR_NOT_SUPPORTED 50u
#define ERROR_FILE_EXISTS 80u
#define ERROR_INVALID_PARAMETER 87u
#define ERROR_DISK_FULL 112u
#define ERROR_CALL_NOT_IMPLEMENTED 120u
#define ERROR_INSUFFICIENT_BUFFER 122u
#define ERROR_INVALID_NAME 123u
#define ERROR_MOD_NOT_FOUND 126u
#define ERROR_PROC_NOT_FOUND 127u
#define ERROR_NEGATIVE_SEEK 131u
#define ERROR_DIR_NOT_EMPTY 145u
#define ERROR_BAD_PATHNAME 161u
#define ERROR_ALREADY_EXISTS 183u
#define ERROR_BAD_EXE_FORMAT 193u
#define ERROR_FILENAME_EXCED_RANGE 206u
#define ERROR_ENVVAR_NOT_FOUND 203u
#define ERROR_FILE_TOO_LARGE 223u
#define ERROR_MORE_DATA 234u
#define ERROR_NO_MORE_ITEMS 259u
#define ERROR_DIRECTORY 267u
#define ERROR_INVALID_ADDRESS 487u
#define ERROR_NOACCESS 998u
#define ERROR_INVALID_FLAGS 1004u
#define ERROR_FILE_INVALID 1006u
#define ERROR_KEY_DELETED 1018u
#define ERROR_NO_UNICODE_TRANSLATION 1113u
#define ERROR_DLL_INIT_FAILED 1114u
#define ERROR_MAPPED_ALIGNMENT 1132u
#define ERROR_NOT_FOUND 1168u
#define ERROR_USER_MAPPED_FILE 1224u
#define ERROR_CANCELLED 1223u
#define ERROR_INVALID_WINDOW_HANDLE 1400u
#define ERROR_CLASS_DOES_NOT_EXIST 1411u
#define ERROR_TIMEOUT 1460u
#define ERROR_INVALID_USER_BUFFER 1784u
#define ERROR_UNKNOWN_REVISION 1305u
#define ERROR_INVALID_SECURITY_DESCR 1338u
#define ERROR_CANT_RESOLVE_FILENAME 1921u
#define ERROR_RESOURCE_DATA_NOT_FOUND 1812u
#define ERROR_RESOURCE_TYPE_NOT_FOUND 1813u
#define ERROR_RESOURCE_NAME_NOT_FOUND 1814u
#define ERROR_RESOURCE_LANG_NOT_FOUND 1815u
#define ERROR_INSTALL_ALREADY_RUNNING 1618u
#define ERROR_PRODUCT_VERSION 1638u
#define ERROR_INSTALL_PLATFORM_UNSUPPORTED 1633u
#define ERROR_OLD_WIN_VERSION 1150u
#define ERROR_DECRYPTION_FAILED 6001u

// kernel32: process, heap, errors.
HANDLE GetProcessHeap();
LPVOID HeapAlloc(HANDLE heap, DWORD flags, SIZE_T bytes);
BOOL HeapFree(HANDLE heap, DWORD flags, LPVOID block);
DWORD GetLastError();
void SetLastError(DWORD code);
DWORD GetCurrentProcessId();
// Too small a buffer (as under Wine): the first `size` characters with no
// terminator, result `size`, last error ERROR_INSUFFICIENT_BUFFER.
DWORD GetModuleFileNameW(HMODULE module, LPWSTR buffer, DWORD size);
// NULL: the running image. "ntdll.dll" (any case, ".dll" optional): the
// system's ntdll, of which GetProcAddress offers NtAreMappedFilesTheSame.
// Any other name is in no module here (ERROR_MOD_NOT_FOUND).
HMODULE GetModuleHandleW(LPCWSTR name);
// With GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, `name` is an address: of the
// program itself it gives GetModuleHandleW(NULL), of a library loaded through
// LoadLibraryW that library (counted as one more load unless
// GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT); any other address, a system
// library's included, is in no module here (ERROR_MOD_NOT_FOUND). Without
// the flag it answers as GetModuleHandleW(name).
BOOL GetModuleHandleExW(DWORD flags, LPCWSTR name, HMODULE* module);
LPWSTR GetCommandLineW();
void Sleep(DWORD milliseconds);
// Threads: CreateThread takes no flags (87 otherwise) and gives null on
// failure; a thread's handle is waited on and closed like Windows' (closing
// it leaves the thread running). GetSystemInfo fills the processor count,
// page size and allocation granularity, the rest zero.
HANDLE CreateThread(LPSECURITY_ATTRIBUTES security, SIZE_T stack, LPTHREAD_START_ROUTINE start,
                    LPVOID parameter, DWORD flags, LPDWORD id);
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
BOOL GetExitCodeThread(HANDLE handle, LPDWORD code);
void GetSystemInfo(LPSYSTEM_INFO info);
[[noreturn]] void ExitProcess(UINT code);
void OutputDebugStringW(LPCWSTR text);

// Missing: 0 with ERROR_ENVVAR_NOT_FOUND. Too small a buffer: the size
// needed with the terminator, buffer untouched. Else the length without it.
DWORD GetEnvironmentVariableW(LPCWSTR name, LPWSTR buffer, DWORD size);

// kernel32: libraries.
HMODULE LoadLibraryW(LPCWSTR path);
HMODULE LoadLibraryExW(LPCWSTR path, HANDLE reserved, DWORD flags);
// A decorated stdcall name "_Name@N" that the library does not export as such
// is looked up under its plain name "Name" (ELF cannot name a symbol with '@').
FARPROC GetProcAddress(HMODULE module, LPCSTR name);
BOOL FreeLibrary(HMODULE module);
UINT GetSystemDirectoryW(LPWSTR buffer, UINT size);

// kernel32: files.
HANDLE CreateFileW(LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                   DWORD disposition, DWORD flagsAndAttributes, HANDLE templateFile);
// A second handle of the open file `original` (not of its name), with a
// file position of its own; for reading only here (87 for other access).
// INVALID_HANDLE_VALUE: 6 for a handle that is not an open file, 32 when
// the handles open on it do not allow it; counted as a CreateFile.
HANDLE ReOpenFile(HANDLE original, DWORD access, DWORD share, DWORD flags);
BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD toRead, LPDWORD read, LPOVERLAPPED overlapped);
BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD toWrite, LPDWORD written,
               LPOVERLAPPED overlapped);
DWORD SetFilePointer(HANDLE file, LONG distanceLow, PLONG distanceHigh, DWORD method);
DWORD GetFileSize(HANDLE file, LPDWORD sizeHigh);
// FILE_TYPE_DISK for a regular file (and a folder), FILE_TYPE_PIPE for a FIFO
// or socket, FILE_TYPE_CHAR for a character device.
DWORD GetFileType(HANDLE file);
BOOL SetEndOfFile(HANDLE file);
BOOL FlushFileBuffers(HANDLE file);
BOOL CloseHandle(HANDLE handle);
HANDLE CreateFileMappingW(HANDLE file, LPSECURITY_ATTRIBUTES security, DWORD protect,
                          DWORD maximumSizeHigh, DWORD maximumSizeLow, LPCWSTR name);
LPVOID MapViewOfFile(HANDLE mapping, DWORD access, DWORD offsetHigh, DWORD offsetLow,
                     SIZE_T bytes);
BOOL UnmapViewOfFile(LPCVOID view);
DWORD GetFileAttributesW(LPCWSTR path);
BOOL SetFileAttributesW(LPCWSTR path, DWORD attributes);
BOOL SetFileTime(HANDLE file, const FILETIME* creation, const FILETIME* lastAccess,
                 const FILETIME* lastWrite);
BOOL GetFileTime(HANDLE file, LPFILETIME creation, LPFILETIME lastAccess, LPFILETIME lastWrite);
BOOL DeleteFileW(LPCWSTR path);
BOOL CreateDirectoryW(LPCWSTR path, LPSECURITY_ATTRIBUTES security);
BOOL RemoveDirectoryW(LPCWSTR path);
// The file or folder of an open handle: GetFileAttributesW's attributes, its
// times, size (0 for a folder), link count and identity (device and inode).
BOOL GetFileInformationByHandle(HANDLE file, LPBY_HANDLE_FILE_INFORMATION information);
// FileAttributeTagInfo only: the attributes (GetFileAttributesW's) and the
// reparse tag (0: the host opens no link). The cheap question of what a
// handle is: GetFileInformationByHandle costs Wine hundreds of times more.
BOOL GetFileInformationByHandleEx(HANDLE file, FILE_INFO_BY_HANDLE_CLASS type, LPVOID information, DWORD size);
// FileDispositionInfo (the handle needs DELETE; the name goes when the last
// handle closes, and only if it still names this file), FileRenameInfo (a
// full path, RootDirectory null; the handle needs DELETE) and FileBasicInfo
// (its attributes; each time must be 0, "unchanged": the host sets none).
BOOL SetFileInformationByHandle(HANDLE file, FILE_INFO_BY_HANDLE_CLASS type, LPVOID information, DWORD size);
BOOL MoveFileW(LPCWSTR from, LPCWSTR to);
// A folder's names: the pattern is "<folder><sep>*" or "<folder><sep><prefix>*"
// (the host knows no other wildcard: 87), "." and ".." included as Windows
// gives them; a link reports FILE_ATTRIBUTE_REPARSE_POINT as
// GetFileAttributesW does. The end is FALSE with ERROR_NO_MORE_FILES (18);
// none matching: INVALID_HANDLE_VALUE with 2.
HANDLE FindFirstFileW(LPCWSTR pattern, LPWIN32_FIND_DATAW data);
BOOL FindNextFileW(HANDLE find, LPWIN32_FIND_DATAW data);
BOOL FindClose(HANDLE find);
BOOL MoveFileExW(LPCWSTR from, LPCWSTR to, DWORD flags);
DWORD GetTempPathW(DWORD size, LPWSTR buffer);

HLOCAL LocalFree(HLOCAL block);

// advapi32: security descriptors. The host does not enforce one: it keeps
// the text a folder was created with (CreateDirectoryW) and gives it back
// (GetSecurityInfo with DACL_SECURITY_INFORMATION, 50 for an object created
// without one: the host has no inherited descriptor to report).
BOOL ConvertStringSecurityDescriptorToSecurityDescriptorW(LPCWSTR text, DWORD revision,
                                                          PSECURITY_DESCRIPTOR* descriptor, PULONG size);
BOOL ConvertSecurityDescriptorToStringSecurityDescriptorW(PSECURITY_DESCRIPTOR descriptor, DWORD revision,
                                                          SECURITY_INFORMATION information, LPWSTR* text,
                                                          PULONG length);
DWORD GetSecurityInfo(HANDLE handle, SE_OBJECT_TYPE type, SECURITY_INFORMATION information, PSID* owner,
                      PSID* group, PACL* dacl, PACL* sacl, PSECURITY_DESCRIPTOR* descriptor);

// kernel32: text.
int lstrlenW(LPCWSTR text);
LPWSTR lstrcpynW(LPWSTR destination, LPCWSTR source, int count);
int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR source, int sourceBytes,
                        LPWSTR destination, int destinationChars);
int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR source, int sourceChars,
                        LPSTR destination, int destinationBytes, LPCSTR defaultChar,
                        LPBOOL usedDefaultChar);

// user32.
// At most 1,024 characters with the terminator; a text that reaches 1,023
// characters is cut there and reported as 1,024 long (as user32 does).
int wsprintfW(LPWSTR buffer, LPCWSTR format, ...);
int wvsprintfW(LPWSTR buffer, LPCWSTR format, va_list arguments);
int MessageBoxW(HWND owner, LPCWSTR text, LPCWSTR caption, UINT style);
BOOL PostMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// version.dll: in kel_platform_version, whose host stand-ins read the file
// with pe/'s reader. The product reaches them through kel/version_api.h.
DWORD GetFileVersionInfoSizeW(LPCWSTR path, LPDWORD handle);
BOOL GetFileVersionInfoW(LPCWSTR path, DWORD handle, DWORD size, LPVOID block);
BOOL VerQueryValueW(LPCVOID block, LPCWSTR subBlock, LPVOID* value, PUINT length);
