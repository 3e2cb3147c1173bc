// The product's entry in the system's list of installed programs:
// <root>\Software\Microsoft\Windows\CurrentVersion\Uninstall\<ProductCode>,
// the root HKEY_LOCAL_MACHINE for a per-machine package and
// HKEY_CURRENT_USER for a per-user one (asInvoker).
//
// The registry exists on Windows only. The host build, which runs the
// engine's file work over the POSIX platform layer, has no registry:
// RegistryAvailable() is false there and every call below returns 120
// (ERROR_CALL_NOT_IMPLEMENTED); the registration is tested under Wine.
#pragma once

#include "kel/engine_options.h"
#include "kel/platform.h"
#include "product.h"

bool RegistryAvailable();

// The registered InstallLocation of the product, into `location` (`room`
// characters), and its DisplayVersion into `version` (ProductTextChars; may
// be null; empty when the entry has none). 0; 2 when the product is not
// registered (or has no InstallLocation); 13 for a location that is not a
// string or does not fit.
DWORD FindRegistration(const ProductInfo& product, WCHAR* location, DWORD room, WCHAR* version = nullptr);

// The subkey of the product's key that holds the trailer's fields of the
// package that installed it, one string value per key, for the installed
// application to read (data, never options): the first 256 fields whose
// values hold at most 1,024 characters. An update replaces them.
#define KEL_TRAILER_SUBKEY L"Trailer"

struct RegistrationValues {
  LPCWSTR Location;     // InstallLocation: the target
  LPCWSTR Uninstaller;  // full path of the uninstaller in the target
  DWORD EstimatedKiB;   // EstimatedSize
  const TrailerFields* Trailer;  // null or empty: no subkey
};

// What the key held before WriteRegistration, so that a failure later in the
// installation puts it back. Opaque; from SaveRegistration.
struct RegistrationUndo;
struct Journal;

// Keeps what the product's key holds now: whether it stands, each value
// this engine writes there, and the trailer's subkey. 0 or the registry's
// code; 8 for memory; 13 for a value too large to keep (64 KiB). *undo is
// released by EndRegistration.
DWORD SaveRegistration(const ProductInfo& product, RegistrationUndo** undo);

// Writes into the journal, before the entry changes, what a recovery needs
// to put the kept entry back: the register operation (whether the entry
// stood) and, for an entry that stood, each kept value (or that it had
// none) and the trailer's subkey. The lines' texts point into *undo, which
// must outlive the journal's list. 0 or JournalNote's code.
DWORD JournalRegistration(Journal* plan, const RegistrationUndo* undo);

// Writes every value of the entry and the trailer's subkey over what
// SaveRegistration kept in *undo. On a failure the key is already as it
// was. 0 or the registry's code; 8 for memory; 87 without an undo.
DWORD WriteRegistration(const ProductInfo& product, const RegistrationValues& values, RegistrationUndo* undo);

// Puts the key back as it was before WriteRegistration (removes it when
// there was none). 0 or the first failure's code.
DWORD UndoRegistration(const ProductInfo& product, RegistrationUndo* undo);

// Releases what SaveRegistration kept; null is allowed.
void EndRegistration(RegistrationUndo* undo);

// Removes the product's key with its values. 0, also when there is none.
DWORD DeleteRegistration(const ProductInfo& product);

// The product's pointer to the journal of its run in progress, so that any
// later run of the product finds a run that died at a target it does not
// choose itself (a first install to a /target: of its own):
// <root>\Software\Kel-Setup\Journals, a string value named by the
// ProductCode whose data is the target (the root and view as for the
// entry: only an administrator writes a per-machine product's). Written
// before the target is made, deleted with the journal.
// Write: 0 or the registry's code. Read: into `target` (`room`
// characters); 0; 2 when there is none; 13 for one that is not a string or
// does not fit. Delete: 0, also when there is none. 120 on the host.
DWORD WriteJournalPointer(const ProductInfo& product, LPCWSTR target);
DWORD ReadJournalPointer(const ProductInfo& product, WCHAR* target, DWORD room);
DWORD DeleteJournalPointer(const ProductInfo& product);
