// The manifest versions an engine on this code understands, as the data
// export kelpack build reads: an engine cannot be asked at build time, so
// the record is what says whether a package's manifest is one it can read.
// Every engine that links this library exports it through its .def.
#include "kel/manifest.h"

extern "C" {
// Oldest and newest, as two little-endian 32-bit values.
extern const DWORD KelEngineManifestVersions[2];
const DWORD KelEngineManifestVersions[2] = {ManifestOldestVersion, ManifestNewestVersion};
}
