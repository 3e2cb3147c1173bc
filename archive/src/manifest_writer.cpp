/*
 * Builds two texts: the manifest, with one line for each item, and the list of payload blocks. The
 * finished manifest goes through ParseManifest before the caller gets it, so the caller's string
 * changes only on success. ManifestLineOf goes the other way and turns a parsed item into a line
 * that owns its data.
 */
#include "kel/manifest_writer.h"

#include <cstdio>

namespace {

DWORD AcceptItem(void*, const ManifestItem*) { return ERROR_SUCCESS; }

}  // namespace

DWORD WriteManifest(const std::vector<ManifestLine>& lines, DWORD version, std::string* text) {
  if (text == nullptr || version < ManifestOldestVersion || version > ManifestNewestVersion) return ERROR_INVALID_PARAMETER;
  std::string out = "KEL-MANIFEST " + std::to_string(version) + "\n";
  char fields[64];
  char hash[ManifestHashChars + 1];
  for (const ManifestLine& line : lines) {
    // The longest prefix is 18 + 1 + 20 + 1 + 10 + 1 = 51 characters, so 64 bytes hold it with its
    // terminator.
    std::snprintf(fields, sizeof fields, "0x%016llX\t%llu\t0x%08X\t",
                  static_cast<unsigned long long>(line.Id),
                  static_cast<unsigned long long>(line.Size), static_cast<unsigned>(line.Attributes));
    out += fields;
    if (version >= 2 && (line.Attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      FormatManifestHash(line.Sha256, hash);
      out += hash;
      out += '\t';
    }
    if (line.IsPart) out += ':';
    out += line.Path;
    out += '\n';
  }
  // The format has no escapes: a path with a tab or a line feed would become
  // other lines. The parser's rules decide, so that the two cannot drift.
  if (out.size() > 0xFFFFFFFFu ||
      ParseManifest(reinterpret_cast<const BYTE*>(out.data()), static_cast<DWORD>(out.size()),
                    AcceptItem, nullptr) != ERROR_SUCCESS) {
    return ERROR_INVALID_DATA;
  }
  *text = std::move(out);
  return ERROR_SUCCESS;
}

ManifestLine ManifestLineOf(const ManifestItem& item) {
  ManifestLine line;
  line.Id = item.Id;
  line.Size = item.Size;
  line.Attributes = item.Attributes;
  // PathBytes sets the length, so the path needs no terminator.
  line.Path.assign(item.Path, item.PathBytes);
  line.IsPart = item.IsPart;
  CopyBytes(line.Sha256, item.Sha256, sizeof line.Sha256);
  return line;
}

std::string WritePayloadBlocks(const std::vector<PayloadBlock>& blocks) {
  std::string out = "KEL-BLOCKS 1\n";
  // ParsePayloadBlocks refuses a line with 0 entries, so a block without entries must not be
  // passed in.
  for (const PayloadBlock& block : blocks) {
    out += std::to_string(block.Entries) + "\t" + std::to_string(block.Bytes) + "\n";
  }
  return out;
}
