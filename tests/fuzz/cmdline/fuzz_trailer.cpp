// The trailer reader: the input is written as a file (padded so that it
// reaches the search window) and read back through the platform's mapping,
// and also decoded directly as a window.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "kel/cmdline.h"
#include "kel/common.h"

namespace {

std::string TempPath() {
  static std::string path =
      (std::filesystem::temp_directory_path() /
       ("kel-fuzz-trailer-" + std::to_string(std::random_device{}())))
          .string();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 140000) return 0;
  std::vector<uint8_t> window(data, data + size);
  if (!window.empty()) HeapRelease(DecodeTrailerWindow(window.data(), static_cast<DWORD>(size)));

  // The first byte picks the padding in front, so the fuzzer reaches every
  // window length and both parities.
  size_t pad = size == 0 ? 0 : (static_cast<size_t>(data[0]) * 521) % 70000;
  std::string path = TempPath();
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return 0;
  std::vector<uint8_t> zeros(pad, 0);
  std::fwrite(zeros.data(), 1, zeros.size(), f);
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  std::u16string wide(path.begin(), path.end());
  HeapRelease(ReadTrailerText(wide.c_str()));
  std::remove(path.c_str());
  return 0;
}
