// Whether the Loader can run an engine library, told from its bytes: what
// build refuses and verify reports, in the same words, so that an engine the
// setup would fail on (exit code 249) is caught where the package is made.
#pragma once

#include <cstddef>
#include <string>

#include "kel/pe.h"
#include "kel/platform.h"

namespace kelpack {

struct EngineCheck {
  // The image's facts, as far as they could be read.
  bool Pe = false;  // the PE headers read
  WORD Machine = 0;
  bool Pe32Plus = false;
  bool Dll = false;
  bool EntryFound = false;  // the Loader's name is in the export table
  DWORD EntryRva = 0;       // where it leads, when found
  // The manifest versions it understands: its KelEngineManifestVersions
  // record when it exports one (HasManifestRecord), else 1 to 2, what every
  // engine read when the record came.
  bool HasManifestRecord = false;
  DWORD ManifestOldest = 1;
  DWORD ManifestNewest = 2;
  // Empty when the Loader can load the library and call its entry point;
  // else what is wrong, a sentence for the user that starts with "the
  // engine", and the code a refusal carries: ERROR_BAD_EXE_FORMAT for an
  // image the Loader cannot load or an entry point that is no code,
  // ERROR_PROC_NOT_FOUND (what the Loader's
  // own lookup fails with) when the entry point is not there to call,
  // ERROR_INVALID_DATA for an export table that lies outside the file.
  std::string Problem;
  DWORD Code = ERROR_SUCCESS;
};

// The Loader loads a 32-bit x86 DLL and asks GetProcAddress for its entry
// point by the exact name EngineEntryPointName (kel/launch.h); the export
// must lead to the library's own code (not to another library, which the
// Loader does not extract beside it).
// An exported record of manifest versions must be 8 bytes of the file, the
// oldest from 1 and not above the newest (ERROR_INVALID_DATA otherwise).
EngineCheck CheckEngine(const BYTE* data, size_t size);

// Empty when the engine understands a manifest of `version`; else the
// sentence build refuses with (ERROR_NOT_SUPPORTED) and verify reports,
// naming both versions.
std::string ManifestMismatch(const EngineCheck& engine, DWORD version);

// "a 32-bit x86 DLL, exports _KelRunInstallerW@8 at 0x1000" (and ", reads
// manifest versions 1 to 2" from its record), or as much as holds, for
// inspect.
std::string DescribeEngine(const EngineCheck& engine);

}  // namespace kelpack
