// Archives whose LZMA1 stream another encoder wrote: lzip and the LZMA SDK's
// lzma_alone (fixtures in tests/data/archive, see its README).
#include "archive_test_support.h"
#include "foreign_support.h"

using namespace kat;

namespace {

fs::path Data(const char* name) { return DataPath("archive") / name; }

void ExpectEntriesOf(const fs::path& archive, const Bytes& entryStream) {
  // Walk the entry stream that the fixture holds and compare every entry.
  size_t at = 0;
  Reader reader;
  ASSERT_EQ(reader.Open(archive), ERROR_SUCCESS);
  TempDir dir;
  int entries = 0;
  while (at < entryStream.size()) {
    ASSERT_LE(at + 64, entryStream.size());
    uint64_t size = LoadU64(&entryStream[at + 16]);
    EntryHeader header;
    ASSERT_EQ(ReadEntryHeader(reader.r, &header), ERROR_SUCCESS);
    EXPECT_EQ(0, std::memcmp(&header, &entryStream[at], 64));
    fs::path out = dir / ("entry" + std::to_string(entries++));
    ASSERT_EQ(ExtractEntryToFile(reader.r, &header, Wide(out).c_str()), ERROR_SUCCESS);
    at += 64;
    EXPECT_EQ(ReadAll(out), Bytes(entryStream.begin() + static_cast<long>(at),
                                  entryStream.begin() + static_cast<long>(at + size)));
    at += size;
  }
  EntryHeader header;
  EXPECT_EQ(ReadEntryHeader(reader.r, &header), ERROR_READ_FAULT);
  ArchiveStreamInfo info;
  ASSERT_EQ(QueryArchiveStream(reader.r, &info), ERROR_SUCCESS);
  EXPECT_TRUE(info.EndMarkerReached);
  EXPECT_EQ(entries, 2);
}

TEST(ForeignEncoders, LzipStreamExtractsToTheExactBytes) {
  Bytes entryStream = ReadAll(Data("entrystream.bin"));
  ASSERT_EQ(entryStream.size(), 32022u) << Data("entrystream.bin");
  TempDir dir;
  WriteAll(dir / "lzip.kla", ArchiveFromLzip(ReadAll(Data("foreign.lz"))));
  ExpectEntriesOf(dir / "lzip.kla", entryStream);
}

TEST(ForeignEncoders, LzmaAloneStreamExtractsToTheExactBytes) {
  Bytes entryStream = ReadAll(Data("entrystream.bin"));
  TempDir dir;
  WriteAll(dir / "alone.kla", ArchiveFromLzmaAlone(ReadAll(Data("foreign.lzma"))));
  ExpectEntriesOf(dir / "alone.kla", entryStream);
}

TEST(ForeignEncoders, FindEntryInAForeignStream) {
  Bytes entryStream = ReadAll(Data("entrystream.bin"));
  TempDir dir;
  WriteAll(dir / "lzip.kla", ArchiveFromLzip(ReadAll(Data("foreign.lz"))));
  fs::path out = dir / "second";
  ASSERT_EQ(ExtractEntry(Wide(dir / "lzip.kla").c_str(), 0, 0x102, Wide(out).c_str()),
            ERROR_SUCCESS);
  EXPECT_EQ(ReadAll(out), Bytes(entryStream.end() - 3001, entryStream.end()));
  EXPECT_EQ(FileTimeOf(out), 0x01D9123456789ABCull);
}

}  // namespace
