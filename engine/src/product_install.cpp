#include "product_install.h"

#include "kel/common.h"
#include "kel/manifest.h"
#include "kel/package_steps.h"
#include "kel/pe.h"
#include "kel/setup_files.h"

#include "earlier_version.h"
#include "step_operations.h"
#include "target_paths.h"
#include "test_pause.h"
#include "uninstall.h"

#include <initializer_list>

namespace {

// KEL_UNINSTALLER_NAME as wide text, for the log.
const WCHAR kUninstaller[] = KEL_W("uninstall.exe");
const WCHAR kRemovedSuffix[] = KEL_W(".kel-removed");

struct ReservedCheck {
  EngineLog* Log;
};

DWORD RefuseReserved(void* context, const ManifestItem* item) {
  if (item->IsPart) return ERROR_SUCCESS;  // never installed
  for (const char* name : {KEL_UNINSTALLER_NAME, KEL_RECORD_NAME}) {
    ManifestItem reserved = NameItem(name);
    if (ManifestPathsCollide(item->Path, item->PathBytes, reserved.Path, reserved.PathBytes)) {
      LogLine(static_cast<ReservedCheck*>(context)->Log,
              KEL_W("refused: the package names %s, which the uninstaller needs\n"), kUninstaller);
      return ERROR_INVALID_DATA;
    }
  }
  return ERROR_SUCCESS;
}

struct RecordBuild {
  ProductInstall* Work;
  uint64_t Bytes;
};

DWORD RecordItem(void* context, const ManifestItem* item) {
  RecordBuild* build = static_cast<RecordBuild*>(context);
  if (item->IsPart) return ERROR_SUCCESS;  // never installed
  ProductInstall* work = build->Work;
  if ((item->Attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return RecordAddFolder(&work->Record, item->Path, item->PathBytes);
  }
  DWORD result = JoinManifestPath(work->Target, item, work->TargetPath, EnginePathChars);
  uint64_t size = 0, time = 0;
  if (result == ERROR_SUCCESS) {
    result = LogResult(work->Log, KEL_W("reading the size and time of"), work->TargetPath,
                       ReadFileStamp(work->TargetPath, &size, &time));
  }
  if (result == ERROR_SUCCESS) result = RecordAddFile(&work->Record, item->Path, item->PathBytes, size, time);
  build->Bytes += size;
  return result;
}

// The uninstaller and the list: where each stands in the target, and where
// the earlier one goes and the new one waits in the aside folder.
struct OwnFile {
  const char* Name;
  const char* Earlier;
  const char* Fresh;
};
const OwnFile kOwnFiles[] = {
    {KEL_UNINSTALLER_NAME, "earlier/" KEL_UNINSTALLER_NAME, "new/" KEL_UNINSTALLER_NAME},
    {KEL_RECORD_NAME, "earlier/" KEL_RECORD_NAME, "new/" KEL_RECORD_NAME},
};

DWORD Bytes(const char* text) {
  DWORD count = 0;
  while (text[count] != 0) ++count;
  return count;
}

// A move of `op`'s kind from `fromPath` in folder `from` to `toPath` in `to`.
Operation OwnMove(const OperationKind* kind, DWORD from, const char* fromPath, DWORD to, const char* toPath) {
  Operation op = {};
  op.Kind = kind;
  op.Numbers[0] = from;
  op.Numbers[1] = to;
  op.Texts[0] = fromPath;
  op.TextBytes[0] = Bytes(fromPath);
  op.Texts[1] = toPath;
  op.TextBytes[1] = Bytes(toPath);
  return op;
}

// Removes the aside folder after a failure whose undo was whole; after one
// that could not put everything back the folder stays as it is: it may hold
// the only copy of an earlier file.
bool ClearRemoved(ProductInstall* work, bool undone, EngineLog* log) {
  if (!work->RemovedMade) return !work->RemovedKept;
  work->RemovedMade = false;
  if (undone && RemoveOwnTree(work->Removed, true, log)) return true;
  work->RemovedKept = true;
  LogLine(log, KEL_W("kept: %s (it holds what could not be put back)\n"), work->Removed);
  return false;
}

}  // namespace

DWORD MakeUninstallerImage(BYTE* image, DWORD size) {
  PeView view = {image, size};
  PeHeaders headers;
  DWORD result = PeReadHeaders(view, &headers);
  if (result != ERROR_SUCCESS) return ERROR_INVALID_DATA;
  if (headers.NumberOfSections < 2 || headers.IsPe32Plus) return ERROR_INVALID_DATA;
  DWORD last = headers.NumberOfSections - 1u;
  PeSection archive;
  result = PeGetSection(view, headers, last, &archive);
  if (result != ERROR_SUCCESS || CompareBytes(archive.Name, ".kelarch", 8) != 0 ||
      archive.PointerToRawData != size) {
    return ERROR_INVALID_DATA;
  }
  DWORD header = headers.SectionTableOffset + last * PeSectionHeaderSize;
  ZeroBytes(image + header, PeSectionHeaderSize);
  StoreU16(image + headers.CoffOffset + 2, static_cast<uint16_t>(last));
  // The image ends where the section after it began: the packager lays the
  // sections out one after the other.
  StoreU32(image + headers.SizeOfImageOffset, archive.VirtualAddress);
  DWORD initializedOffset = headers.OptionalHeaderOffset + 8;
  DWORD initialized = LoadU32(image + initializedOffset);
  StoreU32(image + initializedOffset, initialized >= archive.SizeOfRawData ? initialized - archive.SizeOfRawData : 0);
  if (headers.DataDirectoryCount > PeDirSecurity) {
    ZeroBytes(image + headers.DataDirectories[PeDirSecurity].EntryOffset, 8);
  }
  StoreU32(image + headers.CheckSumOffset, PeComputeChecksum(image, size, headers.CheckSumOffset));
  return ERROR_SUCCESS;
}

DWORD CheckDowngrade(LPCWSTR newVersion, LPCWSTR installed, DowngradeConsent downgrade, EngineLog* log) {
  int order = 0;
  if (!CompareVersions(newVersion, installed, &order)) {
    LogLine(log, KEL_W("versions not compared: %s over %s (not dotted numbers)\n"), newVersion, installed);
    return ERROR_SUCCESS;
  }
  if (order == 0) {
    LogLine(log, KEL_W("repairing version %s: every file is put back as the package has it\n"), newVersion);
  }
  if (order >= 0) return ERROR_SUCCESS;
  if (downgrade != DowngradeConsent::Refused) {
    LogLine(log, KEL_W("downgrading from version %s to %s (%s)\n"), installed, newVersion,
            downgrade == DowngradeConsent::Forced ? KEL_W("/force") : KEL_W("the package allows it"));
    return ERROR_SUCCESS;
  }
  WCHAR what[LogLineChars];
  wsprintfW(what, KEL_W("version %.100s is older than the installed version %.100s: nothing installed (/force installs it)"),
            newVersion, installed);
  LogLine(log, KEL_W("refused: %s\n"), what);
  NoteFailure(log, what, KEL_W(""));
  return ERROR_PRODUCT_VERSION;
}

DWORD ChooseRegisteredTarget(ProductInstall* work, const ProductInfo& product, EngineLog* log, WCHAR* target,
                             DowngradeConsent downgrade) {
  work->Product = &product;
  work->Log = log;
  work->Active = product.Code[0] != 0 && RegistryAvailable();
  if (product.Code[0] == 0) {
    LogLine(log, KEL_W("not registered: the package has no ProductCode\n"));
    return ERROR_SUCCESS;
  }
  if (!work->Active) {
    LogLine(log, KEL_W("not registered: this build has no registry\n"));
    return ERROR_SUCCESS;
  }
  WCHAR location[EnginePathChars];
  WCHAR installed[ProductTextChars];
  DWORD result = FindRegistration(product, location, EnginePathChars, installed);
  if (result == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
  if (result != ERROR_SUCCESS) {
    return LogResult(log, KEL_W("reading the registration of"), product.Code, result);
  }
  result = CheckRegisteredLocation(product, location, log);
  // What a run that died there left is finished before the registration is
  // believed: its undo may take away the entry it made or the version it
  // wrote, and a completed uninstall removes the entry.
  bool recovered = false;
  if (result == ERROR_SUCCESS) result = RecoverTarget(location, &product, log, &recovered);
  if (result == ERROR_SUCCESS && recovered) {
    result = FindRegistration(product, location, EnginePathChars, installed);
    if (result == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
    if (result != ERROR_SUCCESS) return LogResult(log, KEL_W("reading the registration of"), product.Code, result);
    result = CheckRegisteredLocation(product, location, log);
  }
  if (result == ERROR_SUCCESS) result = CheckDowngrade(product.Version, installed, downgrade, log);
  if (result != ERROR_SUCCESS) return result;
  work->Registered = true;
  LogLine(log, KEL_W("updating %s at %s (registered)\n"), product.Code, location);
  if (target[0] != 0 && !SameText(target, location, true)) {
    LogLine(log, KEL_W("not used: %s (the product is installed at %s)\n"), target, location);
  }
  lstrcpynW(target, location, EnginePathChars);
  return ERROR_SUCCESS;
}

DWORD PrepareProductInstall(ProductInstall* work, LPCWSTR target, const BYTE* manifest, DWORD manifestSize,
                            BYTE* image, DWORD imageSize) {
  if (!work->Active) return ERROR_SUCCESS;
  lstrcpynW(work->Target, target, EnginePathChars);
  ReservedCheck check = {work->Log};
  DWORD result = ParseManifest(manifest, manifestSize, RefuseReserved, &check);
  // Made now, so that a setup that cannot give one fails before anything is
  // written rather than after every file is in.
  if (result == ERROR_SUCCESS && MakeUninstallerImage(image, imageSize) != ERROR_SUCCESS) {
    LogLine(work->Log, KEL_W("refused: the setup's image part does not make an uninstaller\n"));
    result = ERROR_INVALID_DATA;
  }
  // An update removes the earlier version's files under the target: through
  // a junction there it would remove another folder's.
  if (result == ERROR_SUCCESS && work->Registered && IsReparsePoint(work->Target)) {
    LogLine(work->Log, KEL_W("refused: %s is a link or junction\n"), work->Target);
    result = ERROR_INVALID_DATA;
  }
  if (result == ERROR_SUCCESS) result = ReadEarlierVersion(work, manifest, manifestSize);
  return result;
}

DWORD ProbeProductFiles(ProductInstall* work, InUseCheck* check) {
  if (!work->Active) return ERROR_SUCCESS;
  DWORD result = ERROR_SUCCESS;
  for (const OwnFile& file : kOwnFiles) {
    if (result == ERROR_SUCCESS) result = JoinName(work->Target, file.Name, work->TargetPath);
    if (result == ERROR_SUCCESS) result = ProbeFileInUse(check, work->TargetPath);
  }
  if (result == ERROR_SUCCESS) result = ProbeRetiredFiles(work, check);
  return result;
}

DWORD FinishProductInstall(ProductInstall* work, const BYTE* manifest, DWORD manifestSize, const BYTE* image,
                           DWORD imageSize) {
  if (!work->Active) {
    // Nothing could take them away again.
    const BYTE* steps = nullptr;
    DWORD stepsSize = 0;
    if (work->Product != nullptr &&
        FindPackagePart(work->Product->Parts, KEL_STEPS_PART, &steps, &stepsSize) == ERROR_SUCCESS) {
      LogLine(work->Log, KEL_W("not made: the package's shortcuts, registry values, file types and PATH entries "
                               "(the product is not registered)\n"));
    }
    return ERROR_SUCCESS;
  }
  WCHAR* fresh = static_cast<WCHAR*>(HeapAllocZero(EnginePathChars * sizeof(WCHAR)));
  if (fresh == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  // Without the installation's plan (these steps alone), a plan of their own.
  Journal* own = nullptr;
  OperationScope* ownScope = nullptr;
  Journal* plan = work->Plan;
  OperationScope* scope = work->Scope;
  DWORD result = ERROR_SUCCESS;
  if (plan == nullptr) {
    own = static_cast<Journal*>(HeapAllocZero(sizeof(Journal)));
    ownScope = static_cast<OperationScope*>(HeapAllocZero(sizeof(OperationScope)));
    if (own == nullptr || ownScope == nullptr) result = ERROR_NOT_ENOUGH_MEMORY;
    if (own != nullptr) JournalNone(own);
    if (ownScope != nullptr) {
      ownScope->Folders[FolderTarget] = work->Target;
      ownScope->Folders[FolderRemoved] = work->Removed;
      ownScope->Product = work->Product;
      ownScope->Log = work->Log;
      ownScope->Context = &work->Undo;
    }
    plan = own;
    scope = ownScope;
  }
  DWORD first = plan != nullptr ? plan->Count : 0;

  // The new uninstaller and list wait in <target>.kel-removed\new until the
  // earlier ones are out of the way.
  // A new folder of this run's own: a name that stands (a folder an earlier
  // run could not delete, or a junction someone planted) is passed over.
  // A per-machine installation's aside folder carries its access list.
  SECURITY_ATTRIBUTES security = {sizeof security, nullptr, FALSE};
  if (result == ERROR_SUCCESS && !work->Product->PerUser) {
    result = LogResult(work->Log, KEL_W("making the access list of the folder beside"), work->Target,
                       BeginMachineFolderSecurity(&security));
  }
  if (result == ERROR_SUCCESS) {
    result = LogResult(work->Log, KEL_W("creating a new folder beside"), work->Target,
                       MakeFreshFolder(work->Target, kRemovedSuffix, work->Removed, EnginePathChars,
                                       security.lpSecurityDescriptor != nullptr ? &security : nullptr));
  }
  EndFolderSecurity(&security);
  work->RemovedMade = result == ERROR_SUCCESS;
  if (result == ERROR_SUCCESS) {
    LogLine(work->Log, KEL_W("aside folder: %s\n"), work->Removed);
    result = LogResult(work->Log, KEL_W("writing the journal for"), work->Removed,
                       JournalOwnFolder(plan, FolderRemoved, work->Removed + lstrlenW(work->Target)));
  }
  if (result == ERROR_SUCCESS) result = JoinName(work->Removed, kOwnFiles[0].Fresh, fresh);
  if (result == ERROR_SUCCESS) result = CreateFolderChainFrom(fresh, lstrlenW(work->Removed), ParentEnd(fresh), nullptr, nullptr);
  // The uninstaller carries the package's texts, which its window shows.
  BYTE* uninstallerFile = nullptr;
  DWORD uninstallerSize = 0;
  if (result == ERROR_SUCCESS) {
    result = MakeUninstallerFile(image, imageSize, work->Product->Parts, &uninstallerFile, &uninstallerSize);
  }
  if (result == ERROR_SUCCESS) {
    result = LogResult(work->Log, KEL_W("writing"), fresh, WriteWholeFile(fresh, uninstallerFile, uninstallerSize));
  }
  HeapRelease(uninstallerFile);
  uint64_t size = 0, time = 0;
  if (result == ERROR_SUCCESS) result = ReadFileStamp(fresh, &size, &time);
  RecordBuild build = {work, size};
  if (result == ERROR_SUCCESS) result = RecordBegin(&work->Record, work->Product->Code);
  if (result == ERROR_SUCCESS) result = ParseManifest(manifest, manifestSize, RecordItem, &build);
  if (result == ERROR_SUCCESS) {
    ManifestItem self = NameItem(KEL_UNINSTALLER_NAME);
    result = RecordAddFile(&work->Record, self.Path, self.PathBytes, size, time);
  }
  // Once every file stands (a shortcut names one), and before the list that
  // records them is written.
  if (result == ERROR_SUCCESS) {
    result = ApplyPackageSteps(work->Product->Parts, *work->Product, work->Target, work->Earlier, plan, scope,
                               &work->Steps);
  }
  if (result == ERROR_SUCCESS) result = RecordPackageSteps(work->Steps, &work->Record);
  if (result == ERROR_SUCCESS) result = JoinName(work->Removed, kOwnFiles[1].Fresh, fresh);
  if (result == ERROR_SUCCESS) {
    result = LogResult(work->Log, KEL_W("writing"), fresh, WriteRecordFile(fresh, work->Record));
  }

  // The earlier version's files that this one does not have.
  if (result == ERROR_SUCCESS) result = RetireEarlierFiles(work, plan, scope);
  // The earlier uninstaller and list aside, the new ones in.
  for (const OwnFile& file : kOwnFiles) {
    if (result == ERROR_SUCCESS) result = JoinName(work->Target, file.Name, work->TargetPath);
    if (result == ERROR_SUCCESS && PathExists(work->TargetPath)) {
      result = LogResult(work->Log, KEL_W("moving aside the earlier"), work->TargetPath,
                         JournalRun(plan, scope, OwnMove(&MoveOperation, FolderTarget, file.Name, FolderRemoved,
                                                         file.Earlier)));
    }
    if (result == ERROR_SUCCESS) {
      result = LogResult(work->Log, KEL_W("moving into place"), work->TargetPath,
                         JournalRun(plan, scope, OwnMove(&PlaceOperation, FolderRemoved, file.Fresh, FolderTarget,
                                                         file.Name)));
    }
    if (result == ERROR_SUCCESS) LogLine(work->Log, KEL_W("file %s\n"), work->TargetPath);
  }

  if (result == ERROR_SUCCESS) {
    WCHAR* uninstaller = fresh;
    result = JoinName(work->Target, KEL_UNINSTALLER_NAME, uninstaller);
    uint64_t kib = (build.Bytes + 1023) / 1024;
    RegistrationValues values = {work->Target, uninstaller, kib > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<DWORD>(kib),
                                 work->Trailer};
    // Written down first: a recovery removes an entry this run made, and
    // puts back the one it replaced.
    DWORD at = plan->Count;
    if (result == ERROR_SUCCESS) {
      result = LogResult(work->Log, KEL_W("reading the registration of"), work->Product->Code,
                         SaveRegistration(*work->Product, &work->Undo));
    }
    if (result == ERROR_SUCCESS) {
      result = LogResult(work->Log, KEL_W("writing the journal for"), work->Product->Code,
                         JournalRegistration(plan, work->Undo));
    }
    if (result == ERROR_SUCCESS) {
      result = LogResult(work->Log, KEL_W("registering"), work->Product->Code,
                         WriteRegistration(*work->Product, values, work->Undo));
    }
    if (result == ERROR_SUCCESS) {
      TestPause("registered");
      plan->Ops[at].State = OperationState::Applied;
      LogLine(work->Log, KEL_W("registered %s: %s %s\n"), work->Product->Code,
              work->Product->PerUser ? KEL_W("for this user") : KEL_W("for the machine"), uninstaller);
    }
  }
  if (result != ERROR_SUCCESS && plan != nullptr) {
    bool undone = JournalUndo(plan, scope, first) == ERROR_SUCCESS;
    ClearRemoved(work, undone, work->Log);
  }
  if (own != nullptr) JournalEnd(own, false);
  HeapRelease(own);
  HeapRelease(ownScope);
  HeapRelease(fresh);
  return result;
}

bool CompleteProductInstall(ProductInstall* work) {
  if (!work->Active) return true;
  bool cleared = true;
  if (work->RemovedMade) {
    work->RemovedMade = false;
    // What could not go now is scheduled with its folders, this one included.
    cleared = RemoveOwnTree(work->Removed, true, work->Log);
  }
  RemoveEmptiedFolders(work);
  return cleared;
}

bool EndFailedProductInstall(ProductInstall* work, bool undone) {
  if (!work->Active) return true;
  return ClearRemoved(work, undone, work->Log);
}

void EndProductInstall(ProductInstall* work) {
  ReleasePackageSteps(&work->Steps);
  EndRegistration(work->Undo);
  work->Undo = nullptr;
  ReleaseEarlierVersion(work);
  RecordRelease(&work->Record);
}
