// Manifests for tests that build packages by hand, written by the product's
// own writer (kel/manifest_writer.h), so that they read as kelpack's do.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kel/manifest_writer.h"
#include "sha256_hex.h"

namespace keltest {

// A file's line: its id, its bytes' size and hash.
inline ManifestLine FileLine(uint64_t id, const std::string& path, const std::string& data,
                             DWORD attributes = 0) {
  ManifestLine line;
  line.Id = id;
  line.Size = data.size();
  line.Attributes = attributes;
  line.Path = path;
  EXPECT_TRUE(Sha256Of(data, line.Sha256));
  return line;
}

// A folder's line: no id, no size.
inline ManifestLine FolderLine(const std::string& path, DWORD attributes = 0) {
  ManifestLine line;
  line.Attributes = attributes | FILE_ATTRIBUTE_DIRECTORY;
  line.Path = path;
  return line;
}

// The manifest of `lines`; a test that asks for one the parser would refuse
// fails (a refused manifest is written by hand, as the text it is).
inline std::string ManifestText(const std::vector<ManifestLine>& lines, DWORD version = 2) {
  std::string text;
  EXPECT_EQ(WriteManifest(lines, version, &text), ERROR_SUCCESS);
  return text;
}

}  // namespace keltest
