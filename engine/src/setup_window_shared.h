// What the Windows build's two windows share, the setup's pages and the
// uninstaller's: both are the dialog of setup_window.rc, from this library.
#pragma once

#include "kel/platform.h"

// The engine library's own module, whose resources hold the dialog.
HMODULE EngineModule();

// Per-monitor DPI awareness for this process, where the system has it.
void BecomeDpiAware();

// comctl32 with the progress bar's class registered; null (and *result the
// failing call's code) when it cannot be had. The caller frees it after its
// window.
HMODULE LoadCommonControls(DWORD* result);

// The running image's first icon group at the system's two icon sizes; null
// where it has none. The caller destroys them.
void LoadSetupIcons(HICON* big, HICON* small);

// A bold copy of the dialog's font, set on `control`; null when none could
// be made. The caller deletes it after the window.
HFONT MakeBoldFont(HWND dialog, int control);

// The system's sentence for `code`, without its line break; empty when the
// system has none.
void SystemMessage(DWORD code, WCHAR* text, int room);
