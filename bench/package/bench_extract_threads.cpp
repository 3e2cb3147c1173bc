// kelpack extract of a 256 MiB payload in blocks on 8 threads against the
// same extraction on one, both in this run: after one unmeasured pair,
// KEL_BENCH_ROUNDS pairs (default 3), each one thread then eight, every
// extraction checked byte for byte against the payload. Printed: each pair's
// speed-up, their median.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "package/package.h"
#include "payload/payload.h"
#include "engine_recording.h"
#include "package_support.h"
#include "payload_contents.h"
#include "wine_runs.h"

namespace {

namespace fs = std::filesystem;

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main() {
  pkgtest::TempDir dir;
  fs::path payload = dir / "payload";
  // The fixed seed gives the same payload on each run. Sizes and contents draw from this one
  // generator in turn, so adding, dropping or reordering a draw changes every file after it.
  kelbench::Random r{20270103};
  const uint64_t target = 256ull << 20;
  uint64_t total = 0;
  std::vector<std::string> names;
  // The total is tested before a file is added, so the payload ends at or above 256 MiB, by less
  // than one file (at most 4095 bytes over 3 MiB).
  for (int i = 0; total < target; ++i) {
    int kind = i % 4;
    size_t size = 4096 + static_cast<size_t>(r.Next() % (3u << 20));
    static const char* const extensions[] = {"txt", "csv", "jpg", "dll"};
    char name[64];
    // The index in the name keeps names unique although kinds and folders repeat: i = 14 gives
    // kind 2 and dir01/file0014.jpg.
    std::snprintf(name, sizeof name, "dir%02d/file%04d.%s", i % 13, i, extensions[kind]);
    pkgtest::WriteText(payload / name, kelbench::MixedContent(kind, size, r));
    names.push_back(name);
    total += size;
  }
  pkgtest::WriteBytes(dir / "loader.exe", pkgtest::SyntheticLoader());
  pkgtest::WriteBytes(dir / "engine.dll", pkgtest::EngineRecording(ManifestOldestVersion, ManifestNewestVersion));
  kelpack::BuildOptions o;
  o.Output = dir.File("setup.exe");
  o.Engine = dir.File("engine.dll");
  o.Loader = dir.File("loader.exe");
  o.PayloadDir = pkgtest::U8(payload);
  o.PackageCode = "{00112233-4455-6677-8899-AABBCCDDEEFF}";
  o.Progress = false;
  // Built once, outside the timing, so both thread counts read the same package.
  kelpack::BuildSummary s = kelpack::BuildPackage(o);

  // Only ExtractPayload is inside the clock. The comparison and the removal of the output come
  // after it, and the removal lets the next extraction start without the previous one's files.
  auto extract = [&](unsigned threads) {
    fs::path out = dir / "out";
    kelpack::ExtractRequest request{o.Output, pkgtest::U8(out), {}, false, threads};
    auto start = std::chrono::steady_clock::now();
    kelpack::ExtractPayload(request);
    double seconds = Seconds(std::chrono::steady_clock::now() - start);
    for (const std::string& name : names) {
      if (pkgtest::ReadBytes(out / name) != pkgtest::ReadBytes(payload / name)) {
        std::fprintf(stderr, "bench_extract_threads: %s differs after %u threads\n", name.c_str(), threads);
        std::exit(1);
      }
    }
    pkgtest::RemoveTree(out);
    return seconds;
  };
  const char* roundsText = std::getenv("KEL_BENCH_ROUNDS");
  // atoi gives 0 for text that is no number, so such a value, zero or a negative one falls back to
  // 3, and the medians have at least one pair.
  const int rounds = roundsText != nullptr && std::atoi(roundsText) > 0 ? std::atoi(roundsText) : 3;
  std::vector<double> one, eight, ratios;
  for (int round = -1; round < rounds; ++round) {  // round -1: the unmeasured warm-up pair
    double a = extract(1);
    double b = extract(8);
    if (round < 0) continue;
    one.push_back(a);
    eight.push_back(b);
    // Above 1 means eight threads were faster: 4.0 s against 1.0 s gives 4.000.
    ratios.push_back(a / b);
  }
  // Every comparison is done by now; the report needs only the names and the total kept in memory.
  pkgtest::RemoveTree(payload);
  double mib = static_cast<double>(total) / (1 << 20);
  using kelbench::Median;
  std::printf("payload: %zu files, %.1f MiB (text, records, incompressible, sparse binary), %llu blocks\n",
              names.size(), mib, static_cast<unsigned long long>(s.Blocks));
  std::printf("%d pairs (kelpack extract on 1 thread, then on 8), after one unmeasured pair:\n", rounds);
  for (int i = 0; i < rounds; ++i) {
    std::printf("  pair %d: 1 thread %.2f s, 8 threads %.2f s, speed-up %.3f\n", i + 1, one[i], eight[i], ratios[i]);
  }
  std::printf("1 thread: median %.2f s, %.1f MiB/s; 8 threads: median %.2f s, %.1f MiB/s\n", Median(one),
              mib / Median(one), Median(eight), mib / Median(eight));
  // The inverse of the median speed-up, not the quotient of the two median times printed above: a
  // median speed-up of 4 prints 0.250, and lower is better.
  std::printf("ratio time 8 threads / 1 thread (median of the pairs): %.3f\n", 1.0 / Median(ratios));
  return 0;
}
