// The uninstaller's window: the question before anything is removed, the
// progress while the files go and, at the end, what was removed and what had
// to stay, or why the removal stopped. It is the setup's own dialog, with the
// same heading, bar and buttons, and its texts come from the same table
// (kel/ui_text.h) in the user's language, the package's texts over them.
//
// The host build has no window: there UninstallWindow is always null, the
// question is answered Yes and nothing is shown.
#pragma once

#include "kel/platform.h"
#include "kel/ui_part.h"

#include "product.h"
#include "progress_ui.h"
#include "uninstall.h"

struct UninstallWindow;

struct UninstallWindowInput {
  UiLevel Level;
  const ProductInfo* Product;
  const UiConfig* Config;
  TextLanguage Language;
  LPCWSTR Location;  // the installed product's folder
  LPCWSTR LogPath;   // empty: no log
};

// Opens the window at UiLevel::Full and Progress; *window is null at None
// and whenever no window could be made. `about` (room characters) tells the
// log what was shown, or why nothing was. `input` must outlive the window.
void OpenUninstallWindow(const UninstallWindowInput* input, UninstallWindow** window, WCHAR* about, int room);

// At UiLevel::Full: asks "Remove <product>?" and waits for the answer. 0 for
// Yes (Enter); 1223 (ERROR_CANCELLED) for No, Esc or the close box. A null
// window, and any other level, asks nothing and returns 0.
DWORD AskToRemove(UninstallWindow* window);

// The progress page; `report`'s Step then moves the bar and names each file.
void BeginRemovalPage(UninstallWindow* window, RemovalReport* report);

// At UiLevel::Full: what the removal did after `result` 0 (the number of
// files removed and the first of those left, with why), or, after a
// failure, the cause of `result` in the system's words, what failed (`what`,
// may be empty) and the log; then waits until the user closes it. Nothing at
// other levels, nor with a null window.
void ShowRemovalResult(UninstallWindow* window, DWORD result, const RemovalReport& report, LPCWSTR what);

// Destroys the window; null and a second call do nothing.
void CloseUninstallWindow(UninstallWindow** window);
