// The package's steps (kel/package_steps.h) as operations of the
// installation's plan: each step kind an OperationKind whose one text is the
// step's record line (steps.h), written to the journal after Prepare and
// before Apply, so that a recovery undoes it from the journal alone, and
// kept in the recorded list once applied, for the uninstaller's removal.
//
// An update compares the package's steps with those the earlier version
// recorded. A step that names what an earlier one made (the same shortcut,
// registry value, ProgID or PATH entry) is applied over it: its undo brings
// the earlier one back, and its recorded line keeps what stood before the
// earlier version, which the uninstaller then restores. An earlier step the
// package no longer has is retired (an operation of its own, undone by
// putting it back); a new one is applied.
#pragma once

#include "kel/package_parts.h"
#include "kel/platform.h"

#include "engine_log.h"
#include "install_record.h"
#include "journal.h"
#include "operation.h"
#include "product.h"

struct PackageSteps;

// Applies the steps of the part "steps" of `parts` (none: nothing to apply)
// for the installation at `target`, after every file is in, each an
// operation of `plan` working in `scope` (whose FolderRemoved folder holds
// what an update retires); `earlier` is the earlier version's list (empty
// for a first installation). *steps receives what RecordPackageSteps needs
// (released by ReleasePackageSteps, also after a failure). 0; the part's
// parse code (13); a kind's code. On a failure the steps it applied stay in
// the plan, for the caller's undo.
DWORD ApplyPackageSteps(const PackageParts* parts, const ProductInfo& product, LPCWSTR target,
                        const RecordText& earlier, Journal* plan, OperationScope* scope, PackageSteps** steps);

// The recorded list's lines of the applied steps. 0, 8, or 13.
DWORD RecordPackageSteps(const PackageSteps* steps, RecordText* record);

// Harmless on null and twice.
void ReleasePackageSteps(PackageSteps** steps);

// The uninstaller's removal of the steps a list records, last first, each
// logged. 0 or the first failure's code (the others are still tried).
DWORD RemoveRecordedSteps(const RecordText& list, OperationScope* scope);
