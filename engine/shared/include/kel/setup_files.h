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
// *reader is null and the result is 8 or OpenArchiveOnFile's code.
DWORD OpenPayloadArchive(HANDLE file, DWORD offset, ArchiveReader** reader);

// Holds the setup at `setupPath` (HoldSetupFile) and opens a reader over its
// payload archive (FindPayloadArchive, OpenPayloadArchive), for an engine
// that needs nothing else of the setup's bytes. On 0 the caller closes
// *held and destroys *reader; otherwise neither is left (INVALID_HANDLE_VALUE
// and null) and the result is the first step's code.
DWORD OpenSetupPayload(LPCWSTR setupPath, HANDLE* held, ArchiveReader** reader);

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

// Creates every folder of `path` up to (excluding) position `end`. Steps that
// fail (the drive, a folder that exists) are normal; what counts is whether
// the whole folder stands at the end.
DWORD CreateFolderChain(WCHAR* path, int end);

// Makes a folder for this run alone: `<base><suffix>`, or `<base><suffix>-2`,
// `-3`, ... when that name is taken, by anything: CreateDirectoryW fails on a
// name that stands (a folder left by an earlier run, a file, a link or
// junction someone planted), so the folder is new, empty and made here, and
// a leftover is never used nor stands in the way. `out` (`room` characters)
// receives its path. 0; 206 when the name does not fit; 183 when a hundred
// names are taken; CreateDirectoryW's code otherwise.
DWORD MakeFreshFolder(LPCWSTR base, LPCWSTR suffix, WCHAR* out, int room);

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
// `path`), deepest first; a folder that is not empty stays (it holds what is
// not ours).
void RemoveFoldersAbove(WCHAR* path, int end, int keep);

// The length of `path`'s parent: the position of its last separator (0 when
// it has none).
int ParentEnd(const WCHAR* path);

// Deletes a file we put somewhere, whatever attributes its entry gave it.
// 0, or DeleteFileW's code.
DWORD DeleteOurFile(LPCWSTR path);

// Reads up to `size` bytes from the file's position; *read tells how many
// (fewer only at the end of the file). 0 or ReadFile's code.
DWORD ReadAll(HANDLE file, BYTE* data, DWORD size, DWORD* read);
