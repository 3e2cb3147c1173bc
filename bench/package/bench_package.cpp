// kelpack build of a payload of 104 MiB of mixed files against
// `xz --format=raw --lzma1=preset=6` over the same bytes (the same LZMA1
// settings: preset 6, 8 MiB dictionary, lc 3 lp 0 pb 2), both measured in
// this run. Printed: the throughput ratio and the size ratio.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "package/package.h"
#include "package_support.h"

namespace {

namespace fs = std::filesystem;

struct Random {
  uint64_t State;
  uint64_t Next() {
    uint64_t z = (State += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
};

// Four kinds of content, as a real payload mixes them: prose-like text,
// structured records (tables, logs), compressed media (incompressible) and
// sparse binaries (long zero runs among code-like bytes).
std::string Content(int kind, size_t size, Random& r) {
  static const char* words[] = {"install", "setup", "the", "file", "folder", "program", "user",
                                "system", "version", "update", "package", "a", "of", "to", "and",
                                "library", "engine", "loader", "archive", "data", "window"};
  std::string out;
  out.reserve(size);
  while (out.size() < size) {
    switch (kind) {
      case 0:
        out += words[r.Next() % (sizeof words / sizeof words[0])];
        out += (r.Next() % 12 == 0) ? ".\n" : " ";
        break;
      case 1: {
        char line[96];
        uint64_t v = r.Next();
        std::snprintf(line, sizeof line, "%08llu;item-%05u;%u.%02u;%s\n",
                      static_cast<unsigned long long>(out.size() / 40), static_cast<unsigned>(v % 50000),
                      static_cast<unsigned>((v >> 20) % 1000), static_cast<unsigned>((v >> 40) % 100),
                      (v >> 50) % 2 ? "ok" : "pending");
        out += line;
        break;
      }
      case 2: {
        uint64_t v = r.Next();
        out.append(reinterpret_cast<const char*>(&v), 8);
        break;
      }
      default: {
        if (r.Next() % 4 == 0) {
          out.append(static_cast<size_t>(r.Next() % 4096), '\0');
        } else {
          for (int i = 0; i < 64; ++i) {
            out += static_cast<char>("\x55\x8B\xEC\x83\xEC\x10\x89\x45\xFC\xE8\xC3\x90"[r.Next() % 12]);
          }
        }
      }
    }
  }
  out.resize(size);
  return out;
}

double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

}  // namespace

int main() {
  pkgtest::TempDir dir;
  fs::path payload = dir / "payload";
  Random r{20261218};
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
    files.emplace_back(name, Content(kind, size, r));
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
  auto start = std::chrono::steady_clock::now();
  kelpack::BuildSummary s = kelpack::BuildPackage(o);
  double ours = Seconds(std::chrono::steady_clock::now() - start);

  std::string command = "xz --format=raw --lzma1=preset=6 -c '" + dir.File("all.bin") + "' > '" +
                        dir.File("all.lzma") + "'";
  start = std::chrono::steady_clock::now();
  int rc = std::system(command.c_str());
  double theirs = Seconds(std::chrono::steady_clock::now() - start);
  if (rc != 0) {
    std::fprintf(stderr, "bench_package: xz failed (%d)\n", rc);
    return 1;
  }
  uint64_t xzSize = fs::file_size(dir / "all.lzma");
  double mib = static_cast<double>(total) / (1 << 20);
  std::printf("payload: %zu files, %.1f MiB (text, records, incompressible, sparse binary)\n",
              files.size(), mib);
  std::printf("kelpack build: %.2f s, %.2f MiB/s, package %llu bytes (loader %s)\n", ours,
              mib / ours, static_cast<unsigned long long>(s.FileSize), loader.c_str());
  std::printf("xz raw lzma1 preset 6: %.2f s, %.2f MiB/s, %llu bytes\n", theirs, mib / theirs,
              static_cast<unsigned long long>(xzSize));
  std::printf("ratio throughput kelpack/xz: %.3f\n", theirs / ours);
  std::printf("ratio size package/xz: %.4f\n",
              static_cast<double>(s.FileSize) / static_cast<double>(xzSize));
  return 0;
}
