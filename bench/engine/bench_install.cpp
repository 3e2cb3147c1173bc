// The sample engine's install throughput against `kelpack extract` of the
// same package, both under Wine in this run: the setup (the Loader, which
// extracts and runs the engine, which installs into a fresh folder through
// its staging folder) and the Windows kelpack.exe extracting the same
// payload into a fresh folder. Both decode the same .kelarch stream and
// write the same 256 MiB; the ratio is what the engine's way of installing
// (the staging folder, the moves into place, the checks) costs over a plain
// extraction. The Linux kelpack's extract is shown too, for scale: Wine's
// file calls are part of what both Windows programs pay.
//
// The payload is the one the Loader's benchmark packs: 64 files of 4 MiB,
// three quarters machine-code-like, a quarter incompressible, from fixed
// seeds, packed with --preset 0 (the packing's time stays short; decoding
// speed depends little on the preset). Files only (--no-register): each run
// installs afresh into its own folder, as the extraction does, rather than
// updating the product the run before registered.
//
// Run: scripts/bench engine   (or scripts/bench bench_install)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "payload_contents.h"
#include "wine_runs.h"

namespace fs = std::filesystem;
using kelbench::WineProgram;

namespace {

constexpr int kRuns = 5;
constexpr int kWarmUps = 1;
constexpr int kPayloadFiles = 64;
constexpr const char* kSourceDate = "1700000000";

[[noreturn]] void Fail(const char* what, const fs::path& path) {
  std::fprintf(stderr, "bench_install: %s: %s\n", path.c_str(), what);
  std::exit(1);
}

// The bytes and files under a folder, to check that a run wrote everything.
uint64_t BytesUnder(const fs::path& folder, int* files) {
  uint64_t total = 0;
  *files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    total += entry.file_size();
    ++*files;
  }
  return total;
}

double MiBPerSecond(uint64_t bytes, double milliseconds) {
  return static_cast<double>(bytes) / (1024.0 * 1024.0) / (milliseconds / 1000.0);
}

}  // namespace

int main() {
  const fs::path windows = KEL_BENCH_WINDOWS_BUILD;
  const fs::path loader = windows / "loader" / "kel-loader.exe";
  const fs::path engine = windows / "engine" / "sample-engine.dll";
  const fs::path kelpackExe = windows / "tools" / "kelpack" / "kelpack.exe";
  for (const fs::path& p : {loader, engine, kelpackExe}) {
    if (!kelbench::Require(p)) return 1;
  }

  const fs::path scratch = KEL_BENCH_SCRATCH;
  fs::remove_all(scratch);
  fs::create_directories(scratch / "payload");
  setenv("SOURCE_DATE_EPOCH", kSourceDate, 1);
  const uint64_t payloadBytes = kelbench::WriteLargeParts(scratch / "payload", kPayloadFiles).Bytes;

  const fs::path setup = scratch / "setup.exe";
  auto packStart = std::chrono::steady_clock::now();
  if (!kelbench::Run({KEL_BENCH_KELPACK, "build", "-o", setup.string(), "--engine", engine.string(),
                      "--loader", loader.string(), "--preset", "0", "--no-progress", "--no-register",
                      (scratch / "payload").string()})) {
    Fail("kelpack build failed", setup);
  }
  double packSeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - packStart).count();

  const fs::path installed = scratch / "installed", extracted = scratch / "extracted",
                 native = scratch / "native";
  auto fresh = [](const fs::path& folder) {
    return [folder] {
      std::error_code ignored;
      fs::remove_all(folder, ignored);
    };
  };
  WineProgram install{{setup.string(), "/quiet", "/target:" + kelbench::WinePath(installed)},
                      fresh(installed)};
  WineProgram extract{{kelpackExe.string(), "extract", kelbench::WinePath(setup), "-o",
                       kelbench::WinePath(extracted)},
                      fresh(extracted)};
  kelbench::MeasureInterleaved({&install, &extract}, kWarmUps, kRuns);

  int installedFiles = 0, extractedFiles = 0;
  uint64_t installedBytes = BytesUnder(installed, &installedFiles);
  uint64_t extractedBytes = BytesUnder(extracted, &extractedFiles);
  if (installedBytes != payloadBytes || extractedBytes != payloadBytes ||
      installedFiles != kPayloadFiles || extractedFiles != kPayloadFiles) {
    Fail("a run did not write the whole payload", scratch);
  }

  // The Linux kelpack, for scale.
  std::vector<double> nativeTimes;
  for (int i = 0; i < kRuns; ++i) {
    fresh(native)();
    auto start = std::chrono::steady_clock::now();
    if (!kelbench::Run({KEL_BENCH_KELPACK, "extract", setup.string(), "-o", native.string()})) {
      Fail("kelpack extract failed", setup);
    }
    nativeTimes.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }

  using kelbench::Median;
  double installMs = Median(install.Times), extractMs = Median(extract.Times),
         nativeMs = Median(nativeTimes);
  std::printf("payload %.0f MiB in %d files, a quarter incompressible; setup %.1f MiB, packed with "
              "--preset 0 in %.1f s\n",
              static_cast<double>(payloadBytes) / (1 << 20), kPayloadFiles,
              static_cast<double>(fs::file_size(setup)) / (1 << 20), packSeconds);
  std::printf("start to exit, median of %d runs each (the Wine runs interleaved):\n", kRuns);
  std::printf("  %-52s %8.1f ms  %7.1f MiB/s\n", "setup /quiet under Wine (Loader + engine)", installMs,
              MiBPerSecond(payloadBytes, installMs));
  std::printf("  %-52s %8.1f ms  %7.1f MiB/s\n", "kelpack.exe extract under Wine", extractMs,
              MiBPerSecond(payloadBytes, extractMs));
  std::printf("  %-52s %8.1f ms  %7.1f MiB/s\n", "kelpack extract on Linux (for scale)", nativeMs,
              MiBPerSecond(payloadBytes, nativeMs));
  std::printf("ratio install throughput engine/extract (both under Wine): %.3f\n", extractMs / installMs);

  std::error_code ignored;
  fs::remove_all(scratch, ignored);
  return 0;
}
