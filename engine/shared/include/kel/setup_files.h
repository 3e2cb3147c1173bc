// What an engine does with the setup it was started from and the folders it
// writes: one library for the sample engine and the engine SDK, so both
// hold, read and create the same way.
#pragma once

#include "kel/archive.h"
#include "kel/platform.h"

// Holds the setup file that /d: names as the image of the process, which is
// the Loader's: opened for reading without write or delete sharing (the
// Loader's own hold shares reading only, so this open fits beside it) and
// proved to be the running image's file, so that what is installed is the
// package the system started, whatever its path names later. On 0, *held is
// the handle for the caller to close; otherwise INVALID_HANDLE_VALUE, and
// the result is CreateFileW's code or ProveImageFile's (1006: another file).
DWORD HoldSetupFile(LPCWSTR setupPath, HANDLE* held);

// The setup's headers lie in its first bytes; a section table further in is
// not one the packager wrote.
constexpr DWORD SetupHeaderBytes = 65536;

// Finds the payload archive (.kelarch) of the setup file held by `file`,
// whose file pointer stands at its start: *offset is the section's file
// offset. 1168 when the setup has no payload; the PE reader's code for
// headers that are not an image's.
DWORD FindPayloadArchive(HANDLE file, DWORD* offset);

// A new archive reader over the payload archive that starts at `offset` of
// the held setup. 0, with *reader for the caller to destroy; otherwise
// *reader is null and the result is 8 or OpenArchiveOnFile's code, or 13 for
// a header whose reserved fields are not zero (verify refuses it).
DWORD OpenPayloadArchive(HANDLE file, DWORD offset, ArchiveReader** reader);

// Holds the setup at `setupPath` (HoldSetupFile) and opens a reader over its
// payload archive (FindPayloadArchive, OpenPayloadArchive), for an engine
// that needs nothing else of the setup's bytes; *offset (when given) is the
// archive's. On 0 the caller closes *held and destroys *reader; otherwise
// neither is left (INVALID_HANDLE_VALUE and null) and the result is the
// first step's code.
DWORD OpenSetupPayload(LPCWSTR setupPath, HANDLE* held, ArchiveReader** reader, DWORD* offset = nullptr);

// The manifest entry's bytes, collected chunk by chunk (ReadEntryData's sink,
// AppendChunk) into a buffer of a capacity fixed beforehand.
struct ManifestBuffer {
  BYTE* Data;
  DWORD Size;
  DWORD Capacity;
};
DWORD AppendChunk(void* context, const BYTE* data, DWORD length);

// Reads the archive's first entry, which must be the manifest (of at most
// ManifestSizeLimit bytes), into a buffer of its size plus one spare byte
// (room for a terminator, and a block for an empty manifest). An archive
// that ends at once or starts with anything else has no manifest: 13. On a
// failure the buffer is released; on 0 the caller releases buffer->Data.
DWORD ReadManifestEntry(ArchiveReader* reader, ManifestBuffer* buffer);

// The access list of the folders a per-machine installation makes (its
// target and the folders on the way to it, its staging and aside folders):
// administrators and SYSTEM in full control, users reading and running,
// protected from inheriting what the folder above allows, which may be a
// user's write (a folder an administrator made outside Program Files).
extern const WCHAR MachineFolderAccess[];

// `security` made to create folders with MachineFolderAccess; its
// descriptor is EndFolderSecurity's to release (harmless twice). 0 or the
// conversion's code.
DWORD BeginMachineFolderSecurity(SECURITY_ATTRIBUTES* security);
void EndFolderSecurity(SECURITY_ATTRIBUTES* security);

// Opens the file or folder at `path` itself, never what a link or junction
// there leads to, with `access` (and FILE_READ_ATTRIBUTES), sharing all,
// and checks it on the handle. 0 with *handle for the caller to close and
// *attributes the handle's; 1921 when `path` is a link or junction (opening
// one refuses it under Wine and the host; on Windows its handle reports the
// reparse point); CreateFileW's code otherwise.
DWORD OpenChecked(LPCWSTR path, DWORD access, HANDLE* handle, DWORD* attributes);

// Marks the file or folder open as `handle` (OpenChecked with DELETE and
// FILE_WRITE_ATTRIBUTES, whose `attributes` these are) for deletion at its
// last close, clearing a file's read-only, hidden and system bits first
// (and giving them back when it cannot be deleted: 5 for a library in use or
// a running program). 0 or the system's code (145: a folder that is not
// empty).
DWORD DeleteOpened(HANDLE handle, DWORD attributes);

// Folders held open for reading without delete sharing, so that none of
// them can be renamed or removed, and so replaced by a link or junction,
// while the engine works below them. Zero-filled by the caller; the holder
// releases it (harmless twice).
struct FolderHold {
  HANDLE* Handles;
  int Count;
  int Capacity;
};
void ReleaseFolderHold(FolderHold* hold);

// Creates every folder of `path` after position `from` up to (excluding)
// position `end`, new ones with `security` (null: inherited). Steps that
// fail (the drive, a folder that exists) are normal; what counts is that
// each folder on the way is one, not a link or junction (1921: refused,
// never followed), and that the whole folder stands at the end (267 when a
// file stands there). With `hold`, each folder checked stays held in it
// (one that cannot be had so, as a drive's part of the path, is checked
// only); 8 when the hold cannot grow. path[0, from) is the caller's to have
// checked.
DWORD CreateFolderChainFrom(WCHAR* path, int from, int end, SECURITY_ATTRIBUTES* security, FolderHold* hold);

// CreateFolderChainFrom from the start of `path`, with inherited security
// and no hold.
DWORD CreateFolderChain(WCHAR* path, int end);

// Makes a folder for this run alone: `<base><suffix>`, or `<base><suffix>-2`,
// `-3`, ... when that name is taken, by anything: CreateDirectoryW fails on a
// name that stands (a folder left by an earlier run, a file, a link or
// junction someone planted), so the folder is new, empty and made here, and
// a leftover is never used nor stands in the way. `out` (`room` characters)
// receives its path; the folder is made with `security` (null: inherited).
// 0; 206 when the name does not fit; 183 when a hundred names are taken;
// CreateDirectoryW's code otherwise.
DWORD MakeFreshFolder(LPCWSTR base, LPCWSTR suffix, WCHAR* out, int room, SECURITY_ATTRIBUTES* security);

// Has the system delete the file or empty folder at `path` at its next start
// (MoveFileExW with MOVEFILE_DELAY_UNTIL_REBOOT), then each folder on its
// way that is longer than `keep` characters, deepest first, so that the
// folders go once they are empty. 0 or the first scheduling's code (it needs
// the right to write the machine's pending operations: an elevated process).
DWORD ScheduleDeletion(WCHAR* path, int keep);

// Whether the name at `path` is a reparse point (a junction or a symbolic
// link), which a delete or a move through it would follow.
bool IsReparsePoint(LPCWSTR path);

// Whether a folder between path[0, from) and the item at `path` (exclusive
// both), or the folder at path[0, from) itself when `withRoot`, is a
// reparse point (a junction or a symbolic link), which a delete or a move of
// the item would follow out of the folder it names.
bool ReparsePointOnTheWay(WCHAR* path, int from, bool withRoot);

// Removes the folders of path[0, end) deeper than `keep` (a length of
// `path`), deepest first, each through a checked handle; a folder that is
// not empty stays (it holds what is not ours), and so do the ones above it.
// With a link or junction among them none goes: they are another folder's.
void RemoveFoldersAbove(WCHAR* path, int end, int keep);

// Removes the empty folder at `path` itself through a checked handle. 0;
// 1921 for a link or junction; 145 when it is not empty; 267 for a file;
// the open's or the deletion's code otherwise.
DWORD RemoveOurFolder(LPCWSTR path);

// Moves the file at `from` itself (never what a link there leads to) to
// `to`, which must not stand, through a checked handle. 0; 1921 for a link
// or junction at `from`; 183 when `to` stands; the open's or the rename's
// code otherwise (3: `to`'s folder is missing).
DWORD MoveOurFile(LPCWSTR from, LPCWSTR to);

// The length of `path`'s parent: the position of its last separator (0 when
// it has none).
int ParentEnd(const WCHAR* path);

// Deletes the file at `path` itself (never what a link there leads to),
// whatever attributes its entry gave it, through a checked handle. 0; 1921
// for a link or junction; 5 for a folder; the open's or the deletion's code.
DWORD DeleteOurFile(LPCWSTR path);

// Reads up to `size` bytes from the file's position; *read tells how many
// (fewer only at the end of the file). 0 or ReadFile's code.
DWORD ReadAll(HANDLE file, BYTE* data, DWORD size, DWORD* read);

// Reads the file at `path` whole into a new block (HeapRelease), one zero
// byte more than the file so that an empty file still has one. 0;
// CreateFileW's code (2 when there is none); 13 when it is larger than
// `limit`; 38 when it shrank while being read; the read's code. *data is
// null on a failure.
DWORD ReadWholeFile(LPCWSTR path, DWORD limit, BYTE** data, DWORD* size);

// Writes `size` bytes to `path` (created, or replaced). 0 or the write's
// code; a file that could not be written whole is removed.
DWORD WriteWholeFile(LPCWSTR path, const BYTE* data, DWORD size);
