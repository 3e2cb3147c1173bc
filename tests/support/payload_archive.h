// A package's payload archive as the tests write it: the manifest entry
// first, then one entry per file, every entry at one time, a small
// dictionary; its bytes come back for a .kelarch section.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "kel/archive_writer.h"
#include "kel/manifest.h"

namespace keltest {

struct PayloadFile {
  uint64_t Id;
  const std::string* Data;
  DWORD Attributes;
};

// Writes the archive to `scratch` and returns its bytes, empty when the
// writer failed. `first` is the first
// entry's id: a test may put something else where the manifest belongs.
inline std::vector<uint8_t> PayloadArchive(const std::filesystem::path& scratch, const std::string& manifest,
                                           const std::vector<PayloadFile>& files, FILETIME time,
                                           uint64_t first = ManifestEntryId, DWORD firstAttributes = 0) {
  std::vector<ArchiveWriterEntry> entries;
  ArchiveWriterEntry head = {};
  head.Id = first;
  head.Data = manifest.data();
  head.DataSize = manifest.size();
  head.LastWriteTime = time;
  head.Attributes = firstAttributes;
  entries.push_back(head);
  for (const PayloadFile& file : files) {
    ArchiveWriterEntry entry = {};
    entry.Id = file.Id;
    entry.Data = file.Data->data();
    entry.DataSize = file.Data->size();
    entry.LastWriteTime = time;
    entry.Attributes = file.Attributes;
    entries.push_back(entry);
  }
  ArchiveWriterOptions options;
  InitArchiveWriterOptions(&options);
  options.DictionarySize = 1u << 16;
  std::string path = scratch.string();
  std::u16string wide(path.begin(), path.end());
  DWORD written = WriteArchiveFile(wide.c_str(), entries.data(), static_cast<DWORD>(entries.size()), &options,
                                   nullptr);
  if (written != ERROR_SUCCESS) return {};
  std::ifstream in(scratch, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace keltest
