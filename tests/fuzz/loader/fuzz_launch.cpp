// libFuzzer target: RunLaunchSequence with the input as the setup file that
// the system started. Only inputs that Windows would map as an image are
// run (PE32 headers that read whole and a section table the image loader
// takes, PeCheckLayout); anything else never reaches the Loader's code.
// The engine library is never loaded: fuzzed bytes loaded as a library run
// as code, so LoadLibraryW fails and the sequence ends there. The command
// line the Loader would then compose is composed afterwards, so the readers
// of "Arguments" and the trailer see every input as well.
//
// Whatever the input, the sequence ends with one of the Loader's own exit
// codes and one report, leaves no engine file in the temporary folder and
// holds nothing of the platform afterwards.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "kel/archive.h"
#include "kel/cmdline.h"
#include "kel/fault.h"
#include "kel/launch.h"
#include "kel/pe_writer.h"
#include "temp_dir.h"

namespace fs = std::filesystem;

namespace {

using WideString = std::basic_string<WCHAR>;

WideString Wide(const std::string& text) {
  std::u16string u = fs::path(text).u16string();
  return WideString(u.begin(), u.end());
}

// Blocks above this fail as in a process without the room, so that an
// entry or dictionary size of the input takes the memory-short path rather
// than the fuzzer's malloc limit; below the largest dictionary the reader
// takes, so the launch's own refusal is reached too.
constexpr DWORD kAllocationCap = 64u << 20;

struct Paths {
  keltest::TempDir dir{"fuzz-launch"};
  fs::path setup = dir / "setup.exe";
  fs::path temp = dir / "temp";
  WideString wideSetup = Wide(setup.string());
  WideString wideTemp = Wide(temp.string() + "/");
  Paths() { fs::create_directory(temp); }
};

// What Windows would start: a PE32 image whose section table it maps.
bool WindowsWouldMap(const uint8_t* data, size_t size) {
  if (size > 0xFFFFFFFFu) return false;
  PeHeaders headers;
  if (PeReadHeaders(PeView{data, static_cast<DWORD>(size)}, &headers) != ERROR_SUCCESS) return false;
  if (headers.Magic != PeMagic32) return false;
  return PeCheckLayout(data, static_cast<DWORD>(size), headers, nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Paths paths;
  if (!WindowsWouldMap(data, size)) return 0;
  {
    std::ofstream out(paths.setup, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  KelFaultReset();
  KelSetModuleImage(paths.wideSetup.c_str());
  KelSetTempPath(paths.wideTemp.c_str());
  KelSetProcessId(0xF10);
  KelSetCommandLine(u"\"setup.exe\" /user");
  KelFaultLimitTransfer(KelOp::HeapAlloc, kAllocationCap);
  KelFaultFail(KelOp::LoadLibrary, 1, ERROR_BAD_EXE_FORMAT);
  const KelLiveResources before = KelLive();

  DWORD exitCode = RunLaunchSequence();
  if (exitCode != ExitBadSetupImage && exitCode != ExitEngineNotStarted) std::abort();
  if (KelDebugStringCount() != 1 || KelMessageBoxCount() != 1) std::abort();
  if (!fs::is_empty(paths.temp)) std::abort();
  if (!(KelLive() == before)) std::abort();

  HeapRelease(ComposeEngineCommandLine(paths.wideSetup.c_str()));
  KelFaultReset();  // unmaps the image, so the next input can take its place
  return 0;
}
