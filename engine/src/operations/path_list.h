// Editing a Path value's text: folders separated by ';'. Two items name one
// folder when they are equal as Windows compares file names (kel/manifest.h's
// upper-case rule), with or without a trailing backslash and with or without
// quotation marks around them. Empty items that others left stay as they are.
#pragma once

#include "kel/platform.h"

// True when an item of `list` names `entry`.
bool PathListHolds(LPCWSTR list, LPCWSTR entry);

// `list` with `entry` after its last item, into `out` (`room` characters, the
// terminator included); *added false, and `list` as it is, when an item names
// it already. 0; 87 for an empty entry or one holding ';'; 206 when the result
// does not fit.
DWORD PathListAdd(LPCWSTR list, LPCWSTR entry, WCHAR* out, DWORD room, bool* added);

// `list` without the first item that names `entry`, and one ';' beside it,
// into `out`; *removed false, and `list` as it is, when none does. 0; 206.
DWORD PathListRemove(LPCWSTR list, LPCWSTR entry, WCHAR* out, DWORD room, bool* removed);
