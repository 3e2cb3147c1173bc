// The package manifest's writer, beside its parser (kel/manifest.h, which
// describes the text): kelpack writes every package's manifest through it
// and the tests write theirs, so that one spelling of each field exists and
// whatever is written reads back. Ordinary C++ for kelpack and the tests;
// engines and the Loader only read manifests and never link it.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "kel/manifest.h"
#include "kel/payload_blocks.h"

// One line to write: ManifestItem's fields with the path held. A folder is
// a line whose Attributes hold FILE_ATTRIBUTE_DIRECTORY.
struct ManifestLine {
  uint64_t Id = 0;
  uint64_t Size = 0;
  DWORD Attributes = 0;
  std::string Path;   // UTF-8, components separated by '/'; a part's name
  BYTE Sha256[32]{};  // a file's bytes' SHA-256, written by versions 2 and 3
  bool IsPart = false;  // a part (version 3), written before every payload line
};

// The manifest of `lines` in their order, in version 1, 2 or 3 (2 and 3: each
// file's Sha256 on its line; 3: parts, which come first): ids as "0x" and 16 upper-case digits, attributes as
// "0x" and 8, the hash in lowercase, so that one payload has one manifest.
// 0 with *text set; 87 for a version other than 1 to 3 or a null text; 13
// (ERROR_INVALID_DATA) when ParseManifest would refuse the text (a path that
// is unsafe or would break its line, a folder with an id or a size, a file
// with the id 0 or the manifest's own, a part the version cannot hold or one
// that breaks the parts' rules), *text left as it was.
DWORD WriteManifest(const std::vector<ManifestLine>& lines, DWORD version, std::string* text);

// The line that writes `item` back as it was parsed.
ManifestLine ManifestLineOf(const ManifestItem& item);

// The "blocks" part's text (kel/payload_blocks.h) for the archives after the
// first, in their order; ParsePayloadBlocks reads it back as given.
std::string WritePayloadBlocks(const std::vector<PayloadBlock>& blocks);
