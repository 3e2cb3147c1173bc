// Foreign encoders run at test time on a larger mixed entry stream, and the
// decoder fed in odd-sized pieces: ReadFile is limited to a few bytes per
// call, so every block boundary falls somewhere else in the stream.
#include <cstdlib>

#include "archive_test_support.h"
#include "foreign_support.h"
#include "kel/fault.h"

using namespace kat;

namespace {

// The command -v lookup exits with zero only when the shell finds the program, so a machine
// without the encoder skips the test instead of failing it.
bool Have(const char* tool) {
  std::string command = std::string("command -v ") + tool + " >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

// Returns the four entries, headers and data, as one run of bytes and leaves the bare contents in
// datas for comparison with the extracted files. Ids count up from 0x200.
Bytes MixedEntryStream(std::vector<Bytes>* datas) {
  Bytes code;
  for (int i = 0; code.size() < 500000; ++i) {
    std::string line = "static int function_" + std::to_string(i % 977) + "(int x) { return x * " +
                       std::to_string(i) + " + table[" + std::to_string(i % 31) + "]; }\n";
    code.insert(code.end(), line.begin(), line.end());
  }
  *datas = {Pattern(700000, 1), Pattern(300001, 2, true), code, {}};
  Bytes stream;
  uint64_t id = 0x200;
  for (const Bytes& d : *datas) Append(stream, Entry(id++, d));
  return stream;
}

void ExpectExtractsUnderEveryReadSize(const fs::path& archive, const std::vector<Bytes>& datas,
                                      const TempDir& dir) {
  // At 7 bytes a read, the 77 bytes before the compressed stream alone take 11 reads; 65536 + 13
  // lies just above 64 KiB; KelNoLimit leaves the requests whole.
  for (DWORD limit : {7u, 4093u, 65536u + 13, KelNoLimit}) {
    KelFaultReset();
    KelFaultLimitTransfer(KelOp::ReadFile, limit);
    Reader reader;
    ASSERT_EQ(reader.Open(archive), ERROR_SUCCESS) << limit;
    for (size_t i = 0; i < datas.size(); ++i) {
      EntryHeader header;
      ASSERT_EQ(ReadEntryHeader(reader.r, &header), ERROR_SUCCESS) << limit;
      // One destination serves all entries and rounds, so the empty fourth entry passes only if
      // the extraction truncates the text that the third one left there.
      fs::path out = dir / "out";
      ASSERT_EQ(ExtractEntryToFile(reader.r, &header, Wide(out).c_str()), ERROR_SUCCESS) << limit;
      EXPECT_EQ(ReadAll(out), datas[i]) << "entry " << i << ", reads of " << limit;
    }
    EntryHeader header;
    EXPECT_EQ(ReadEntryHeader(reader.r, &header), ERROR_READ_FAULT);
  }
  // An ASSERT that fails returns before this line; TearDown then lifts the limit.
  KelFaultReset();
}

class ForeignTools : public testing::Test {
 protected:
  void SetUp() override {
    KelFaultReset();
    stream = MixedEntryStream(&datas);
    WriteAll(dir / "entrystream.bin", stream);
  }
  void TearDown() override { KelFaultReset(); }
  TempDir dir;
  std::vector<Bytes> datas;
  Bytes stream;
};

TEST_F(ForeignTools, Lzip) {
  if (!Have("lzip")) GTEST_SKIP() << "lzip is not installed";
  std::string command = "lzip -6 -c " + (dir / "entrystream.bin").string() + " > " +
                        (dir / "s.lz").string();
  ASSERT_EQ(std::system(command.c_str()), 0);
  WriteAll(dir / "s.kla", ArchiveFromLzip(ReadAll(dir / "s.lz")));
  ExpectExtractsUnderEveryReadSize(dir / "s.kla", datas, dir);
}

TEST_F(ForeignTools, LzmaAloneWithEndMarker) {
  if (!Have("lzma_alone")) GTEST_SKIP() << "lzma_alone is not installed";
  // With -eos the encoder closes the stream with an end marker, which the helper's last header
  // read relies on.
  std::string command = "lzma_alone e " + (dir / "entrystream.bin").string() + " " +
                        (dir / "s.lzma").string() + " -eos >/dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0);
  WriteAll(dir / "s.kla", ArchiveFromLzmaAlone(ReadAll(dir / "s.lzma")));
  ExpectExtractsUnderEveryReadSize(dir / "s.kla", datas, dir);
}

// One byte per ReadFile through a whole (small) foreign stream.
TEST(ForeignFixtures, OneByteReads) {
  KelFaultReset();
  TempDir dir;
  Bytes entryStream = ReadAll(DataPath("archive") / "entrystream.bin");
  WriteAll(dir / "a.kla", ArchiveFromLzmaAlone(ReadAll(DataPath("archive") / "foreign.lzma")));
  // Set only now, so that just the extraction runs under the limit.
  KelFaultLimitTransfer(KelOp::ReadFile, 1);
  fs::path out = dir / "out";
  // Entry 0x102 holds the last 3001 bytes of the entry stream, so the decoder has to pass
  // everything before it first.
  ASSERT_EQ(ExtractEntry(Wide(dir / "a.kla").c_str(), 0, 0x102, Wide(out).c_str()), ERROR_SUCCESS);
  KelFaultReset();
  EXPECT_EQ(ReadAll(out), Bytes(entryStream.end() - 3001, entryStream.end()));
}

}  // namespace
