// libFuzzer target: OpenArchive at offset 0 of a file holding the input, then
// a walk of every entry, skipping and extracting to a file in turn.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kel/archive.h"
#include "temp_dir.h"

namespace fs = std::filesystem;

namespace {

using WideString = std::basic_string<WCHAR>;

WideString Wide(const fs::path& path) {
  std::u16string u = path.u16string();
  return WideString(u.begin(), u.end());
}

// The format sets no bound on the dictionary and the reader allocates what
// the archive asks for; the fuzzer's malloc limit would report that as a
// crash, so the harness caps what it hands the reader.
constexpr uint32_t kDictionaryCap = 16u << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A folder for each input, gone when the input is done: one for the whole
  // run could go only as the process exits, when the platform layer's own
  // tables may already be destroyed.
  const keltest::TempDir dir("fuzz-archive");
  const fs::path input = dir / "input.kla";
  const WideString wideInput = Wide(input), wideOutput = Wide(dir / "entry.out");
  std::vector<uint8_t> bytes(data, data + size);
  if (bytes.size() >= 77 && LoadU32(&bytes[73]) > kDictionaryCap) StoreU32(&bytes[73], kDictionaryCap);
  {
    std::ofstream out(input, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }

  ArchiveReader* reader = CreateArchiveReader();
  if (reader == nullptr) return 0;
  if (OpenArchive(reader, wideInput.c_str(), 0) == ERROR_SUCCESS) {
    EntryHeader header;
    for (unsigned i = 0; ReadEntryHeader(reader, &header) == ERROR_SUCCESS; ++i) {
      DWORD result = (i % 2 == 0)
                         ? ExtractEntryToFile(reader, &header, wideOutput.c_str())
                         : SkipEntry(reader, &header);
      SetFileAttributesW(wideOutput.c_str(), FILE_ATTRIBUTE_NORMAL);
      if (result != ERROR_SUCCESS) break;
    }
    ArchiveStreamInfo info;
    QueryArchiveStream(reader, &info);
  }
  DestroyArchiveReader(reader);
  return 0;
}
