// The cost of checking every payload file against its manifest SHA-256, on a
// payload of 256 MiB (64 files of 4 MiB: three quarters
// machine-code-like, a quarter incompressible, from fixed seeds):
//
// - the sample engine's installation under Wine (CNG's SHA-256 in bcrypt.dll),
//   the setup's whole run from start to exit;
// - the Linux kelpack's verify (libcrypto's SHA-256).
//
// Each against the same package with a version-1 manifest, which names no
// hashes and so is not checked, measured in the same run, interleaved. Both
// packages are written by the same archive writer at preset 0 from the one
// kelpack build (tests/support/package_reencode.h), so they differ only in
// the manifest. The installs go over the previous run's files, the same work
// for both. Printed: each median and the ratio, checked over unchecked.
//
// Run: scripts/bench payload   (or scripts/bench bench_payload_hash)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "package_reencode.h"
#include "payload_contents.h"
#include "wine_runs.h"

namespace fs = std::filesystem;
using kelbench::WineProgram;

namespace {

constexpr int kRuns = 7;
constexpr int kWarmUps = 1;
constexpr int kFiles = 64;
constexpr size_t kFileBytes = 4u << 20;

void WritePayloadFile(const fs::path& path, int index) {
  uint64_t seed = 0x5EED0000u + static_cast<unsigned>(index);
  std::vector<unsigned char> bytes = index % 4 == 3 ? kelbench::Incompressible(seed, kFileBytes)
                                                    : kelbench::MachineCode(seed, kFileBytes);
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

double Milliseconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "bench_payload_hash: %s\n", what.c_str());
  std::exit(1);
}

void Report(const char* what, const std::vector<double>& checked, const std::vector<double>& unchecked) {
  double a = kelbench::Median(checked), b = kelbench::Median(unchecked);
  std::printf("%s: %.0f ms with the hashes, %.0f ms without; ratio %.3f\n", what, a, b, a / b);
}

}  // namespace

int main() {
  const fs::path windows = KEL_BENCH_WINDOWS_BUILD;
  const fs::path loader = windows / "loader" / "kel-loader.exe";
  const fs::path engine = windows / "engine" / "sample-engine.dll";
  if (!kelbench::Require(loader) || !kelbench::Require(engine)) return 1;
  const fs::path scratch = KEL_BENCH_SCRATCH;
  fs::remove_all(scratch);
  fs::create_directories(scratch / "payload");
  for (int i = 0; i < kFiles; ++i) {
    WritePayloadFile(scratch / "payload" / ("file" + std::to_string(100 + i) + ".bin"), i);
  }
  setenv("SOURCE_DATE_EPOCH", "1700000000", 1);
  const fs::path built = scratch / "built.exe", checked = scratch / "checked.exe",
                 unchecked = scratch / "unchecked.exe";
  if (!kelbench::Run({KEL_BENCH_KELPACK, "build", "-q", "--preset", "0", "--loader", loader.string(),
                      "--engine", engine.string(), "-o", built.string(), (scratch / "payload").string()})) {
    Fail("kelpack build failed");
  }
  std::string error;
  keltest::ReencodeRequest same, version1;
  same.Preset = version1.Preset = 0;
  version1.Version1 = true;
  if (!keltest::ReencodePackage(built.string(), checked.string(), same, &error) ||
      !keltest::ReencodePackage(built.string(), unchecked.string(), version1, &error)) {
    Fail(error);
  }
  fs::remove(built);
  std::printf("payload: %d files, %zu MiB; packages of %ju and %ju bytes\n", kFiles,
              kFiles * kFileBytes >> 20, static_cast<uintmax_t>(fs::file_size(checked)),
              static_cast<uintmax_t>(fs::file_size(unchecked)));

  // kelpack verify decodes everything either way; the hashes are the difference.
  std::vector<double> verifyChecked, verifyUnchecked;
  for (int i = 0; i < kWarmUps + kRuns; ++i) {
    for (const fs::path* setup : {&checked, &unchecked}) {
      auto start = std::chrono::steady_clock::now();
      if (!kelbench::Run({KEL_BENCH_KELPACK, "verify", setup->string()})) Fail(setup->string() + " does not verify");
      double ms = Milliseconds(std::chrono::steady_clock::now() - start);
      if (i >= kWarmUps) (setup == &checked ? verifyChecked : verifyUnchecked).push_back(ms);
    }
  }
  Report("kelpack verify (Linux, libcrypto)", verifyChecked, verifyUnchecked);

  WineProgram installChecked({checked.string(), "/target:" + kelbench::WinePath(scratch / "target-checked")});
  WineProgram installUnchecked({unchecked.string(), "/target:" + kelbench::WinePath(scratch / "target-unchecked")});
  kelbench::MeasureInterleaved({&installChecked, &installUnchecked}, kWarmUps, kRuns);
  if (fs::file_size(scratch / "target-checked" / "file163.bin") != kFileBytes) Fail("the install is not whole");
  Report("sample engine install under Wine (bcrypt.dll)", installChecked.Times, installUnchecked.Times);
  fs::remove_all(scratch);
  return 0;
}
