// kelpack files and extract: a package's payload by path, as its manifest
// names it and the .kelarch entries carry it (sizes, attributes, times), and
// written out to a folder the way the engine installs it: through the
// manifest parser's path checks and its path joining (kel/manifest.h).
// Both throw Failure (support/errors.h) naming the package or the file concerned.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/json_output.h"
#include "kel/platform.h"

namespace kelpack {

struct PayloadEntry {
  std::string Path;            // the manifest's UTF-8 path, '/' separated; a part's name
  bool Part = false;           // a part of the package (kel/manifest.h): not a file of the payload
  bool Folder = false;
  uint64_t Id = 0;             // 0 for a folder
  uint64_t Size = 0;
  // A file's are its entry's, which extraction applies; a folder's are the
  // manifest's (FILE_ATTRIBUTE_DIRECTORY included).
  DWORD Attributes = 0;
  uint64_t LastWriteTime = 0;  // the entry's FILETIME; 0 for a folder, which has no entry
  std::string Sha256;          // the manifest's hash in hex; empty for a folder or version 1
  std::vector<uint8_t> PartBytes;  // a part's bytes, checked against its hash
};

// Every item of the payload, in manifest order, the package's parts first
// (Part). Each entry must be the one the manifest names, with its size.
std::vector<PayloadEntry> ListPayload(const std::string& setup);

// `files --json` (support/json_output.h): {"schemaVersion", "files": [{"path",
// "folder", "size", "attributes" (the number), "attributeNames", "id" (null
// for a folder), "lastWriteTime" (ISO 8601 UTC, null for a folder), "sha256"
// (null for a folder and in a version-1 manifest)}, ...], "parts": [{"name",
// "size", "id", "sha256"}, ...], "platform": {"architecture", "minimumWindows"}
// (package/read.h, PlatformJson; null when the platform part is malformed)};
// parts are never in "files".
JsonDocument PayloadJson(const std::vector<PayloadEntry>& entries);

// "DRHSA" with '-' for each bit not set: folder, read-only, hidden, system,
// archive.
std::string AttributeLetters(DWORD attributes);
// "directory", "readOnly", ... for each bit set, in bit order; a bit without
// a name shows as its hex value.
std::vector<std::string> AttributeNames(DWORD attributes);

struct ExtractRequest {
  std::string Setup;
  std::string Folder;              // where the payload goes; created when missing
  std::vector<std::string> Paths;  // files or folders of the payload; empty: all of it (never a part)
  bool Force = false;              // replace existing files
  // Blocks of the payload decoded at once; 0: the machine's cores. The files
  // reach their targets in payload order whatever the number.
  unsigned Threads = 0;
};

struct ExtractSummary {
  uint64_t Files = 0;
  uint64_t Folders = 0;
  uint64_t Bytes = 0;
};

// Checks everything it can before writing anything: every named path names
// an item, no file to be written exists (unless Force), nothing inside the
// folder on the way to an item is a symbolic link or junction, and no file
// stands where a folder goes or the other way round. Each file is written
// beside its target and renamed onto it when complete, with the entry's
// last-write time and attributes; folders get their attributes at the end. On
// a failure the files completed before stay, the failing one leaves nothing.
ExtractSummary ExtractPayload(const ExtractRequest& request);

}  // namespace kelpack
