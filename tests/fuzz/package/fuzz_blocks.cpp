// The index of a payload's blocks (kel/payload_blocks.h), which an engine
// reads from any package: what the parser takes it takes whole, every count
// it gives back is one the text holds, and the writer's text of it reads
// back to the same blocks.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "kel/manifest_writer.h"
#include "kel/payload_blocks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1u << 20) return 0;
  DWORD count = 0;
  if (ParsePayloadBlocks(data, static_cast<DWORD>(size), nullptr, 0, &count) != ERROR_SUCCESS) return 0;
  if (count > PayloadBlockLimit || count > size / 4) std::abort();
  std::vector<PayloadBlock> blocks(count + 1);
  DWORD again = 0;
  if (ParsePayloadBlocks(data, static_cast<DWORD>(size), blocks.data(), count, &again) != ERROR_SUCCESS ||
      again != count) {
    std::abort();
  }
  blocks.resize(count);
  uint64_t entries = 0;
  for (const PayloadBlock& b : blocks) {
    if (b.Entries == 0) std::abort();
    entries += b.Entries;
  }
  // The first archive's share: whatever the index leaves of the files.
  PayloadBlockIndex index = {};
  uint64_t first = 0;
  if (ReadPayloadBlockIndex(data, static_cast<DWORD>(size), entries, &index, &first) != ERROR_SUCCESS || first != 0 ||
      index.Count != count) {
    std::abort();
  }
  ReleasePayloadBlockIndex(&index);
  if (entries > 0 && ReadPayloadBlockIndex(data, static_cast<DWORD>(size), entries - 1, &index, &first) !=
                         ERROR_INVALID_DATA) {
    std::abort();
  }
  std::string text = WritePayloadBlocks(blocks);
  std::vector<PayloadBlock> back(count + 1);
  if (ParsePayloadBlocks(reinterpret_cast<const BYTE*>(text.data()), static_cast<DWORD>(text.size()), back.data(),
                         count, &again) != ERROR_SUCCESS ||
      again != count) {
    std::abort();
  }
  for (DWORD i = 0; i < count; ++i) {
    if (back[i].Entries != blocks[i].Entries || back[i].Bytes != blocks[i].Bytes) std::abort();
  }
  return 0;
}
