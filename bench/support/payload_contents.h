// Generated payload contents that the benchmarks share, from fixed seeds so
// that every run packs the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kelbench {

// 32-bit x86 as a compiler emits it: LZMA shrinks it about 2.7x at preset 0
// and 3.2x at preset 6, about as much as real code.
std::vector<unsigned char> MachineCode(uint64_t seed, size_t size);

// Bytes no compressor shrinks (already compressed media).
std::vector<unsigned char> Incompressible(uint64_t seed, size_t size);

}  // namespace kelbench
