// The default engine's installation for an engine of its own (the SDK's
// KelInstallPayload): the same reading of the package, staging, commit,
// undo, journal and recovery, without the pages or windows and without the
// product's registration and uninstaller, which an engine of its own does
// not have.
#pragma once

#include "kel/archive.h"
#include "kel/platform.h"

// What the installation tells its caller while it stages, all on the
// caller's thread. A non-zero return stops the installation with that code,
// which then undoes everything it did, as for any failure.
struct TransactionHooks {
  // Before item `index` of the manifest (parts are no items) is staged, and
  // once more with `index` the item count when every item is staged, before
  // the commit: the last moment a stop is taken.
  DWORD (*Item)(void* context, DWORD index);
  // Each decoded chunk of the file being staged, after its hash check.
  EntryDataSink Chunk;
  void* Context;
};

// Installs the payload of the setup at `setupPath` (held and proved to be the
// running image, as for the default engine) into `target` (absolute, without
// a separator at its end, as given: no registered location, no default
// folder; 87 otherwise). Every item is staged
// beside the target and checked, then committed; a failure or a stop undoes
// the commit and leaves the target as it was, and a run killed half-way is
// finished by the next run over the same target (the journal). `hooks` may
// be null. `logPath` (may be null) is a log written anew, as the default
// engine's /log:. 0, or the first failure's code (the log's open's first).
DWORD InstallPayloadTransaction(LPCWSTR setupPath, LPCWSTR target, const TransactionHooks* hooks, LPCWSTR logPath);
