// kelpack build against 7-Zip (`7zz` from Debian's 7zip) compressing the same
// payload with LZMA alone and the same settings (8 MiB dictionary, lc 3 lp 0
// pb 2, bt4, 64 fast bytes: liblzma's preset 6, kelpack's default), with no
// filter in front (7-Zip would put its x86 filter before .dll files): after
// one unmeasured round, KEL_BENCH_ROUNDS interleaved rounds (default 3) of
// kelpack build, 7-Zip as it runs by default (-mmt=on: its LZMA encoder's
// match finding on threads of its own) and 7-Zip held to one thread
// (-mmt=1). kelpack builds on KEL_BENCH_THREADS threads (default 8). Printed:
// each pair's time ratio and their median, the cores each side kept busy,
// the sizes, and once the payload built in one stream, as before blocks. Payloads: 25 MiB of
// real-like files, 20,000 files of 1-8 KiB, and 256 MiB in 64 files with
// KEL_BENCH_LARGE=1 (off by default).
// Run: scripts/bench peers   (or scripts/bench bench_7zip)
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "peer_support.h"
#include "wine_runs.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kBench = "bench_7zip";
constexpr const char* kLzma = "-m0=LZMA:d=8m:lc=3:lp=0:pb=2:mf=bt4:fb=64";

void Remove(const fs::path& path) {
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

double ChildrenCpuMs() {
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  auto ms = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3;
  };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// One command's time in milliseconds, its output removed first; *cores gets
// its processor time over that time (how many cores it kept busy).
double Timed(const std::vector<std::string>& command, const fs::path& output, double* cores) {
  Remove(output);
  double cpu = ChildrenCpuMs();
  auto start = std::chrono::steady_clock::now();
  if (!kelbench::Run(command)) kelbench::Fail(kBench, command[0] + " failed, writing " + output.string());
  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  *cores = (ChildrenCpuMs() - cpu) / ms;
  return ms;
}

void Measure(const kelbench::PeerPayload& payload, const fs::path& scratch, const fs::path& loader,
             const fs::path& engine) {
  const fs::path folder = scratch / "case", source = folder / "payload";
  Remove(folder);
  kelbench::PayloadSummary summary = payload.Write(source);
  const fs::path ours = folder / "ours.exe", seven = folder / "payload.7z";
  const std::vector<std::string> build = {KEL_BENCH_KELPACK, "build", "-o", ours.string(), "--engine",
                                          engine.string(), "--loader", loader.string(), "--no-progress",
                                          "--threads", kelbench::BuildThreads(), source.string()};
  auto sevenZip = [&](const char* threads) {
    return std::vector<std::string>{"7zz", "a", "-t7z", "-bd", "-bso0", "-bsp0", kLzma, "-mf=off", threads,
                                    seven.string(), source.string() + "/."};
  };
  std::vector<double> ourTimes, twoTimes, oneTimes, ourCores, twoCores;
  uint64_t twoSize = 0, oneSize = 0;
  for (int round = -1; round < kelbench::Rounds(); ++round) {  // round -1: unmeasured
    double aCores = 0, bCores = 0, cCores = 0;
    double a = Timed(build, ours, &aCores);
    double b = Timed(sevenZip("-mmt=on"), seven, &bCores);
    twoSize = fs::file_size(seven);
    double c = Timed(sevenZip("-mmt=1"), seven, &cCores);
    oneSize = fs::file_size(seven);
    if (round < 0) continue;
    ourTimes.push_back(a);
    twoTimes.push_back(b);
    oneTimes.push_back(c);
    ourCores.push_back(aCores);
    twoCores.push_back(bCores);
  }
  char what[160];
  std::snprintf(what, sizeof what, "build, %s (%d files, %.1f MiB)", payload.Name.c_str(), summary.Files,
                static_cast<double>(summary.Bytes) / (1 << 20));
  kelbench::ReportPairs(what, "7-Zip", ourTimes, twoTimes);
  kelbench::ReportPairs("  the same against 7-Zip on one thread (-mmt=1)", "7-Zip -mmt=1", ourTimes,
                        oneTimes);
  std::printf("  cores kept busy (processor time / time, medians): ours %.2f, 7-Zip %.2f\n",
              kelbench::Median(ourCores), kelbench::Median(twoCores));
  uint64_t size = fs::file_size(ours);
  std::printf("  size: package %llu bytes, 7-Zip %llu bytes (-mmt=1: %llu); package / 7-Zip %.4f\n",
              static_cast<unsigned long long>(size), static_cast<unsigned long long>(twoSize),
              static_cast<unsigned long long>(oneSize),
              static_cast<double>(size) / static_cast<double>(twoSize));
  // The payload in one stream, as every build made it before blocks (and as
  // a payload under two blocks' worth still is): what the blocks cost in
  // size, and in time on one thread, once.
  std::vector<std::string> single = build;
  single.insert(single.end() - 1, {"--block-size", "4G"});
  double singleCores = 0;
  double oneStream = Timed(single, ours, &singleCores);
  uint64_t singleSize = fs::file_size(ours);
  std::printf("  one stream (--block-size 4G, once): %.0f ms, %llu bytes; in blocks / one stream: time %.3f "
              "(median), size %.4f\n",
              oneStream, static_cast<unsigned long long>(singleSize), kelbench::Median(ourTimes) / oneStream,
              static_cast<double>(size) / static_cast<double>(singleSize));
  Remove(folder);
}

}  // namespace

int main(int argc, char** argv) {
  if (!kelbench::HavePeer(kBench, "7zz", "7zip", "7-Zip")) return 0;
  const fs::path windows = KEL_BENCH_WINDOWS_BUILD;
  const fs::path loader = windows / "loader" / "kel-loader.exe";
  const fs::path engine = windows / "engine" / "sample-engine.dll";
  for (const fs::path& p : {loader, engine}) {
    if (!kelbench::Require(p)) return 1;
  }
  const fs::path scratch = KEL_BENCH_SCRATCH;
  Remove(scratch);
  fs::create_directories(scratch);
  std::printf("%s: kelpack build (--threads %s) against 7zz a -t7z %s -mf=off, %d interleaved rounds after one "
              "unmeasured%s\n",
              kBench, kelbench::BuildThreads().c_str(), kLzma, kelbench::Rounds(),
              kelbench::LargeCases() ? "" : "; the 256 MiB payload with KEL_BENCH_LARGE=1");
  for (const kelbench::PeerPayload* payload :
       {&kelbench::kRealLike, &kelbench::kLargeParts, &kelbench::kSmallFiles}) {
    if (!kelbench::Selected(argc, argv, payload->Key, payload->Large)) continue;
    Measure(*payload, scratch, loader, engine);
    std::fflush(stdout);
  }
  Remove(scratch);
  return 0;
}
