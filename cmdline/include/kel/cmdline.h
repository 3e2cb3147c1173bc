// The engine command line and its three sources: the "Arguments" string of
// the setup executable's version resource, the trailer text at the end of its
// file, and the user's own arguments. The readers return a new NUL-terminated
// UTF-16 string on the process heap (HeapAllocZero), which the caller frees
// with HeapRelease, or null ("none"); they report nothing and return none on
// every failure, memory short included. Nothing is written through a missing
// buffer.
#pragma once

#include "kel/platform.h"

#include <stdint.h>

// ---- Trailer text -------------------------------------------------------------

// A trailer is the file's last bytes: "<|" text "|>" in 8 bits, read in the
// system's ANSI code page or, with EF BB BF just before the opener, as UTF-8;
// or the same four characters and the text in UTF-16LE. Only the search
// window below is looked at. Both the Loader and the package writer find it
// through LocateTrailer, so what the writer places is what the Loader reads.

// The search window's unit: a view starts at a multiple of it.
constexpr DWORD TrailerWindowUnit = 65536;

// The region at the end of the file that holds the trailer: it starts at a
// multiple of 65,536 (the platform maps views only at such offsets) and is
// 65,536 to 131,071 bytes long. Worked in the 32-bit halves the platform
// reports sizes in; for a file shorter than 65,536 bytes the offset is not
// inside the file and mapping the view fails.
struct SearchWindow {
  DWORD OffsetLow;
  DWORD OffsetHigh;
  DWORD Length;
};
SearchWindow ComputeSearchWindow(DWORD sizeLow, DWORD sizeHigh);

enum class TrailerForm { None, Ansi, Utf8, Utf16 };

// Where the trailer lies in a window (offsets from the window's first byte).
// The nearest opener before the closer wins, and the trailer's first byte
// (the mark before a UTF-8 opener included) is at offset 1 or later: a mark
// at offset 0 is not one, and the text is read as ANSI. A UTF-16 trailer may
// begin at an odd offset, as its units count back from the end of the file.
struct TrailerSpan {
  TrailerForm Form;  // None: no trailer (the other fields are 0)
  DWORD Start;       // the trailer's first byte
  DWORD TextOffset;  // the text, between opener and closer
  DWORD TextBytes;
};
TrailerSpan LocateTrailer(const BYTE* window, DWORD length);

// The trailer found in the window's bytes, `window` being the last `length`
// bytes of the file (window offset 0 is its first byte), as UTF-16. Null when
// there is none or memory is short; an empty text, or one the code page does
// not convert, gives an empty string.
WCHAR* DecodeTrailerWindow(const BYTE* window, DWORD length);

// Opens filePath, maps only its search window and decodes the trailer.
WCHAR* ReadTrailerText(const WCHAR* filePath);

// The same through a file the caller holds open for reading (an engine reads
// the setup it holds, whatever its path names by then; the handle stays
// open), telling "no trailer" (0, *text null) from a failure: the code of
// GetFileSize, CreateFileMappingW or MapViewOfFile, or 8 when memory for the
// text is short (*text null then too).
DWORD ReadTrailerFromFile(HANDLE file, WCHAR** text);

// ---- Version-resource arguments --------------------------------------------------

// The "Arguments" string of the first translation's string table, up to its
// first NUL and at most its stored length less one character.
WCHAR* ReadVersionArguments(const WCHAR* filePath);

// ---- Engine command line -----------------------------------------------------------

// The user's arguments in `commandLine`: what follows the program name (quoted
// or not) and the spaces after it. Only U+0020 counts as a space. Points into
// `commandLine`; null gives null.
const WCHAR* FindUserArguments(const WCHAR* commandLine);

// Arguments field, space, trailer field, space, user arguments, then
// ` /d:"setupPath"`: one allocation of a + t + u + p + 64 characters, the
// whole text written (no 1,024-character cut). Null when memory is short
// or setupPath is null.
WCHAR* ComposeEngineCommandLine(const WCHAR* setupPath);

// The same with the process command line given, for callers and tests that
// hold it already.
WCHAR* ComposeEngineCommandLineFrom(const WCHAR* setupPath, const WCHAR* commandLine);
