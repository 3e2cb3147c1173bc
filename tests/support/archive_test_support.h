// Building blocks for the archive tests: temporary files, crafted archives
// (any header, check block and properties around a raw LZMA1 stream of any
// entry-stream bytes) and byte patterns.
#pragma once

#include <lzma.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kel/archive.h"
#include "kel/archive_writer.h"
#include "temp_dir.h"

namespace kat {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using WideString = std::basic_string<WCHAR>;

// Converts each UTF-16 unit to one WCHAR, so a surrogate pair stays two units.
inline WideString Wide(const fs::path& path) {
  std::u16string u = path.u16string();
  return WideString(u.begin(), u.end());
}

// A file that cannot be opened reads as empty bytes, so a test that must tell missing from empty
// has to check existence itself.
inline Bytes ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Replaces earlier content. The parent folder must exist already, since ofstream creates no
// folders.
inline void WriteAll(const fs::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// `to` and `more` must be different vectors: insert may not take its range from the vector it
// grows.
inline void Append(Bytes& to, const Bytes& more) { to.insert(to.end(), more.begin(), more.end()); }

// A folder of its own for each test, named after the test for finding it
// while debugging.
class TempDir : public keltest::TempDir {
 public:
  TempDir() : keltest::TempDir(TestName()) {}

 private:
  // Static because it runs before the base class is constructed. It needs a running test: outside
  // one, current_test_info() is null.
  static std::string TestName() {
    const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
    return std::string("archive-") + info->test_suite_name() + "-" + info->name();
  }
};

// Deterministic bytes: `text` looks like prose, `noise` like compressed data.
inline Bytes Pattern(size_t size, uint32_t seed = 1, bool noise = false) {
  static const char* words[] = {"archive ", "entry ", "stream ", "decoder ", "the ", "of ",
                                "kel ", "loader\n", "data ", "block "};
  Bytes out;
  out.reserve(size);
  // The xorshift steps below would keep a zero state at zero for ever; the + 1 gives seed 0 a
  // state of 1.
  uint32_t x = seed * 2654435761u + 1;
  while (out.size() < size) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    if (noise) {
      out.push_back(static_cast<uint8_t>(x));
    } else {
      // The modulus is the number of words above. The size test cuts the last word short, so the
      // result has exactly `size` bytes.
      for (const char* w = words[x % 10]; *w != '\0' && out.size() < size; ++w) {
        out.push_back(static_cast<uint8_t>(*w));
      }
    }
  }
  return out;
}

struct EntrySpec {
  uint64_t Id = 1;
  uint64_t Size = 0;  // the Size field; normally the data's size
  uint32_t Attributes = 0;
  uint64_t LastWriteTime = 0x01D9000000000000ull;
  uint32_t Reserved1 = 0;
  // Exactly four bytes are copied, so a replacement needs at least four characters.
  const char* Magic = "kle3";
};

inline Bytes EntryHeaderBytes(const EntrySpec& spec) {
  Bytes h(64, 0);
  std::memcpy(h.data(), spec.Magic, 4);
  StoreU32(h.data() + 4, spec.Reserved1);
  StoreU64(h.data() + 8, spec.Id);
  StoreU64(h.data() + 16, spec.Size);
  // Differs from the default LastWriteTime, so a reader that mixes up the two fields gives a
  // visibly wrong value. Bytes 44 to 63 stay zero.
  StoreU64(h.data() + 24, 0x01D8000000000001ull);
  StoreU64(h.data() + 32, spec.LastWriteTime);
  StoreU32(h.data() + 40, spec.Attributes);
  return h;
}

// An EntryHeader with Size = data.size(), then the data.
inline Bytes Entry(uint64_t id, const Bytes& data, uint32_t attributes = 0) {
  EntrySpec spec;
  spec.Id = id;
  spec.Size = data.size();
  spec.Attributes = attributes;
  Bytes out = EntryHeaderBytes(spec);
  Append(out, data);
  return out;
}

// Raw LZMA1 with end marker, as liblzma writes it.
inline Bytes RawLzma1(const Bytes& input, uint32_t lc = 3, uint32_t lp = 0, uint32_t pb = 2,
                      uint32_t dict = 1u << 20, uint32_t preset = 6) {
  lzma_options_lzma options;
  // The preset fills the whole structure, so it has to come before the overrides below.
  lzma_lzma_preset(&options, preset);
  options.lc = lc;
  options.lp = lp;
  options.pb = pb;
  options.dict_size = dict;
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  lzma_stream stream = LZMA_STREAM_INIT;
  // liblzma refuses lc + lp above 4. A failure is recorded but the function carries on, as
  // ASSERT_* would need a void return type.
  EXPECT_EQ(lzma_raw_encoder(&stream, filters), LZMA_OK);
  // Room for input that does not shrink, and for the end marker of an empty one: 1000 bytes get
  // 5596.
  Bytes out(input.size() + input.size() / 2 + 4096);
  stream.next_in = input.data();
  stream.avail_in = input.size();
  stream.next_out = out.data();
  stream.avail_out = out.size();
  lzma_ret r;
  // If the output buffer fills up, lzma_code ends the loop with LZMA_BUF_ERROR, which the check
  // below reports.
  while ((r = lzma_code(&stream, LZMA_FINISH)) == LZMA_OK) {
  }
  EXPECT_EQ(r, LZMA_STREAM_END);
  out.resize(stream.total_out);
  lzma_end(&stream);
  return out;
}

struct ArchiveSpec {
  const char* Magic = "kla3";
  uint32_t Version = ArchiveVersion;
  uint32_t Flags = 0;
  uint32_t CheckWord1 = 0x13572468;
  // The two words must XOR to CheckValue; changing only one of them makes a bad check block.
  uint32_t CheckWord2 = 0x13572468 ^ CheckValue;
  // Packs (pb * 5 + lp) * 9 + lc: 0x5D is 93, so lc 3, lp 0, pb 2.
  uint8_t PropertiesByte = 0x5D;
  uint32_t DictionarySize = 1u << 20;
  bool AutoLength = true;
  uint64_t ArchiveLength = 0;
  uint8_t Filler = 0;  // Prefix, Reserved1, Reserved2 and PackageCode
};

inline Bytes ArchiveBytes(const ArchiveSpec& spec, const Bytes& stream) {
  // Header of 64 bytes, check block of 8, properties of 5. Whatever is not stored below keeps the
  // filler.
  Bytes a(77, spec.Filler);
  std::memcpy(a.data() + 16, spec.Magic, 4);
  StoreU32(a.data() + 20, spec.Version);
  StoreU32(a.data() + 24, spec.Flags);
  // With AutoLength a stream of 100 bytes gives 177; ArchiveLength counts only when AutoLength is
  // false.
  StoreU64(a.data() + 32, spec.AutoLength ? 77 + stream.size() : spec.ArchiveLength);
  StoreU32(a.data() + 64, spec.CheckWord1);
  StoreU32(a.data() + 68, spec.CheckWord2);
  a[72] = spec.PropertiesByte;
  StoreU32(a.data() + 73, spec.DictionarySize);
  Append(a, stream);
  return a;
}

// The usual case: default header around liblzma's encoding of `entryStream`.
inline Bytes MakeArchive(const Bytes& entryStream, ArchiveSpec spec = ArchiveSpec()) {
  // The stream is encoded with the properties the header declares. A byte liblzma cannot encode,
  // such as 225 (pb 5), fails in RawLzma1; pair it with a ready stream through ArchiveBytes
  // instead. A dictionary below liblzma's minimum of 4096 is raised for the encoder only, and the
  // header keeps the small value.
  uint32_t byte = spec.PropertiesByte;
  return ArchiveBytes(spec, RawLzma1(entryStream, byte % 9, (byte / 9) % 5, byte / 45,
                                     spec.DictionarySize < 4096 ? 4096 : spec.DictionarySize));
}

inline FILETIME MakeFileTime(uint64_t value) {
  FILETIME t;
  t.dwLowDateTime = static_cast<DWORD>(value);
  t.dwHighDateTime = static_cast<DWORD>(value >> 32);
  return t;
}

// Last-write time as one 64-bit value, the inverse of MakeFileTime; 0 when the file cannot be
// opened or its time not read.
inline uint64_t FileTimeOf(const fs::path& path) {
  HANDLE h = CreateFileW(Wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return 0;
  FILETIME t{};
  GetFileTime(h, nullptr, nullptr, &t);
  CloseHandle(h);
  return (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

inline DWORD AttributesOf(const fs::path& path) { return GetFileAttributesW(Wide(path).c_str()); }

// An open reader that the test owns.
struct Reader {
  // Owned here and destroyed with the Reader, so do not copy a Reader: both copies would destroy
  // the same pointer.
  ArchiveReader* r = CreateArchiveReader();
  ~Reader() { DestroyArchiveReader(r); }
  DWORD Open(const fs::path& path, DWORD offset = 0) {
    return OpenArchive(r, Wide(path).c_str(), offset);
  }
};

}  // namespace kat
