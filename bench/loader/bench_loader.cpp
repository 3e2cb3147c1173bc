// The Loader's own cost: a setup package whose engine returns at once
// (/exitcode:0 in its "Arguments" string) against a Windows program that does
// nothing, both started under Wine in the same run, interleaved, so that
// Wine's start-up weighs the same on both. Also the size of kel-loader.exe
// (resources included) against its 48 KiB target.
#include "kel/pe.h"
#include "temp_dir.h"
#include "wine_runs.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// An even count, so Median averages the two middle times, the 15th and 16th once sorted.
constexpr int kRuns = 30;
constexpr int kWarmUps = 3;
constexpr std::uintmax_t kSizeTarget = 48 * 1024;

}  // namespace

// Packs a one-file setup, times it in turns with the two do-nothing programs, then reads the
// loader from disk for its size. Only a missing input or a failed step gives a nonzero exit; a
// size over the target just changes the printed word.
int main() {
  const fs::path windows = KEL_BENCH_WINDOWS_BUILD;
  const fs::path loader = windows / "loader" / "kel-loader.exe";
  const fs::path engine = windows / "engine" / "sample-engine.dll";
  const fs::path noop = windows / "bench" / "loader" / "kel-bench-noop.exe";
  const fs::path noopUser32 = windows / "bench" / "loader" / "kel-bench-noop-user32.exe";
  // Checked before any packing or Wine run, so an absent build ends the benchmark at once with 1.
  for (const fs::path& p : {loader, engine, noop, noopUser32}) {
    if (!kelbench::Require(p)) return 1;
  }

  const keltest::TempDir folder("bench-loader");
  const fs::path& work = folder.Root();
  fs::create_directory(work / "payload");
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before kelpack reads it.
  std::ofstream(work / "payload" / "readme.txt") << "benchmark payload\n";
  // Kept beside the payload folder, not in it, so the package is never part of its own input.
  const fs::path setup = work / "setup.exe";
  if (!kelbench::Run({KEL_BENCH_KELPACK, "build", "-o", setup.string(), "--engine", engine.string(),
                      "--loader", loader.string(), "--arguments", "/exitcode:0",
                      (work / "payload").string()})) {
    std::fprintf(stderr, "bench_loader: kelpack build failed\n");
    return 1;
  }

  kelbench::WineProgram noopRuns{{noop.string()}}, user32Runs{{noopUser32.string()}};
  kelbench::WineProgram setupRuns{{setup.string()}};
  // The runs are appended to these three objects through the pointers, so Times is filled only
  // after this call.
  kelbench::MeasureInterleaved({&noopRuns, &user32Runs, &setupRuns}, kWarmUps, kRuns);
  double noopMedian = kelbench::Median(noopRuns.Times);
  double user32Median = kelbench::Median(user32Runs.Times);
  double setupMedian = kelbench::Median(setupRuns.Times);

  std::printf("start to exit under Wine, median of %d runs each (interleaved):\n", kRuns);
  std::printf("  kel-bench-noop.exe (does nothing, kernel32)   %8.1f ms\n", noopMedian);
  std::printf("  kel-bench-noop-user32.exe (also user32)       %8.1f ms\n", user32Median);
  std::printf("  setup.exe (Loader, engine returns at once)    %8.1f ms\n", setupMedian);
  std::printf("  ratio setup / noop                            %8.2f\n", setupMedian / noopMedian);
  std::printf("  ratio setup / noop-user32                     %8.2f\n", setupMedian / user32Median);
  // Subtracting cancels what both programs pay, Wine's start-up and loading user32: medians of 60
  // and 45 ms leave 15 ms, while their ratio, 1.33, still contains that shared time.
  std::printf("  Loader's own cost beyond user32 (difference)  %8.1f ms\n", setupMedian - user32Median);

  std::vector<char> bytes(fs::file_size(loader));
  std::ifstream(loader, std::ios::binary).read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // The view points into bytes without owning them, so the vector must stay alive and unresized
  // while the view is used.
  PeView view = {reinterpret_cast<const BYTE*>(bytes.data()), static_cast<DWORD>(bytes.size())};
  PeHeaders headers;
  PeSection resources;
  DWORD rsrc = 0;
  // If the headers cannot be read or there is no .rsrc, rsrc stays 0 and the whole size is printed
  // as the rest.
  if (PeReadHeaders(view, &headers) == ERROR_SUCCESS &&
      PeFindSection(view, headers, ".rsrc", &resources) == ERROR_SUCCESS) {
    rsrc = resources.SizeOfRawData;
  }
  // The limit is inclusive: 49152 bytes is ratio 1.00 and still "within"; 36864 bytes would give
  // 0.75.
  std::uintmax_t size = bytes.size();
  std::printf("kel-loader.exe with resources: %ju bytes (%.1f KiB; .rsrc %u bytes, the rest %ju);\n"
              "  target %ju bytes: ratio %.2f, %s\n",
              size, size / 1024.0, rsrc, size - rsrc, kSizeTarget,
              static_cast<double>(size) / kSizeTarget, size <= kSizeTarget ? "within" : "OVER");

  return 0;
}
