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

constexpr int RunLockNameChars = 256;

// The lock a run holds; zero-filled: none. ReleaseRunLock releases it.
struct RunLock {
  HANDLE Mutex;
  WCHAR Name[RunLockNameChars];  // its name while it is held
};

// The lock's name: "Global\Kel-Setup-<code>" for a per-machine product
// (userSid null), "Local\Kel-Setup-<code>-<userSid>" for a per-user one.
// `code` must be a ProductCode in its canonical form (a GUID in braces,
// upper-case hexadecimal digits) and `userSid` a SID's text ("S-", digits
// and hyphens): anything else is 87, so that no other text reaches the
// object namespace (a backslash there would name another one). 206 when the
// name does not fit in `room` characters.
DWORD FormatRunLockName(LPCWSTR code, LPCWSTR userSid, WCHAR* name, int room);

// Takes the lock of `product` into *lock. The mutex is made with an access
// list of its own: the system and the administrators for a per-machine
// product, the system and the user for a per-user one. While another run of
// the product holds it, at UiLevel::Full a window says "Another
// installation of <product> is running" with Cancel and the run goes on by
// itself once the other has ended; at the other levels (/quiet, /passive),
// which ask no question, the run fails at once. A lock that is free while
// an uninstaller hands it to its copy (BeginRunLockHandover) is the copy's:
// every other run waits or fails as above; `heir` is the copy's inherited
// mark, which it sets and closes once it holds the lock (null for every
// other run). A name that another program has taken (an object this setup
// cannot open, one of another kind, or a mutex whose owner is neither the
// system, the administrators nor this user) is refused at once, named in
// the log and the failure's message: no run of ours would ever release it.
// 0 with the lock held (nothing held for a product without a ProductCode,
// which names no product, and on the host, which has no named objects);
// 1618 (ERROR_INSTALL_ALREADY_RUNNING) when another run holds it and the
// level does not wait; 1223 when the user cancelled the wait; 5 or 6 for a
// name another program has taken; the system's code otherwise. Logged
// either way.
DWORD TakeRunLock(const ProductInfo& product, UiLevel level, EngineLog* log, RunLock* lock, HANDLE heir = nullptr);

// The uninstaller's mark, made while it holds `lock` and before it starts
// its copy, that the lock is being handed over: a named event
// (<lock name>-Handover, the lock's access list), its handle inheritable
// (the copy gets it with bInheritHandles, and its number on its command
// line), so that it stands from before this run releases the lock until
// the copy holds it, whichever of the two ends first. *mark is the
// caller's to close once the copy has started. 0 (a null *mark when no
// lock is held); the system's code; 120 on the host.
DWORD BeginRunLockHandover(const ProductInfo& product, const RunLock& lock, HANDLE* mark);

// Releases a lock taken; harmless on one not taken and twice.
void ReleaseRunLock(RunLock* lock);
