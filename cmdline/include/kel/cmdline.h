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

// The trailer found in the window's bytes, `window` being the last `length`
// bytes of the file (window offset 0 is its first byte). Null when there is
// none or memory is short; an empty text gives an empty string.
WCHAR* DecodeTrailerWindow(const BYTE* window, DWORD length);

// Opens filePath, maps only its search window and decodes the trailer.
WCHAR* ReadTrailerText(const WCHAR* filePath);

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
