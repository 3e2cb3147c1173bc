// The journal: the operations of a run (operation.h) written beside the
// target before each one runs, through to the disk, so that whatever ends
// the process (a crash, a kill, a power cut) the next run of any setup of
// the product, or its uninstaller, finds out what was done and finishes it:
// undoes it all when the run had not committed, completes the clean-up when
// it had.
//
// <target>.kel-journal, UTF-8 lines ending in a line feed:
//   KEL-JOURNAL 1
//   product\t<ProductCode, or "-">
//   <operation line>...      (operation.h), each before its operation runs
//   commit                   once the run's result is whole
//   <operation line>...      what completes it (applied again by a recovery)
// A last line without its line feed is one the run did not finish writing:
// its operation had not begun.
//
// While its run works the journal is held open without write or delete
// sharing, so that a second run over the same target cannot take it for a
// dead one's.
#pragma once

#include "kel/platform.h"

#include "engine_log.h"
#include "install_record.h"
#include "operation.h"
#include "product.h"

#define KEL_JOURNAL_SUFFIX ".kel-journal"

// A run's journal: its file, and the run's operations in order, which its
// own undo reverses (the same undo a recovery runs from the file).
struct Journal {
  HANDLE File;  // INVALID_HANDLE_VALUE: no file (the list is kept all the same)
  WCHAR Path[EnginePathChars];
  RecordText Line;  // the line being written
  Operation* Ops;
  DWORD Count;
  DWORD Capacity;
  // The last Queued operations of Ops, whose lines wait in Line: neither
  // written nor applied yet (JournalQueue).
  DWORD Queued;
  bool Committed;
  // The names of this run's own folders after the target's, for their
  // lines (OwnFolderOperation).
  char Names[OperationFolderCount][32];
};

// A journal without a file: the run's list only. JournalEnd releases it.
void JournalNone(Journal* journal);

// Creates <target>.kel-journal (a new file: 183 when one stands, which
// RecoverTarget must have dealt with) written through, with its header, and
// holds it. `productCode` may be empty. 0; 206; CreateFileW's or the write's
// code (nothing is left then).
DWORD JournalBegin(Journal* journal, LPCWSTR target, const WCHAR* productCode);

// Writes op's line and waits until it is on the disk. 0 or the write's code.
DWORD JournalWrite(Journal* journal, const Operation& op);

// Adds op to the run's list and writes its line; op's texts must outlive
// the run. `state` is what the run knows of it (Applied when the caller
// made the change itself right after this). 0, 8 or the write's code (op is
// not in the list then).
DWORD JournalNote(Journal* journal, const Operation& op, OperationState state);

// JournalNote, then op's Apply; its state in the list becomes Applied, or
// NotApplied on a failure. 0 or the first failure's code.
DWORD JournalRun(Journal* journal, OperationScope* scope, const Operation& op);

// JournalRun for many operations with one wait for the disk: JournalQueue
// adds op to the list (NotApplied) and keeps its line for the next write;
// JournalApplyQueued writes every line kept, waits once until they are on
// the disk, and then applies the queued operations in order. A line is so
// still on the disk before its change; a death in between leaves lines of
// changes not made, which their Undo judges by what stands, as it does for
// every operation. JournalNote, JournalRun, JournalOwnFolder and
// JournalCommit refuse (1) while operations are queued: applied first, they
// keep the list in the order of the lines. Queue: 0, 8, or 13 for a line
// that breaks its Layout. Apply: 0 or the first failure's code, with
// *failed (may be null) the failed operation's index; those after it stay
// NotApplied.
DWORD JournalQueue(Journal* journal, const Operation& op);
DWORD JournalApplyQueued(Journal* journal, OperationScope* scope, DWORD* failed);

// The line of the folder `folder` of this run, <target><name>, made just
// now (its name kept in journal->Names). 0, 13 for a name too long or not
// ASCII, or JournalNote's code.
DWORD JournalOwnFolder(Journal* journal, DWORD folder, LPCWSTR name);

// Undoes the run's operations from number `from` on, last first, each
// marked undone in the file as it is (so that a recovery after a death in
// the middle neither repeats nor skips one). Queued operations were never
// applied: their lines are dropped. 0 or the first failure's code:
// an undo that failed (logged) leaves what it could not put back.
DWORD JournalUndo(Journal* journal, OperationScope* scope, DWORD from);

// Writes the line `commit`. 0 or the write's code.
DWORD JournalCommit(Journal* journal);

// Closes the journal and releases its list; with `remove` deletes its file
// (the run is over and nothing of it waits). Harmless twice and on a journal
// without a file. 0 or the deletion's code.
DWORD JournalEnd(Journal* journal, bool remove);

// Before a run's own work on `target` (an installation, an update or an
// uninstall): finishes what a run that is gone left beside it. A journal
// there is read whole; without its commit every operation is undone, last
// first, and this run's folders that it names removed; with it those folders
// are cleared and what follows the commit applied again; then it is deleted.
// A staging folder no journal claims is removed; an aside folder
// (.kel-previous*, .kel-removed*) no journal claims only when it holds no
// file; anything else beside the target that bears our names is left and
// named in the log. `product` (may be null) is the running setup's: a
// journal of another product is left. *recovered (may be null): whether a
// journal was found and finished.
// 0; 32 when another run holds the journal; 13 for a journal that cannot be
// read as one (left, named); 183 for one of another product, or when an
// earlier file could not be put back (the journal stays for the next run);
// the first failure of the undo otherwise.
DWORD RecoverTarget(LPCWSTR target, const ProductInfo* product, EngineLog* log, bool* recovered);

// Before a run of `product` chooses its target: a run of the product that
// died at a target of its own choosing (a first install to a /target:)
// left its pointer (WriteJournalPointer, registration.h) there; its journal
// is finished as RecoverTarget does, and the pointer goes. A pointer whose
// target holds no journal of this product (the run died before it made
// one, the journal is gone, another product's stands there, or it names
// no full path) goes too, and nothing at that target is touched: only what
// a journal of the product claims is ever removed. 0, also when there is
// no pointer and on the host; RecoverTarget's failure (the pointer stays,
// so that the next run tries again).
DWORD RecoverPointedRun(const ProductInfo& product, EngineLog* log);

// Removes the folder tree at `path` that this engine made: each file (only
// when `files`), each folder, never through a link or junction (one is left
// and named). True when the folder is gone; false when anything stays (what
// and why is logged).
bool RemoveOwnTree(LPCWSTR path, bool files, EngineLog* log);
