// The sample engine: installs the payload of the setup package that the
// Loader names in /d: into the folder named by /target:.
//
// The package's .kelarch archive begins with the manifest entry; the
// manifest lists every payload item in the order of the entries that
// follow, so one forward pass over the archive installs everything.
#include "kel/archive.h"
#include "kel/common.h"
#include "kel/item_check.h"
#include "kel/manifest.h"
#include "kel/pe.h"
#include "kel/platform.h"

#include "kel/engine_options.h"
#include "kel/ui_part.h"
#include "kel/package_parts.h"
#include "kel/platform_part.h"
#include "kel/setup_files.h"

#include "engine_log.h"
#include "product.h"
#include "product_install.h"
#include "progress_ui.h"
#include "run_lock.h"
#include "temp_copies.h"
#include "setup_pages.h"
#include "usage.h"
#include "journal.h"
#include "operation.h"
#include "target_paths.h"
#include "uninstall.h"

#include <algorithm>

namespace {


// ---- Folders and paths ------------------------------------------------------

void FormatU64(uint64_t value, WCHAR* text) {
  WCHAR digits[24];
  int count = 0;
  do {
    digits[count++] = static_cast<WCHAR>(u'0' + value % 10);
    value /= 10;
  } while (value != 0);
  for (int i = 0; i < count; ++i) text[i] = digits[count - 1 - i];
  text[count] = 0;
}

// ---- The package -------------------------------------------------------------

// ---- The setup's own image --------------------------------------------------

// The packager puts the payload sections last, so everything before .kelarch
// (headers, resources, the engine's archive) is the setup's image part: read
// once into memory for the product's identity. A larger image part than this
// is not one the packager wrote.
constexpr DWORD ImagePartLimit = 64u << 20;

// Reads the setup file that was just held from its start: *offset is the
// file offset of .kelarch, *image the bytes before it (the owner releases it).
DWORD ReadSetupImage(HANDLE file, DWORD* offset, BYTE** image, DWORD* imageSize) {
  *image = nullptr;
  *imageSize = 0;
  DWORD result = FindPayloadArchive(file, offset);
  if (result == ERROR_SUCCESS && *offset > ImagePartLimit) result = ERROR_INVALID_DATA;
  if (result == ERROR_SUCCESS) {
    *image = static_cast<BYTE*>(HeapAllocZero(*offset));
    if (*image == nullptr) result = ERROR_NOT_ENOUGH_MEMORY;
  }
  if (result == ERROR_SUCCESS && SetFilePointer(file, 0, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER) {
    result = FailedCallCode(ERROR_SEEK);
  }
  if (result == ERROR_SUCCESS) result = ReadAll(file, *image, *offset, imageSize);
  if (result == ERROR_SUCCESS && *imageSize != *offset) result = ERROR_INVALID_DATA;
  if (result != ERROR_SUCCESS) {
    HeapRelease(*image);
    *image = nullptr;
    *imageSize = 0;
  }
  return result;
}

// ---- Hostile manifests -------------------------------------------------------

// Windows compares names without regard to case, upper-casing each UTF-16
// unit; the manifest's table is the one rule build, verify and we share.
WCHAR FoldCase(WCHAR c) { return UpcaseNameUnit(c); }

// Orders joined paths so that a path's descendants follow it at once: the
// separator sorts before every other character.
int ComparePaths(const WCHAR* a, const WCHAR* b) {
  for (;; ++a, ++b) {
    WCHAR x = *a == EnginePathSeparator ? 1 : FoldCase(*a);
    WCHAR y = *b == EnginePathSeparator ? 1 : FoldCase(*b);
    if (x != y || x == 0) return static_cast<int>(x) - static_cast<int>(y);
  }
}

// ---- The staged installation --------------------------------------------------

const WCHAR kAsideSuffix[] = KEL_W(".kel-previous");

struct PlannedItem {
  ManifestItem Item;
};

struct Installation {
  ArchiveReader* Reader;
  EngineLog* Log;
  WCHAR Target[EnginePathChars];
  WCHAR Staging[EnginePathChars];  // <target>.kel-staging: the new files until the commit
  WCHAR Aside[EnginePathChars];    // <target>.kel-previous[-N], made when needed: files replaced, until the end
  // The item at hand where it is being put: in the target, or, while it is
  // staged and while a folder is cleared, in the staging or aside folder.
  WCHAR ItemPath[EnginePathChars];
  // The other end of that item's move: its staged file (moved in), or the
  // aside place of the earlier file at its place (moved out).
  WCHAR MovePath[EnginePathChars];
  PlannedItem* Items;
  DWORD Count;
  DWORD Capacity;
  DWORD Files;
  DWORD Folders;
  int TargetExisting;   // length of the target path that stood before
  int AsideExisting;    // -1: the aside folder was not made; else its path's length
  bool Touched;         // folders may have been made: clean up after a failure
  const ProductInfo* Product;
  // What the commit does, each operation written down before it runs; a
  // failure undoes it in reverse, as the next run would after a death.
  Journal Plan;
  OperationScope Scope;
  // What this run's own folders are made with: a per-machine installation's
  // access list (Security), or null, inherited, for one per user.
  SECURITY_ATTRIBUTES* Made;
  SECURITY_ATTRIBUTES Security;
  // The folders on the way to the target, the target and this run's own
  // folders beside it, held from when each is checked until the clean-up
  // (which removes some of them).
  FolderHold Held;
};

bool IsFolder(LPCWSTR path) {
  DWORD attributes = GetFileAttributesW(path);
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// The length of the longest prefix of path[0, end) that ends at a separator
// (or at `end`) and names an existing folder.
int ExistingPrefix(WCHAR* path, int end) {
  int at = end;
  while (at > 0) {
    WCHAR saved = path[at];
    path[at] = 0;
    bool folder = IsFolder(path);
    path[at] = saved;
    if (folder) return at;
    do {
      --at;
    } while (at > 0 && path[at] != EnginePathSeparator);
  }
  return 0;
}

// The folders of the item at hand, made and checked, and held while the
// items after it stand in the same folder (a manifest lists a folder's
// files together): each folder is checked once, not once a file, and stays
// bound to what was checked. Zero-filled; ReleaseItemFolder releases it.
struct ItemFolder {
  FolderHold Hold;
  WCHAR Path[EnginePathChars];  // the folder held; empty: none
};

void ReleaseItemFolder(ItemFolder* folder) {
  ReleaseFolderHold(&folder->Hold);
  folder->Path[0] = 0;
}

// CreateFolderChainFrom(path, from, end) into `folder`, unless it holds that
// folder already.
DWORD MakeItemFolder(ItemFolder* folder, WCHAR* path, int from, int end) {
  WCHAR saved = path[end];
  path[end] = 0;
  bool held = folder->Path[0] != 0 && SameText(folder->Path, path, false);
  path[end] = saved;
  if (held) return ERROR_SUCCESS;
  ReleaseItemFolder(folder);
  DWORD result = CreateFolderChainFrom(path, from, end, nullptr, &folder->Hold);
  if (result == ERROR_SUCCESS) {
    for (int i = 0; i < end; ++i) folder->Path[i] = path[i];
    folder->Path[end] = 0;
  }
  return result;
}

DWORD LogFailure(Installation* install, LPCWSTR what, LPCWSTR path, DWORD result) {
  return LogResult(install->Log, what, path, result);
}

DWORD CollectItem(void* context, const ManifestItem* item) {
  Installation* install = static_cast<Installation*>(context);
  if (item->IsPart) return ERROR_SUCCESS;  // read with the manifest, never installed
  if (install->Count == install->Capacity) return ERROR_INVALID_DATA;
  PlannedItem* planned = &install->Items[install->Count++];
  planned->Item = *item;
  return ERROR_SUCCESS;
}

// Refuses, before anything is written, a manifest whose items would land on
// one another: two names that Windows takes for one, or a file that another
// item needs as its folder.
DWORD CheckItems(Installation* install) {
  DWORD count = install->Count;
  if (count < 2) return ERROR_SUCCESS;
  // Each path joined to an empty root (so it starts with a separator) in one
  // pool: a UTF-8 byte gives at most one UTF-16 unit.
  DWORD* start = static_cast<DWORD*>(HeapAllocZero(SIZE_T{count} * sizeof(DWORD)));
  DWORD* order = static_cast<DWORD*>(HeapAllocZero(SIZE_T{count} * sizeof(DWORD)));
  SIZE_T total = 0;
  for (DWORD i = 0; i < count; ++i) total += SIZE_T{install->Items[i].Item.PathBytes} + 2;
  WCHAR* pool = static_cast<WCHAR*>(HeapAllocZero(total * sizeof(WCHAR)));
  DWORD result = start == nullptr || order == nullptr || pool == nullptr ? ERROR_NOT_ENOUGH_MEMORY
                                                                         : ERROR_SUCCESS;
  DWORD next = 0;
  for (DWORD i = 0; result == ERROR_SUCCESS && i < count; ++i) {
    int room = static_cast<int>(install->Items[i].Item.PathBytes + 2);
    start[i] = next;
    result = JoinManifestPath(KEL_W(""), &install->Items[i].Item, pool + next, room);
    next += static_cast<DWORD>(room);
    order[i] = i;
  }
  if (result == ERROR_SUCCESS) {
    std::sort(order, order + count, [&](DWORD a, DWORD b) {
      return ComparePaths(pool + start[a], pool + start[b]) < 0;
    });
  }
  for (DWORD k = 1; result == ERROR_SUCCESS && k < count; ++k) {
    const WCHAR* before = pool + start[order[k - 1]];
    const WCHAR* after = pool + start[order[k]];
    int length = lstrlenW(before);
    bool same = ComparePaths(before, after) == 0;
    bool under = ComparePaths(before, after) < 0 && lstrlenW(after) > length &&
                 after[length] == EnginePathSeparator;
    for (int i = 0; under && i < length; ++i) under = FoldCase(before[i]) == FoldCase(after[i]);
    bool beforeIsFile = (install->Items[order[k - 1]].Item.Attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
    if (same || (under && beforeIsFile)) {
      LogLine(install->Log, KEL_W("refused: %s %s %s\n"), before + 1,
              same ? KEL_W("and another item are one name on Windows:") : KEL_W("is a file, yet holds"),
              after + 1);
      result = ERROR_INVALID_DATA;
    }
  }
  HeapRelease(pool);
  HeapRelease(order);
  HeapRelease(start);
  return result;
}

// Writes every item into the staging folder, checking each entry against its
// manifest line (and its bytes against the line's hash as they are decoded),
// and then that the archive holds nothing more.
DWORD StageItems(Installation* install) {
  // The system's SHA-256 is bound only for a manifest that carries hashes.
  bool hashed = false;
  for (DWORD i = 0; i < install->Count; ++i) hashed = hashed || install->Items[i].Item.HasSha256;
  CryptoApi crypto = {};
  DWORD result = hashed ? CryptoApiOpen(&crypto) : ERROR_SUCCESS;
  if (result != ERROR_SUCCESS) {
    LogFailure(install, KEL_W("binding the system's SHA-256 to check"), install->Staging,
               result);
  }
  ItemFolder* made = static_cast<ItemFolder*>(HeapAllocZero(sizeof(ItemFolder)));
  if (result == ERROR_SUCCESS && made == nullptr) result = ERROR_NOT_ENOUGH_MEMORY;
  for (DWORD i = 0; result == ERROR_SUCCESS && i < install->Count; ++i) {
    PlannedItem* planned = &install->Items[i];
    result = JoinManifestPath(install->Staging, &planned->Item, install->ItemPath, EnginePathChars);
    if (result != ERROR_SUCCESS) break;
    bool folder = (planned->Item.Attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    int length = lstrlenW(install->ItemPath);
    result = MakeItemFolder(made, install->ItemPath, lstrlenW(install->Staging),
                            folder ? length : ParentEnd(install->ItemPath));
    if (result != ERROR_SUCCESS) {
      LogFailure(install, KEL_W("creating the folder of"), install->ItemPath, result);
      break;
    }
    if (folder) continue;
    // The manifest and the entries must tell the same story.
    EntryHeader header;
    result = ReadEntryHeader(install->Reader, &header);
    if (result == ERROR_SUCCESS &&
        (GetEntryId(header) != planned->Item.Id || GetEntrySize(header) != planned->Item.Size)) {
      result = ERROR_INVALID_DATA;
    }
    if (result != ERROR_SUCCESS) {
      LogFailure(install, KEL_W("the archive's entry does not match its manifest line for"),
                 install->ItemPath, result);
      break;
    }
    // Nothing stands in a new staging folder but what someone planted. (A
    // look by name: the extraction's open does not follow a link either.)
    DWORD standing = GetFileAttributesW(install->ItemPath);
    if (standing != INVALID_FILE_ATTRIBUTES && (standing & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      result = LogFailure(install, KEL_W("writing"), install->ItemPath, ERROR_CANT_RESOLVE_FILENAME);
      break;
    }
    result = ExtractItemChecked(install->Reader, &header, &planned->Item, &crypto, install->ItemPath,
                                nullptr, nullptr);
    LogFailure(install,
               result == ItemHashMismatch
                   ? KEL_W("the bytes differ from the manifest's SHA-256 (a damaged package) for")
                   : KEL_W("writing"),
               install->ItemPath, result);
  }
  if (made != nullptr) ReleaseItemFolder(made);
  HeapRelease(made);
  CryptoApiClose(&crypto);
  if (result == ERROR_SUCCESS) {
    // An entry beyond the manifest's last line is an archive that disagrees
    // with its manifest, not padding.
    EntryHeader extra;
    ArchiveStreamInfo stream;
    DWORD next = ReadEntryHeader(install->Reader, &extra);
    if (next == ERROR_SUCCESS || QueryArchiveStream(install->Reader, &stream) != ERROR_SUCCESS ||
        !stream.EndMarkerReached) {
      LogLine(install->Log, KEL_W("refused: the archive holds entries its manifest does not name\n"));
      result = ERROR_INVALID_DATA;
    }
  }
  return result;
}

// Moves the staged items into the target, the earlier files at their places
// aside first.
DWORD CommitItems(Installation* install) {
  ItemFolder* held = static_cast<ItemFolder*>(HeapAllocZero(sizeof(ItemFolder)));
  DWORD result = held == nullptr ? ERROR_NOT_ENOUGH_MEMORY : ERROR_SUCCESS;
  for (DWORD i = 0; result == ERROR_SUCCESS && i < install->Count; ++i) {
    PlannedItem* planned = &install->Items[i];
    bool folder = (planned->Item.Attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    result = JoinManifestPath(install->Target, &planned->Item, install->ItemPath, EnginePathChars);
    if (result != ERROR_SUCCESS) break;
    int length = lstrlenW(install->ItemPath);
    int end = folder ? length : ParentEnd(install->ItemPath);
    int stood = ExistingPrefix(install->ItemPath, end);
    if (stood != end) {
      // The folders that did not stand, by how many of the item's folders
      // did: the undo removes the rest when they are empty again.
      int targetLength = lstrlenW(install->Target);
      Operation made = {};
      made.Kind = &FoldersOperation;
      for (int at = targetLength; at < stood; ++at) made.Numbers[0] += install->ItemPath[at] == EnginePathSeparator;
      made.Texts[0] = planned->Item.Path;
      DWORD bytes = planned->Item.PathBytes;
      if (!folder) {
        while (bytes > 0 && planned->Item.Path[bytes - 1] != '/') --bytes;
        bytes = bytes > 0 ? bytes - 1 : 0;
      }
      made.TextBytes[0] = bytes;
      result = LogFailure(install, KEL_W("writing the journal for"), install->ItemPath,
                          JournalNote(&install->Plan, made, OperationState::Applied));
      if (result != ERROR_SUCCESS) break;
    }
    // Also when every folder stands: one of them may be a link or junction
    // someone planted in a target they can write, which is refused; and
    // each stays held until the item is in, so that none is swapped for one
    // in between.
    result = LogFailure(install, KEL_W("creating"), install->ItemPath,
                        MakeItemFolder(held, install->ItemPath, lstrlenW(install->Target), end));
    if (result != ERROR_SUCCESS || folder) {
      if (result == ERROR_SUCCESS) {
        ++install->Folders;
        LogLine(install->Log, KEL_W("folder %s\n"), install->ItemPath);
      }
      continue;
    }
    DWORD existing = GetFileAttributesW(install->ItemPath);
    if (existing != INVALID_FILE_ATTRIBUTES && (existing & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      result = LogFailure(install, KEL_W("replacing the folder"), install->ItemPath, ERROR_DIRECTORY);
      break;
    }
    // An earlier file is moved aside and deleted at the end: through a
    // junction on its way that would be another folder's file, and a link
    // at its place is not ours to move.
    if (existing != INVALID_FILE_ATTRIBUTES &&
        ((existing & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ||
         ReparsePointOnTheWay(install->ItemPath, lstrlenW(install->Target), false))) {
      LogLine(install->Log, KEL_W("refused: a link or junction is on the way to %s\n"), install->ItemPath);
      result = LogFailure(install, KEL_W("replacing"), install->ItemPath, ERROR_CANT_RESOLVE_FILENAME);
      break;
    }
    if (existing != INVALID_FILE_ATTRIBUTES) {
      if (install->AsideExisting < 0) {
        // A new folder of this run's own: a name that stands (a folder an
        // earlier run could not delete, or a junction someone planted) is
        // passed over.
        result = LogFailure(install, KEL_W("creating a new folder beside"), install->Target,
                            MakeFreshFolder(install->Target, kAsideSuffix, install->Aside, EnginePathChars,
                                            install->Made));
        if (result == ERROR_SUCCESS) {
          install->AsideExisting = lstrlenW(install->Aside);
          LogLine(install->Log, KEL_W("aside folder: %s\n"), install->Aside);
          result = LogFailure(install, KEL_W("writing the journal for"), install->Aside,
                              JournalOwnFolder(&install->Plan, FolderAside, install->Aside + lstrlenW(install->Target)));
        }
        if (result == ERROR_SUCCESS) {
          result = LogFailure(install, KEL_W("holding"), install->Aside,
                              CreateFolderChainFrom(install->Aside, ParentEnd(install->Aside), install->AsideExisting,
                                                    nullptr, &install->Held));
        }
      }
      if (result == ERROR_SUCCESS) {
        Operation aside = {};
        aside.Kind = &MoveOperation;
        aside.Numbers[0] = FolderTarget;
        aside.Numbers[1] = FolderAside;
        aside.Texts[0] = aside.Texts[1] = planned->Item.Path;
        aside.TextBytes[0] = aside.TextBytes[1] = planned->Item.PathBytes;
        result = LogFailure(install, KEL_W("moving aside the earlier"), install->ItemPath,
                            JournalRun(&install->Plan, &install->Scope, aside));
      }
      if (result != ERROR_SUCCESS) break;
    }
    Operation place = {};
    place.Kind = &PlaceOperation;
    place.Numbers[0] = FolderStaging;
    place.Numbers[1] = FolderTarget;
    place.Texts[0] = place.Texts[1] = planned->Item.Path;
    place.TextBytes[0] = place.TextBytes[1] = planned->Item.PathBytes;
    result = LogFailure(install, KEL_W("moving into place"), install->ItemPath,
                        JournalRun(&install->Plan, &install->Scope, place));
    if (result == ERROR_SUCCESS) {
      ++install->Files;
      WCHAR size[24];
      FormatU64(planned->Item.Size, size);
      LogLine(install->Log, KEL_W("file %s (%s bytes)\n"), install->ItemPath, size);
    }
  }
  if (held != nullptr) ReleaseItemFolder(held);
  HeapRelease(held);
  return result;
}

// Makes the staging folder beside install->Target, and the target.
DWORD PrepareFolders(Installation* install) {
  int length = lstrlenW(install->Target);
  static const WCHAR kStaging[] = KEL_W(".kel-staging");
  // With room for the aside folder's name and its number.
  if (length + 18 >= static_cast<int>(EnginePathChars)) return ERROR_FILENAME_EXCED_RANGE;
  lstrcpynW(install->Staging, install->Target, EnginePathChars);
  lstrcpynW(install->Staging + length, kStaging, EnginePathChars - length);
  install->Aside[0] = 0;
  install->AsideExisting = -1;
  install->TargetExisting = ExistingPrefix(install->Target, length);
  // Beside the target, on its volume, so that the commit only renames. One
  // that the recovery before this run did not remove is not ours to remove:
  // it is named instead. (The aside folder is made new when the first file
  // goes into it.)
  if (PathExists(install->Staging)) {
    LogLine(install->Log, KEL_W("refused: %s exists (left by an interrupted installation?)\n"), install->Staging);
    NoteFailure(install->Log, KEL_W("a folder of an interrupted installation is in the way:"), install->Staging);
    return ERROR_ALREADY_EXISTS;
  }
  install->Touched = true;
  // Every folder on the way is checked, none followed through a link or
  // junction; the staging folder is new (CreateDirectoryW fails on any name
  // that stands), and those this run makes carry its access list.
  DWORD result = LogFailure(install, KEL_W("creating"), install->Target,
                            CreateFolderChainFrom(install->Target, 0, ParentEnd(install->Target), install->Made,
                                                  &install->Held));
  // The journal before anything else beside the target: from here on a
  // death leaves nothing that the next run cannot tell and undo.
  if (result == ERROR_SUCCESS) {
    result = LogFailure(install, KEL_W("creating the journal beside"), install->Target,
                        JournalBegin(&install->Plan, install->Target,
                                     install->Product != nullptr ? install->Product->Code : KEL_W("")));
  }
  if (result == ERROR_SUCCESS) {
    Operation target = {};
    target.Kind = &TargetOperation;
    target.Numbers[0] = static_cast<uint64_t>(install->TargetExisting);
    result = JournalNote(&install->Plan, target, OperationState::Applied);
  }
  if (result == ERROR_SUCCESS) result = JournalOwnFolder(&install->Plan, FolderStaging, kStaging);
  if (result != ERROR_SUCCESS) LogFailure(install, KEL_W("writing the journal beside"), install->Target, result);
  if (result == ERROR_SUCCESS && !CreateDirectoryW(install->Staging, install->Made)) {
    result = LogFailure(install, KEL_W("creating"), install->Staging, FailedCallCode(ERROR_PATH_NOT_FOUND));
  }
  if (result == ERROR_SUCCESS) {
    result = LogFailure(install, KEL_W("holding"), install->Staging,
                        CreateFolderChainFrom(install->Staging, ParentEnd(install->Staging),
                                              lstrlenW(install->Staging), nullptr, &install->Held));
  }
  if (result == ERROR_SUCCESS) {
    result = LogFailure(install, KEL_W("creating"), install->Target,
                        CreateFolderChainFrom(install->Target, ParentEnd(install->Target), length, install->Made,
                                              &install->Held));
  }
  return result;
}

// The target: the registered InstallLocation of an installed product (an
// update), else /target: when given, else the product's default folder.
DWORD ChooseTarget(const EngineOptions& options, const ProductInfo& product, ProductInstall* registered,
                   EngineLog* log, WCHAR* target) {
  lstrcpynW(target, options.TargetPath, EnginePathChars);
  DWORD result = ChooseRegisteredTarget(registered, product, log, target, options.Force != FALSE);
  if (result != ERROR_SUCCESS || registered->Registered || target[0] != 0) return result;
  result = DefaultTarget(product, target, EnginePathChars);
  if (result == ERROR_SUCCESS) {
    LogLine(log, KEL_W("target: %s (the default for %s)\n"), target,
            product.PerUser ? KEL_W("a per-user package") : KEL_W("a per-machine package"));
  } else {
    LogLine(log, KEL_W("no target: give /target:\"DIR\" (no default folder: error %u)\n"), result);
  }
  return result;
}

// Two names that differ only in case would install as one file, the second
// overwriting the first; the package is refused before anything is written.
DWORD RefuseCaseCollision(const BYTE* text, DWORD size, EngineLog* log) {
  ManifestItem first, second;
  bool found = false;
  DWORD result = FindCaseCollision(text, size, &first, &second, &found);
  if (result != ERROR_SUCCESS || !found) return result;
  WCHAR a[EnginePathChars], b[EnginePathChars];
  if (JoinManifestPath(KEL_W("."), &first, a, EnginePathChars) == ERROR_SUCCESS &&
      JoinManifestPath(KEL_W("."), &second, b, EnginePathChars) == ERROR_SUCCESS) {
    LogLine(log, KEL_W("%s and %s differ only in case and would install as one file: nothing installed\n"),
            a + 2, b + 2);
  }
  return ERROR_ALREADY_EXISTS;
}

// Windows as a user knows it, for a machine IsWow64Process2 names.
LPCWSTR WindowsOf(WORD machine) {
  switch (machine) {
    case MachineX64:
      return KEL_W("64-bit (x64) Windows");
    case MachineArm64:
      return KEL_W("Windows on Arm (arm64)");
    case MachineX86:
      return KEL_W("32-bit (x86) Windows");
    default:
      return KEL_W("Windows of another kind");
  }
}

// Whether the package runs here, from its platform part, before anything
// is decided or written; what it is for goes into *product.
DWORD CheckPackagePlatform(const PackageParts& parts, EngineLog* log, ProductInfo* product) {
  PlatformRequirements wanted;
  DWORD result = ReadPlatformRequirements(&parts, &wanted);
  if (result != ERROR_SUCCESS) {
    LogLine(log, KEL_W("refused: the package's part \"platform\" is not one this engine reads\n"));
    return result;
  }
  product->Machine = wanted.Machine;
  product->Registry64 = IsMachine64(wanted.Machine) ? TRUE : FALSE;
  SystemPlatform system = QuerySystemPlatform();
  const WindowsVersion& have = system.Version;
  const WindowsVersion& least = wanted.Minimum;
  LogLine(log, KEL_W("platform: the package is for %s, Windows %u.%u.%u or later; this system is %s, Windows %u.%u.%u\n"),
          WindowsOf(wanted.Machine), least.Major, least.Minor, least.Build, WindowsOf(system.NativeMachine),
          have.Major, have.Minor, have.Build);
  result = CheckPlatform(wanted, system);
  WCHAR words[160];
  if (result == ERROR_INSTALL_PLATFORM_UNSUPPORTED) {
    wsprintfW(words, KEL_W("this setup is for %s; this computer runs"), WindowsOf(wanted.Machine));
    NoteFailure(log, words, WindowsOf(system.NativeMachine));
    LogLine(log, KEL_W("refused: a package for %s cannot run on %s: nothing installed\n"), WindowsOf(wanted.Machine),
            WindowsOf(system.NativeMachine));
  } else if (result == ERROR_OLD_WIN_VERSION) {
    wsprintfW(words, KEL_W("this setup needs Windows %u.%u.%u or later; this computer runs Windows"), least.Major,
              least.Minor, least.Build);
    WCHAR version[48];
    wsprintfW(version, KEL_W("%u.%u.%u"), have.Major, have.Minor, have.Build);
    NoteFailure(log, words, version);
    LogLine(log, KEL_W("refused: Windows %s is older than the package's minimum: nothing installed\n"), version);
  }
  return result;
}

// A package read and checked, with everything planned from it, before
// anything is written. Zero-filled, Setup INVALID_HANDLE_VALUE; ClosePackage
// releases it.
struct Package {
  HANDLE Setup;  // held until the installation has ended; everything is read through it
  BYTE* Image;   // the setup's image part: its identity, and the uninstaller's bytes
  DWORD ImageSize;
  ArchiveReader* Reader;  // standing at the first payload entry
  ManifestBuffer Manifest;
  PackageParts Parts;     // what product->Parts points to
  Installation* Install;
  ProductInstall* Registered;
  RunLock Lock;  // this product's one run at a time, from before the first read of its registration
};

// Reads the package: holds the setup, reads its identity, chooses the target,
// reads the manifest and refuses one whose items collide, and prepares the
// registration (which reads an earlier version's list). Nothing is written.
// The product's name and version land in *product as far as they were read,
// for the failure window.
DWORD ReadPackage(const EngineOptions& options, const TrailerFields* trailer, UiLevel level, EngineLog* log,
                  ProductInfo* product, Package* package) {
  if (options.SetupPath[0] == 0) return ERROR_INVALID_PARAMETER;
  DWORD result = HoldSetupFile(options.SetupPath, &package->Setup);
  if (result == ERROR_FILE_INVALID) {
    LogLine(log, KEL_W("%s is not the running setup: nothing installed\n"), options.SetupPath);
  }
  DWORD offset = 0;
  if (result == ERROR_SUCCESS) {
    result = ReadSetupImage(package->Setup, &offset, &package->Image, &package->ImageSize);
  }
  if (result == ERROR_SUCCESS) {
    package->Install = static_cast<Installation*>(HeapAllocZero(sizeof(Installation)));
    if (package->Install == nullptr) result = ERROR_NOT_ENOUGH_MEMORY;
  }
  Installation* install = package->Install;
  if (install != nullptr) JournalNone(&install->Plan);
  // Its identity: the registration's key, and the target of an update.
  if (result == ERROR_SUCCESS) {
    PeView view = {package->Image, package->ImageSize};
    result = ReadProductInfo(view, product);
  }
  // Before its registration is read: another run may be changing it.
  if (result == ERROR_SUCCESS) result = TakeRunLock(*product, level, log, &package->Lock);
  if (result == ERROR_SUCCESS) {
    package->Registered = static_cast<ProductInstall*>(HeapAllocZero(sizeof(ProductInstall)));
    if (package->Registered == nullptr) result = ERROR_NOT_ENOUGH_MEMORY;
  }
  if (result == ERROR_SUCCESS) package->Registered->Trailer = trailer;
  if (result == ERROR_SUCCESS) {
    install->Log = log;
    install->Product = product;
  }
  if (result == ERROR_SUCCESS) result = OpenPayloadArchive(package->Setup, offset, &package->Reader);
  ManifestBuffer* manifest = &package->Manifest;
  if (result == ERROR_SUCCESS) result = ReadManifestEntry(package->Reader, manifest);
  // The parts describe the setup: read and checked before anything else is
  // decided, the target included.
  if (result == ERROR_SUCCESS) {
    result = ReadPackageParts(package->Reader, manifest->Data, manifest->Size, &package->Parts);
    // A part's name is ASCII by the parser's rule.
    WCHAR name[ManifestPartNameChars + 1];
    int chars = 0;
    for (; package->Parts.Failed[chars] != 0; ++chars) name[chars] = static_cast<WCHAR>(package->Parts.Failed[chars]);
    name[chars] = 0;
    if (result == ItemHashMismatch) {
      LogLine(log, KEL_W("refused: the bytes of the package's part \"%s\" differ from the manifest's SHA-256 "
                         "(a damaged package)\n"), name);
    } else if (result != ERROR_SUCCESS && chars != 0) {
      LogLine(log, KEL_W("refused: the package's part \"%s\" cannot be read (error %u)\n"), name, result);
    }
    if (result == ERROR_SUCCESS) product->Parts = &package->Parts;
  }
  if (result == ERROR_SUCCESS) result = CheckPackagePlatform(package->Parts, log, product);
  if (result == ERROR_SUCCESS) result = ChooseTarget(options, *product, package->Registered, log, install->Target);
  if (result == ERROR_SUCCESS) result = NativeSystemPath(*product, install->Target, log);
  // What a run that is gone left at the target is finished before anything
  // of this one is read there (a registered target was recovered as it was
  // chosen).
  if (result == ERROR_SUCCESS) result = RecoverTarget(install->Target, product, log, nullptr);

  // Every line is an item: a line feed per item at most, the header's included.
  if (result == ERROR_SUCCESS) {
    for (DWORD i = 0; i < manifest->Size; ++i) install->Capacity += manifest->Data[i] == '\n' ? 1 : 0;
    install->Items = static_cast<PlannedItem*>(
        HeapAllocZero(SIZE_T{install->Capacity} * sizeof(PlannedItem) + sizeof(PlannedItem)));
    if (install->Items == nullptr) result = ERROR_NOT_ENOUGH_MEMORY;
  }
  if (result == ERROR_SUCCESS) result = RefuseCaseCollision(manifest->Data, manifest->Size, log);
  if (result == ERROR_SUCCESS) result = ParseManifest(manifest->Data, manifest->Size, CollectItem, install);
  if (result == ERROR_SUCCESS) result = CheckItems(install);
  if (result == ERROR_SUCCESS) {
    result = PrepareProductInstall(package->Registered, install->Target, manifest->Data, manifest->Size,
                                   package->Image, package->ImageSize);
  }
  return result;
}

uint64_t PayloadBytes(const Installation& install) {
  uint64_t total = 0;
  for (DWORD i = 0; i < install.Count; ++i) total += install.Items[i].Item.Size;
  return total;
}

// Applies a package read whole: the staging folder beside the target, every
// item staged and checked, committed into the target, the product recorded
// and registered. On a failure the target is put back as it was; either
// way nothing of this run's own folders is left.
DWORD ApplyPackage(Package* package, SetupWindow* window, EngineLog* log, const ProductInfo& product) {
  Installation* install = package->Install;
  ProductInstall* registered = package->Registered;
  const ManifestBuffer& manifest = package->Manifest;
  install->Reader = package->Reader;
  DWORD result = ERROR_SUCCESS;
  OperationScope* scope = &install->Scope;
  scope->Folders[FolderTarget] = install->Target;
  scope->Folders[FolderStaging] = install->Staging;
  scope->Folders[FolderAside] = install->Aside;
  scope->Folders[FolderRemoved] = registered->Removed;
  scope->Product = &product;
  scope->Log = log;
  scope->Context = &registered->Undo;
  registered->Plan = &install->Plan;
  registered->Scope = scope;
  if (!product.PerUser) {
    result = LogFailure(install, KEL_W("making the access list of the folders for"), install->Target,
                        BeginMachineFolderSecurity(&install->Security));
    if (result == ERROR_SUCCESS) install->Made = &install->Security;
  }
  if (result == ERROR_SUCCESS) result = PrepareFolders(install);
  bool prepared = install->Touched;
  if (result == ERROR_SUCCESS) {
    WCHAR about[LogLineChars];
    BeginProgressPage(window, PayloadBytes(*install), install->Staging, install->Reader, about, LogLineChars);
    LogLine(log, KEL_W("window: %s\n"), about);
  }
  if (result == ERROR_SUCCESS) result = StageItems(install);
  if (result == ERROR_SUCCESS) result = CommitItems(install);
  // Registered only once every file stands; undone on its own failure.
  if (result == ERROR_SUCCESS) {
    result = FinishProductInstall(registered, manifest.Data, manifest.Size, package->Image, package->ImageSize);
  }
  // Once this line is on the disk the installation stands, whatever ends
  // the process: a recovery completes its clean-up instead of undoing it.
  if (result == ERROR_SUCCESS) {
    result = LogFailure(install, KEL_W("writing the journal beside"), install->Target,
                        JournalCommit(&install->Plan));
  }
  bool undone = true;
  if (prepared && result != ERROR_SUCCESS) undone = JournalUndo(&install->Plan, scope, 0) == ERROR_SUCCESS;
  // The clean-up removes this run's folders, and after a failure the target.
  ReleaseFolderHold(&install->Held);
  // Whether this run's folders are gone, so that its journal may go too.
  bool cleared = true;
  if (prepared) {
    // The files replaced go once the new ones stand; after a failure they
    // are back in place, and one that could not be restored stays in the
    // aside folder rather than be lost. The staging folder holds only new
    // files.
    if (install->AsideExisting >= 0 && !RemoveOwnTree(install->Aside, result == ERROR_SUCCESS || undone, log)) {
      cleared = false;
      if (result != ERROR_SUCCESS) LogLine(log, KEL_W("kept: %s (it holds what could not be put back)\n"), install->Aside);
    }
    cleared = RemoveOwnTree(install->Staging, true, log) && cleared;
  }
  if (result == ERROR_SUCCESS) {
    cleared = CompleteProductInstall(registered) && cleared;
  } else {
    cleared = EndFailedProductInstall(registered, undone) && cleared;
  }
  // A journal whose undo could not put everything back stays with what it
  // kept: the next run tries again before it does anything. What a whole
  // run leaves in use is the system's to delete at its next start.
  JournalEnd(&install->Plan, result == ERROR_SUCCESS || (cleared && undone));
  if (prepared && result != ERROR_SUCCESS) {
    // Last, once the staging folder and the journal beside it are gone: the
    // target and the folders made on the way to it, when they are empty again.
    lstrcpynW(install->ItemPath, install->Target, EnginePathChars);
    RemoveFoldersAbove(install->ItemPath, lstrlenW(install->ItemPath), install->TargetExisting);
    LogLine(log, KEL_W("nothing installed: %s is as it was\n"), install->Target);
  }
  if (result == ERROR_SUCCESS) {
    LogLine(log, KEL_W("installed %u files and %u folders into %s\n"), install->Files,
            install->Folders, install->Target);
  }
  EndProgressPage(window, install->Reader);
  EndFolderSecurity(&install->Security);
  install->Made = nullptr;
  return result;
}

// Releases what ReadPackage took; harmless on a package read in part.
void ClosePackage(Package* package) {
  if (package->Registered != nullptr) EndProductInstall(package->Registered);
  HeapRelease(package->Registered);
  package->Registered = nullptr;
  if (package->Install != nullptr) {
    JournalEnd(&package->Install->Plan, false);
    HeapRelease(package->Install->Items);
  }
  HeapRelease(package->Install);
  package->Install = nullptr;
  HeapRelease(package->Manifest.Data);
  package->Manifest = ManifestBuffer{nullptr, 0, 0};
  ReleasePackageParts(&package->Parts);
  HeapRelease(package->Image);
  package->Image = nullptr;
  if (package->Reader != nullptr) DestroyArchiveReader(package->Reader);
  package->Reader = nullptr;
  if (package->Setup != INVALID_HANDLE_VALUE) CloseHandle(package->Setup);
  package->Setup = INVALID_HANDLE_VALUE;
  ReleaseRunLock(&package->Lock);
}

// The package's description of its pages into `config`, and the license's
// bytes (which stay the package's); a package without one gets the one-click
// default.
DWORD ReadUiParts(const Package& package, EngineLog* log, UiConfig* config, SetupPagesInput* input) {
  input->License = nullptr;
  input->LicenseSize = 0;
  ReleaseUiConfig(config);
  InitUiConfig(config);
  const BYTE* data = nullptr;
  DWORD size = 0;
  DWORD result = FindPackagePart(&package.Parts, "ui", &data, &size);
  if (result == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
  DWORD line = 0;
  if (result == ERROR_SUCCESS) result = ParseUiPart(data, size, config, &line);
  if (result == ERROR_INVALID_DATA) {
    LogLine(log, KEL_W("refused: line %u of the package's part \"ui\" is not one this engine reads\n"), line);
    NoteFailure(log, KEL_W("the package's description of its pages cannot be read:"), KEL_W("ui"));
  }
  if (result == ERROR_SUCCESS && config->License != UiLicenseKind::None) {
    result = FindPackagePart(&package.Parts, "license", &input->License, &input->LicenseSize);
    if (result != ERROR_SUCCESS) {
      LogLine(log, KEL_W("refused: the package has a license page but no part \"license\" (error %u)\n"), result);
      result = ERROR_INVALID_DATA;
    }
  }
  if (result == ERROR_SUCCESS) {
    LogLine(log, KEL_W("pages:"));
    for (DWORD page = 1; page <= UiPageFinish; page <<= 1) {
      if ((config->Pages & page) != 0) LogLine(log, KEL_W(" %S"), UiPageName(page));
    }
    LogLine(log, KEL_W("\n"));
  }
  return result;
}

// Shows the failure page alone, for a run that failed before its pages could
// be opened (a wrong option, a log that cannot be written).
void ShowFailurePage(UiLevel level, const ProductInfo& product, const EngineOptions& options, LPCWSTR what,
                     DWORD result) {
  UiConfig* config = static_cast<UiConfig*>(HeapAllocZero(sizeof(UiConfig)));
  if (config == nullptr) return;
  InitUiConfig(config);
  SetupPagesInput input = {level, &product, config, ChooseTextLanguage(), nullptr, 0, 0, true, options.LogPath};
  SetupWindow* window = nullptr;
  WCHAR about[LogLineChars];
  OpenSetupWindow(&input, &window, about, LogLineChars);
  RunPagesAfter(window, result, KEL_W(""), what, false);
  CloseSetupWindow(&window);
  HeapRelease(config);
}

// Installs the package behind its pages: the pages before the installation
// (which may choose another folder: the package is then read again for it),
// the installation with its progress, the finish or failure page, and the
// program the package starts after it. *shown tells whether the user saw the
// failure already. The product's name and version land in *product as far
// as they were read.
DWORD Install(const EngineOptions& options, const TrailerFields* trailer, UiLevel level, EngineLog* log,
              ProductInfo* product, bool* shown) {
  *shown = false;
  Package package = {};
  package.Setup = INVALID_HANDLE_VALUE;
  UiConfig* config = static_cast<UiConfig*>(HeapAllocZero(sizeof(UiConfig)));
  EngineOptions* chosen = static_cast<EngineOptions*>(HeapAllocZero(sizeof(EngineOptions)));
  WCHAR* target = static_cast<WCHAR*>(HeapAllocZero(EnginePathChars * sizeof(WCHAR)));
  DWORD result = config == nullptr || chosen == nullptr || target == nullptr ? ERROR_NOT_ENOUGH_MEMORY
                                                                             : ERROR_SUCCESS;
  if (config != nullptr) InitUiConfig(config);
  SetupPagesInput input = {level, product, config, ChooseTextLanguage(), nullptr, 0, 0, false, options.LogPath};
  if (result == ERROR_SUCCESS) result = ReadPackage(options, trailer, level, log, product, &package);
  if (result == ERROR_SUCCESS) result = ReadUiParts(package, log, config, &input);
  if (result == ERROR_SUCCESS) {
    input.Needed = PayloadBytes(*package.Install);
    input.FolderFixed = package.Registered->Registered;
    lstrcpynW(target, package.Install->Target, EnginePathChars);
  }
  SetupWindow* window = nullptr;
  if (config != nullptr) {
    WCHAR about[LogLineChars];
    OpenSetupWindow(&input, &window, about, LogLineChars);
    LogLine(log, KEL_W("pages: %s\n"), about);
  }
  if (result == ERROR_SUCCESS) {
    result = RunPagesBefore(window, target);
    if (result == ERROR_CANCELLED) LogLine(log, KEL_W("cancelled on the pages: nothing installed\n"));
  }
  // Another folder: everything decided from the target is decided again.
  if (result == ERROR_SUCCESS && !SameText(target, package.Install->Target, true)) {
    LogLine(log, KEL_W("folder chosen on the pages: %s\n"), target);
    product->Parts = nullptr;
    ClosePackage(&package);
    CopyBytes(chosen, &options, sizeof(EngineOptions));
    lstrcpynW(chosen->TargetPath, target, EnginePathChars);
    result = ReadPackage(*chosen, trailer, level, log, product, &package);
    if (result == ERROR_SUCCESS) result = ReadUiParts(package, log, config, &input);
  }
  if (result == ERROR_SUCCESS) result = ApplyPackage(&package, window, log, *product);
  DWORD shownResult = result;
  KeepFirst(shownResult, log->Result);
  bool asked = window != nullptr && level == UiLevel::Full && (config->Pages & UiPageFinish) != 0;
  bool offerRun = config != nullptr && config->RunProgram[0] != 0;
  bool ticked = RunPagesAfter(window, shownResult, target, log->Failure, offerRun);
  *shown = window != nullptr && level == UiLevel::Full;
  // Started after an installation the user watched, unless they unticked
  // the box; never after /quiet or /passive, nor where no window could be
  // shown, unless they asked with /run.
  bool watched = window != nullptr && level == UiLevel::Full;
  CloseSetupWindow(&window);
  bool start = watched ? (asked ? ticked : true) : options.Run != FALSE;
  if (shownResult == ERROR_SUCCESS && offerRun) {
    if (start) {
      WCHAR how[LogLineChars];
      DWORD started = StartInstalledProgram(target, config->RunProgram, config->RunArguments, how, LogLineChars);
      if (started == ERROR_SUCCESS) {
        LogLine(log, KEL_W("started %s\\%s %s\n"), target, config->RunProgram, how);
      } else {
        // The installation stands; the program's start is the user's to retry.
        LogLine(log, KEL_W("could not start %s\\%s (%s): error %u\n"), target, config->RunProgram, how, started);
      }
    } else {
      LogLine(log, KEL_W("not started: %s\\%s (%s)\n"), target, config->RunProgram,
              watched ? KEL_W("the box was unticked") : KEL_W("no window was shown, and no /run"));
    }
  }
  if (config != nullptr) ReleaseUiConfig(config);
  HeapRelease(config);
  HeapRelease(chosen);
  HeapRelease(target);
  product->Parts = nullptr;
  ClosePackage(&package);
  return result;
}

}  // namespace

extern "C" DWORD WINAPI KelRunInstallerW(LPCWSTR commandLine, DWORD reserved) {
  HeapInit();
  EngineOptions* options = static_cast<EngineOptions*>(HeapAllocZero(sizeof(EngineOptions)));
  if (options == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  // The trailer lies outside the package's signature: its words are data,
  // recorded with the product, never options.
  WCHAR* trailerText = nullptr;
  DWORD result = ReadEngineOptions(commandLine, options, &trailerText);
  TrailerFields trailer = {nullptr, nullptr, 0};
  KeepFirst(result, ParseTrailerFields(trailerText, &trailer));
  // An uninstaller's copy goes on with the log of the uninstaller that
  // started it, once that one has ended and closed it.
  if (result == ERROR_SUCCESS) result = WaitForParent(*options);

  EngineLog log = {INVALID_HANDLE_VALUE, ERROR_SUCCESS, {0}};
  if (options->TrailerMisplaced) {
    NoteFailure(&log, KEL_W("the command line does not hold the setup's trailer where the Loader puts it:"),
                options->SetupPath);
  }
  if (options->LogPath[0] != 0) {
    DWORD opened = OpenEngineLog(&log, options->LogPath, options->HasParent);
    KeepFirst(result, opened);
    if (opened == ERROR_CANT_RESOLVE_FILENAME) {
      NoteFailure(&log, KEL_W("the log is a link, a junction or another file's second name:"), options->LogPath);
    }
  }
  LogLine(&log, KEL_W("command line: "));
  if (commandLine != nullptr) LogWide(&log, commandLine, lstrlenW(commandLine));
  LogLine(&log, KEL_W("\nreserved: %u\n"), reserved);
  LogOwnFile(&log);
  if (trailerText != nullptr) {
    LogLine(&log, KEL_W("trailer (data, not options): "));
    LogWide(&log, trailerText, lstrlenW(trailerText));
    LogLine(&log, KEL_W("\n"));
  }

  // What the failure window names; empty until the setup's resources are read.
  ProductInfo* product = static_cast<ProductInfo*>(HeapAllocZero(sizeof(ProductInfo)));
  UiLevel level = ChooseUiLevel(options->Quiet, options->Passive);
  // A word that looks like one of ours but is none is most likely a mistyped
  // option: installing without it could go where the user did not mean.
  bool unknown = options->UnknownOption[0] != 0;
  if (unknown) KeepFirst(result, static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  bool usage = unknown || options->Help;
  bool shown = false;  // the failure is on a page already
  if (usage) {
    if (unknown) LogLine(&log, KEL_W("unknown option: %s\n"), options->UnknownOption);
    LogLine(&log, KEL_W("usage shown: nothing installed\n"));
    ShowUsage(level, options->SetupPath, options->UnknownOption);
  } else if (result != ERROR_SUCCESS) {
    LogLine(&log, KEL_W("bad options: error %u\n"), result);
  } else if (options->HasExitCode) {
    LogLine(&log, KEL_W("exit code %u asked for: nothing installed\n"), options->ExitCode);
    result = options->ExitCode;
    level = UiLevel::None;
  } else if (product == nullptr) {
    result = ERROR_NOT_ENOUGH_MEMORY;
  } else if (options->Uninstall) {
    // The uninstaller names no product of its own: its log tells what it did.
    level = UiLevel::None;
    RemoveStaleCopies(&log);
    result = RunUninstall(*options, &log);
    KeepFirst(result, log.Result);
  } else {
    RemoveStaleCopies(&log);
    result = Install(*options, &trailer, level, &log, product, &shown);
    KeepFirst(result, log.Result);
  }
  LogLine(&log, KEL_W("result: %u\n"), result);
  // A cancel was the user's own answer: nothing to tell them.
  if (result != ERROR_SUCCESS && result != ERROR_CANCELLED && product != nullptr && !usage && !shown) {
    ShowFailurePage(level, *product, *options, log.Failure, result);
  }

  if (log.File != INVALID_HANDLE_VALUE) CloseHandle(log.File);
  ReleaseTrailerFields(&trailer);
  HeapRelease(trailerText);
  HeapRelease(product);
  HeapRelease(options);
  return result;
}
