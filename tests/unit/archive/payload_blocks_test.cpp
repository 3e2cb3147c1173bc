// A payload in blocks: the index's text, the walk of the entries across the
// archives with one reader, and the decoding of the blocks on several
// threads, over real files (host and Wine).
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "archive_test_support.h"
#include "kel/manifest_writer.h"
#include "kel/payload_blocks.h"

using namespace kat;

namespace {

std::string Text(const std::string& lines) { return "KEL-BLOCKS 1\n" + lines; }

DWORD Parse(const std::string& text, std::vector<PayloadBlock>* blocks) {
  DWORD count = 0;
  const BYTE* data = reinterpret_cast<const BYTE*>(text.data());
  DWORD result = ParsePayloadBlocks(data, static_cast<DWORD>(text.size()), nullptr, 0, &count);
  if (result != ERROR_SUCCESS) return result;
  blocks->assign(count, PayloadBlock{});
  return ParsePayloadBlocks(data, static_cast<DWORD>(text.size()), blocks->data(), count, &count);
}

TEST(PayloadBlockIndex, ReadsWhatTheWriterWrites) {
  std::vector<PayloadBlock> written = {{1, 0}, {3, 16777216}, {4294967295u, 1ull << 63}};
  std::vector<PayloadBlock> read;
  ASSERT_EQ(Parse(WritePayloadBlocks(written), &read), ERROR_SUCCESS);
  ASSERT_EQ(read.size(), written.size());
  for (size_t i = 0; i < read.size(); ++i) {
    EXPECT_EQ(read[i].Entries, written[i].Entries);
    EXPECT_EQ(read[i].Bytes, written[i].Bytes);
  }
  EXPECT_EQ(Parse(Text(""), &read), ERROR_SUCCESS);
  EXPECT_TRUE(read.empty());
}

TEST(PayloadBlockIndex, RefusesWhatIsNotAnIndex) {
  std::string many;
  for (DWORD i = 0; i <= PayloadBlockLimit; ++i) many += "1\t1\n";
  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"another header", "KEL-BLOCKS 2\n1\t1\n"},
      {"no line feed after the header", "KEL-BLOCKS 1"},
      {"a block of no entries", Text("0\t5\n")},
      {"a line without its line feed", Text("1\t5")},
      {"no tab", Text("1 5\n")},
      {"a sign", Text("+1\t5\n")},
      {"an empty field", Text("\t5\n")},
      {"more entries than 32 bits", Text("4294967296\t5\n")},
      {"bytes past 64 bits", Text("1\t18446744073709551616\n")},
      {"a sum of bytes past 64 bits", Text("1\t18446744073709551615\n1\t1\n")},
      {"a carriage return", Text("1\t5\r\n")},
      {"more lines than the limit", Text(many)},
  };
  for (const auto& c : cases) {
    std::vector<PayloadBlock> read;
    EXPECT_EQ(Parse(c.text, &read), ERROR_INVALID_DATA) << c.what;
  }
  std::string two = Text("1\t1\n2\t2\n");
  PayloadBlock one[1];
  DWORD count = 0;
  EXPECT_EQ(ParsePayloadBlocks(reinterpret_cast<const BYTE*>(two.data()), static_cast<DWORD>(two.size()), one, 1,
                               &count),
            ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(count, 2u);
}

TEST(PayloadBlockIndex, TheFirstArchiveKeepsTheFilesTheIndexLeaves) {
  std::string text = Text("2\t10\n3\t20\n");
  const BYTE* data = reinterpret_cast<const BYTE*>(text.data());
  PayloadBlockIndex index = {};
  uint64_t first = 0;
  ASSERT_EQ(ReadPayloadBlockIndex(data, static_cast<DWORD>(text.size()), 7, &index, &first), ERROR_SUCCESS);
  EXPECT_EQ(index.Count, 2u);
  EXPECT_EQ(first, 2u);
  ReleasePayloadBlockIndex(&index);
  EXPECT_EQ(ReadPayloadBlockIndex(data, static_cast<DWORD>(text.size()), 4, &index, &first), ERROR_INVALID_DATA);
  EXPECT_EQ(index.Items, nullptr);
  ASSERT_EQ(ReadPayloadBlockIndex(nullptr, 0, 4, &index, &first), ERROR_SUCCESS);
  EXPECT_EQ(index.Count, 0u);
  EXPECT_EQ(first, 4u);
}

// A first archive of two entries (the manifest's place) and files in
// archives of their own behind it, written one after another in one file.
class Blocks : public testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_ / "payload.bin";
    WriteFile(std::vector<std::vector<uint64_t>>{{1, 2, 3}, {4}, {5, 6}});
  }

  Bytes Data(uint64_t id) { return Pattern(20000 + id * 3000, static_cast<uint32_t>(id), id % 2 == 0); }

  // `blocks[0]` goes into the first archive behind its two leading entries.
  void WriteFile(const std::vector<std::vector<uint64_t>>& blocks, const std::set<size_t>& extra = {}) {
    Bytes file;
    index_.clear();
    starts_.clear();
    std::vector<Bytes> keep;
    for (size_t b = 0; b < blocks.size(); ++b) {
      std::vector<uint64_t> ids = blocks[b];
      if (b == 0) ids.insert(ids.begin(), {900, 901});
      if (extra.count(b) != 0) ids.push_back(999);
      std::vector<ArchiveWriterEntry> entries;
      for (uint64_t id : ids) {
        keep.push_back(Data(id));
        ArchiveWriterEntry e{};
        e.Id = id;
        e.Data = keep.back().data();
        e.DataSize = keep.back().size();
        entries.push_back(e);
      }
      fs::path part = dir_ / ("part" + std::to_string(b));
      ArchiveWriterOptions options;
      InitArchiveWriterOptions(&options);
      options.DictionarySize = 1u << 16;
      ASSERT_EQ(WriteArchiveFile(Wide(part).c_str(), entries.data(), static_cast<DWORD>(entries.size()), &options,
                                 nullptr),
                ERROR_SUCCESS);
      starts_.push_back(file.size());
      Append(file, ReadAll(part));
      if (b >= 1) {
        PayloadBlock block{static_cast<DWORD>(blocks[b].size()), 0};
        for (uint64_t id : blocks[b]) block.Bytes += Data(id).size();
        index_.push_back(block);
      }
    }
    WriteAll(path_, file);
  }

  // The index over index_, and the files the first archive keeps.
  void Index(PayloadBlockIndex* index, uint64_t* first, uint64_t files = 6) {
    std::string text = WritePayloadBlocks(index_);
    ASSERT_EQ(ReadPayloadBlockIndex(reinterpret_cast<const BYTE*>(text.data()), static_cast<DWORD>(text.size()),
                                    files, index, first),
              ERROR_SUCCESS);
  }

  // A reader over the file standing after the first archive's two leading
  // entries.
  HANDLE OpenAfterLead(ArchiveReader* reader) {
    HANDLE file = CreateFileW(Wide(path_).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(file, INVALID_HANDLE_VALUE);
    EXPECT_EQ(OpenArchiveOnFile(reader, file, 0), ERROR_SUCCESS);
    for (int i = 0; i < 2; ++i) {
      EntryHeader header;
      EXPECT_EQ(ReadEntryHeader(reader, &header), ERROR_SUCCESS);
      EXPECT_EQ(SkipEntry(reader, &header), ERROR_SUCCESS);
    }
    return file;
  }

  // The code of the walk's fifth entry, the first of the third archive,
  // after the four before it.
  DWORD FifthEntry() {
    Reader reader;
    HANDLE file = OpenAfterLead(reader.r);
    PayloadBlockIndex index = {};
    uint64_t first = 0;
    Index(&index, &first);
    PayloadBlockCursor cursor;
    BeginPayloadBlocks(&cursor, reader.r, file, 0, &index, first);
    EntryHeader header;
    DWORD result = ERROR_SUCCESS;
    for (int i = 0; i < 4 && result == ERROR_SUCCESS; ++i) {
      result = NextPayloadEntry(&cursor, &header);
      if (result == ERROR_SUCCESS) result = SkipEntry(reader.r, &header);
    }
    EXPECT_EQ(result, ERROR_SUCCESS);
    if (result == ERROR_SUCCESS) result = NextPayloadEntry(&cursor, &header);
    ReleasePayloadBlockIndex(&index);
    CloseArchive(reader.r);
    CloseHandle(file);
    return result;
  }

  TempDir dir_;
  fs::path path_;
  std::vector<PayloadBlock> index_;
  std::vector<uint64_t> starts_;
};

TEST_F(Blocks, OneReaderWalksTheEntriesAcrossTheArchives) {
  Reader reader;
  HANDLE file = OpenAfterLead(reader.r);
  PayloadBlockIndex index = {};
  uint64_t first = 0;
  Index(&index, &first);
  EXPECT_EQ(first, 3u);
  PayloadBlockCursor cursor;
  BeginPayloadBlocks(&cursor, reader.r, file, 0, &index, first);
  for (uint64_t id = 1; id <= 6; ++id) {
    EntryHeader header;
    ASSERT_EQ(NextPayloadEntry(&cursor, &header), ERROR_SUCCESS) << id;
    EXPECT_EQ(GetEntryId(header), id);
    Bytes got;
    auto collect = [](void* context, const BYTE* bytes, DWORD length) -> DWORD {
      static_cast<Bytes*>(context)->insert(static_cast<Bytes*>(context)->end(), bytes, bytes + length);
      return ERROR_SUCCESS;
    };
    ASSERT_EQ(ReadEntryData(reader.r, &header, collect, &got), ERROR_SUCCESS);
    EXPECT_EQ(got, Data(id));
  }
  // Past the last share the walk reads on in the last archive: its end.
  EntryHeader header;
  EXPECT_EQ(NextPayloadEntry(&cursor, &header), ERROR_READ_FAULT);
  ReleasePayloadBlockIndex(&index);
  CloseArchive(reader.r);
  CloseHandle(file);
}

TEST_F(Blocks, AnArchiveThatHoldsMoreThanItsShareIsRefused) {
  WriteFile({{1, 2, 3}, {4}, {5, 6}}, {1});
  EXPECT_EQ(FifthEntry(), ERROR_INVALID_DATA);
}

TEST_F(Blocks, AHeaderWhoseLengthDisagreesWithItsStreamIsRefused) {
  // The second archive's ArchiveLength one byte short: the third would be
  // looked for in the wrong place.
  Bytes file = ReadAll(path_);
  uint64_t at = starts_[1] + offsetof(ArchiveHeader, ArchiveLength);
  StoreU64(file.data() + at, LoadU64(file.data() + at) - 1);
  WriteAll(path_, file);
  EXPECT_EQ(FifthEntry(), ERROR_INVALID_DATA);
}

// What the workers saw: each file once, in its block's order, its bytes whole.
struct Seen {
  std::mutex Lock;
  std::map<uint64_t, Bytes> Files;
  std::function<DWORD(uint64_t)> Fail;  // a file's code, or 0
  std::atomic<int> Ticks{0};
  bool StopAtTick = false;
};

DWORD SeeEntry(void* context, uint64_t file, ArchiveReader* reader, const EntryHeader* header) {
  Seen* seen = static_cast<Seen*>(context);
  if (seen->Fail) {
    DWORD code = seen->Fail(file);
    if (code != ERROR_SUCCESS) return code;
  }
  Bytes got;
  auto collect = [](void* c, const BYTE* bytes, DWORD length) -> DWORD {
    static_cast<Bytes*>(c)->insert(static_cast<Bytes*>(c)->end(), bytes, bytes + length);
    return ERROR_SUCCESS;
  };
  DWORD result = ReadEntryData(reader, header, collect, &got);
  std::lock_guard<std::mutex> hold(seen->Lock);
  EXPECT_TRUE(seen->Files.emplace(file, got).second) << "file " << file << " twice";
  EXPECT_EQ(GetEntryId(*header), file + 1);
  return result;
}

BOOL TickSeen(void* context) {
  Seen* seen = static_cast<Seen*>(context);
  ++seen->Ticks;
  return seen->StopAtTick ? FALSE : TRUE;
}

class DecodedBlocks : public Blocks {
 protected:
  void SetUp() override {
    path_ = dir_ / "payload.bin";
    WriteFile({{}, {1, 2}, {3}, {4, 5}, {6}});
  }

  DWORD Decode(Seen* seen, DWORD threads, uint64_t* failed) {
    Reader reader;
    HANDLE file = OpenAfterLead(reader.r);
    PayloadBlockIndex index = {};
    uint64_t first = 0;
    Index(&index, &first);
    EXPECT_EQ(first, 0u);
    PayloadDecodeRequest request = {reader.r, file, 0, &index, threads, SeeEntry, TickSeen, seen};
    DWORD result = DecodePayloadBlocks(&request, failed);
    ReleasePayloadBlockIndex(&index);
    CloseArchive(reader.r);
    CloseHandle(file);
    return result;
  }
};

TEST_F(DecodedBlocks, EveryThreadCountDecodesEveryFileOnce) {
  for (DWORD threads : {1u, 2u, 3u, 16u}) {
    Seen seen;
    uint64_t failed = 0;
    ASSERT_EQ(Decode(&seen, threads, &failed), ERROR_SUCCESS) << threads;
    EXPECT_EQ(failed, UINT64_MAX);
    ASSERT_EQ(seen.Files.size(), 6u) << threads;
    for (uint64_t file = 0; file < 6; ++file) EXPECT_EQ(seen.Files[file], Data(file + 1)) << file;
  }
}

TEST_F(DecodedBlocks, TheEarliestFailureIsTheOneReturned) {
  const struct {
    const char* what;
    std::function<DWORD(uint64_t)> fail;
    DWORD code;
    uint64_t file;
  } cases[] = {
      {"one file", [](uint64_t f) -> DWORD { return f == 3 ? ERROR_CRC : ERROR_SUCCESS; }, ERROR_CRC, 3},
      {"two files, the later first in time",
       [](uint64_t f) -> DWORD { return f == 5 ? ERROR_DISK_FULL : f == 2 ? ERROR_ACCESS_DENIED : ERROR_SUCCESS; }, 5, 2},
  };
  for (const auto& c : cases) {
    for (DWORD threads : {1u, 4u}) {
      Seen seen;
      seen.Fail = c.fail;
      uint64_t failed = 0;
      DWORD result = Decode(&seen, threads, &failed);
      // With several workers a later block may fail first and stop the
      // earlier one, whose own failure then never comes: either is a file
      // of a block that failed, never a stop.
      if (threads == 1 || result == c.code) {
        EXPECT_EQ(result, c.code) << c.what;
        EXPECT_EQ(failed, c.file) << c.what;
      } else {
        EXPECT_NE(result, ERROR_CANCELLED) << c.what;
        EXPECT_NE(result, ERROR_SUCCESS) << c.what;
      }
    }
  }
}

TEST_F(DecodedBlocks, ATickThatAsksToStopStopsTheWorkers) {
  Seen seen;
  // The first file takes long enough for a tick to come.
  seen.Fail = [](uint64_t f) -> DWORD {
    if (f == 0) std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return ERROR_SUCCESS;
  };
  seen.StopAtTick = true;
  uint64_t failed = 0;
  EXPECT_EQ(Decode(&seen, 1, &failed), ERROR_CANCELLED);
  EXPECT_EQ(failed, 1u);
  EXPECT_GE(seen.Ticks, 1);
  EXPECT_LT(seen.Files.size(), 6u);
}

}  // namespace

namespace {

// Blocks of a large package lie past what a 32-bit distance reaches: an
// archive 5 GiB into a (sparse) file opens and reads there.
TEST(LargeOffsets, AnArchivePastFourGiBOpens) {
  TempDir dir;
  fs::path path = dir / "sparse.bin";
  Bytes data = Pattern(5000);
  ArchiveWriterEntry e{};
  e.Id = 7;
  e.Data = data.data();
  e.DataSize = data.size();
  ArchiveWriterOptions options;
  InitArchiveWriterOptions(&options);
  options.DictionarySize = 1u << 16;
  fs::path one = dir / "one.bin";
  ASSERT_EQ(WriteArchiveFile(Wide(one).c_str(), &e, 1, &options, nullptr), ERROR_SUCCESS);
  Bytes archive = ReadAll(one);
  const uint64_t at = (5ull << 30) + 3;
  HANDLE file = CreateFileW(Wide(path).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  LONG high = static_cast<LONG>(at >> 32);
  ASSERT_EQ(SetFilePointer(file, static_cast<LONG>(static_cast<DWORD>(at)), &high, FILE_BEGIN),
            static_cast<DWORD>(at));
  DWORD written = 0;
  ASSERT_TRUE(WriteFile(file, archive.data(), static_cast<DWORD>(archive.size()), &written, nullptr));
  Reader reader;
  ASSERT_EQ(OpenArchiveOnFileAt(reader.r, file, at), ERROR_SUCCESS);
  EntryHeader header;
  ASSERT_EQ(ReadEntryHeader(reader.r, &header), ERROR_SUCCESS);
  EXPECT_EQ(GetEntryId(header), 7u);
  // One byte off is not an archive.
  EXPECT_EQ(OpenArchiveOnFileAt(reader.r, file, at + 1), ERROR_INVALID_DATA);
  CloseArchive(reader.r);
  CloseHandle(file);
}

}  // namespace
