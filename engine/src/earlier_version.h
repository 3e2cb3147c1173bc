// An update's dealings with the earlier version of the product: its list
// read before anything is written, its files that the new version no longer
// has moved into the aside folder once the new ones stand (and put back on a
// failure), cleared from there at the end, and its folders that are empty
// then removed. What is not as its list recorded it is left for its owner.
#pragma once

#include "kel/platform.h"

#include "files_in_use.h"
#include "product_install.h"

// Of an update (work->Registered): reads the earlier version's list from the
// target, which must be of this product, and indexes the new manifest's
// paths for the questions the list asks. A list that is missing or not
// this product's leaves the earlier version's other files where they are
// (logged). 0; JoinName's code; 8.
DWORD ReadEarlierVersion(ProductInstall* work, const BYTE* manifest, DWORD manifestSize);

// Moves into the aside folder each earlier file that the new manifest does
// not name, that is as its list recorded it and that has no link or
// junction on its way, each move an operation of `plan` (whose undo puts
// them back). 0 or the first failure's code (the caller undoes).
DWORD RetireEarlierFiles(ProductInstall* work, Journal* plan, OperationScope* scope);

// Probes (files_in_use.h) each earlier file that RetireEarlierFiles would
// move, before anything is moved. 0 or the first failure's code.
DWORD ProbeRetiredFiles(ProductInstall* work, InUseCheck* check);

// Once the installation has succeeded: the earlier version's folders that
// are empty now, deepest first, but none that the new version has.
void RemoveEmptiedFolders(ProductInstall* work);

// Releases the earlier list and what was built for it; harmless twice.
void ReleaseEarlierVersion(ProductInstall* work);
