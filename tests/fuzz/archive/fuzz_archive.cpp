// libFuzzer target: OpenArchive at offset 0 of a file holding the input, then
// a walk of every entry, reading and extracting to a file in turn.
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
// the archive asks for. The platform refuses blocks above this cap as a
// process without the room would, so the dictionary field is fuzzed whole:
// every dictionary a package may have (up to ArchiveDictionaryLimit, plus
// liblzma's rounding) is allocated and decoded, larger ones take the
// reader's memory-short path. The target's malloc limit (CMakeLists.txt)
// lies above the cap.
constexpr DWORD kAllocationCap = ArchiveDictionaryLimit + (64u << 10);

// A dictionary costs memory only as far as it is written (its block comes
// zeroed from fresh pages), and it is written only as far as the stream
// decodes. So the input's decoding stops after this many bytes, which bounds
// the fuzzer's memory (and time) whatever the dictionary, well below its RSS
// limit.
constexpr uint64_t kDecodedCap = 32u << 20;

DWORD CountDecoded(void* context, const BYTE*, DWORD length) {
  uint64_t& decoded = *static_cast<uint64_t*>(context);
  decoded += length;
  return decoded > kDecodedCap ? ERROR_CANCELLED : ERROR_SUCCESS;
}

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
    uint64_t decoded = 0;
    for (unsigned i = 0; ReadEntryHeader(reader, &header) == ERROR_SUCCESS; ++i) {
      DWORD result = (i % 2 == 0) ? ExtractEntryToFileObserved(reader, &header,
                                                               paths.wideOutput.c_str(),
                                                               CountDecoded, &decoded)
                                  : ReadEntryData(reader, &header, CountDecoded, &decoded);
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
