// Our writer: the exact on-disk form, round trips through the reader,
// deterministic output, options and failures.
#include <cstdlib>

#include "archive_test_support.h"

using namespace kat;

namespace {

// One expected entry. It owns its bytes and serves both as the source for Entries and as the
// reference for ExpectReadsBack.
struct Item {
  uint64_t id;
  Bytes data;
  uint32_t attributes = 0;
  uint64_t lastWrite = 0x01D9ABCDEF012345ull;
};

// The entries point into the items' data without copying it, so they hold only while the items
// live unchanged. Timestamp and SourcePath stay zero, which leaves the timestamp to the writer and
// makes Data the source.
std::vector<ArchiveWriterEntry> Entries(const std::vector<Item>& items) {
  std::vector<ArchiveWriterEntry> entries;
  for (const Item& item : items) {
    ArchiveWriterEntry e{};
    e.Id = item.id;
    e.Data = item.data.data();
    e.DataSize = item.data.size();
    e.Attributes = item.attributes;
    e.LastWriteTime = MakeFileTime(item.lastWrite);
    entries.push_back(e);
  }
  return entries;
}

// Null options mean the defaults here, put in by this helper; WriteArchiveFile itself refuses
// null. `length` may be null when the caller does not need the size.
DWORD Write(const fs::path& path, const std::vector<ArchiveWriterEntry>& entries,
            const ArchiveWriterOptions* options = nullptr, uint64_t* length = nullptr) {
  ArchiveWriterOptions defaults;
  InitArchiveWriterOptions(&defaults);
  return WriteArchiveFile(Wide(path).c_str(), entries.data(), static_cast<DWORD>(entries.size()),
                          options != nullptr ? options : &defaults, length);
}

// Every entry read back in order, data compared, then the end marker exactly
// where ArchiveLength says.
void ExpectReadsBack(const fs::path& path, const std::vector<Item>& items, DWORD offset = 0) {
  Reader reader;
  ASSERT_EQ(reader.Open(path, offset), ERROR_SUCCESS);
  for (const Item& item : items) {
    EntryHeader header;
    ASSERT_EQ(ReadEntryHeader(reader.r, &header), ERROR_SUCCESS);
    EXPECT_EQ(GetEntryId(header), item.id);
    EXPECT_EQ(GetEntrySize(header), item.data.size());
    EXPECT_EQ(GetEntryAttributes(header), item.attributes);
    EXPECT_EQ(LoadU64(header.LastWriteTime), item.lastWrite);
    // Entries sets no timestamp, so a value other than zero shows that the writer filled one in.
    EXPECT_NE(LoadU64(header.Timestamp), 0u);
    Bytes got;
    // Appends, because the data of one entry can arrive in several pieces.
    auto collect = [](void* context, const BYTE* bytes, DWORD length) -> DWORD {
      static_cast<Bytes*>(context)->insert(static_cast<Bytes*>(context)->end(), bytes, bytes + length);
      return ERROR_SUCCESS;
    };
    // Reading the data also moves the stream on to the next header, so this call has to come
    // between two ReadEntryHeader calls.
    ASSERT_EQ(ReadEntryData(reader.r, &header, collect, &got), ERROR_SUCCESS);
    EXPECT_EQ(got, item.data) << "entry " << item.id;
  }
  EntryHeader header;
  // Asking for a header after the last entry gives a read fault even in a good archive.
  // EndMarkerReached below tells this regular end from a damaged stream.
  EXPECT_EQ(ReadEntryHeader(reader.r, &header), ERROR_READ_FAULT);
  ArchiveStreamInfo info;
  ASSERT_EQ(QueryArchiveStream(reader.r, &info), ERROR_SUCCESS);
  EXPECT_TRUE(info.EndMarkerReached);
  // The compressed stream starts at byte 77, after 72 bytes of header and 5 of properties.
  // ArchiveLength counts from the start of the archive, so the sum holds at any `offset` in the
  // file.
  EXPECT_EQ(77 + info.CompressedBytes, LoadU64(reader.r->Header.ArchiveLength));
}

TEST(Writer, WritesTheOnDiskForm) {
  TempDir dir;
  std::vector<Item> items = {{EngineEntryId, Pattern(5000, 1), 5}};
  ArchiveWriterOptions options;
  InitArchiveWriterOptions(&options);
  // Sixteen different values, A0 to AF, so a swapped or shifted byte shows up.
  for (int i = 0; i < 16; ++i) options.PackageCode[i] = static_cast<BYTE>(0xA0 + i);
  uint64_t length = 0;
  ASSERT_EQ(Write(dir / "a.kla", Entries(items), &options, &length), ERROR_SUCCESS);
  Bytes a = ReadAll(dir / "a.kla");
  // Stops the test here if the file is too short, since the checks below index up to byte 77.
  ASSERT_GT(a.size(), 78u);
  EXPECT_EQ(length, a.size());
  EXPECT_EQ(Bytes(a.begin() + 16, a.begin() + 20), (Bytes{0x6B, 0x6C, 0x61, 0x33}));
  EXPECT_EQ(LoadU32(&a[20]), 0x00070003u);
  EXPECT_EQ(LoadU32(&a[24]), 0u);
  EXPECT_EQ(LoadU32(&a[28]), 0u);
  EXPECT_EQ(LoadU64(&a[32]), a.size());
  EXPECT_EQ(LoadU64(&a[40]), 0u);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(a[48 + i], 0xA0 + i);
  // The two words are tied together by XOR, so the pair can be checked without knowing what the
  // content makes of either.
  EXPECT_EQ(LoadU32(&a[64]) ^ LoadU32(&a[68]), CheckValue);
  // The LZMA properties of the default options: 0x5D is (2 * 5 + 0) * 9 + 3, that is Pb 2, Lp 0
  // and Lc 3. The other four bytes are the dictionary size, low byte first: 0x00800000, or 8 MiB.
  EXPECT_EQ(Bytes(a.begin() + 72, a.begin() + 77), (Bytes{0x5D, 0x00, 0x00, 0x80, 0x00}));
  // An LZMA stream begins with a zero byte from its range coder.
  EXPECT_EQ(a[77], 0x00);
  ExpectReadsBack(dir / "a.kla", items);
}

TEST(Writer, RoundTripsOddSizesEmptyEntriesAndManyEntries) {
  TempDir dir;
  std::vector<Item> items;
  uint64_t id = 1;
  // Sizes on both sides of 64 KiB, one over several such blocks, and empty entries both at the
  // very start and between others.
  for (size_t size : {0, 1, 63, 64, 65535, 65536, 65537, 3 * 65536 + 5, 0}) {
    items.push_back({id++, Pattern(size, static_cast<uint32_t>(size), size % 2 == 1)});
  }
  for (int i = 0; i < 300; ++i) {
    // Ids that need all 64 bits; cut to 32 they would become 0 to 299. The sizes grow from 0 to
    // 2093 in steps of 7, and the attributes alternate between 0 and 1.
    items.push_back({0xFFFFFFFF00000000ull + static_cast<uint64_t>(i),
                     Pattern(static_cast<size_t>(i * 7), static_cast<uint32_t>(i)),
                     static_cast<uint32_t>(i % 2)});
  }
  ASSERT_EQ(Write(dir / "a.kla", Entries(items)), ERROR_SUCCESS);
  ExpectReadsBack(dir / "a.kla", items);
}

TEST(Writer, NoEntriesGiveAnEmptyEntryStream) {
  TempDir dir;
  // An entry count of zero is valid. The file still has its header and an end marker, which the
  // first header read runs into.
  ASSERT_EQ(Write(dir / "a.kla", {}), ERROR_SUCCESS);
  ExpectReadsBack(dir / "a.kla", {});
}

TEST(Writer, FileSourcesAndExtraction) {
  TempDir dir;
  Bytes data = Pattern(150001, 9);
  WriteAll(dir / "in.bin", data);
  WideString in = Wide(dir / "in.bin");
  ArchiveWriterEntry e{};
  e.Id = 0x42;
  // The entry keeps only the pointer, so `in` must outlive the write. DataSize stays 0, as the
  // size comes from the file.
  e.SourcePath = in.c_str();
  e.LastWriteTime = MakeFileTime(0x01D5555555555555ull);
  e.Attributes = FILE_ATTRIBUTE_READONLY;
  ASSERT_EQ(Write(dir / "a.kla", {e}), ERROR_SUCCESS);
  fs::path out = dir / "out.bin";
  ASSERT_EQ(ExtractEntry(Wide(dir / "a.kla").c_str(), 0, 0x42, Wide(out).c_str()), ERROR_SUCCESS);
  EXPECT_EQ(ReadAll(out), data);
  EXPECT_EQ(FileTimeOf(out), 0x01D5555555555555ull);
  // Compares only the read-only, hidden and system bits; the file system may set others, such as
  // the archive bit.
  EXPECT_EQ(AttributesOf(out) & 0x7u, FILE_ATTRIBUTE_READONLY);
}

TEST(Writer, MissingSourceGivesItsCodeAndLeavesNoFile) {
  TempDir dir;
  WideString in = Wide(dir / "missing.bin");
  ArchiveWriterEntry e{};
  e.Id = 1;
  e.SourcePath = in.c_str();
  EXPECT_EQ(Write(dir / "a.kla", {e}), ERROR_FILE_NOT_FOUND);
  // A failed write removes its output, so no half-written archive stays behind.
  EXPECT_FALSE(fs::exists(dir / "a.kla"));
}

TEST(Writer, TellsAFailingSourceFromAFailingOutput) {
  TempDir dir;
  WriteAll(dir / "present.bin", Pattern(5000, 1));
  WideString present = Wide(dir / "present.bin");
  WideString missing = Wide(dir / "missing.bin");
  std::vector<ArchiveWriterEntry> entries = Entries({{1, Pattern(100, 2)}, {2, {}}, {3, {}}});
  entries[1].SourcePath = present.c_str();
  entries[2].SourcePath = missing.c_str();
  ArchiveWriterOptions options;
  InitArchiveWriterOptions(&options);
  DWORD failed = 0;
  options.FailedSource = &failed;
  EXPECT_EQ(Write(dir / "a.kla", entries, &options), ERROR_FILE_NOT_FOUND);
  // The index of the entry in the list, counted from 0, not its Id, which is 3.
  EXPECT_EQ(failed, 2u);

  // The sources are fine, the output refuses writing: no source is blamed.
  entries.pop_back();
  WriteAll(dir / "out.kla", {});
  HANDLE readOnly = CreateFileW(Wide(dir / "out.kla").c_str(), GENERIC_READ, FILE_SHARE_READ,
                                nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(readOnly, INVALID_HANDLE_VALUE);
  // Set to 0, which is a valid index, so the check below passes only if the writer stores
  // ArchiveNoFailedSource itself.
  failed = 0;
  EXPECT_NE(WriteArchive(readOnly, entries.data(), static_cast<DWORD>(entries.size()), &options,
                         nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(failed, ArchiveNoFailedSource);
  // WriteArchive leaves the handle open; it belongs to the caller.
  CloseHandle(readOnly);
}

TEST(Writer, IsDeterministicAndItsCheckWordsFollowTheContent) {
  TempDir dir;
  std::vector<Item> items = {{1, Pattern(20000, 1)}, {2, Pattern(10, 2)}};
  ASSERT_EQ(Write(dir / "a.kla", Entries(items)), ERROR_SUCCESS);
  ASSERT_EQ(Write(dir / "b.kla", Entries(items)), ERROR_SUCCESS);
  Bytes a = ReadAll(dir / "a.kla"), b = ReadAll(dir / "b.kla");
  EXPECT_EQ(a, b);
  // One flipped bit in the second entry has to change both the first 16 bytes and the word at 64,
  // so both depend on the content of the entries.
  items[1].data[0] ^= 1;
  ASSERT_EQ(Write(dir / "c.kla", Entries(items)), ERROR_SUCCESS);
  Bytes c = ReadAll(dir / "c.kla");
  EXPECT_NE(Bytes(a.begin(), a.begin() + 16), Bytes(c.begin(), c.begin() + 16)) << "Prefix";
  EXPECT_NE(LoadU32(&a[64]), LoadU32(&c[64])) << "CheckWord1";
}

TEST(Writer, TimestampFromEntryThenTheOptionsThenLastWriteTime) {
  TempDir dir;
  Bytes data = Pattern(10, 1);
  ArchiveWriterEntry given{}, derived{}, timeless{};
  given.Id = 1;
  given.Data = data.data();
  given.DataSize = data.size();
  given.Timestamp = MakeFileTime(0x01D1111111111111ull);
  given.LastWriteTime = MakeFileTime(0x01D2222222222222ull);
  // Each entry is copied from the one before and loses one more time: `given` has both, `derived`
  // only LastWriteTime, `timeless` neither. The order of the copies matters.
  derived = given;
  derived.Id = 2;
  derived.Timestamp = MakeFileTime(0);
  timeless = derived;
  timeless.Id = 3;
  timeless.LastWriteTime = MakeFileTime(0);

  // Writes the three entries with the given default, 0 meaning none, and returns the timestamps
  // found in the archive.
  auto timestamps = [&](const char* name, uint64_t defaultTimestamp) {
    ArchiveWriterOptions options;
    InitArchiveWriterOptions(&options);
    options.DefaultTimestamp = MakeFileTime(defaultTimestamp);
    EXPECT_EQ(Write(dir / name, {given, derived, timeless}, &options), ERROR_SUCCESS);
    Reader reader;
    EXPECT_EQ(reader.Open(dir / name), ERROR_SUCCESS);
    std::vector<uint64_t> out;
    EntryHeader header;
    // Ends at the first error of whatever kind. Stopping too early would still be caught, as the
    // callers compare all three values.
    while (ReadEntryHeader(reader.r, &header) == ERROR_SUCCESS) {
      out.push_back(LoadU64(header.Timestamp));
      // The data has to be passed over before the next header can be read.
      SkipEntry(reader.r, &header);
    }
    return out;
  };
  // FILETIME counts in units of 100 ns, so the seconds since 1970 are multiplied by 10,000,000 and
  // added to the epoch.
  const uint64_t sourceDate = UnixEpochAsFileTime + 1700000000ull * 10000000ull;
  // 138426 days after 1601-01-01, at 864,000,000,000 units a day.
  const uint64_t fallback = 119600064000000000ull;  // 1980-01-01
  EXPECT_EQ(timestamps("a.kla", 0),
            (std::vector<uint64_t>{0x01D1111111111111ull, 0x01D2222222222222ull, fallback}));
  // The default wins over LastWriteTime: `derived` gets sourceDate although it has a last write
  // time. Only a timestamp in the entry itself ranks higher.
  EXPECT_EQ(timestamps("b.kla", sourceDate),
            (std::vector<uint64_t>{0x01D1111111111111ull, sourceDate, sourceDate}));

  // The writer takes the time from its options only: a tool that honours
  // SOURCE_DATE_EPOCH passes it there, and one that does not gets none.
#if defined(_WIN32)
  _putenv_s("SOURCE_DATE_EPOCH", "1700000000");
#else
  setenv("SOURCE_DATE_EPOCH", "1700000000", 1);
#endif
  EXPECT_EQ(timestamps("c.kla", 0),
            (std::vector<uint64_t>{0x01D1111111111111ull, 0x01D2222222222222ull, fallback}));
#if defined(_WIN32)
  _putenv_s("SOURCE_DATE_EPOCH", "");
#else
  // The environment belongs to the whole process, so the variable would otherwise be seen by tests
  // that run later.
  unsetenv("SOURCE_DATE_EPOCH");
#endif
}

TEST(Writer, OptionsBecomeTheProperties) {
  TempDir dir;
  std::vector<Item> items = {{1, Pattern(70000, 1)}};
  ArchiveWriterOptions options;
  InitArchiveWriterOptions(&options);
  options.DictionarySize = 65536;
  options.Preset = 1;
  options.Lc = 0;
  options.Lp = 2;
  options.Pb = 0;
  options.Flags = 1;
  ASSERT_EQ(Write(dir / "a.kla", Entries(items), &options), ERROR_SUCCESS);
  Bytes a = ReadAll(dir / "a.kla");
  // By the LZMA formula (Pb * 5 + Lp) * 9 + Lc, this gives (0 * 5 + 2) * 9 + 0 = 18.
  EXPECT_EQ(a[72], MakePropertiesByte(0, 2, 0));
  EXPECT_EQ(LoadU32(&a[73]), 65536u);
  EXPECT_EQ(LoadU32(&a[24]), 1u);
  ExpectReadsBack(dir / "a.kla", items);
}

TEST(Writer, RefusedOptionsGive1114) {
  TempDir dir;
  std::vector<Item> items = {{1, Pattern(10, 1)}};
  // Starts from valid defaults and changes only what the case is about, so the refusal can have no
  // other cause. The lambdas passed in capture nothing, which lets them convert to a function
  // pointer.
  auto with = [](void (*change)(ArchiveWriterOptions&)) {
    ArchiveWriterOptions o;
    InitArchiveWriterOptions(&o);
    change(o);
    return o;
  };
  for (const ArchiveWriterOptions& o :
       {with([](ArchiveWriterOptions& x) { x.Lc = 3;
          x.Lp = 2; }),
        with([](ArchiveWriterOptions& x) { x.Pb = 5; }),
        with([](ArchiveWriterOptions& x) { x.Preset = 10; }),
        with([](ArchiveWriterOptions& x) { x.DictionarySize = 4095; })}) {
    EXPECT_EQ(Write(dir / "a.kla", Entries(items), &o), ERROR_DLL_INIT_FAILED);
    // Nothing is left at the path after a refusal.
    EXPECT_FALSE(fs::exists(dir / "a.kla"));
  }
}

TEST(Writer, ProgressCountsConsumedBytesAndCanCancel) {
  TempDir dir;
  std::vector<Item> items = {{1, Pattern(3u << 20, 1, true)}, {2, Pattern(1000, 2)}};
  struct Seen {
    uint64_t last = 0, total = 0;
    int calls = 0;
    bool stop = false;
  } seen;
  ArchiveWriterOptions options;
  InitArchiveWriterOptions(&options);
  options.Preset = 0;
  options.ProgressContext = &seen;
  // A plain function pointer, so the lambda cannot capture; its state comes in through
  // ProgressContext. Returning FALSE cancels the write.
  options.Progress = [](void* context, uint64_t consumed, uint64_t total) -> BOOL {
    Seen* s = static_cast<Seen*>(context);
    EXPECT_GE(consumed, s->last);
    s->last = consumed;
    s->total = total;
    ++s->calls;
    return s->stop ? FALSE : TRUE;
  };
  ASSERT_EQ(Write(dir / "a.kla", Entries(items), &options), ERROR_SUCCESS);
  // 3145728 + 1000 = 3146728: the count runs over all entries and does not start again at the
  // second.
  EXPECT_EQ(seen.last, (3u << 20) + 1000u);
  EXPECT_EQ(seen.total, (3u << 20) + 1000u);
  // More calls than the two entries, so progress is also reported within an entry.
  EXPECT_GE(seen.calls, 4);
  seen = Seen{};
  seen.stop = true;
  EXPECT_EQ(Write(dir / "b.kla", Entries(items), &options), ERROR_CANCELLED);
  // After the first FALSE the callback is not called again, and the unfinished file is removed.
  EXPECT_EQ(seen.calls, 1);
  EXPECT_FALSE(fs::exists(dir / "b.kla"));
}

// SourceData sees each source file's bytes, in order, then its end, and
// never a memory entry's; its refusal stops the writer naming the entry.
TEST(Writer, SourceDataSeesEachFilesBytesAndItsEndAndCanStop) {
  TempDir dir;
  const Bytes big = Pattern(300001, 4), small = Pattern(7, 5);
  WriteAll(dir / "big.bin", big);
  WriteAll(dir / "empty.bin", {});
  WriteAll(dir / "small.bin", small);
  const WideString paths[] = {Wide(dir / "big.bin"), Wide(dir / "empty.bin"), Wide(dir / "small.bin")};
  const std::vector<Item> items = {{1, Pattern(100, 2)}, {2, {}}, {3, {}}, {4, {}}};
  std::vector<ArchiveWriterEntry> entries = Entries(items);
  for (int i = 0; i < 3; ++i) entries[i + 1].SourcePath = paths[i].c_str();
  struct Seen {
    std::vector<std::pair<DWORD, Bytes>> Files;  // each entry's bytes, once it ended
    Bytes Open;
    DWORD StopAtEndOf = ArchiveNoFailedSource;
  } seen;
  ArchiveWriterOptions options;
  InitArchiveWriterOptions(&options);
  options.SourceDataContext = &seen;
  options.SourceData = [](void* context, DWORD index, const void* data, DWORD size) -> DWORD {
    Seen* s = static_cast<Seen*>(context);
    if (data != nullptr) {
      s->Open.insert(s->Open.end(), static_cast<const BYTE*>(data), static_cast<const BYTE*>(data) + size);
      return ERROR_SUCCESS;
    }
    EXPECT_EQ(size, 0u);
    s->Files.emplace_back(index, s->Open);
    s->Open.clear();
    return index == s->StopAtEndOf ? ERROR_FILE_INVALID : ERROR_SUCCESS;
  };
  ASSERT_EQ(Write(dir / "a.kla", entries, &options), ERROR_SUCCESS);
  const std::vector<std::pair<DWORD, Bytes>> files = {{1, big}, {2, {}}, {3, small}};
  EXPECT_EQ(seen.Files, files);

  seen = Seen{};
  seen.StopAtEndOf = 2;
  DWORD failed = 0;
  options.FailedSource = &failed;
  EXPECT_EQ(Write(dir / "b.kla", entries, &options), ERROR_FILE_INVALID);
  EXPECT_EQ(failed, 2u);
  EXPECT_EQ(seen.Files.size(), 2u) << "the writer went on after a refusal";
  EXPECT_FALSE(fs::exists(dir / "b.kla"));
}

// At the current position of a handle: the archive can sit inside a bigger
// file, as in a setup package, and is read back at that offset.
TEST(Writer, WritesAtTheCurrentPositionOfAHandle) {
  TempDir dir;
  std::vector<Item> items = {{EngineEntryId, Pattern(80000, 3), 5}};
  HANDLE file = CreateFileW(Wide(dir / "setup.exe").c_str(), GENERIC_WRITE, 0, nullptr,
                            CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  Bytes before = Pattern(1536, 4, true);
  DWORD written = 0;
  // Moves the handle to byte 1536, which is where the archive has to start.
  ASSERT_TRUE(WriteFile(file, before.data(), static_cast<DWORD>(before.size()), &written, nullptr));
  ArchiveWriterOptions options;
  InitArchiveWriterOptions(&options);
  uint64_t length = 0;
  std::vector<ArchiveWriterEntry> entries = Entries(items);
  ASSERT_EQ(WriteArchive(file, entries.data(), 1, &options, &length), ERROR_SUCCESS);
  Bytes after(100, 0);
  // Written without a seek, so it relies on WriteArchive leaving the position at the end of the
  // archive. Anywhere else, these bytes would overwrite part of it or leave a gap, and the size
  // check would not add up.
  ASSERT_TRUE(WriteFile(file, after.data(), 100, &written, nullptr));
  CloseHandle(file);
  EXPECT_EQ(ReadAll(dir / "setup.exe").size(), 1536 + length + 100);
  // The 100 bytes after the archive must not disturb the reader, which stops at the end marker.
  ExpectReadsBack(dir / "setup.exe", items, 1536);
}

TEST(Writer, RefusesNullArguments) {
  ArchiveWriterOptions options;
  InitArchiveWriterOptions(&options);
  EXPECT_EQ(WriteArchive(nullptr, nullptr, 0, &options, nullptr), ERROR_INVALID_PARAMETER);
  // A null list is refused because the count is 1. In the next call the count is 0, so the null
  // options are what is refused.
  EXPECT_EQ(WriteArchiveFile(KEL_W("x.kla"), nullptr, 1, &options, nullptr),
            ERROR_INVALID_PARAMETER);
  EXPECT_EQ(WriteArchiveFile(KEL_W("x.kla"), nullptr, 0, nullptr, nullptr),
            ERROR_INVALID_PARAMETER);
  ArchiveWriterEntry e{};
  e.DataSize = 5;  // no data block
  TempDir dir;
  EXPECT_EQ(WriteArchiveFile(Wide(dir / "a.kla").c_str(), &e, 1, &options, nullptr),
            ERROR_INVALID_PARAMETER);
}

}  // namespace
