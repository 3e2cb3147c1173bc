// What makes an installation one that can be updated and removed: the
// uninstaller and the recorded list written into the target at commit, the
// product's registration, and (earlier_version.h) the update of an earlier
// version's files. The installation calls these steps around its own.
#pragma once

#include "kel/engine_options.h"
#include "kel/platform.h"

#include "engine_log.h"
#include "files_in_use.h"
#include "install_record.h"
#include "journal.h"
#include "product.h"
#include "registration.h"

// Turns the setup's image part (the file's bytes before .kelarch, which the
// packager puts last) into the uninstaller's file, in place: the .kelarch
// section header goes, and SizeOfImage, SizeOfInitializedData, the
// certificate table (whose signature covered the payload) and the checksum
// follow. The Loader, its resources and the engine stay, so the same engine
// runs with /uninstall. 0; 13 when .kelarch is not the last section or the
// bytes are not the image part of such a file.
DWORD MakeUninstallerImage(BYTE* image, DWORD size);

struct NameIndex;
struct PackageSteps;

// The work of one installation of a registered product (a package with a
// ProductCode). Zero-filled by the caller.
struct ProductInstall {
  const ProductInfo* Product;
  EngineLog* Log;
  const TrailerFields* Trailer;  // the package's trailer fields, recorded with the registration; may be null
  bool Registered;         // the product is registered: this is an update
  bool Active;             // a ProductCode and a registry: record and register
  WCHAR Target[EnginePathChars];
  WCHAR Removed[EnginePathChars];  // <target>.kel-removed[-N], new: what this step took away
  WCHAR TargetPath[EnginePathChars];  // the item at hand in the target
  WCHAR AsidePath[EnginePathChars];   // the same item in Removed, where an earlier file goes
  RecordText Record;       // the new list
  // The earlier version (an update; earlier_version.h):
  RecordText Earlier;      // its list, else empty
  NameIndex* Names;        // the new manifest's paths, for the earlier list's questions
  DWORD EarlierEntries;
  bool RemovedMade;        // Removed stands, made by this run
  bool RemovedKept;        // it holds what could not be put back: it stays
  RegistrationUndo* Undo;
  PackageSteps* Steps;     // the package's steps as this run applied them
  // The installation's plan, which these steps join (null: a plan of their
  // own, without a journal), and the scope its operations work in.
  Journal* Plan;
  OperationScope* Scope;
};

// Before the installation: where it goes. When the product is registered the
// registered InstallLocation is the target (an update, not a second copy),
// whatever /target: says; `target` (EnginePathChars) is replaced then.
// Who lets an older version replace a newer one installed: nobody, the
// user (/force) or the package itself (its signed "ui" part).
enum class DowngradeConsent { Refused, Forced, PackageAllows };

// An older version than the registered one is refused (CheckDowngrade)
// unless `downgrade` allows it. 0; 1638; or FindRegistration's failure
// other than "not registered".
DWORD ChooseRegisteredTarget(ProductInstall* work, const ProductInfo& product, EngineLog* log, WCHAR* target,
                             DowngradeConsent downgrade);

// Whether the package's version `newVersion` may go over the `installed`
// one: an older one is refused (1638, logged and kept for the failure
// window with both versions) unless `downgrade` allows it (logged with who
// did); the same one is a repair (every file is put back: logged). Versions
// that are not dotted numbers cannot be ordered and do not stop an update
// (logged).
DWORD CheckDowngrade(LPCWSTR newVersion, LPCWSTR installed, DowngradeConsent downgrade, EngineLog* log);

// Before anything is written: refuses (13) a manifest that names the
// uninstaller or the list, turns the setup's image part into the
// uninstaller's bytes (13 when it cannot), refuses (13) to update a target
// that is a link or junction, and reads the earlier version's list of an
// update.
DWORD PrepareProductInstall(ProductInstall* work, LPCWSTR target, const BYTE* manifest, DWORD manifestSize,
                            BYTE* image, DWORD imageSize);

// Before the commit: probes (files_in_use.h) what FinishProductInstall will
// move out of the target: the earlier uninstaller and list, and the earlier
// version's files that this one drops. 0 or the first failure's code.
DWORD ProbeProductFiles(ProductInstall* work, InUseCheck* check);

// After every item is committed: applies the package's steps (shortcuts,
// registry values, file types, PATH entries; an update's against the earlier
// version's), writes the uninstaller (the image part as
// PrepareProductInstall left it) and the list into the target, moves the
// earlier version's files that the new one does not name and that are as
// its list recorded them (and have no link or junction on their way) into a
// new folder beside the target (<target>.kel-removed, or -2, -3, ... when
// that name stands), and registers the product, each move and the
// registration an operation of work->Plan. On a failure everything this
// step did is undone before it returns (and its folder removed, unless it
// holds what could not be put back), so the caller then undoes the commit.
DWORD FinishProductInstall(ProductInstall* work, const BYTE* manifest, DWORD manifestSize, const BYTE* image,
                           DWORD imageSize);

// Once the installation has succeeded: deletes what FinishProductInstall
// moved aside and the folders of the earlier version that are empty now.
// True when its folder is gone (false: something in use waits there for the
// next start of the system).
bool CompleteProductInstall(ProductInstall* work);

// After a failed installation whose plan was undone (`undone`: wholly):
// removes the aside folder unless it holds what could not be put back.
// True when nothing of this step's is left.
bool EndFailedProductInstall(ProductInstall* work, bool undone);

// Releases what the work holds; harmless twice.
void EndProductInstall(ProductInstall* work);
