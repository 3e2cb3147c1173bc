// One run of a product's setup or uninstaller at a time: a named mutex per
// product, in the product's scope (the machine for a per-machine package,
// the user's session and the user for a per-user one), taken before anything
// is written and held until the run ends. A run killed while it holds it
// leaves it abandoned, which the next run takes as free.
#pragma once

#include "kel/platform.h"

#include "engine_log.h"
#include "product.h"
#include "progress_ui.h"

// The lock a run holds; zero-filled: none. ReleaseRunLock releases it.
struct RunLock {
  HANDLE Mutex;
};

// The lock's name: "Global\Kel-Setup-<code>" for a per-machine product
// (userSid null), "Local\Kel-Setup-<code>-<userSid>" for a per-user one.
// `code` must be a ProductCode in its canonical form (a GUID in braces,
// upper-case hexadecimal digits) and `userSid` a SID's text ("S-", digits
// and hyphens): anything else is 87, so that no other text reaches the
// object namespace (a backslash there would name another one). 206 when the
// name does not fit in `room` characters.
DWORD FormatRunLockName(LPCWSTR code, LPCWSTR userSid, WCHAR* name, int room);

// Takes the lock of `product` into *lock. While another run of the product
// holds it, at UiLevel::Full a window says "Another installation of
// <product> is running" with Cancel and the run goes on by itself once the
// other has ended; at the other levels (/quiet, /passive), which ask no
// question, the run fails at once. 0 with the lock held (nothing held for a
// product without a ProductCode, which names no product, and on the host,
// which has no named objects); 1618 (ERROR_INSTALL_ALREADY_RUNNING) when
// another run holds it and the level does not wait; 1223 when the user
// cancelled the wait; the system's code otherwise. Logged either way.
DWORD TakeRunLock(const ProductInfo& product, UiLevel level, EngineLog* log, RunLock* lock);

// Releases a lock taken; harmless on one not taken and twice.
void ReleaseRunLock(RunLock* lock);
