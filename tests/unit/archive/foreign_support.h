// Wrapping another encoder's raw LZMA1 stream in our archive header.
#pragma once

#include "archive_test_support.h"

namespace kat {

inline fs::path DataPath(const char* sub) {
  std::string root = KEL_TEST_DATA;
#if defined(_WIN32)
  // Under Wine the build's Unix path is reached through drive Z:.
  if (!root.empty() && root[0] == '/') root = "Z:" + root;
#endif
  return fs::path(root) / sub;
}

// lzip: "LZIP", version 1, coded dictionary size; LZMA1 (lc 3, lp 0, pb 2)
// with end marker; a 20-byte trailer (CRC, data size, member size).
inline Bytes ArchiveFromLzip(const Bytes& lz) {
  EXPECT_GE(lz.size(), 26u);
  EXPECT_EQ(0, std::memcmp(lz.data(), "LZIP\x01", 5));
  uint8_t coded = lz[5];
  uint32_t dict = 1u << (coded & 0x1F);
  dict -= (dict / 16) * (coded >> 5);
  ArchiveSpec spec;
  spec.PropertiesByte = 0x5D;
  spec.DictionarySize = dict;
  return ArchiveBytes(spec, Bytes(lz.begin() + 6, lz.end() - 20));
}

// lzma_alone: properties byte, dictionary size, 64-bit size (all ones with an
// end marker), then the raw stream.
inline Bytes ArchiveFromLzmaAlone(const Bytes& alone) {
  EXPECT_GE(alone.size(), 14u);
  EXPECT_EQ(LoadU64(&alone[5]), UINT64_MAX) << "written without -eos?";
  ArchiveSpec spec;
  spec.PropertiesByte = alone[0];
  spec.DictionarySize = LoadU32(&alone[1]);
  return ArchiveBytes(spec, Bytes(alone.begin() + 13, alone.end()));
}

}  // namespace kat
