// The Loader's own cost with a 4 MiB engine and a 256 MiB payload, as a ratio
// against one liblzma decode of the engine's stream, both measured under Wine
// in this run; and the same with a tiny payload, which must give the same
// ratio: what the Loader does before the engine runs may depend on the
// engine's size, never on the payload's.
//
// The engine (kel-bench-engine.dll) returns at once; its 4 MiB section is
// filled here with machine-code-like bytes from a fixed seed. The payload is
// generated from fixed seeds too: three quarters machine-code-like files, a
// quarter incompressible ones (already compressed media). Both setups are
// packed by kelpack with --preset 0 (the payload's encoding dominates the
// run's time; both archives take the preset, so the engine's stream is a
// preset-0 one, the same bytes in both setups, and the reference decodes
// exactly that stream).
//
// Wine reads an image whole when it maps it, which a large package pays
// before the Loader runs; the reference program is therefore packed the same
// way: kel-bench-noop-setup.exe (nothing but ExitProcess, the Loader's
// imports and resources) with the setup's own two archives. The setup's
// median minus that package's median is the Loader's own cost: extracting,
// checking, loading and freeing the engine, reading its "Arguments" and
// trailer, deleting the engine file.
//
// The reference, kel-bench-decode.exe, decodes the engine's .kelstub stream
// with the Windows build's liblzma; its runs that only read the archive are
// taken from its runs that also decode it.
//
// Run: scripts/bench loader   (or scripts/bench bench_loader_engine)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "kel/archive.h"
#include "kel/pe.h"
#include "kel/pe_writer.h"
#include "payload_contents.h"
#include "wine_runs.h"

namespace fs = std::filesystem;
using Bytes = std::vector<BYTE>;
using kelbench::WineProgram;

namespace {

constexpr int kRuns = 41;
constexpr int kWarmUps = 3;
constexpr size_t kEngineBytes = 4u << 20;
constexpr int kPayloadFiles = 64;  // of 4 MiB: 256 MiB
constexpr const char* kBulkSection = ".bulk";
// Any fixed date: the same inputs then give the same packages, and both
// setups the same .kelstub archive.
constexpr const char* kSourceDate = "1700000000";

double MiB(uint64_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

Bytes ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteAll(const fs::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  if (!out) {
    std::fprintf(stderr, "bench_loader_engine: cannot write %s\n", path.c_str());
    std::exit(1);
  }
}

[[noreturn]] void Fail(const char* what, const fs::path& path) {
  std::fprintf(stderr, "bench_loader_engine: %s: %s\n", path.c_str(), what);
  std::exit(1);
}

// ---- Packages -----------------------------------------------------------------------

struct Sections {
  PeSection Stub;
  PeSection Arch;
};

Sections FindPayloadSections(const Bytes& package, const fs::path& path) {
  PeView view = {package.data(), static_cast<DWORD>(package.size())};
  PeHeaders headers;
  Sections found;
  if (PeReadHeaders(view, &headers) != ERROR_SUCCESS ||
      PeFindSection(view, headers, ".kelstub", &found.Stub) != ERROR_SUCCESS ||
      PeFindSection(view, headers, ".kelarch", &found.Arch) != ERROR_SUCCESS) {
    Fail("no .kelstub and .kelarch sections", path);
  }
  return found;
}

// The archive at a payload section's raw data, its own length long.
Bytes ArchiveAt(const Bytes& package, const PeSection& section, const fs::path& path) {
  const BYTE* start = package.data() + section.PointerToRawData;
  if (section.SizeOfRawData < sizeof(ArchiveHeader) ||
      uint64_t{section.PointerToRawData} + section.SizeOfRawData > package.size()) {
    Fail("a payload section lies outside the file", path);
  }
  uint64_t length = LoadU64(reinterpret_cast<const ArchiveHeader*>(start)->ArchiveLength);
  if (length > section.SizeOfRawData) Fail("an archive is longer than its section", path);
  return Bytes(start, start + length);
}

// kelpack build of the engine and the payload folder, with the time it took.
double Pack(const fs::path& setup, const fs::path& loader, const fs::path& engine,
            const fs::path& payload) {
  auto start = std::chrono::steady_clock::now();
  if (!kelbench::Run({KEL_BENCH_KELPACK, "build", "-o", setup.string(), "--engine", engine.string(),
                      "--loader", loader.string(), "--preset", "0", "--no-progress",
                      payload.string()})) {
    Fail("kelpack build failed", setup);
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The reference program packed with the setup's own archives, so that the
// system maps the same sizes for both.
void PackReference(const fs::path& noop, const Bytes& setup, const fs::path& setupPath,
                   const fs::path& out) {
  Sections sections = FindPayloadSections(setup, setupPath);
  Bytes package;
  std::string message;
  if (PeAppendPayloadSections(ReadAll(noop), ArchiveAt(setup, sections.Stub, setupPath),
                              ArchiveAt(setup, sections.Arch, setupPath), &package,
                              &message) != ERROR_SUCCESS) {
    Fail(message.c_str(), noop);
  }
  WriteAll(out, package);
}

}  // namespace

int main() {
  const fs::path windows = KEL_BENCH_WINDOWS_BUILD;
  const fs::path programs = windows / "bench" / "loader";
  const fs::path loader = windows / "loader" / "kel-loader.exe";
  const fs::path engineImage = programs / "kel-bench-engine.dll";
  const fs::path noop = programs / "kel-bench-noop-setup.exe";
  const fs::path decoder = programs / "kel-bench-decode.exe";
  for (const fs::path& p : {loader, engineImage, noop, decoder}) {
    if (!kelbench::Require(p)) return 1;
  }

  const fs::path scratch = KEL_BENCH_SCRATCH;
  fs::remove_all(scratch);
  fs::create_directories(scratch / "payload-large");
  fs::create_directories(scratch / "payload-tiny");
  setenv("SOURCE_DATE_EPOCH", kSourceDate, 1);

  // The engine: the built image with its bulk section filled.
  const fs::path engine = scratch / "kel-bench-engine.dll";
  {
    Bytes image = ReadAll(engineImage);
    PeView view = {image.data(), static_cast<DWORD>(image.size())};
    PeHeaders headers;
    PeSection bulk;
    if (PeReadHeaders(view, &headers) != ERROR_SUCCESS ||
        PeFindSection(view, headers, kBulkSection, &bulk) != ERROR_SUCCESS ||
        !PeInside(view, bulk.PointerToRawData, bulk.SizeOfRawData) ||
        bulk.SizeOfRawData < kEngineBytes) {
      Fail("no 4 MiB .bulk section", engineImage);
    }
    Bytes code = kelbench::MachineCode(0x243F6A8885A308D3ull, bulk.SizeOfRawData);
    std::copy(code.begin(), code.end(), image.begin() + bulk.PointerToRawData);
    WriteAll(engine, image);
  }

  const uint64_t payloadBytes = kelbench::WriteLargeParts(scratch / "payload-large", kPayloadFiles).Bytes;
  std::ofstream(scratch / "payload-tiny" / "readme.txt") << "benchmark payload\n";

  const fs::path large = scratch / "setup-large.exe", tiny = scratch / "setup-tiny.exe";
  double packSeconds = Pack(large, loader, engine, scratch / "payload-large");
  Pack(tiny, loader, engine, scratch / "payload-tiny");

  // Both setups hold the same .kelstub archive: the reference decodes it.
  const fs::path stub = scratch / "engine.kelstub";
  const fs::path largeNoop = scratch / "noop-large.exe", tinyNoop = scratch / "noop-tiny.exe";
  uint64_t largeSize = 0, stubSize = 0;
  {
    Bytes largeBytes = ReadAll(large), tinyBytes = ReadAll(tiny);
    Bytes largeStub = ArchiveAt(largeBytes, FindPayloadSections(largeBytes, large).Stub, large);
    if (largeStub != ArchiveAt(tinyBytes, FindPayloadSections(tinyBytes, tiny).Stub, tiny)) {
      Fail("the two setups' .kelstub archives differ", tiny);
    }
    WriteAll(stub, largeStub);
    PackReference(noop, largeBytes, large, largeNoop);
    PackReference(noop, tinyBytes, tiny, tinyNoop);
    largeSize = largeBytes.size();
    stubSize = largeStub.size();
  }

  WineProgram largeSetup{{large.string()}}, largeReference{{largeNoop.string()}};
  WineProgram tinySetup{{tiny.string()}}, tinyReference{{tinyNoop.string()}};
  WineProgram decode{{decoder.string(), kelbench::WinePath(stub), "decode"}};
  WineProgram read{{decoder.string(), kelbench::WinePath(stub), "read"}};
  kelbench::MeasureInterleaved(
      {&largeSetup, &largeReference, &tinySetup, &tinyReference, &decode, &read}, kWarmUps, kRuns);

  // The decoder's own timing of each decode, and the bytes it produced.
  std::vector<double> inProcess;
  unsigned long long produced = 0;
  for (const std::string& line : decode.Outputs) {
    double microseconds = 0;
    if (std::sscanf(line.c_str(), "%lf %llu", &microseconds, &produced) != 2 ||
        produced <= kEngineBytes) {
      std::fprintf(stderr, "bench_loader_engine: the decoder printed [%s]\n", line.c_str());
      return 1;
    }
    inProcess.push_back(microseconds / 1000);
  }

  using kelbench::Median;
  double decodeMs = Median(decode.Times) - Median(read.Times);
  double largeOwn = Median(largeSetup.Times) - Median(largeReference.Times);
  double tinyOwn = Median(tinySetup.Times) - Median(tinyReference.Times);
  uint64_t engineSize = fs::file_size(engine);
  std::printf("engine %.1f MiB, its .kelstub archive %.2f MiB (%.2fx smaller)\n", MiB(engineSize),
              MiB(stubSize), static_cast<double>(engineSize) / static_cast<double>(stubSize));
  std::printf("payload %.0f MiB in %d files, a quarter of them incompressible\n", MiB(payloadBytes),
              kPayloadFiles);
  std::printf("setup %.1f MiB, packed with --preset 0 in %.1f s\n", MiB(largeSize), packSeconds);
  std::printf("start to exit under Wine, median of %d runs each (interleaved):\n", kRuns);
  std::printf("  %-56s %8.1f ms\n", "setup, 256 MiB payload (engine returns at once)",
              Median(largeSetup.Times));
  std::printf("  %-56s %8.1f ms\n", "  do-nothing program packed with the same archives",
              Median(largeReference.Times));
  std::printf("  %-56s %8.1f ms\n", "setup, tiny payload", Median(tinySetup.Times));
  std::printf("  %-56s %8.1f ms\n", "  do-nothing program packed with the same archives",
              Median(tinyReference.Times));
  std::printf("  %-56s %8.1f ms\n", "liblzma decode of the engine's stream (reads it, decodes)",
              Median(decode.Times));
  std::printf("  %-56s %8.1f ms\n", "  the same program, reading only", Median(read.Times));
  std::printf(
      "one decode of the engine (%llu bytes out): %.1f ms (the decoder's own clock: %.1f ms)\n",
      produced, decodeMs, Median(inProcess));
  std::printf("Loader's own cost (setup - do-nothing package), ratio to one decode:\n");
  std::printf("  256 MiB payload  %8.1f ms  ratio %.2f\n", largeOwn, largeOwn / decodeMs);
  std::printf("  tiny payload     %8.1f ms  ratio %.2f\n", tinyOwn, tinyOwn / decodeMs);

  std::error_code ignored;
  fs::remove_all(scratch, ignored);
  return 0;
}
