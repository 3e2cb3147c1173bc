// The input is a manifest text, a NUL, then the data of the entries that
// follow the manifest, separated by 0x01 bytes (ids 1, 2, 3, ... in order).
// Whatever the package says, an installation either succeeds or leaves no
// target and no folder of its own beside it; nothing is ever written beside
// the target but those folders.
#include "kel/archive_writer.h"
#include "kel/fault.h"
#include "kel/manifest.h"
#include "kel/engine_options.h"
#include "payload_archive.h"
#include "pe_builder.h"
#include "temp_dir.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::u16string Wide(const std::string& text) {
  std::u16string out;
  for (unsigned char c : text) out += static_cast<char16_t>(c);  // the temporary folder is ASCII
  return out;
}

const keltest::TempDir& Work() {
  static keltest::TempDir dir{"fuzz-engine"};
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t split = input.find('\0');
  if (split == std::string::npos) return 0;
  std::string manifest = input.substr(0, split);
  std::vector<std::string> files;
  for (size_t at = split + 1; at <= input.size();) {
    size_t next = input.find('\1', at);
    if (next == std::string::npos) next = input.size();
    files.push_back(input.substr(at, next - at));
    at = next + 1;
  }

  const fs::path dir = Work().Root();
  const fs::path archive = dir / "arch.kla", setup = dir / "setup.exe", target = dir / "t";
  constexpr FILETIME kTime = {0x12345670u, 0x01DA0000u};
  std::vector<keltest::PayloadFile> payload;
  for (size_t i = 0; i < files.size(); ++i) payload.push_back({i + 1, &files[i], 0});
  std::vector<uint8_t> bytes = keltest::PayloadArchive(archive, manifest, payload, kTime);
  if (bytes.empty()) std::abort();
  std::vector<uint8_t> image = keltest::ImageWithSection(".kelarch", bytes);
  {
    KelFaultReset();  // unmaps the previous image before it is rewritten
    std::ofstream out(setup, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
  }
  std::u16string setupWide = Wide(setup.string());
  KelSetModuleImage(setupWide.c_str());

  std::u16string line = Wide("/target:" + target.string() + " /d:\"" + setup.string() + "\"");
  DWORD result = KelRunInstallerW(line.c_str(), 0);

  for (const auto& entry : fs::directory_iterator(dir)) {
    const fs::path& name = entry.path();
    if (name == archive || name == setup || name == target) continue;
    std::abort();  // a work folder or anything else left beside the target
  }
  if (result != ERROR_SUCCESS && fs::exists(target)) std::abort();
  std::error_code ignored;
  // The engine keeps read-only bits in the attribute store, not the mode, so
  // the tree goes as any other.
  fs::remove_all(target, ignored);
  KelFaultReset();
  return 0;
}
