// The common controls and the version query of system DLLs, for the Windows
// build's windows. The host has no window, so nothing here is implemented
// over POSIX.
#pragma once

#include "kel/platform.h"

#if !defined(_WIN32)
#error "the common controls exist on Windows only"
#endif

#include <commctrl.h>
#include <shlwapi.h>
