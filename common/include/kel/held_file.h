// Holding a file that this process has just written, so that what is run or
// loaded from it next is what was written. The Loader holds the engine it
// extracted until LoadLibraryW has mapped it; the engine holds the
// uninstaller's copy until that copy has started.
#pragma once

#include "kel/platform.h"

// Opens `path` for reading without write or delete sharing, so that until
// the caller closes *held nobody can write, replace, delete or rename the
// file (nor, on Windows, the folder it is in) while it can still be run or
// loaded, and checks through that hold that its bytes are exactly
// data[0, size), nothing after them: a change made between the write and the
// hold is caught. On 0, *held is the handle for the caller to close;
// otherwise it is INVALID_HANDLE_VALUE and the result is CreateFileW's or
// ReadFile's code, 8 when memory is short, or ERROR_FILE_INVALID (1006) when
// the bytes differ. The file itself is left for the caller to remove.
DWORD HoldFileAsWritten(LPCWSTR path, const BYTE* data, DWORD size, HANDLE* held);
