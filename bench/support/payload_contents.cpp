#include "payload_contents.h"

#include <algorithm>
#include <initializer_list>
#include <random>

namespace kelbench {

namespace {

using Bytes = std::vector<unsigned char>;
using BYTE = unsigned char;

// 32-bit x86 as a compiler emits it: functions with a frame, bodies of
// instructions in the proportions of ordinary code (stack loads and stores,
// calls mostly to nearby functions, tests and short jumps, pushes, small
// immediates), a fifth of them from a table of idioms that recur as compiled
// code repeats itself. LZMA shrinks it about 2.7x at preset 0 and 3.2x at
// preset 6, about as much as real code.
class CodeWriter {
 public:
  explicit CodeWriter(uint64_t seed) : random_(seed) {
    for (Bytes& idiom : idioms_) {
      for (uint64_t n = 2 + random_() % 8; n > 0; --n) Instruction(&idiom);
    }
  }

  void Append(Bytes* out, size_t size) {
    size_t target = out->size() + size;
    while (out->size() < target) Function(out);
    out->resize(target);
  }

 private:
  static constexpr uint64_t kRegisters[8] = {0, 1, 2, 3, 6, 7, 0, 6};  // eax and esi twice as often

  // Each value's low byte.
  static void Put(Bytes* out, std::initializer_list<uint64_t> bytes) {
    for (uint64_t b : bytes) out->push_back(static_cast<BYTE>(b));
  }

  static void Dword(Bytes* out, uint32_t value) {
    Put(out, {value, value >> 8, value >> 16, value >> 24});
  }

  void Function(Bytes* out) {
    starts_.push_back(static_cast<uint32_t>(out->size()));
    Put(out, {0x55, 0x8B, 0xEC});                                         // push ebp; mov ebp, esp
    if (random_() % 2) Put(out, {0x83, 0xEC, 4 + 4 * (random_() % 16)});  // sub esp, n
    Put(out, {0x53, 0x56, 0x57});                                         // push ebx, esi, edi
    for (uint64_t n = 8 + random_() % 40; n > 0; --n) {
      if (random_() % 100 < 20) {
        // Skewed: the first idioms come up far more often than the last.
        uint64_t q = random_();
        const Bytes& idiom = idioms_[(q % kIdioms) * ((q >> 8) % kIdioms) / kIdioms];
        out->insert(out->end(), idiom.begin(), idiom.end());
      } else {
        Instruction(out);
      }
    }
    Put(out, {0x5F, 0x5E, 0x5B, 0x8B, 0xE5, 0x5D});  // pop edi, esi, ebx; mov esp, ebp; pop ebp
    if (random_() % 3) {
      Put(out, {0xC3});  // ret
    } else {
      Put(out, {0xC2, 4 + 4 * (random_() % 4), 0x00});  // ret n
    }
    while (out->size() % 16) Put(out, {0xCC});
  }

  void Instruction(Bytes* out) {
    uint64_t r = random_();
    unsigned kind = r % 100;
    uint64_t reg = kRegisters[(r >> 8) % 8], rm = kRegisters[(r >> 11) % 8];
    uint64_t disp = 4 * ((r >> 14) % 12);
    if (kind < 25) {
      Put(out, {0x8B, 0x45 | reg << 3, 0xFC - disp});  // mov reg, [ebp - n]
    } else if (kind < 38) {
      Put(out, {0x89, 0x45 | reg << 3, 0xFC - disp});  // mov [ebp - n], reg
    } else if (kind < 46) {
      Put(out, {0x8B, 0x40 | reg << 3 | rm, disp});  // mov reg, [rm + n]
    } else if (kind < 52) {
      Put(out,
          {0x85, 0xC0 | reg << 3 | reg, 0x74 | ((r >> 20) & 1), (r >> 24) % 64});  // test; jz/jnz
    } else if (kind < 62 && !starts_.empty()) {
      // call rel32, mostly to one of the last 64 functions
      size_t recent = std::min<size_t>(starts_.size(), 64);
      size_t index =
          (r >> 40) % 4 == 0 ? (r >> 20) % starts_.size() : starts_.size() - 1 - (r >> 20) % recent;
      Put(out, {0xE8});
      Dword(out, starts_[index] - static_cast<uint32_t>(out->size()) - 4);
    } else if (kind < 68) {
      Put(out, {0x6A, (r >> 20) % 16});  // push imm8
    } else if (kind < 73) {
      Put(out, {0x50 | reg});  // push reg
    } else if (kind < 78) {
      Put(out, {0x68});  // push offset (data)
      Dword(out, 0x00440000u + 16 * static_cast<uint32_t>((r >> 20) % 0x400));
    } else if (kind < 83) {
      Put(out, {0x83, 0xC0 | ((r >> 20) % 8) << 3 | reg, (r >> 28) % 32});  // alu reg, imm8
    } else if (kind < 88) {
      Put(out, {0x33, 0xC0 | reg << 3 | reg});  // xor reg, reg
    } else if (kind < 92) {
      Put(out, {0xFF, 0x15});  // call [import]
      Dword(out, 0x00405000u + 4 * static_cast<uint32_t>((r >> 20) % 200));
    } else if (kind < 96) {
      Put(out, {0xB8 | reg});  // mov reg, imm32 (mostly small)
      Dword(out, static_cast<uint32_t>((r >> 20) % (1u << ((r >> 50) % 12))));
    } else {
      Put(out, {0x03 | ((r >> 20) % 4) << 3, 0xC0 | reg << 3 | rm});  // alu reg, reg
    }
  }

  static constexpr size_t kIdioms = 256;
  std::mt19937_64 random_;
  Bytes idioms_[kIdioms];
  std::vector<uint32_t> starts_;
};

}  // namespace

Bytes MachineCode(uint64_t seed, size_t size) {
  Bytes out;
  out.reserve(size + 64);
  CodeWriter(seed).Append(&out, size);
  return out;
}

Bytes Incompressible(uint64_t seed, size_t size) {
  std::mt19937_64 random(seed);
  Bytes out(size);
  for (size_t i = 0; i < size; i += 8) {
    uint64_t r = random();
    for (size_t j = 0; j < 8 && i + j < size; ++j) out[i + j] = static_cast<BYTE>(r >> (8 * j));
  }
  return out;
}

}  // namespace kelbench
