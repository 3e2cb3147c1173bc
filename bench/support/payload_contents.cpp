#include "payload_contents.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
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

uint64_t Random::Next() {
  uint64_t z = (State += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

std::string MixedContent(int kind, size_t size, Random& r) {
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

namespace {

void WriteFile(const std::filesystem::path& path, const void* data, size_t size, PayloadSummary* summary) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
  if (!out) {
    std::fprintf(stderr, "bench: %s: cannot write\n", path.c_str());
    std::exit(1);
  }
  summary->Bytes += size;
  ++summary->Files;
}

// One file of the kind: 0-3 as MixedContent, 4 machine code.
void WriteKind(const std::filesystem::path& path, int kind, size_t size, Random& r,
               PayloadSummary* summary) {
  if (kind == 4) {
    Bytes code = MachineCode(r.Next(), size);
    WriteFile(path, code.data(), code.size(), summary);
  } else {
    std::string text = MixedContent(kind, size, r);
    WriteFile(path, text.data(), text.size(), summary);
  }
}

}  // namespace

PayloadSummary WriteRealLike(const std::filesystem::path& folder, uint64_t bytes) {
  static const char* const extensions[] = {"txt", "csv", "jpg", "dat", "dll"};
  static const char* const folders[] = {"bin", "bin/plugins", "lib", "lib/python", "share/doc",
                                        "share/locale", "data", "data/maps", "media", "media/icons",
                                        "config", "help"};
  Random r{20270103};
  PayloadSummary summary;
  for (int i = 0; summary.Bytes < bytes; ++i) {
    int kind = static_cast<int>(r.Next() % 5);
    // Sizes spread evenly over their logarithm, 512 bytes to 4 MiB: most files small, most bytes in a few.
    size_t low = size_t{512} << (r.Next() % 13);
    size_t size = low + static_cast<size_t>(r.Next() % low);
    size = static_cast<size_t>(std::min<uint64_t>(size, bytes - summary.Bytes));
    char name[96];
    std::snprintf(name, sizeof name, "%s/file%04d.%s", folders[r.Next() % 12], i, extensions[kind]);
    WriteKind(folder / name, kind, size, r, &summary);
  }
  return summary;
}

PayloadSummary WriteLargeParts(const std::filesystem::path& folder, int files) {
  constexpr size_t kFileBytes = 4u << 20;
  PayloadSummary summary;
  for (int i = 0; i < files; ++i) {
    char name[32];
    std::snprintf(name, sizeof(name), "part-%02d.bin", i);
    uint64_t seed = 0x9E3779B97F4A7C15ull * static_cast<uint64_t>(i + 1);
    Bytes data = i % 4 == 3 ? Incompressible(seed, kFileBytes) : MachineCode(seed, kFileBytes);
    WriteFile(folder / name, data.data(), data.size(), &summary);
  }
  return summary;
}

PayloadSummary WriteSmallFiles(const std::filesystem::path& folder, int files, int folders) {
  static const int kinds[] = {0, 1, 4};
  static const char* const extensions[] = {"txt", "csv", "dll"};
  constexpr int kTop = 20;
  Random r{20270104};
  PayloadSummary summary;
  for (int i = 0; i < files; ++i) {
    int k = static_cast<int>(r.Next() % 3);
    size_t size = 1024 + static_cast<size_t>(r.Next() % (7u << 10));
    char name[96];
    int f = i % folders;
    if (folders <= 1) {
      std::snprintf(name, sizeof name, "file%05d.%s", i, extensions[k]);
    } else if (f < kTop || folders <= kTop) {
      std::snprintf(name, sizeof name, "group%02d/file%05d.%s", f % kTop, i, extensions[k]);
    } else {
      // The rest beneath the top folders: 220 folders are 20 and 200 below them.
      std::snprintf(name, sizeof name, "group%02d/folder%03d/file%05d.%s", f % kTop, f, i, extensions[k]);
    }
    WriteKind(folder / name, kinds[k], size, r, &summary);
  }
  return summary;
}

}  // namespace kelbench
