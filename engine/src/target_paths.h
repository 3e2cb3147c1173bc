// Paths in and beside an installation's target, shared by the installation,
// its update and the uninstaller: the names the engine keeps there, joining
// and moving them, and what a link or junction on the way means.
#pragma once

#include "kel/engine_options.h"
#include "kel/manifest.h"
#include "kel/platform.h"

#include "engine_log.h"
#include "product.h"

// A manifest item of the file `name` (a NUL-terminated manifest path), so
// that the names the engine keeps in the target join and collide as the
// package's own items do.
ManifestItem NameItem(const char* name);

// "<root><sep><name>" into `path` (EnginePathChars). 0 or
// JoinManifestPath's code.
DWORD JoinName(LPCWSTR root, const char* name, WCHAR* path);

// Whether anything (a file, a folder, a link) stands at `path`.
bool PathExists(LPCWSTR path);

// Whether two texts are equal; the way Windows compares names when `fold`.
bool SameText(const WCHAR* a, const WCHAR* b, bool fold);

// Moves the file at `from` itself (MoveOurFile), making the folders on the
// way to its new place after to[0, toRoot), a folder of this run's own.
// 0, CreateFolderChainFrom's code (1921: a link or junction on the way) or
// MoveOurFile's.
DWORD MoveMaking(WCHAR* from, WCHAR* to, int toRoot);

// Whether a listed file's way from `root` passes a junction or link, so that
// it is not surely inside it: such a file is left, and named in the log.
bool LeftBehindLink(EngineLog* log, WCHAR* path, LPCWSTR root);

// The registry is outside the package: a location that is not a plain
// absolute folder is not one this engine registered. Trims the separators
// at its end in place; 0, or 13 (logged).
DWORD CheckRegisteredLocation(const ProductInfo& product, WCHAR* location, EngineLog* log);

// Deletes a file that this run put into an aside folder (rooted at
// path[0, rootLength)). One that cannot go now (a library in use) is
// scheduled for deletion at the next start of the system with its folders
// up to the aside folder's own, and named in the log. True when it is gone.
bool RemoveAsideFile(EngineLog* log, WCHAR* path, int rootLength);

// A 64-bit program's files go to the native system folder: under WOW64 the
// 32-bit engine's own %windir%\System32 is redirected to SysWOW64, and
// %windir%\Sysnative is the name that reaches the native one from a 32-bit
// process. The name is used rather than Wow64DisableWow64FsRedirection,
// which would also send every DLL the engine loads on that thread (its
// window, the system's SHA-256) to the 64-bit folder. `path`
// (EnginePathChars) is rewritten in place, and logged, when the product is a
// 64-bit program's, the system runs WOW64 and the path lies in the system
// folder. 0, or 206 when the rewritten path does not fit (left as it was).
DWORD NativeSystemPath(const ProductInfo& product, WCHAR* path, EngineLog* log);
