// Archives whose LZMA1 stream another encoder wrote: lzip and the LZMA SDK's
// lzma_alone, one row each. Every row decodes its fixture (tests/data/archive,
// see its README) on both builds. On the host, where the platform layer can
// cut each ReadFile short so that every block boundary falls somewhere else
// in the stream, the fixture is read one byte at a time as well, and the
// installed program compresses a larger mixed entry stream at test time.
#include <cstdlib>

#include "archive_test_support.h"
#if !defined(_WIN32)
#include "kel/fault.h"
#endif

using namespace kat;

namespace {

fs::path Data(const char* name) {
  std::string root = KEL_TEST_DATA;
#if defined(_WIN32)
  // Under Wine the build's Unix path is reached through drive Z:.
  if (!root.empty() && root[0] == '/') root = "Z:" + root;
#endif
  return fs::path(root) / "archive" / name;
}

// lzip: "LZIP", version 1, coded dictionary size; LZMA1 (lc 3, lp 0, pb 2)
// with end marker; a 20-byte trailer (CRC, data size, member size).
Bytes ArchiveFromLzip(const Bytes& lz) {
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
Bytes ArchiveFromLzmaAlone(const Bytes& alone) {
  EXPECT_GE(alone.size(), 14u);
  EXPECT_EQ(LoadU64(&alone[5]), UINT64_MAX) << "written without -eos?";
  ArchiveSpec spec;
  spec.PropertiesByte = alone[0];
  spec.DictionarySize = LoadU32(&alone[1]);
  return ArchiveBytes(spec, Bytes(alone.begin() + 13, alone.end()));
}

struct Encoder {
  const char* Program;
  const char* Fixture;
  Bytes (*ToArchive)(const Bytes&);
  // The shell command that writes `in`, compressed in the fixture's format, to `out`.
  std::string (*Command)(const std::string& in, const std::string& out);
};

void PrintTo(const Encoder& encoder, std::ostream* os) { *os << encoder.Program; }

const Encoder kEncoders[] = {
    {"lzip", "foreign.lz", ArchiveFromLzip,
     [](const std::string& in, const std::string& out) { return "lzip -6 -c " + in + " > " + out; }},
    {"lzma_alone", "foreign.lzma", ArchiveFromLzmaAlone,
     [](const std::string& in, const std::string& out) {
       return "lzma_alone e " + in + " " + out + " -eos >/dev/null 2>&1";
     }},
};

// Every later ReadFile moves at most `limit` bytes, where the platform layer
// can make it (the host); Windows reads whole requests.
#if defined(_WIN32)
constexpr DWORD kWholeReads = 0;
const DWORD kFixtureReads[] = {kWholeReads};
void LimitReads(DWORD) {}
#else
constexpr DWORD kWholeReads = KelNoLimit;
const DWORD kFixtureReads[] = {kWholeReads, 1};
void LimitReads(DWORD limit) { KelFaultLimitTransfer(KelOp::ReadFile, limit); }
#endif

// Reads `archive` entry by entry under reads of `limit` bytes and compares
// each header and each file with `entryStream`, the bytes the archive decodes
// to; then the end marker, after `entries` entries.
void ExpectEntriesOf(const fs::path& archive, const Bytes& entryStream, int entries, DWORD limit,
                     const TempDir& dir) {
  SCOPED_TRACE(testing::Message() << "reads of " << limit);
  LimitReads(limit);
  Reader reader;
  ASSERT_EQ(reader.Open(archive), ERROR_SUCCESS);
  size_t at = 0;
  int read = 0;
  while (at < entryStream.size()) {
    ASSERT_LE(at + 64, entryStream.size());
    uint64_t size = LoadU64(&entryStream[at + 16]);
    EntryHeader header;
    ASSERT_EQ(ReadEntryHeader(reader.r, &header), ERROR_SUCCESS) << "entry " << read;
    EXPECT_EQ(0, std::memcmp(&header, &entryStream[at], 64)) << "entry " << read;
    fs::path out = dir / ("entry" + std::to_string(read) + "-" + std::to_string(limit));
    ASSERT_EQ(ExtractEntryToFile(reader.r, &header, Wide(out).c_str()), ERROR_SUCCESS)
        << "entry " << read;
    at += 64;
    EXPECT_EQ(ReadAll(out), Bytes(entryStream.begin() + static_cast<long>(at),
                                  entryStream.begin() + static_cast<long>(at + size)))
        << "entry " << read;
    at += size;
    ++read;
  }
  EntryHeader header;
  EXPECT_EQ(ReadEntryHeader(reader.r, &header), ERROR_READ_FAULT);
  ArchiveStreamInfo stream;
  ASSERT_EQ(QueryArchiveStream(reader.r, &stream), ERROR_SUCCESS);
  EXPECT_TRUE(stream.EndMarkerReached);
  EXPECT_EQ(read, entries);
  LimitReads(kWholeReads);
}

class ForeignEncoders : public testing::TestWithParam<Encoder> {
 protected:
  void SetUp() override {
    entryStream_ = ReadAll(Data("entrystream.bin"));
    ASSERT_EQ(entryStream_.size(), 32022u) << Data("entrystream.bin");
    WriteAll(archive_, GetParam().ToArchive(ReadAll(Data(GetParam().Fixture))));
  }
  void TearDown() override { LimitReads(kWholeReads); }

  TempDir dir_;
  fs::path archive_ = dir_ / "fixture.kla";
  Bytes entryStream_;
};

TEST_P(ForeignEncoders, FixtureExtractsToTheExactBytes) {
  for (DWORD limit : kFixtureReads) ExpectEntriesOf(archive_, entryStream_, 2, limit, dir_);
}

TEST_P(ForeignEncoders, FixtureEntryIsFoundById) {
  for (DWORD limit : kFixtureReads) {
    SCOPED_TRACE(testing::Message() << "reads of " << limit);
    fs::path out = dir_ / ("second-" + std::to_string(limit));
    LimitReads(limit);
    ASSERT_EQ(ExtractEntry(Wide(archive_).c_str(), 0, 0x102, Wide(out).c_str()), ERROR_SUCCESS);
    LimitReads(kWholeReads);
    EXPECT_EQ(ReadAll(out), Bytes(entryStream_.end() - 3001, entryStream_.end()));
    EXPECT_EQ(FileTimeOf(out), 0x01D9123456789ABCull);
  }
}

#if !defined(_WIN32)
bool Have(const char* program) {
  std::string command = std::string("command -v ") + program + " >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

Bytes MixedEntryStream() {
  Bytes code;
  for (int i = 0; code.size() < 500000; ++i) {
    std::string line = "static int function_" + std::to_string(i % 977) + "(int x) { return x * " +
                       std::to_string(i) + " + table[" + std::to_string(i % 31) + "]; }\n";
    code.insert(code.end(), line.begin(), line.end());
  }
  Bytes stream;
  uint64_t id = 0x200;
  for (const Bytes& d : {Pattern(700000, 1), Pattern(300001, 2, true), code, Bytes()}) {
    Append(stream, Entry(id++, d));
  }
  return stream;
}

TEST_P(ForeignEncoders, ProgramOutputExtractsUnderEveryReadSize) {
  const Encoder& encoder = GetParam();
  if (!Have(encoder.Program)) GTEST_SKIP() << encoder.Program << " is not installed";
  Bytes stream = MixedEntryStream();
  WriteAll(dir_ / "entrystream.bin", stream);
  std::string command = encoder.Command((dir_ / "entrystream.bin").string(), (dir_ / "s.out").string());
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  WriteAll(dir_ / "s.kla", encoder.ToArchive(ReadAll(dir_ / "s.out")));
  for (DWORD limit : {7u, 4093u, 65536u + 13, KelNoLimit}) {
    ExpectEntriesOf(dir_ / "s.kla", stream, 4, limit, dir_);
  }
}
#endif

INSTANTIATE_TEST_SUITE_P(Encoders, ForeignEncoders, testing::ValuesIn(kEncoders),
                         testing::PrintToStringParamName());

}  // namespace
