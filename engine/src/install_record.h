// The recorded list: what an installation put into its target, written there
// at commit so that the uninstaller (and the next update) removes exactly
// that and nothing a user made or changed since.
//
// Layout: UTF-8 text, lines ending in a single line feed.
//   line 1:  KEL-INSTALLED 1
//   line 2:  product\t<ProductCode>
//   then one line per item, files in installation order, then folders:
//     file\t<size>\t<last-write time>\t<path>
//     folder\t<path>
//   and after them the lines of the other operations the installation made
//   that the uninstaller removes (a shortcut, a registry value, ...: the
//   kinds of operation.h with a removal), in the order they were made
//   <size>   bytes, decimal
//   <time>   the file's last-write FILETIME once in place, "0x" and 16
//            hexadecimal digits
//   <path>   relative to the target, components separated by '/', held to
//            the same rule as a manifest path (kel/manifest.h), so a list
//            that was tampered with still names nothing outside the target
#pragma once

#include "kel/manifest.h"
#include "kel/setup_files.h"
#include "kel/platform.h"

#include <stdint.h>

// The uninstaller and the list stand in the target under these names; a
// package that names either itself is refused.
#define KEL_UNINSTALLER_NAME "uninstall.exe"
#define KEL_RECORD_NAME "uninstall.kel"

// A list is read whole into memory, so its size is bounded.
constexpr DWORD RecordSizeLimit = 64u << 20;

enum class RecordKind { File, Folder, Operation };

struct RecordEntry {
  RecordKind Kind;
  uint64_t Size;      // files only
  uint64_t Time;      // files only: FILETIME as one number
  ManifestItem Item;  // Path/PathBytes point into the text; Size and
                      // Attributes filled so JoinManifestPath takes it
                      // (files and folders only)
  const BYTE* Line;   // an operation's: its line without the line feed
  DWORD LineBytes;
};

// A list being written, in a buffer that grows.
struct RecordText {
  BYTE* Data;
  DWORD Size;
  DWORD Capacity;
};

// Starts a list for the product (its ProductCode, 38 characters). 0 or 8.
DWORD RecordBegin(RecordText* text, const WCHAR* productCode);
// Appends one line. 0; 8; 13 for a path that is not a safe manifest path.
DWORD RecordAddFile(RecordText* text, const char* path, DWORD pathBytes, uint64_t size, uint64_t time);
DWORD RecordAddFolder(RecordText* text, const char* path, DWORD pathBytes);
// Releases the buffer; harmless twice.
void RecordRelease(RecordText* text);

typedef DWORD (*RecordVisitor)(void* context, const RecordEntry* entry);

// Checks the whole list first (header, product line, every line's fields and
// path), then visits the entries in order; `productCode` receives the
// product line's code (39 characters). 0; 13 for a malformed list (nothing
// visited then); or the visitor's first non-zero result.
DWORD ParseRecord(const BYTE* text, DWORD size, WCHAR* productCode, RecordVisitor visitor, void* context);

// Reads the list at `path` into a new buffer (the caller releases it with
// RecordRelease). 0; CreateFileW's code (2 when there is none); 13 when it is
// larger than RecordSizeLimit; the read's code.
DWORD ReadRecordFile(LPCWSTR path, RecordText* text);

// Writes `size` bytes to `path` as WriteWholeFile, then holds the file as
// written (HoldFileAsWritten, kel/held_file.h: 1006 when it changed between
// the write and the hold). On a failure the file is removed and *held is
// INVALID_HANDLE_VALUE.
DWORD WriteHeldFile(LPCWSTR path, const BYTE* data, DWORD size, HANDLE* held);

// Writes the list to `path`, as WriteWholeFile.
DWORD WriteRecordFile(LPCWSTR path, const RecordText& text);

// Size and last-write time of the file at `path`: 0; CreateFileW's code for
// a missing file (2 or 3); 5 for a folder.
DWORD ReadFileStamp(LPCWSTR path, uint64_t* size, uint64_t* time);

enum class RecordedState {
  Unchanged,  // size and last-write time as recorded: ours to remove
  Changed,    // something else stands there now: left for its owner
  Missing,    // nothing is there any more
};

// Compares the file at `path` with what the list recorded of it. A folder,
// or a file that cannot be opened to look at, counts as changed: only what
// is proved ours is removed.
RecordedState CheckRecordedFile(LPCWSTR path, uint64_t size, uint64_t time);

// Deletes the file at `path` when it is as the list recorded it, judged and
// deleted through one handle to the file itself (OpenChecked), so that what
// was judged is what goes and a link there is never followed. *state is
// what was found (as CheckRecordedFile judges); 0 also when it is missing or
// changed (nothing is done then); 1921 for a link or junction at `path`
// (nothing is done); 32 or 33 when another program holds it open (nothing is
// done: it is in use, not changed); DeleteOpened's code.
DWORD RemoveRecordedFile(LPCWSTR path, uint64_t size, uint64_t time, RecordedState* state);
