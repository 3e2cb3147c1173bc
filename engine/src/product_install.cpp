#include "product_install.h"

#include "kel/common.h"
#include "kel/manifest.h"
#include "kel/pe.h"
#include "kel/setup_files.h"

#include "earlier_version.h"
#include "target_paths.h"

#include <initializer_list>

namespace {

// KEL_UNINSTALLER_NAME as wide text, for the log.
const WCHAR kUninstaller[] = KEL_W("uninstall.exe");
const WCHAR kRemovedSuffix[] = KEL_W(".kel-removed");

// The steps of FinishProductInstall, so that an undo reverses exactly those.
constexpr DWORD StepEarlierUninstallerAside = 0x1;
constexpr DWORD StepEarlierRecordAside = 0x2;
constexpr DWORD StepUninstallerIn = 0x4;
constexpr DWORD StepRecordIn = 0x8;
constexpr DWORD StepRegistered = 0x10;
// What stands in the aside folder (ProductInstall::Placed): the earlier
// uninstaller and list (the two aside steps above) and the new ones waiting.
constexpr DWORD PlacedNewUninstaller = 0x20;
constexpr DWORD PlacedNewRecord = 0x40;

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

// The uninstaller and the list of the earlier version, or the new ones, by
// step bit: where each stands in the target and where it waits beside it.
struct OwnFile {
  DWORD AsideStep;
  DWORD InStep;
  DWORD NewPlaced;
  const char* Name;
};
const OwnFile kOwnFiles[] = {
    {StepEarlierUninstallerAside, StepUninstallerIn, PlacedNewUninstaller, KEL_UNINSTALLER_NAME},
    {StepEarlierRecordAside, StepRecordIn, PlacedNewRecord, KEL_RECORD_NAME},
};

// <Removed>\earlier\<name> and <Removed>\new\<name>.
DWORD OwnFilePaths(ProductInstall* work, const char* name, WCHAR* earlier, WCHAR* fresh) {
  WCHAR folder[EnginePathChars];
  DWORD result = JoinName(work->Removed, "earlier", folder);
  if (result == ERROR_SUCCESS) result = JoinName(folder, name, earlier);
  if (result == ERROR_SUCCESS) result = JoinName(work->Removed, "new", folder);
  if (result == ERROR_SUCCESS) result = JoinName(folder, name, fresh);
  return result;
}

void UndoFinish(ProductInstall* work) {
  if ((work->Steps & StepRegistered) != 0) {
    LogResult(work->Log, KEL_W("restoring the registration of"), work->Product->Code,
              UndoRegistration(*work->Product, work->Undo));
  }
  WCHAR earlier[EnginePathChars], fresh[EnginePathChars];
  for (const OwnFile& own : kOwnFiles) {
    if (JoinName(work->Target, own.Name, work->TargetPath) != ERROR_SUCCESS ||
        OwnFilePaths(work, own.Name, earlier, fresh) != ERROR_SUCCESS) {
      continue;
    }
    if ((work->Steps & own.InStep) != 0) {
      LogResult(work->Log, KEL_W("removing the new"), work->TargetPath, DeleteOurFile(work->TargetPath));
    }
    if ((work->Steps & own.AsideStep) != 0) {
      DWORD back = MoveOurFile(earlier, work->TargetPath);
      if (back == ERROR_SUCCESS) {
        work->Placed &= ~own.AsideStep;
      } else {
        work->UndoFailed = true;
        LogResult(work->Log, KEL_W("restoring"), work->TargetPath, back);
      }
    }
  }
  PutBackEarlierFiles(work);
  work->Steps = 0;
}

// Deletes what this run put into its aside folder (the files it moved
// there and the new uninstaller and list that wait there), then the folder.
// After an undo that could not put everything back the folder stays as it
// is: it may hold the only copy of an earlier file.
void ClearRemoved(ProductInstall* work) {
  if (!work->RemovedMade) return;
  work->RemovedMade = false;
  if (work->UndoFailed) {
    LogLine(work->Log, KEL_W("kept: %s (it holds what could not be put back)\n"), work->Removed);
    return;
  }
  int rootLength = lstrlenW(work->Removed);
  bool left = false;
  WCHAR earlier[EnginePathChars], fresh[EnginePathChars];
  for (const OwnFile& own : kOwnFiles) {
    if (OwnFilePaths(work, own.Name, earlier, fresh) != ERROR_SUCCESS) continue;
    if ((work->Placed & own.NewPlaced) != 0) left = !RemoveAsideFile(work->Log, fresh, rootLength) || left;
    if ((work->Placed & own.AsideStep) != 0) left = !RemoveAsideFile(work->Log, earlier, rootLength) || left;
    for (WCHAR* path : {earlier, fresh}) RemoveFoldersAbove(path, ParentEnd(path), rootLength);
  }
  work->Placed = 0;
  left = ClearRetiredFiles(work) || left;
  // What could not go now is scheduled with its folders, this one included.
  DWORD removed = RemoveOurFolder(work->Removed);
  if (removed != ERROR_SUCCESS && !left) LogResult(work->Log, KEL_W("removing"), work->Removed, removed);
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

DWORD CheckDowngrade(LPCWSTR newVersion, LPCWSTR installed, bool force, EngineLog* log) {
  int order = 0;
  if (!CompareVersions(newVersion, installed, &order)) {
    LogLine(log, KEL_W("versions not compared: %s over %s (not dotted numbers)\n"), newVersion, installed);
    return ERROR_SUCCESS;
  }
  if (order == 0) {
    LogLine(log, KEL_W("repairing version %s: every file is put back as the package has it\n"), newVersion);
  }
  if (order >= 0) return ERROR_SUCCESS;
  if (force) {
    LogLine(log, KEL_W("downgrading from version %s to %s (/force)\n"), installed, newVersion);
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
                             bool force) {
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
  if (result == ERROR_SUCCESS) result = CheckDowngrade(product.Version, installed, force, log);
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

DWORD FinishProductInstall(ProductInstall* work, const BYTE* manifest, DWORD manifestSize, const BYTE* image,
                           DWORD imageSize) {
  if (!work->Active) return ERROR_SUCCESS;
  WCHAR* earlier = static_cast<WCHAR*>(HeapAllocZero(2 * EnginePathChars * sizeof(WCHAR)));
  if (earlier == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  WCHAR* fresh = earlier + EnginePathChars;

  // The new uninstaller and list wait in <target>.kel-removed\new until the
  // earlier ones are out of the way.
  // A new folder of this run's own: a name that stands (a folder an earlier
  // run could not delete, or a junction someone planted) is passed over.
  // A per-machine installation's aside folder carries its access list.
  SECURITY_ATTRIBUTES security = {sizeof security, nullptr, FALSE};
  DWORD result = ERROR_SUCCESS;
  if (!work->Product->PerUser) {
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
  if (result == ERROR_SUCCESS) LogLine(work->Log, KEL_W("aside folder: %s\n"), work->Removed);
  if (result == ERROR_SUCCESS) result = OwnFilePaths(work, KEL_UNINSTALLER_NAME, earlier, fresh);
  if (result == ERROR_SUCCESS) result = CreateFolderChainFrom(fresh, lstrlenW(work->Removed), ParentEnd(fresh), nullptr, nullptr);
  if (result == ERROR_SUCCESS) {
    result = LogResult(work->Log, KEL_W("writing"), fresh, WriteWholeFile(fresh, image, imageSize));
  }
  if (result == ERROR_SUCCESS) work->Placed |= PlacedNewUninstaller;
  uint64_t size = 0, time = 0;
  if (result == ERROR_SUCCESS) result = ReadFileStamp(fresh, &size, &time);
  RecordBuild build = {work, size};
  if (result == ERROR_SUCCESS) result = RecordBegin(&work->Record, work->Product->Code);
  if (result == ERROR_SUCCESS) result = ParseManifest(manifest, manifestSize, RecordItem, &build);
  if (result == ERROR_SUCCESS) {
    ManifestItem self = NameItem(KEL_UNINSTALLER_NAME);
    result = RecordAddFile(&work->Record, self.Path, self.PathBytes, size, time);
  }
  if (result == ERROR_SUCCESS) result = OwnFilePaths(work, KEL_RECORD_NAME, earlier, fresh);
  if (result == ERROR_SUCCESS) {
    result = LogResult(work->Log, KEL_W("writing"), fresh, WriteRecordFile(fresh, work->Record));
  }
  if (result == ERROR_SUCCESS) work->Placed |= PlacedNewRecord;

  // The earlier version's files that this one does not have.
  if (result == ERROR_SUCCESS) result = RetireEarlierFiles(work);
  // The earlier uninstaller and list aside, the new ones in.
  for (const OwnFile& own : kOwnFiles) {
    if (result == ERROR_SUCCESS) result = JoinName(work->Target, own.Name, work->TargetPath);
    if (result == ERROR_SUCCESS) result = OwnFilePaths(work, own.Name, earlier, fresh);
    if (result == ERROR_SUCCESS && PathExists(work->TargetPath)) {
      result = LogResult(work->Log, KEL_W("moving aside the earlier"), work->TargetPath,
                         MoveMaking(work->TargetPath, earlier, lstrlenW(work->Removed)));
      if (result == ERROR_SUCCESS) {
        work->Steps |= own.AsideStep;
        work->Placed |= own.AsideStep;
      }
    }
    if (result == ERROR_SUCCESS) {
      result = LogResult(work->Log, KEL_W("moving into place"), work->TargetPath, MoveOurFile(fresh, work->TargetPath));
    }
    if (result == ERROR_SUCCESS) {
      work->Steps |= own.InStep;
      work->Placed &= ~own.NewPlaced;
      LogLine(work->Log, KEL_W("file %s\n"), work->TargetPath);
    }
  }

  if (result == ERROR_SUCCESS) {
    WCHAR* uninstaller = fresh;
    result = JoinName(work->Target, KEL_UNINSTALLER_NAME, uninstaller);
    uint64_t kib = (build.Bytes + 1023) / 1024;
    RegistrationValues values = {work->Target, uninstaller, kib > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<DWORD>(kib),
                                 work->Trailer};
    if (result == ERROR_SUCCESS) {
      result = LogResult(work->Log, KEL_W("registering"), work->Product->Code,
                         WriteRegistration(*work->Product, values, &work->Undo));
    }
    if (result == ERROR_SUCCESS) {
      work->Steps |= StepRegistered;
      LogLine(work->Log, KEL_W("registered %s: %s %s\n"), work->Product->Code,
              work->Product->PerUser ? KEL_W("for this user") : KEL_W("for the machine"), uninstaller);
    }
  }
  if (result != ERROR_SUCCESS) {
    UndoFinish(work);
    ClearRemoved(work);
  }
  HeapRelease(earlier);
  return result;
}

void CompleteProductInstall(ProductInstall* work) {
  if (!work->Active) return;
  ClearRemoved(work);
  RemoveEmptiedFolders(work);
}

void EndProductInstall(ProductInstall* work) {
  EndRegistration(work->Undo);
  work->Undo = nullptr;
  ReleaseEarlierVersion(work);
  RecordRelease(&work->Record);
}
