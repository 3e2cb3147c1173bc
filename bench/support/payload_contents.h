// Generated payload contents that the benchmarks share, from fixed seeds so
// that every run packs the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace kelbench {

// 32-bit x86 as a compiler emits it: LZMA shrinks it about 2.7x at preset 0
// and 3.2x at preset 6, about as much as real code.
std::vector<unsigned char> MachineCode(uint64_t seed, size_t size);

// Bytes no compressor shrinks (already compressed media).
std::vector<unsigned char> Incompressible(uint64_t seed, size_t size);

// A small, fast generator (splitmix64) for what the contents below draw.
struct Random {
  uint64_t State;
  uint64_t Next();
};

// The other kinds a real payload mixes in: 0 prose-like text, 1 structured
// records (tables, logs), 2 incompressible media, 3 sparse binaries (long
// zero runs among code-like bytes).
std::string MixedContent(int kind, size_t size, Random& r);

// What a payload folder written below holds.
struct PayloadSummary {
  uint64_t Bytes = 0;
  int Files = 0;
};

// Payloads as installers ship them, each written into a new folder from a
// fixed seed (the same bytes on every run); the benchmarks that compare us
// with another tool give both the same folder.
//
// About `bytes` of real-like files: machine code, text, records, media and
// sparse binaries of 1 KiB to 2 MiB in a dozen folders, a few nested.
PayloadSummary WriteRealLike(const std::filesystem::path& folder, uint64_t bytes);
// `files` files of 4 MiB, three quarters machine code, a quarter
// incompressible (part-00.bin ...).
PayloadSummary WriteLargeParts(const std::filesystem::path& folder, int files);
// `files` files of 1-8 KiB (text, records, machine code) spread evenly over
// `folders` folders: 20 at the top, the rest beneath them; with one folder,
// all in the folder itself.
PayloadSummary WriteSmallFiles(const std::filesystem::path& folder, int files, int folders);

}  // namespace kelbench
