// kelpack build of a payload of 104 MiB of mixed files against
// `xz --format=raw --lzma1=preset=6` over the same bytes (the same LZMA1
// settings: preset 6, 8 MiB dictionary, lc 3 lp 0 pb 2), both measured in
// this run: after one unmeasured pair, KEL_BENCH_ROUNDS pairs (default 5),
// each a build then an xz, so that the machine's load weighs alike on both
// sides of a pair. Printed: each pair's throughput ratio, their median, and
// the size ratio.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "package/package.h"
#include "package_support.h"
#include "payload_contents.h"
#include "wine_runs.h"

namespace {

namespace fs = std::filesystem;

double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

}  // namespace

int main() {
  pkgtest::TempDir dir;
  fs::path payload = dir / "payload";
  kelbench::Random r{20261218};
  const uint64_t target = 104ull << 20;
  uint64_t total = 0;
  std::string all;
  all.reserve(target + (1 << 20));
  std::vector<std::pair<std::string, std::string>> files;  // relative path, content
  for (int i = 0; total < target; ++i) {
    int kind = i % 4;
    size_t size = 4096 + static_cast<size_t>(r.Next() % (3u << 20));
    if (i % 17 == 0) size = static_cast<size_t>(r.Next() % 2048);  // small files too
    static const char* const extensions[] = {"txt", "csv", "jpg", "dll"};
    char name[64];
    std::snprintf(name, sizeof name, "dir%02d/file%04d.%s", i % 13, i, extensions[kind]);
    files.emplace_back(name, kelbench::MixedContent(kind, size, r));
    total += size;
  }
  for (auto& [name, content] : files) pkgtest::WriteText(payload / name, content);
  // The reference compresses the bytes in the package's own order (sorted
  // relative paths).
  std::sort(files.begin(), files.end());
  for (auto& [name, content] : files) all += content;
  pkgtest::WriteText(dir / "all.bin", all);
  all.clear();
  all.shrink_to_fit();

  // The Windows build's loader when there is one (the benchmark is no
  // installed kelpack, so it names it), else a stand-in of the same layout.
  std::string loader = KEL_SOURCE_DIR "/build/windows/loader/kel-loader.exe";
  if (!fs::is_regular_file(loader)) {
    loader = dir.File("loader.exe");
    pkgtest::WriteBytes(loader, pkgtest::SyntheticLoader());
  }
  pkgtest::WriteBytes(dir / "engine.dll", pkgtest::SyntheticEngine());

  kelpack::BuildOptions o;
  o.Output = dir.File("setup.exe");
  o.Engine = dir.File("engine.dll");
  o.Loader = loader;
  o.PayloadDir = pkgtest::U8(payload);
  o.PackageCode = "{00112233-4455-6677-8899-AABBCCDDEEFF}";
  o.Progress = false;
  std::string command = "xz --format=raw --lzma1=preset=6 -c '" + dir.File("all.bin") + "' > '" +
                        dir.File("all.lzma") + "'";
  const char* roundsText = std::getenv("KEL_BENCH_ROUNDS");
  const int rounds = roundsText != nullptr && std::atoi(roundsText) > 0 ? std::atoi(roundsText) : 5;
  std::vector<double> ourTimes, xzTimes, ratios;
  kelpack::BuildSummary s;
  for (int round = -1; round < rounds; ++round) {  // round -1: the unmeasured warm-up pair
    auto start = std::chrono::steady_clock::now();
    s = kelpack::BuildPackage(o);
    double ours = Seconds(std::chrono::steady_clock::now() - start);
    start = std::chrono::steady_clock::now();
    int rc = std::system(command.c_str());
    double theirs = Seconds(std::chrono::steady_clock::now() - start);
    if (rc != 0) {
      std::fprintf(stderr, "bench_package: xz failed (%d)\n", rc);
      return 1;
    }
    if (round < 0) continue;
    ourTimes.push_back(ours);
    xzTimes.push_back(theirs);
    ratios.push_back(theirs / ours);
  }
  uint64_t xzSize = fs::file_size(dir / "all.lzma");
  double mib = static_cast<double>(total) / (1 << 20);
  using kelbench::Median;
  std::printf("payload: %zu files, %.1f MiB (text, records, incompressible, sparse binary)\n",
              files.size(), mib);
  std::printf("%d pairs (kelpack build, then xz), after one unmeasured pair:\n", rounds);
  for (int i = 0; i < rounds; ++i) {
    std::printf("  pair %d: kelpack build %.2f s, xz %.2f s, throughput kelpack/xz %.3f\n", i + 1,
                ourTimes[i], xzTimes[i], ratios[i]);
  }
  std::printf("kelpack build: median %.2f s, %.2f MiB/s, package %llu bytes (loader %s)\n",
              Median(ourTimes), mib / Median(ourTimes), static_cast<unsigned long long>(s.FileSize),
              loader.c_str());
  std::printf("xz raw lzma1 preset 6: median %.2f s, %.2f MiB/s, %llu bytes\n", Median(xzTimes),
              mib / Median(xzTimes), static_cast<unsigned long long>(xzSize));
  std::printf("ratio throughput kelpack/xz (median of the pairs' ratios): %.3f\n", Median(ratios));
  std::printf("ratio size package/xz: %.4f\n",
              static_cast<double>(s.FileSize) / static_cast<double>(xzSize));
  return 0;
}
