// The setup's own command line as its user meets it: what /? shows, and what
// a word that looks like an option but is none gets in answer.
#pragma once

#include "kel/platform.h"

#include "progress_ui.h"

// Room for the usage text, terminator included.
constexpr int UsageChars = 2048;

// The usage of the setup at `setupPath` (its file name heads it; "setup.exe"
// when the path is empty), led by "Unknown option: <word>" when `unknown` is
// not empty, into `text` (`room` characters; cut to fit).
void ComposeUsage(LPCWSTR setupPath, LPCWSTR unknown, WCHAR* text, int room);

// Writes the usage to the debugger output whatever the level (where a test,
// a debugger or a script run with /quiet reads it), and at UiLevel::Full
// shows it in a window too, until the user closes it.
void ShowUsage(UiLevel level, LPCWSTR setupPath, LPCWSTR unknown);
