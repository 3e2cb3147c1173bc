// libFuzzer target: OpenArchive at offset 0 of a file holding the input, then
// a walk of every entry, skipping and extracting to a file in turn.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "kel/archive.h"
#include "kel/fault.h"
#include "temp_dir.h"

namespace fs = std::filesystem;

namespace {

using WideString = std::basic_string<WCHAR>;

WideString Wide(const fs::path& path) {
  std::u16string u = path.u16string();
  return WideString(u.begin(), u.end());
}

// The format sets no bound on the dictionary and the reader allocates what
// the archive asks for; the fuzzer's malloc limit (scripts/run-fuzz) would
// report a block above it as a crash. The platform refuses blocks above this
// cap as a process without the room would, so the dictionary field is fuzzed
// whole: dictionaries up to the cap are allocated and decoded, larger ones
// take the reader's memory-short path.
constexpr DWORD kAllocationCap = 256u << 20;

// One folder for the run. Both files go after each input, so that the folder
// is empty when it is removed as the process exits: by then the platform
// layer's own tables may be gone, and removing an empty folder calls nothing
// of the platform. (A folder for each input costs some 40 % of the runs.)
struct Paths {
  keltest::TempDir dir{"fuzz-archive"};
  fs::path input = dir / "input.kla";
  WideString wideInput = Wide(input), wideOutput = Wide(dir / "entry.out");
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Paths paths;
  KelFaultLimitTransfer(KelOp::HeapAlloc, kAllocationCap);
  {
    std::ofstream out(paths.input, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }

  ArchiveReader* reader = CreateArchiveReader();
  if (reader != nullptr && OpenArchive(reader, paths.wideInput.c_str(), 0) == ERROR_SUCCESS) {
    EntryHeader header;
    for (unsigned i = 0; ReadEntryHeader(reader, &header) == ERROR_SUCCESS; ++i) {
      DWORD result = (i % 2 == 0)
                         ? ExtractEntryToFile(reader, &header, paths.wideOutput.c_str())
                         : SkipEntry(reader, &header);
      SetFileAttributesW(paths.wideOutput.c_str(), FILE_ATTRIBUTE_NORMAL);
      if (result != ERROR_SUCCESS) break;
    }
    ArchiveStreamInfo info;
    QueryArchiveStream(reader, &info);
  }
  DestroyArchiveReader(reader);
  DeleteFileW(paths.wideOutput.c_str());
  DeleteFileW(paths.wideInput.c_str());
  return 0;
}
