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

// The look both windows share: a bold heading, the running image's first
// icon group (the package's icon) in the title bar, the taskbar and the
// page's icon, and no close box unless `closable`. *bold, *big and *small
// (null where none could be had) are the caller's to delete after the
// window.
void DressSetupDialog(HWND dialog, bool closable, HFONT* bold, HICON* big, HICON* small);

// Handles everything queued for this thread's windows, the keys of
// `dialog` (may be null) as a dialog's: Tab, Enter, Esc.
void PumpDialog(HWND dialog);

// Runs `dialog`'s messages until *end is not 0 (set by its procedure); 2
// when the thread is told to stop. Returns *end.
int RunDialog(HWND dialog, int* end);

// The system's sentence for `code`, without its line break; empty when the
// system has none.
void SystemMessage(DWORD code, WCHAR* text, int room);
