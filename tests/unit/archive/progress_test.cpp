// The progress protocol: the messages posted to the window (recorded by the
// POSIX layer) and the calls of the callback.
#include "archive_test_support.h"
#include "kel/fault.h"

using namespace kat;

namespace {

// Never a real window: the POSIX layer only records what is posted, and Posted checks that each
// message carries this handle.
HWND const kWindow = reinterpret_cast<HWND>(static_cast<uintptr_t>(0x1234));

int g_calls = 0;
int g_stopAtCall = 0;  // the callback returns 0 on this call (1-based); 0: never

// The callback takes no arguments, so its count and its stop point live in globals, which SetUp
// clears before each test.
INT CALLBACK Callback() {
  ++g_calls;
  return g_calls == g_stopAtCall ? 0 : 1;
}

// Keeps the two parts that differ between messages. lParam is a number for chunks and results, but
// an address for names and sizes.
struct Message {
  UINT message;
  LPARAM lParam;
  bool operator==(const Message& o) const { return message == o.message && lParam == o.lParam; }
};

// std::hex sticks to the stream, so std::dec has to follow before lParam is printed.
std::ostream& operator<<(std::ostream& out, const Message& m) {
  return out << "{0x" << std::hex << m.message << std::dec << ", " << m.lParam << "}";
}

// Reads the record from its start without clearing it, so a test with two operations gets the
// messages of both in one list.
std::vector<Message> Posted() {
  std::vector<Message> out;
  for (unsigned i = 0; i < KelPostedCount(); ++i) {
    KelPostedMessage m = KelPosted(i);
    EXPECT_EQ(m.Window, kWindow);
    EXPECT_EQ(m.WParam, 0u);
    out.push_back({m.Message, m.LParam});
  }
  return out;
}

Message Done(DWORD code) { return {ProgressMsgDone, static_cast<LPARAM>(code)}; }
Message Chunk(DWORD bytes) { return {ProgressMsgChunk, static_cast<LPARAM>(bytes)}; }

class Progress : public testing::Test {
 protected:
  void SetUp() override {
    KelFaultReset();
    g_calls = 0;
    g_stopAtCall = 0;
  }
  void TearDown() override { KelFaultReset(); }

  // Progress is attached after the open. With window false the callback is still passed, which
  // lets a test show that it stays silent without a window.
  void Open(const Bytes& entryStream, bool window = true) {
    WriteAll(dir / "a.kla", MakeArchive(entryStream));
    ASSERT_EQ(reader.Open(dir / "a.kla"), ERROR_SUCCESS);
    ASSERT_EQ(SetArchiveProgress(reader.r, window ? kWindow : nullptr, Callback), ERROR_SUCCESS);
  }

  // Compares the address, not the text, so a test must keep one string alive and pass that same
  // c_str() to the extraction.
  Message Name(LPCWSTR name) const { return {ProgressMsgName, reinterpret_cast<LPARAM>(name)}; }
  // Points into the fixture's own header, so tests have to read entries into that member.
  // FindEntry refills it for each entry, and the address stays the same.
  Message Size() const { return {ProgressMsgSize, reinterpret_cast<LPARAM>(header.Size)}; }

  TempDir dir;
  Reader reader;
  EntryHeader header;
};

// Every skipped entry is announced with "---"; the header read that meets the
// end marker posts nothing.
TEST_F(Progress, AbsentIdSkipsEveryEntryWithItsMessages) {
  // 70000 bytes give chunks of 65536 and 4464, the empty entry gives none, and 10 bytes give one
  // short chunk.
  Bytes stream = Entry(1, Pattern(70000, 1));
  Append(stream, Entry(2, {}));
  Append(stream, Entry(3, Pattern(10, 3)));
  Open(stream);
  ASSERT_EQ(FindEntry(reader.r, &header, 99), ERROR_READ_FAULT);
  std::vector<Message> posted = Posted();
  ASSERT_FALSE(posted.empty());
  // The dashes belong to the reader's code, so their address is learned from the first message and
  // then expected in the later ones.
  LPCWSTR dashes = reinterpret_cast<LPCWSTR>(posted[0].lParam);
  ASSERT_NE(dashes, nullptr);
  EXPECT_EQ(WideString(dashes), WideString(KEL_W("---")));
  EXPECT_EQ(posted, (std::vector<Message>{Name(dashes), Size(), Chunk(65536), Chunk(4464), Done(0),
                                          Name(dashes), Size(), Done(0),  //
                                          Name(dashes), Size(), Chunk(10), Done(0)}));
  // Per entry: one call after the start, one per chunk, one at the end.
  EXPECT_EQ(g_calls, 4 + 2 + 3);
}

TEST_F(Progress, ExtractionNamesTheDestination) {
  Bytes data = Pattern(2 * 65536 + 1, 4);
  Open(Entry(1, data));
  WideString out = Wide(dir / "out");
  ASSERT_EQ(ReadEntryHeader(reader.r, &header), ERROR_SUCCESS);
  ASSERT_EQ(ExtractEntryToFile(reader.r, &header, out.c_str()), ERROR_SUCCESS);
  EXPECT_EQ(Posted(), (std::vector<Message>{Name(out.c_str()), Size(), Chunk(65536), Chunk(65536),
                                            Chunk(1), Done(0)}));
  // 131073 bytes make three chunks: one call at the start, three for the chunks, one at the end.
  EXPECT_EQ(g_calls, 5);
}

TEST_F(Progress, EmptyEntryPostsNoChunk) {
  Open(Entry(1, {}));
  WideString out = Wide(dir / "out");
  ASSERT_EQ(ReadEntryHeader(reader.r, &header), ERROR_SUCCESS);
  ASSERT_EQ(ExtractEntryToFile(reader.r, &header, out.c_str()), ERROR_SUCCESS);
  EXPECT_EQ(Posted(), (std::vector<Message>{Name(out.c_str()), Size(), Done(0)}));
}

// A stop after the last chunk: every byte is in the file, yet the result is
// 1223 and neither time nor attributes are applied.
TEST_F(Progress, StopAfterTheLastChunkGives1223WithoutTimeAndAttributes) {
  Bytes data = Pattern(65536 + 100, 5);
  EntrySpec spec;
  spec.Id = 1;
  spec.Size = data.size();
  spec.Attributes = FILE_ATTRIBUTE_READONLY;
  Bytes stream = EntryHeaderBytes(spec);
  Append(stream, data);
  Open(stream);
  g_stopAtCall = 3;  // start, chunk 1, chunk 2
  WideString out = Wide(dir / "out");
  ASSERT_EQ(ReadEntryHeader(reader.r, &header), ERROR_SUCCESS);
  EXPECT_EQ(ExtractEntryToFile(reader.r, &header, out.c_str()), ERROR_CANCELLED);
  EXPECT_EQ(ReadAll(dir / "out"), data);
  // The count of calls shows that setting the time was not even tried.
  EXPECT_EQ(KelFaultCalls(KelOp::SetFileTime), 0u);
  EXPECT_EQ(AttributesOf(dir / "out") & FILE_ATTRIBUTE_READONLY, 0u);
  EXPECT_EQ(Posted(), (std::vector<Message>{Name(out.c_str()), Size(), Chunk(65536), Chunk(100),
                                            Done(ERROR_CANCELLED)}));
  // The call at the end is still made after the stop: start, two chunks, end.
  EXPECT_EQ(g_calls, 4);
}

// The result of the call after the start notice is ignored: no stop before
// the first chunk.
TEST_F(Progress, StopAskedAtTheStartIsIgnored) {
  Open(Entry(1, Pattern(1000, 6)));
  g_stopAtCall = 1;
  ASSERT_EQ(ReadEntryHeader(reader.r, &header), ERROR_SUCCESS);
  EXPECT_EQ(SkipEntry(reader.r, &header), ERROR_SUCCESS);
}

TEST_F(Progress, StopWhileSkippingEndsFindEntry) {
  Bytes stream = Entry(1, Pattern(200000, 7));
  Append(stream, Entry(2, {}));
  Open(stream);
  // The second call follows the first chunk of entry 1, so the skip ends after 65536 of its 200000
  // bytes and entry 2 is never reached.
  g_stopAtCall = 2;
  EXPECT_EQ(FindEntry(reader.r, &header, 2), ERROR_CANCELLED);
  std::vector<Message> posted = Posted();
  ASSERT_EQ(posted.size(), 4u);
  EXPECT_EQ(posted[2], Chunk(65536));
  EXPECT_EQ(posted[3], Done(ERROR_CANCELLED));
}

TEST_F(Progress, CallbackWithoutWindowIsNeverCalled) {
  Open(Entry(1, Pattern(100000, 8)), /*window=*/false);
  g_stopAtCall = 1;
  ASSERT_EQ(ReadEntryHeader(reader.r, &header), ERROR_SUCCESS);
  EXPECT_EQ(ExtractEntryToFile(reader.r, &header, Wide(dir / "out").c_str()), ERROR_SUCCESS);
  EXPECT_EQ(g_calls, 0);
  EXPECT_EQ(KelPostedCount(), 0u);
}

TEST_F(Progress, FailuresEndWithTheirCode) {
  Bytes big = Pattern(100000, 9);
  // The header promises 200000 bytes and only 100000 follow. The second chunk finds 34464 bytes
  // before the end marker, so it is not announced.
  Bytes stream = EntryHeaderBytes([] {
    EntrySpec s;
    s.Size = 200000;
    return s;
  }());
  Append(stream, big);
  Open(stream);
  WideString out = Wide(dir / "out");
  ASSERT_EQ(ReadEntryHeader(reader.r, &header), ERROR_SUCCESS);
  EXPECT_EQ(ExtractEntryToFile(reader.r, &header, out.c_str()), ERROR_HANDLE_EOF);
  EXPECT_EQ(Posted(),
            (std::vector<Message>{Name(out.c_str()), Size(), Chunk(65536), Done(ERROR_HANDLE_EOF)}));
}

TEST_F(Progress, MissingBlocksEndWith8AfterTheStartNotice) {
  Open(Entry(1, Pattern(1000, 10)));
  ASSERT_EQ(ReadEntryHeader(reader.r, &header), ERROR_SUCCESS);
  WideString out = Wide(dir / "out");
  // Armed after the header read, so the allocation that fails is the extraction's own, which comes
  // before the destination is created.
  KelFaultFail(KelOp::HeapAlloc, 1, ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(ExtractEntryToFile(reader.r, &header, out.c_str()), ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_FALSE(fs::exists(dir / "out"));
  KelFaultFail(KelOp::HeapAlloc, 1, ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(SkipEntry(reader.r, &header), ERROR_NOT_ENOUGH_MEMORY);
  // Name, size and result for each of the two operations, with no chunk between them.
  std::vector<Message> posted = Posted();
  ASSERT_EQ(posted.size(), 6u);
  EXPECT_EQ(posted[2], Done(ERROR_NOT_ENOUGH_MEMORY));
  EXPECT_EQ(posted[5], Done(ERROR_NOT_ENOUGH_MEMORY));
}

TEST_F(Progress, ExtractEntryAttachesNothing) {
  WriteAll(dir / "a.kla", MakeArchive(Entry(EngineEntryId, Pattern(100000, 11))));
  // ExtractEntry has no parameter for progress, and its 100000 bytes pass without a message.
  ASSERT_EQ(ExtractEntry(Wide(dir / "a.kla").c_str(), 0, EngineEntryId, Wide(dir / "out").c_str()),
            ERROR_SUCCESS);
  EXPECT_EQ(KelPostedCount(), 0u);
}

TEST_F(Progress, NullArgumentsPostNothing) {
  Open(Entry(1, Pattern(10, 12)));
  // The refusal comes before the start notice.
  EXPECT_EQ(SkipEntry(reader.r, nullptr), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(ExtractEntryToFile(reader.r, nullptr, KEL_W("x")), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(KelPostedCount(), 0u);
  EXPECT_EQ(g_calls, 0);
}

}  // namespace
