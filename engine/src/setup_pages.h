// The setup's pages: welcome, license, folder, ready before the installation,
// its progress, and the finish or failure page after it, in one window, in
// the user's language. The package's "ui" part chooses the pages
// (kel/ui_part.h); the default is the progress, then the finish page.
//
// The installation runs on this thread: the pages before it run their own
// message loop and return once the user has pressed Install (or Next on the
// last of them); during the progress the archive reader's callback handles
// the window's messages (see progress_ui.h); the pages after it loop again
// until the user closes them.
//
// The host build has no window: there SetupWindow is always null, every
// page is passed over as if the user had accepted what stands, and only the
// folder check below is real.
#pragma once

#include "kel/archive.h"
#include "kel/platform.h"
#include "kel/ui_part.h"

#include "product.h"
#include "progress_ui.h"

#include <stdint.h>

struct SetupWindow;

struct SetupPagesInput {
  UiLevel Level;
  const ProductInfo* Product;
  const UiConfig* Config;
  TextLanguage Language;
  const BYTE* License;  // the "license" part's bytes, of Config->License's kind; null: none
  DWORD LicenseSize;
  uint64_t Needed;      // the bytes the installation writes
  bool FolderFixed;     // an update: the installed product's folder, not the user's to choose
  LPCWSTR LogPath;      // empty: no log
};

// The language of the pages: the user's UI language (GetUserDefaultUILanguage)
// where the table has it, else English.
TextLanguage ChooseTextLanguage();

// Opens the window at UiLevel::Full and Progress; *window is null at None
// and whenever no window could be made (the installation then runs without
// one: a missing display never stops it). `about` (room characters) tells
// the log what was shown, or why nothing was. `input` must outlive the
// window.
void OpenSetupWindow(const SetupPagesInput* input, SetupWindow** window, WCHAR* about, int room);

// The pages before the installation, from `target` as the default folder;
// on return `target` (EnginePathChars) holds the folder the user chose. 0 to
// install; 1223 (ERROR_CANCELLED) when the user cancelled and confirmed it.
// A null window or UiLevel::Progress shows nothing and returns 0.
DWORD RunPagesBefore(SetupWindow* window, WCHAR* target);

// The progress page for an installation that writes `totalBytes` into
// `stagingRoot` (the reader names each file by its staging path); attaches
// the window to `reader`, whose callback then answers 0 once the user has
// confirmed a Cancel. `about` as for OpenSetupWindow.
void BeginProgressPage(SetupWindow* window, uint64_t totalBytes, LPCWSTR stagingRoot, ArchiveReader* reader,
                       WCHAR* about, int room);
// Detaches the window from `reader`.
void EndProgressPage(SetupWindow* window, ArchiveReader* reader);

// At UiLevel::Full: the finish page after `result` 0 (with a "Start
// <product>" box, ticked, when `offerRun`), or the failure page naming what
// failed (`what`, may be empty), the cause of `result` in the system's
// words and the log; then waits until the user closes it. True when the
// user left the "Start" box ticked. Nothing after a cancel (1223): that was
// the user's own answer. A null window shows nothing and returns false.
bool RunPagesAfter(SetupWindow* window, DWORD result, LPCWSTR target, LPCWSTR what, bool offerRun);

// Destroys the window; null and a second call do nothing.
void CloseSetupWindow(SetupWindow** window);

// Why the folder page refuses `path` as the installation folder, where
// `needed` bytes must fit into `free` (UINT64_MAX: unknown); TextId::Count
// when it takes it. *reason gets the system's code of an unwritable place
// (FolderUnwritable), else 0. Relative paths (a drive or a server's share
// is needed), a file on the way and a place where no file can be made are
// refused.
TextId CheckInstallFolder(LPCWSTR path, uint64_t needed, uint64_t free, DWORD* reason);

// Starts `program` (a path in `target`) with `arguments` and does not wait
// for it: through the desktop's shell when the setup runs elevated, so that
// it runs with the user's own rights, else (or when that is not there)
// directly. 0 or the system's code.
DWORD StartInstalledProgram(LPCWSTR target, LPCWSTR program, LPCWSTR arguments, WCHAR* how, int room);
