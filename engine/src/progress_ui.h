// How much of the setup's window a run shows, and how its progress page is
// driven (the pages themselves: setup_pages.h). The install drives it from
// its own thread: the archive reader posts its progress to the window and,
// after each chunk, calls the window's callback, which handles the window's
// messages and answers whether to go on.
//
// Why not a worker thread: the reader's messages carry addresses (the file's
// path, the entry's size) that are valid only until its call returns, and
// the callback runs right after each post, so handling the queue there reads
// them while they are valid; one thread also means nothing is locked. A chunk
// is at most 64 KiB, so the window never waits long for its turn.
//
// The host build has no window: there every level behaves as None.
#pragma once

#include "kel/archive.h"
#include "kel/platform.h"

#include "product.h"

#include <stdint.h>

// How much a run shows, after the Windows installer's convention.
enum class UiLevel {
  None,      // /quiet: no window at all
  Progress,  // /passive: progress only; no Cancel, no question, no failure window
  Full,      // the default: the package's pages, Cancel, the finish or failure page
};

// /quiet wins over /passive, whatever their order.
inline UiLevel ChooseUiLevel(BOOL quiet, BOOL passive) {
  return quiet ? UiLevel::None : passive ? UiLevel::Progress : UiLevel::Full;
}

// Waits, with a window that says "Another installation of <product> is
// running" under the setup's title and offers Cancel, until `object` (the
// other run's lock) is signalled or the user cancels. 0 when it was (with
// *abandoned when its owner ended without releasing it), 1223 for Cancel or
// the window's close box, the wait's code when it fails. Without a window
// (none could be made) it waits all the same. Windows only.
DWORD WaitInWindow(const ProductInfo& product, HANDLE object, bool* abandoned);

// At UiLevel::Full only: shows the setup's usage (`text`) in a window, as an
// error when the command line was `refused`, and waits until it is closed.
void ShowUsageWindow(UiLevel level, LPCWSTR text, bool refused);
