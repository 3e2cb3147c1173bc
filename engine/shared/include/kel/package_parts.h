// The package's parts: descriptions of the setup that the packager signed
// with the payload (the manifest's version 3, kel/manifest.h), read whole
// into memory before anything is installed, so that an engine decides from
// them what to do (where, on which systems, with which pages) before it
// writes a byte. A part is an archive entry like a file, checked against
// its manifest hash, and never installed.
#pragma once

#include "kel/archive.h"
#include "kel/manifest.h"
#include "kel/payload_blocks.h"
#include "kel/platform.h"

struct PackagePart {
  char Name[ManifestPartNameChars + 1];  // NUL-terminated
  BYTE* Data;                            // never null (a block even for an empty part)
  DWORD Size;
};

// Zero-filled by the caller; ReleasePackageParts releases it.
struct PackageParts {
  PackagePart* Items;  // in manifest order
  DWORD Count;
  // The part whose reading failed, for the caller's message; empty when
  // none did.
  char Failed[ManifestPartNameChars + 1];
};

// Reads every part that the manifest text names from `reader`, which stands
// just after the manifest entry (parts are the entries that follow it, in
// their order), checking each entry's id and size against its line and its
// bytes against its hash. The reader then stands at the first payload entry.
// A manifest without parts reads nothing. 0; 13 when an entry is not the
// one the line names (or the archive ends); 23 (ItemHashMismatch) when a
// part's bytes differ from its hash; ParseManifest's codes; 8; the reader's
// and the system SHA-256's codes. On a failure Failed names the part when
// one was at fault, and nothing read stays held.
DWORD ReadPackageParts(ArchiveReader* reader, const BYTE* manifest, DWORD manifestSize, PackageParts* parts);

// Releases what ReadPackageParts read; harmless twice and on a zero-filled one.
void ReleasePackageParts(PackageParts* parts);

// The bytes of the part named `name` (NUL-terminated, without the ':'):
// *data (valid while the parts are held) and *size. 0; 2
// (ERROR_FILE_NOT_FOUND) when the package has no part of that name (`parts`
// null included: a package without parts); 87 for a null name, data or size.
DWORD FindPackagePart(const PackageParts* parts, const char* name, const BYTE** data, DWORD* size);

// Reads the index of the payload's blocks from the "blocks" part (a package
// without one is a single archive), checked against the manifest's count of
// files, and begins `cursor` over the payload: `reader` stands after the
// parts in the first archive, which starts at `offset` of `file`. The caller
// releases `index` (ReleasePayloadBlockIndex) once the walk is done. 0;
// ReadPayloadBlockIndex's codes (13 for a part that is not an index);
// ParseManifest's.
DWORD BeginPayloadWalk(const PackageParts* parts, const BYTE* manifest, DWORD manifestSize, ArchiveReader* reader,
                       HANDLE file, DWORD offset, PayloadBlockIndex* index, PayloadBlockCursor* cursor);
