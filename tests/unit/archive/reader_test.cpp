// The archive reader on real files: the opening tests, the walk of the entry
// stream, extraction and its file facts, every result code of the reader's
// table that a file can provoke. Runs on the host and under Wine.
#include "archive_test_support.h"

using namespace kat;

namespace {

// Shorter than one 65536-byte block, so it travels as a single chunk. Most tests here store it as
// entry 5.
const Bytes kSmall = Pattern(1000, 7);

// ---- Opening tests ------------------------------------------------------------

struct OpenCase {
  // Becomes part of the test's name, so it may hold only letters, digits and underscores and must
  // be unique in the table.
  const char* name;
  ArchiveSpec spec;
  DWORD open;
};

// Lets a table row change a few fields of a good spec inside one expression. The parameter is a
// plain function pointer, so the lambdas cannot capture anything.
ArchiveSpec With(void (*change)(ArchiveSpec&)) {
  ArchiveSpec s;
  change(s);
  return s;
}

// GoogleTest finds this overload through the type's namespace and prints the row's name instead of
// its raw bytes.
void PrintTo(const OpenCase& c, std::ostream* out) { *out << c.name; }

// After an open that gave `open`: an open reader extracts entry 5 (kSmall);
// a failed open leaves it closed. The reader is closed at the end either way.
void ExpectOpenedOrClosed(Reader& reader, DWORD open, const TempDir& dir) {
  if (open == ERROR_SUCCESS) {
    EntryHeader header;
    ASSERT_EQ(FindEntry(reader.r, &header, 5), ERROR_SUCCESS);
    ASSERT_EQ(ExtractEntryToFile(reader.r, &header, Wide(dir / "out").c_str()), ERROR_SUCCESS);
    EXPECT_EQ(ReadAll(dir / "out"), kSmall);
  } else {
    // A failed open has to undo all it had set up: no decoder, no input buffer, no file handle.
    EXPECT_EQ(reader.r->Decoder, nullptr);
    EXPECT_EQ(reader.r->Input.Start, nullptr);
    EXPECT_EQ(reader.r->Input.Handle, INVALID_HANDLE_VALUE);
  }
  // Closing a reader whose open failed also succeeds, so callers need not keep track of which case
  // they are in.
  EXPECT_EQ(CloseArchive(reader.r), ERROR_SUCCESS);
}

class OpenTable : public testing::TestWithParam<OpenCase> {};

TEST_P(OpenTable, GivesTheTabledCode) {
  const OpenCase& c = GetParam();
  TempDir dir;
  WriteAll(dir / "a.kla", MakeArchive(Entry(5, kSmall), c.spec));
  Reader reader;
  EXPECT_EQ(reader.Open(dir / "a.kla"), c.open);
  ExpectOpenedOrClosed(reader, c.open, dir);
  EXPECT_EQ(reader.r->Input.Handle, INVALID_HANDLE_VALUE);
}

// The rows show which header fields decide the result. Swapped check words still pass, while one
// flipped bit fails. A properties byte is (pb * 5 + lp) * 9 + lc, so 184 is (4 * 5 + 0) * 9 + 4.
// Dictionary sizes of 0 and 1 open, and the entry still extracts.
INSTANTIATE_TEST_SUITE_P(
    Archives, OpenTable,
    testing::Values(
        OpenCase{"good", ArchiveSpec(), ERROR_SUCCESS},
        OpenCase{"bad_magic", With([](ArchiveSpec& s) { s.Magic = "kla4"; }), ERROR_INVALID_DATA},
        OpenCase{"version_low_bits", With([](ArchiveSpec& s) { s.Version = 0x00070004; }),
                 ERROR_INVALID_DATA},
        OpenCase{"version_high_bits", With([](ArchiveSpec& s) { s.Version = 0x00080003; }),
                 ERROR_INVALID_DATA},
        OpenCase{"swapped_check_words",
                 With([](ArchiveSpec& s) { std::swap(s.CheckWord1, s.CheckWord2); }), ERROR_SUCCESS},
        OpenCase{"check_bit_flipped", With([](ArchiveSpec& s) { s.CheckWord2 ^= 0x100; }),
                 ERROR_INVALID_DATA},
        OpenCase{"check_bit_flipped_encrypted",
                 With([](ArchiveSpec& s) {
                   // The same flipped bit as in the row before. With the lowest flag bit set, the
                   // mismatch is reported as a failed decryption instead of invalid data.
                   s.CheckWord2 ^= 0x100;
                   s.Flags = 1;
                 }),
                 ERROR_DECRYPTION_FAILED},
        OpenCase{"encrypted_flag_good_check", With([](ArchiveSpec& s) { s.Flags = 0xFFFFFFFF; }),
                 ERROR_SUCCESS},
        OpenCase{"other_flag_bits_bad_check",
                 With([](ArchiveSpec& s) {
                   // Every flag bit but the lowest is set, and the result stays invalid data: the
                   // lowest bit alone selects the decryption code.
                   s.Flags = 0xFFFFFFFE;
                   s.CheckWord1 = 0;
                 }),
                 ERROR_INVALID_DATA},
        // lc 4, lp 0, pb 4: the largest pb with the largest lc liblzma takes.
        OpenCase{"properties_184", With([](ArchiveSpec& s) { s.PropertiesByte = 184; }),
                 ERROR_SUCCESS},
        OpenCase{"properties_0", With([](ArchiveSpec& s) { s.PropertiesByte = 0; }), ERROR_SUCCESS},
        OpenCase{"dictionary_0", With([](ArchiveSpec& s) { s.DictionarySize = 0; }), ERROR_SUCCESS},
        OpenCase{"dictionary_1", With([](ArchiveSpec& s) { s.DictionarySize = 1; }), ERROR_SUCCESS},
        OpenCase{"unread_fields_filled",
                 With([](ArchiveSpec& s) {
                   // A length of 3 is wrong for this archive, and the open still succeeds and the
                   // entry extracts, so neither the length nor the filled bytes are checked.
                   s.Filler = 0xA5;
                   s.AutoLength = false;
                   s.ArchiveLength = 3;
                 }),
                 ERROR_SUCCESS}),
    [](const testing::TestParamInfo<OpenCase>& test) { return std::string(test.param.name); });

// A properties byte that passes the range test but that liblzma cannot take
// (lc + lp > 4) is refused like one beyond the range.
TEST(OpenArchive, PropertiesTheLibraryCannotTakeGive1114) {
  TempDir dir;
  // The stream is encoded once, with ordinary properties. Only the header's byte varies, since the
  // open has to fail before any of the stream is decoded.
  Bytes stream = RawLzma1(Entry(5, kSmall));
  // 224 is (4 * 5 + 4) * 9 + 8, the highest byte in range, with lc + lp = 12. 225 is the first
  // beyond the range. The last value is 111, where lc + lp is 5, just over the library's limit.
  for (int byte : {224, 225, 255, (2 * 5 + 2) * 9 + 3 /* lc 3 lp 2 */}) {
    ArchiveSpec spec;
    spec.PropertiesByte = static_cast<uint8_t>(byte);
    WriteAll(dir / "a.kla", ArchiveBytes(spec, stream));
    Reader reader;
    EXPECT_EQ(reader.Open(dir / "a.kla"), ERROR_DLL_INIT_FAILED) << byte;
    EXPECT_EQ(reader.r->Decoder, nullptr) << byte;
  }
}

#if defined(_WIN32)
// The format sets no bound on the dictionary: one that the 32-bit address
// space cannot hold fails its allocation, and the open gives 8.
TEST(OpenArchive, DictionaryTooLargeForMemoryGives8) {
  TempDir dir;
  Bytes stream = RawLzma1(Entry(5, kSmall));
  // The first two lie within 16 bytes of 2^32, where a size rounded up in 32 bits could wrap to a
  // small number and seem to fit; the third is a plain 3 GiB.
  for (uint32_t size : {0xFFFFFFFFu, 0xFFFFFFF0u, 0xC0000000u}) {
    ArchiveSpec spec;
    spec.DictionarySize = size;
    WriteAll(dir / "a.kla", ArchiveBytes(spec, stream));
    Reader reader;
    EXPECT_EQ(reader.Open(dir / "a.kla"), ERROR_NOT_ENOUGH_MEMORY) << size;
    EXPECT_EQ(reader.r->Decoder, nullptr);
  }
}
#endif

TEST(OpenArchive, FileEndingInsideTheFirst77BytesGives38) {
  TempDir dir;
  Bytes full = MakeArchive(Entry(5, kSmall));
  // The sizes sit at the edges of the three parts read by an open: 64 bytes of header, 8 of check
  // block, then 5 for the properties byte and the dictionary size. 64 and 72 end exactly between
  // two parts, 76 is one byte short of the whole.
  for (size_t size : {0, 10, 63, 64, 71, 72, 76}) {
    WriteAll(dir / "a.kla", Bytes(full.begin(), full.begin() + static_cast<long>(size)));
    Reader reader;
    EXPECT_EQ(reader.Open(dir / "a.kla"), ERROR_HANDLE_EOF) << size;
  }
}

// The header test comes before the check block is read.
TEST(OpenArchive, SixtyFourBytesWithWrongMagicGive13) {
  TempDir dir;
  Bytes full = MakeArchive(Entry(5, kSmall));
  // The magic starts at byte 16. A reader that fetched the check block first would run out of file
  // and give 38 instead of 13.
  full[16] = 'X';
  WriteAll(dir / "a.kla", Bytes(full.begin(), full.begin() + 64));
  Reader reader;
  EXPECT_EQ(reader.Open(dir / "a.kla"), ERROR_INVALID_DATA);
}

TEST(OpenArchive, ArchiveInsideAFileAtAnOffset) {
  TempDir dir;
  // 4097 is one past a multiple of 4096, so the archive starts at an offset with no alignment at
  // all.
  Bytes file = Pattern(4097, 3, true);
  Bytes archive = MakeArchive(Entry(5, kSmall));
  Append(file, archive);
  // Bytes behind the archive must not disturb the open or the extraction.
  Append(file, Bytes(341, 0));
  Append(file, Pattern(5000, 4, true));  // whatever follows the section
  WriteAll(dir / "setup.exe", file);
  Reader reader;
  ASSERT_EQ(reader.Open(dir / "setup.exe", 4097), ERROR_SUCCESS);
  EntryHeader header;
  ASSERT_EQ(FindEntry(reader.r, &header, 5), ERROR_SUCCESS);
  ASSERT_EQ(ExtractEntryToFile(reader.r, &header, Wide(dir / "out").c_str()), ERROR_SUCCESS);
  EXPECT_EQ(ReadAll(dir / "out"), kSmall);
  // The archive really is at the offset: at 0 the header is noise.
  Reader atZero;
  EXPECT_EQ(atZero.Open(dir / "setup.exe", 0), ERROR_INVALID_DATA);
}

TEST(OpenArchive, OffsetAtOrBeyondTheEndGives38) {
  TempDir dir;
  Bytes archive = MakeArchive(Entry(5, kSmall));
  WriteAll(dir / "a.kla", archive);
  // A seek to or past the end of a file succeeds, so the error comes from the first read, which
  // gets nothing. 0x7FFFFFFF is the largest offset that is still a positive distance.
  for (DWORD offset : {static_cast<DWORD>(archive.size()), static_cast<DWORD>(archive.size() + 1),
                       DWORD{0x7FFFFFFF}}) {
    Reader reader;
    EXPECT_EQ(reader.Open(dir / "a.kla", offset), ERROR_HANDLE_EOF) << offset;
  }
}

// An offset of 2^31 or more is a negative distance for SetFilePointer; 0xFFFFFFFF
// must not pass for the failure value it equals.
TEST(OpenArchive, OffsetOf2To31OrMoreFailsTheSeek) {
  TempDir dir;
  WriteAll(dir / "a.kla", MakeArchive(Entry(5, kSmall)));
  for (DWORD offset : {0x80000000u, 0xFFFFFFFFu}) {
    Reader reader;
    DWORD result = reader.Open(dir / "a.kla", offset);
    // The exact code is left open. Success or 38 would both mean that the seek had been taken as
    // done.
    EXPECT_NE(result, ERROR_SUCCESS) << offset;
    EXPECT_NE(result, ERROR_HANDLE_EOF) << offset;
  }
}

TEST(OpenArchive, MissingFileGivesCreateFileCode) {
  TempDir dir;
  Reader reader;
  EXPECT_EQ(reader.Open(dir / "none.kla"), ERROR_FILE_NOT_FOUND);
}

TEST(OpenArchive, ReopeningAnOpenReaderReleasesTheFirstArchive) {
  TempDir dir;
  WriteAll(dir / "a.kla", MakeArchive(Entry(5, kSmall)));
  WriteAll(dir / "b.kla", MakeArchive(Entry(6, kSmall)));
  Reader reader;
  ASSERT_EQ(reader.Open(dir / "a.kla"), ERROR_SUCCESS);
  // There is no close in between. Entry 6 exists only in the second archive, so finding it shows
  // that no input of the first is left in the reader.
  ASSERT_EQ(reader.Open(dir / "b.kla"), ERROR_SUCCESS);
  EntryHeader header;
  EXPECT_EQ(FindEntry(reader.r, &header, 6), ERROR_SUCCESS);
}

// ---- Opening on a file the caller holds -------------------------------------------

// The file a caller holds: readable, and its path free to be renamed while it
// is held (delete sharing), as a planted link or a moved folder would do.
HANDLE HoldForReading(const fs::path& path) {
  // Writing is not shared, so on Windows a test has to close this handle before it can write the
  // same path again.
  return CreateFileW(Wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                     OPEN_EXISTING, 0, nullptr);
}

// The held file is still the caller's: open, and read from where it asks.
void ExpectStillUsable(HANDLE file, const Bytes& start) {
  // The reader moves the file pointer of a borrowed handle, so the check seeks to the start itself
  // before it reads.
  ASSERT_EQ(SetFilePointer(file, 0, nullptr, FILE_BEGIN), 0u);
  Bytes got(start.size());
  DWORD read = 0;
  ASSERT_TRUE(ReadFile(file, got.data(), static_cast<DWORD>(got.size()), &read, nullptr));
  EXPECT_EQ(read, got.size());
  EXPECT_EQ(got, start);
}

struct OnFileCase {
  const char* name;
  Bytes file;
  // Where the archive starts in the file, counted from the file's start and not from the handle's
  // current position.
  DWORD offset;
  DWORD open;
};

TEST(OpenArchiveOnFile, GivesThePathOpensCodesAndNeverClosesTheFile) {
  const DWORD prefix = 4097;
  Bytes atOffset = Pattern(prefix, 3, true);
  Append(atOffset, MakeArchive(Entry(5, kSmall)));
  Bytes badMagic = MakeArchive(Entry(5, kSmall));
  badMagic[16] = 'X';
  Bytes encrypted = MakeArchive(Entry(5, kSmall), With([](ArchiveSpec& s) {
                                  s.Flags = ArchiveFlagEncrypted;
                                  // In a good archive the two check words differ in a set way, so
                                  // making them equal breaks the check; the flag then turns the
                                  // result into the decryption code.
                                  s.CheckWord2 = s.CheckWord1;
                                }));
  Bytes whole = MakeArchive(Entry(5, kSmall));
  // 72 bytes keep the header and the check block whole and lose the 5 bytes after them, so the
  // failure comes from the last read of the open.
  Bytes cut(whole.begin(), whole.begin() + 72);
  const OnFileCase cases[] = {
      {"archive at offset 0", whole, 0, ERROR_SUCCESS},
      {"archive at an offset", atOffset, prefix, ERROR_SUCCESS},
      {"noise at offset 0 of the same file", atOffset, 0, ERROR_INVALID_DATA},
      {"wrong magic", badMagic, 0, ERROR_INVALID_DATA},
      {"check block mismatch, encrypted", encrypted, 0, ERROR_DECRYPTION_FAILED},
      {"ends inside the first 77 bytes", cut, 0, ERROR_HANDLE_EOF},
      {"offset at the end", whole, static_cast<DWORD>(whole.size()), ERROR_HANDLE_EOF},
  };
  TempDir dir;
  for (const OnFileCase& c : cases) {
    SCOPED_TRACE(c.name);
    WriteAll(dir / "a.kla", c.file);
    HANDLE file = HoldForReading(dir / "a.kla");
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    // The owner's pointer stands anywhere: the open seeks from the start.
    SetFilePointer(file, 9, nullptr, FILE_BEGIN);
    Reader reader;
    EXPECT_EQ(OpenArchiveOnFile(reader.r, file, c.offset), c.open);
    // Closes the reader as well, so the checks below see the state after the close, for opens that
    // succeeded and for those that failed.
    ExpectOpenedOrClosed(reader, c.open, dir);
    EXPECT_EQ(reader.r->Input.Handle, INVALID_HANDLE_VALUE);
    // The mark goes with the handle, so that nothing of the borrowed file carries over into the
    // next open of this reader.
    EXPECT_FALSE(reader.r->Input.Borrowed);
    // Each file in the table is at least 72 bytes long, so its first 64 can be compared.
    ExpectStillUsable(file, Bytes(c.file.begin(), c.file.begin() + 64));
    // Succeeds only if the reader has not closed the handle already. It also frees the path for
    // the next case's WriteAll.
    EXPECT_TRUE(CloseHandle(file));
  }
}

TEST(OpenArchiveOnFile, NoFileGives87AndLeavesTheReaderClosed) {
  TempDir dir;
  WriteAll(dir / "a.kla", MakeArchive(Entry(5, kSmall)));
  Reader reader;
  // Opened first, so that the refused call below has something to release: a bad file argument
  // still closes the archive that was open.
  ASSERT_EQ(reader.Open(dir / "a.kla"), ERROR_SUCCESS);
  // Both values stand for no file: CreateFile reports failure with INVALID_HANDLE_VALUE, while a
  // handle that was never set is often null.
  for (HANDLE file : {static_cast<HANDLE>(nullptr), INVALID_HANDLE_VALUE}) {
    EXPECT_EQ(OpenArchiveOnFile(reader.r, file, 0), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(reader.r->Decoder, nullptr);
    EXPECT_EQ(reader.r->Input.Handle, INVALID_HANDLE_VALUE);
  }
  HANDLE file = HoldForReading(dir / "a.kla");
  EXPECT_EQ(OpenArchiveOnFile(nullptr, file, 0), ERROR_INVALID_PARAMETER);
  CloseHandle(file);
}

// What the reader reads is the file held, whatever its path names once it
// has been opened; an extraction through it leaves it the caller's, ready for
// the next.
TEST(OpenArchiveOnFile, ReadsTheHeldFileAfterItsPathNamesAnother) {
  TempDir dir;
  // As long as kSmall and stored under the same id, so only the contents can tell which of the two
  // files was read.
  const Bytes other = Pattern(1000, 9);
  const Bytes held = MakeArchive(Entry(5, kSmall));
  WriteAll(dir / "a.kla", held);
  HANDLE file = HoldForReading(dir / "a.kla");
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  // Works on Windows only because the handle was opened with delete sharing.
  ASSERT_TRUE(MoveFileW(Wide(dir / "a.kla").c_str(), Wide(dir / "aside.kla").c_str()));
  WriteAll(dir / "a.kla", MakeArchive(Entry(5, other)));

  // The first run leaves the file pointer somewhere in the archive. The second succeeds only if
  // the extraction seeks to its offset again.
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    EntryBytes kept = {};
    ASSERT_EQ(ExtractEntryKeepingOnFile(file, 0, 5, Wide(dir / "out").c_str(), &kept), ERROR_SUCCESS);
    EXPECT_EQ(ReadAll(dir / "out"), kSmall);
    EXPECT_EQ(Bytes(kept.Data, kept.Data + kept.Size), kSmall);
    // The kept bytes belong to the caller after a success and have to be released once per
    // extraction.
    HeapRelease(kept.Data);
  }
  EntryBytes kept = {};
  // The held archive has no entry 6, so the search reaches the end marker and gives 30.
  EXPECT_EQ(ExtractEntryKeepingOnFile(file, 0, 6, Wide(dir / "out").c_str(), &kept), ERROR_READ_FAULT);
  EXPECT_EQ(kept.Data, nullptr);
  EXPECT_EQ(ExtractEntryKeepingOnFile(INVALID_HANDLE_VALUE, 0, 5, Wide(dir / "out").c_str(), &kept),
            ERROR_INVALID_PARAMETER);
  // Four calls have used the handle by now, two of them failing, and it must still be open.
  ExpectStillUsable(file, held);
  EXPECT_TRUE(CloseHandle(file));
}

TEST(Reader, NullArgumentsGive87) {
  TempDir dir;
  WriteAll(dir / "a.kla", MakeArchive(Entry(5, kSmall)));
  EntryHeader header;
  // Filled with a value other than zero, so that the zero fill below can be seen.
  std::memset(&header, 0xCC, sizeof(header));
  WideString out = Wide(dir / "out");
  EXPECT_EQ(OpenArchive(nullptr, out.c_str(), 0), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(ReadEntryHeader(nullptr, &header), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(header.Magic[0], 0) << "the header is zero-filled first";
  EXPECT_EQ(FindEntry(nullptr, &header, 1), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(SkipEntry(nullptr, &header), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(ExtractEntryToFile(nullptr, &header, out.c_str()), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(CloseArchive(nullptr), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(DestroyArchiveReader(nullptr), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(SetArchiveProgress(nullptr, nullptr, nullptr), ERROR_INVALID_PARAMETER);
  Reader reader;
  ASSERT_EQ(reader.Open(dir / "a.kla"), ERROR_SUCCESS);
  EXPECT_EQ(ReadEntryHeader(reader.r, nullptr), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(FindEntry(reader.r, nullptr, 5), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(SkipEntry(reader.r, nullptr), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(ExtractEntryToFile(reader.r, nullptr, out.c_str()), ERROR_INVALID_PARAMETER);
  // Nothing was consumed by the refused calls.
  ASSERT_EQ(FindEntry(reader.r, &header, 5), ERROR_SUCCESS);
  // The header is valid here, so the missing destination alone causes the refusal, and no file may
  // appear.
  EXPECT_EQ(ExtractEntryToFile(reader.r, &header, nullptr), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(std::filesystem::exists(dir / "out"));
}

// ---- The entry stream ------------------------------------------------------------

struct StreamCase {
  const char* name;
  Bytes entryStream;
  uint64_t wanted;
  // When this is not success the test stops after the search, and the two fields below are not
  // looked at.
  DWORD find;     // FindEntry's result
  DWORD extract;  // then ExtractEntryToFile's
  Bytes expected; // the destination afterwards
};

// Describes a header alone. A row can give it a size that its data does not match, which Entry,
// taking the data itself, is not used for.
EntrySpec Spec(uint64_t id, uint64_t size, uint32_t reserved1 = 0, const char* magic = "kle3") {
  EntrySpec s;
  s.Id = id;
  s.Size = size;
  s.Reserved1 = reserved1;
  s.Magic = magic;
  return s;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) Append(out, p);
  return out;
}

std::vector<StreamCase> StreamCases() {
  // 70000 bytes are one full chunk of 65536 and one of 4464, 3000 are a single short chunk, and
  // 65536 are exactly one chunk with nothing after it.
  const Bytes a = Pattern(70000, 1), b = Pattern(3000, 2), c = Pattern(65536, 3);
  Bytes big = Pattern(200000, 4);
  // 140000 bytes are two full chunks and 8928 bytes of a third. Under a header that promises
  // 200000, the third chunk never fills, and 131072 bytes stay in the file.
  Bytes shortData(big.begin(), big.begin() + 140000);
  // A header is 64 bytes, so 63 trailing bytes do not count as one. The magic is tested before
  // Reserved1: with both wrong the result is 13, not 23. For the size of 2^32 + 16, the first
  // chunk asks for 65536 bytes but finds 16 + 64 + 3000 = 3080, so nothing is written; cut to 32
  // bits the size would be 16 and the extraction would succeed.
  return {
      {"first", Cat({Entry(1, a), Entry(2, b)}), 1, 0, 0, a},
      {"second", Cat({Entry(1, a), Entry(2, b)}), 2, 0, 0, b},
      {"exact_block", Cat({Entry(1, c), Entry(2, b)}), 1, 0, 0, c},
      {"after_empty_entry", Cat({Entry(1, {}), Entry(2, b)}), 2, 0, 0, b},
      {"empty_entry", Cat({Entry(1, {}), Entry(2, b)}), 1, 0, 0, {}},
      {"same_id_twice_first_wins", Cat({Entry(9, a), Entry(9, b)}), 9, 0, 0, a},
      {"all_64_bits_compared", Cat({Entry(0x00000001FFFF000Full, a), Entry(EngineEntryId, b)}),
       EngineEntryId, 0, 0, b},
      {"absent_id", Cat({Entry(1, a), Entry(2, b)}), 3, ERROR_READ_FAULT, 0, {}},
      {"empty_entry_stream", {}, 1, ERROR_READ_FAULT, 0, {}},
      {"bad_entry_magic", Cat({EntryHeaderBytes(Spec(1, 0, 0, "kle4"))}), 1, ERROR_INVALID_DATA, 0,
       {}},
      {"reserved1_on_wanted", Cat({EntryHeaderBytes(Spec(1, 0, 1))}), 1, ERROR_CRC, 0, {}},
      {"magic_before_reserved1", Cat({EntryHeaderBytes(Spec(1, 0, 1, "KLE3"))}), 1,
       ERROR_INVALID_DATA, 0, {}},
      {"partial_header_at_end", Cat({Entry(1, a), Bytes(63, 'k')}), 2, ERROR_READ_FAULT, 0, {}},
      // The end marker inside the data: the full chunks stay, the short one is dropped.
      {"end_marker_inside_entry", Cat({EntryHeaderBytes(Spec(1, 200000)), shortData}), 1, 0,
       ERROR_HANDLE_EOF, Bytes(big.begin(), big.begin() + 131072)},
      // Size is honoured as 64 bits: 2^32 + 16 is not 16.
      {"size_above_4gib", Cat({EntryHeaderBytes(Spec(1, 0x100000010ull)), Bytes(16, 'q'), Entry(2, b)}),
       1, 0, ERROR_HANDLE_EOF, {}},
      {"size_above_4gib_skip", Cat({EntryHeaderBytes(Spec(1, 0x100000010ull)), Bytes(16, 'q'), Entry(2, b)}),
       2, ERROR_HANDLE_EOF, 0, {}},
  };
}

void PrintTo(const StreamCase& c, std::ostream* out) { *out << c.name; }

class StreamTable : public testing::TestWithParam<StreamCase> {};

TEST_P(StreamTable, FindAndExtract) {
  const StreamCase& c = GetParam();
  TempDir dir;
  WriteAll(dir / "a.kla", MakeArchive(c.entryStream));
  Reader reader;
  ASSERT_EQ(reader.Open(dir / "a.kla"), ERROR_SUCCESS);
  EntryHeader header;
  ASSERT_EQ(FindEntry(reader.r, &header, c.wanted), c.find);
  if (c.find != ERROR_SUCCESS) return;
  fs::path out = dir / "out";
  ASSERT_EQ(ExtractEntryToFile(reader.r, &header, Wide(out).c_str()), c.extract);
  // Compared after a failed extraction too: the chunks written before the failure stay in the
  // file.
  EXPECT_EQ(ReadAll(out), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    EntryStreams, StreamTable, testing::ValuesIn(StreamCases()),
    [](const testing::TestParamInfo<StreamCase>& test) { return std::string(test.param.name); });

#if !defined(_WIN32)
// A link (a junction on Windows) standing at the destination is not written
// through: what it leads to keeps its bytes and its attribute bits. (Wine
// makes no links, so the case is the host's.)
TEST(Reader, ALinkAtTheDestinationIsNotFollowed) {
  TempDir dir;
  WriteAll(dir / "a.kla", MakeArchive(Cat({Entry(1, kSmall)})));
  const fs::path victim = dir / "victim", out = dir / "out";
  WriteAll(victim, Bytes(5, 5));
  ASSERT_TRUE(SetFileAttributesW(Wide(victim).c_str(), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_SYSTEM));
  for (bool dangling : {false, true}) {
    SCOPED_TRACE(dangling ? "a link to nothing" : "a link to a file");
    fs::remove(out);
    fs::create_symlink(dangling ? dir / "nothing" : victim, out);
    Reader reader;
    ASSERT_EQ(reader.Open(dir / "a.kla"), ERROR_SUCCESS);
    EntryHeader header;
    ASSERT_EQ(FindEntry(reader.r, &header, 1), ERROR_SUCCESS);
    EXPECT_EQ(ExtractEntryToFile(reader.r, &header, Wide(out).c_str()), ERROR_CANT_RESOLVE_FILENAME);
    EXPECT_EQ(ReadAll(victim), Bytes(5, 5));
    EXPECT_EQ(AttributesOf(victim), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE);
    EXPECT_FALSE(fs::exists(dir / "nothing"));
    EXPECT_TRUE(fs::is_symlink(out));
  }
}
#endif

TEST(Reader, ExhaustedArchiveKeepsGiving30) {
  TempDir dir;
  WriteAll(dir / "a.kla", MakeArchive(Cat({Entry(1, kSmall)})));
  Reader reader;
  ASSERT_EQ(reader.Open(dir / "a.kla"), ERROR_SUCCESS);
  EntryHeader header;
  ASSERT_EQ(ReadEntryHeader(reader.r, &header), ERROR_SUCCESS);
  ASSERT_EQ(SkipEntry(reader.r, &header), ERROR_SUCCESS);
  // The end is a lasting state: each further header read gives the same code instead of touching
  // the input again with another result.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ReadEntryHeader(reader.r, &header), ERROR_READ_FAULT);
  ArchiveStreamInfo info;
  ASSERT_EQ(QueryArchiveStream(reader.r, &info), ERROR_SUCCESS);
  EXPECT_TRUE(info.EndMarkerReached);
  // 64 bytes of header and 1000 of data make 1064; the end marker adds nothing to the decoded
  // count.
  EXPECT_EQ(info.DecodedBytes, 64u + kSmall.size());
  // The compressed stream starts at byte 77, so this sum shows that the decoder took in the file
  // to its last byte.
  EXPECT_EQ(77 + info.CompressedBytes, ReadAll(dir / "a.kla").size());
}

TEST(Reader, TruncatedStreamGives30WhereInputRunsOut) {
  TempDir dir;
  Bytes data = Pattern(300000, 5, true);
  Bytes archive = MakeArchive(Entry(1, data));
  // Keeps the 77 bytes before the stream and half of the stream itself, so the open succeeds and
  // the damage shows only while decoding.
  archive.resize(77 + (archive.size() - 77) / 2);
  WriteAll(dir / "a.kla", archive);
  Reader reader;
  ASSERT_EQ(reader.Open(dir / "a.kla"), ERROR_SUCCESS);
  EntryHeader header;
  ASSERT_EQ(ReadEntryHeader(reader.r, &header), ERROR_SUCCESS);
  // Input that runs out gives 30. That differs from an end marker met inside an entry, which gives
  // 38.
  EXPECT_EQ(SkipEntry(reader.r, &header), ERROR_READ_FAULT);

  // Cut inside the first header: the header read fails.
  archive.resize(80);
  // Three bytes of the stream remain, fewer than the five that LZMA's range decoder needs to
  // start, so not even one byte of the header comes out.
  WriteAll(dir / "b.kla", archive);
  Reader second;
  ASSERT_EQ(second.Open(dir / "b.kla"), ERROR_SUCCESS);
  EXPECT_EQ(ReadEntryHeader(second.r, &header), ERROR_READ_FAULT);
}

TEST(Reader, CorruptStreamGives30) {
  TempDir dir;
  Bytes archive = MakeArchive(Entry(1, kSmall));
  archive[77] = 0x01;  // every LZMA1 stream starts with 0x00
  WriteAll(dir / "a.kla", archive);
  Reader reader;
  // The open only prepares the decoder and decodes nothing, so a bad stream is first noticed by
  // the header read.
  ASSERT_EQ(reader.Open(dir / "a.kla"), ERROR_SUCCESS);
  EntryHeader header;
  EXPECT_EQ(ReadEntryHeader(reader.r, &header), ERROR_READ_FAULT);
}

TEST(Reader, ReadEntryDataHandsEveryChunkToTheSink) {
  TempDir dir;
  Bytes data = Pattern(3 * 65536 + 5, 8);
  WriteAll(dir / "a.kla", MakeArchive(Entry(1, data)));
  Reader reader;
  ASSERT_EQ(reader.Open(dir / "a.kla"), ERROR_SUCCESS);
  EntryHeader header;
  ASSERT_EQ(ReadEntryHeader(reader.r, &header), ERROR_SUCCESS);
  struct Sink {
    Bytes got;
    std::vector<DWORD> chunks;
  } sink;
  // The lambda captures nothing, so it converts to the plain function pointer that ReadEntryData
  // takes; the Sink reaches it through the context pointer.
  auto collect = [](void* context, const BYTE* bytes, DWORD length) -> DWORD {
    Sink* s = static_cast<Sink*>(context);
    s->got.insert(s->got.end(), bytes, bytes + length);
    s->chunks.push_back(length);
    return ERROR_SUCCESS;
  };
  ASSERT_EQ(ReadEntryData(reader.r, &header, collect, &sink), ERROR_SUCCESS);
  EXPECT_EQ(sink.got, data);
  // Each chunk is a full 65536 bytes except the last, which holds the 5 left over.
  EXPECT_EQ(sink.chunks, (std::vector<DWORD>{65536, 65536, 65536, 5}));

  // A sink's code ends the operation with it.
  WriteAll(dir / "b.kla", MakeArchive(Entry(1, data)));
  Reader second;
  ASSERT_EQ(second.Open(dir / "b.kla"), ERROR_SUCCESS);
  ASSERT_EQ(ReadEntryHeader(second.r, &header), ERROR_SUCCESS);
  // Refuses the very first chunk. It ignores its context, so a null one will do.
  auto refuse = [](void*, const BYTE*, DWORD) -> DWORD { return ERROR_DISK_FULL; };
  EXPECT_EQ(ReadEntryData(second.r, &header, refuse, nullptr), ERROR_DISK_FULL);
}

TEST(PullInput, HandsOverTheBlockItselfAndAllOfIt) {
  TempDir dir;
  WriteAll(dir / "a.kla", MakeArchive(Entry(5, kSmall)));
  Reader reader;
  ASSERT_EQ(reader.Open(dir / "a.kla"), ERROR_SUCCESS);
  // The whole small file came in with the first refill; what the opening
  // tests did not read is the decoder's first input.
  FileBuffer& input = reader.r->Input;
  // Noted before the pull, which moves the cursor.
  const BYTE* unread = input.Cursor;
  DWORD unreadBytes = static_cast<DWORD>(input.End - input.Cursor);
  ASSERT_GT(unreadBytes, 0u);

  // The callback receives the source itself and finds the reader through the second member. The
  // test takes the decoder's place here and calls it directly.
  InputSource source = {PullInput, reader.r};
  const BYTE* block = nullptr;
  DWORD length = 0;
  ASSERT_EQ(PullInput(&source, &block, &length), 0u);
  // The same address, not just equal bytes: the input is handed over without a copy.
  EXPECT_EQ(block, unread);
  EXPECT_EQ(length, unreadBytes);
  // The whole block counts as consumed once it is handed over, so the next pull has to go to the
  // file.
  EXPECT_EQ(input.Cursor, input.End);

  // Nothing left in the file: 1, with nothing handed over.
  EXPECT_EQ(PullInput(&source, &block, &length), 1u);
  EXPECT_EQ(length, 0u);
}

// ---- Extraction -------------------------------------------------------------------

TEST(ExtractEntry, EngineEntryGetsItsDataTimeAndAttributes) {
  TempDir dir;
  Bytes engine = Pattern(252552, 11);
  EntrySpec spec;
  spec.Id = EngineEntryId;
  spec.Size = engine.size();
  spec.Attributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_SYSTEM;
  spec.LastWriteTime = 0x01DA1234567890ABull;
  Bytes stream = EntryHeaderBytes(spec);
  Append(stream, engine);
  ArchiveSpec archive;
  // 8 MiB, far more than the 252552 bytes of the entry.
  archive.DictionarySize = 8u << 20;
  WriteAll(dir / "stub.kla", MakeArchive(stream, archive));
  fs::path out = dir / "Kel-0F10.dll";
  ASSERT_EQ(ExtractEntry(Wide(dir / "stub.kla").c_str(), 0, EngineEntryId, Wide(out).c_str()),
            ERROR_SUCCESS);
  EXPECT_EQ(ReadAll(out), engine);
  EXPECT_EQ(FileTimeOf(out), 0x01DA1234567890ABull);
  // The mask keeps the read-only, hidden and system bits, so an archive bit that the file system
  // sets by itself does not matter.
  EXPECT_EQ(AttributesOf(out) & 0x7u, FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_SYSTEM);

  // A second extraction over the read-only system file replaces it.
  WriteAll(dir / "other", Bytes(10, 1));
  // Windows refuses to overwrite a read-only file, so this succeeds only if the extraction deals
  // with the old file's attributes itself.
  ASSERT_EQ(ExtractEntry(Wide(dir / "stub.kla").c_str(), 0, EngineEntryId, Wide(out).c_str()),
            ERROR_SUCCESS);
  EXPECT_EQ(ReadAll(out), engine);
}

// Opens the destination of a running extraction for reading, with every
// sharing mode allowed; the extraction's own handle must share nothing. The
// first call after a chunk counts (the last call comes after the close).
WideString g_destination;
// Receives the result of the callback's attempt to open the destination. It is a global, like the
// path, because the callback takes no arguments.
DWORD g_openWhileExtracting = 0;
unsigned g_calls = 0;
INT CALLBACK OpenDestinationMidway() {
  if (++g_calls != 2) return 1;
  HANDLE other = CreateFileW(g_destination.c_str(), GENERIC_READ,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, 0, nullptr);
  if (other == INVALID_HANDLE_VALUE) {
    // Read directly after the failed call, before another call can change it.
    g_openWhileExtracting = GetLastError();
  } else {
    g_openWhileExtracting = ERROR_SUCCESS;
    // A handle left open here would stay on the file for the rest of the extraction and after it.
    CloseHandle(other);
  }
  return 1;
}

TEST(ExtractEntryToFile, DestinationIsSharedWithNobodyWhileWritten) {
  TempDir dir;
  // With three full blocks, the second call of the callback falls after the first chunk, while the
  // file is still being written.
  WriteAll(dir / "a.kla", MakeArchive(Entry(5, Pattern(3 * StreamBlockSize, 2))));
  Reader reader;
  ASSERT_EQ(reader.Open(dir / "a.kla"), ERROR_SUCCESS);
  g_destination = Wide(dir / "out");
  // A value that no outcome of the callback gives, so the last check also fails if the callback
  // never gets that far.
  g_openWhileExtracting = 0xFFFFFFFFu;
  g_calls = 0;
  // Any non-null window turns the callback on; posting to it may fail.
  ASSERT_EQ(SetArchiveProgress(reader.r, reinterpret_cast<HWND>(1), OpenDestinationMidway),
            ERROR_SUCCESS);
  EntryHeader header;
  ASSERT_EQ(FindEntry(reader.r, &header, 5), ERROR_SUCCESS);
  ASSERT_EQ(ExtractEntryToFile(reader.r, &header, g_destination.c_str()), ERROR_SUCCESS);
  EXPECT_EQ(g_openWhileExtracting, ERROR_SHARING_VIOLATION);
}

// The observer sees every byte, chunk by chunk, before it is written; its
// code ends the extraction with that code, without time and attributes.
DWORD CollectOrStop(void* context, const BYTE* data, DWORD length) {
  Bytes* seen = static_cast<Bytes*>(context);
  seen->insert(seen->end(), data, data + length);
  // The sum over all chunks decides, so one full block passes and the next chunk of any size stops
  // the extraction. The buffer must be cleared between entries.
  return seen->size() > StreamBlockSize ? ERROR_CANCELLED : ERROR_SUCCESS;
}

TEST(ExtractEntryToFileObserved, ObserverSeesEveryChunkAndCanStop) {
  TempDir dir;
  // Exactly one block, which the observer still accepts because it stops only above that size.
  const Bytes small = Pattern(StreamBlockSize, 6);
  // Three chunks: the first passes, the second brings the sum to two blocks and stops the
  // extraction, and the last 7 bytes are never delivered.
  const Bytes big = Pattern(2 * StreamBlockSize + 7, 7);
  WriteAll(dir / "a.kla", MakeArchive(Cat({Entry(1, small), Entry(2, big)})));
  Reader reader;
  ASSERT_EQ(reader.Open(dir / "a.kla"), ERROR_SUCCESS);
  EntryHeader header;
  Bytes seen;
  ASSERT_EQ(ReadEntryHeader(reader.r, &header), ERROR_SUCCESS);
  ASSERT_EQ(ExtractEntryToFileObserved(reader.r, &header, Wide(dir / "small").c_str(), CollectOrStop, &seen),
            ERROR_SUCCESS);
  EXPECT_EQ(seen, small);
  EXPECT_EQ(ReadAll(dir / "small"), small);
  seen.clear();
  ASSERT_EQ(ReadEntryHeader(reader.r, &header), ERROR_SUCCESS);
  EXPECT_EQ(ExtractEntryToFileObserved(reader.r, &header, Wide(dir / "big").c_str(), CollectOrStop, &seen),
            ERROR_CANCELLED);
  // The chunk that caused the stop has been seen in full, since the observer stores it before it
  // decides.
  EXPECT_EQ(seen, Bytes(big.begin(), big.begin() + 2 * StreamBlockSize));
  // The stopped chunk is not written.
  EXPECT_EQ(ReadAll(dir / "big"), Bytes(big.begin(), big.begin() + StreamBlockSize));
}

// The kept bytes are the written ones, over several chunks and for an empty
// entry; an absent entry keeps nothing.
TEST(ExtractEntryKeeping, KeepsWhatItWrites) {
  TempDir dir;
  const Bytes data = Pattern(3 * StreamBlockSize + 5, 4);
  // Beyond the kept copy's first block: it grows while the entry decodes.
  const Bytes large = Pattern((4u << 20) + 3 * StreamBlockSize + 7, 5);
  WriteAll(dir / "a.kla", MakeArchive(Cat({Entry(1, data), Entry(2, {}), Entry(4, large)})));
  struct Case {
    EntryId Id;
    DWORD Result;
    Bytes Kept;
  };
  for (const Case& c : {Case{1, ERROR_SUCCESS, data}, Case{2, ERROR_SUCCESS, {}},
                        Case{4, ERROR_SUCCESS, large}, Case{3, ERROR_READ_FAULT, {}}}) {
    SCOPED_TRACE(c.Id);
    fs::path out = dir / ("out" + std::to_string(c.Id));
    EntryBytes kept = {};
    ASSERT_EQ(ExtractEntryKeeping(Wide(dir / "a.kla").c_str(), 0, c.Id, Wide(out).c_str(), &kept),
              c.Result);
    EXPECT_EQ(kept.Data != nullptr, c.Result == ERROR_SUCCESS);
    EXPECT_EQ(Bytes(kept.Data, kept.Data + kept.Size), c.Kept);
    if (c.Result == ERROR_SUCCESS) {
      EXPECT_EQ(ReadAll(out), c.Kept);
    }
    HeapRelease(kept.Data);
  }
}

TEST(ExtractEntry, AbsentIdGives30AndCreatesNothing) {
  TempDir dir;
  WriteAll(dir / "a.kla", MakeArchive(Cat({Entry(1, kSmall), Entry(2, kSmall)})));
  // The search comes before the destination is created, so an id that is not found leaves no empty
  // file behind.
  EXPECT_EQ(ExtractEntry(Wide(dir / "a.kla").c_str(), 0, EngineEntryId, Wide(dir / "out").c_str()),
            ERROR_READ_FAULT);
  EXPECT_FALSE(fs::exists(dir / "out"));
}

TEST(ExtractEntryToFile, EmptyEntryMakesAnEmptyFileWithTimeAndAttributes) {
  TempDir dir;
  // A size of 0 needs no data after the header, which is therefore the whole entry stream.
  EntrySpec spec = Spec(1, 0);
  spec.Attributes = FILE_ATTRIBUTE_HIDDEN;
  spec.LastWriteTime = 0x01D0000011112222ull;
  WriteAll(dir / "a.kla", MakeArchive(EntryHeaderBytes(spec)));
  WriteAll(dir / "out", Bytes(100, 7));  // replaced, truncated
  Reader reader;
  ASSERT_EQ(reader.Open(dir / "a.kla"), ERROR_SUCCESS);
  EntryHeader header;
  ASSERT_EQ(FindEntry(reader.r, &header, 1), ERROR_SUCCESS);
  ASSERT_EQ(ExtractEntryToFile(reader.r, &header, Wide(dir / "out").c_str()), ERROR_SUCCESS);
  // No chunk is ever written for this entry, so the 100 old bytes have to go when the file is
  // created.
  EXPECT_EQ(ReadAll(dir / "out").size(), 0u);
  EXPECT_EQ(FileTimeOf(dir / "out"), 0x01D0000011112222ull);
  EXPECT_EQ(AttributesOf(dir / "out") & 0x7u, FILE_ATTRIBUTE_HIDDEN);
}

// A new file is made only where nothing stands: what stands at its name
// (a file, a link to one, a link to nothing) keeps its bytes and bits, and
// a name that is free gets the entry's bytes, time and attributes.
TEST(ExtractEntryToNewFile, WritesOnlyWhereNothingStands) {
  TempDir dir;
  EntrySpec spec = Spec(1, kSmall.size());
  spec.Attributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN;
  spec.LastWriteTime = 0x01D0000033334444ull;
  WriteAll(dir / "a.kla", MakeArchive(Cat({EntryHeaderBytes(spec), kSmall})));
  const fs::path victim = dir / "victim";
  WriteAll(victim, Bytes(5, 5));
  const struct {
    const char* Name;
    void (*Make)(const fs::path& out, const fs::path& victim);
  } cases[] = {
      {"a file", [](const fs::path& out, const fs::path&) { WriteAll(out, Bytes(5, 5)); }},
#if !defined(_WIN32)
      {"a link to a file", [](const fs::path& out, const fs::path& to) { fs::create_symlink(to, out); }},
      {"a link to nothing", [](const fs::path& out, const fs::path& to) {
         fs::create_symlink(to.parent_path() / "nothing", out);
       }},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const fs::path out = dir / c.Name;
    c.Make(out, victim);
    Reader reader;
    ASSERT_EQ(reader.Open(dir / "a.kla"), ERROR_SUCCESS);
    EntryHeader header;
    ASSERT_EQ(FindEntry(reader.r, &header, 1), ERROR_SUCCESS);
    EXPECT_EQ(ExtractEntryToNewFileObserved(reader.r, &header, Wide(out).c_str(), nullptr, nullptr),
              ERROR_FILE_EXISTS);
    EXPECT_EQ(ReadAll(victim), Bytes(5, 5));
    EXPECT_FALSE(fs::exists(dir / "nothing"));
    if (!fs::is_symlink(out)) {
      EXPECT_EQ(ReadAll(out), Bytes(5, 5));
    }
  }
  Reader reader;
  ASSERT_EQ(reader.Open(dir / "a.kla"), ERROR_SUCCESS);
  EntryHeader header;
  ASSERT_EQ(FindEntry(reader.r, &header, 1), ERROR_SUCCESS);
  const fs::path out = dir / "new";
  ASSERT_EQ(ExtractEntryToNewFileObserved(reader.r, &header, Wide(out).c_str(), nullptr, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(ReadAll(out), kSmall);
  EXPECT_EQ(FileTimeOf(out), 0x01D0000033334444ull);
  EXPECT_EQ(AttributesOf(out) & 0x7u, FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN);
  SetFileAttributesW(Wide(out).c_str(), FILE_ATTRIBUTE_NORMAL);
}

TEST(ExtractEntryToFile, DestinationThatCannotBeCreatedGivesItsCode) {
  TempDir dir;
  WriteAll(dir / "a.kla", MakeArchive(Entry(1, kSmall)));
  Reader reader;
  ASSERT_EQ(reader.Open(dir / "a.kla"), ERROR_SUCCESS);
  EntryHeader header;
  ASSERT_EQ(FindEntry(reader.r, &header, 1), ERROR_SUCCESS);
  // The missing folders are not created on the way; the code of the failed create reaches the
  // caller unchanged.
  EXPECT_EQ(ExtractEntryToFile(reader.r, &header, Wide(dir / "no" / "such" / "out").c_str()),
            ERROR_PATH_NOT_FOUND);
}

// ---- The end of the stream ------------------------------------------------------

// An archive whose stream ends its entry 1 (kSmall) in one of three ways.
struct EndCase {
  const char* Name;
  Bytes Stream;
  size_t CutBytes;  // taken off the end of the file
  DWORD End;
};

std::vector<EndCase> EndCases() {
  return {
      {"end marker behind the entry", Entry(1, kSmall), 0, ERROR_SUCCESS},
      {"another entry follows", Cat({Entry(1, kSmall), Entry(2, Pattern(100, 3))}), 0,
       ERROR_INVALID_DATA},
      // The entry's bytes still decode; the marker's do not arrive.
      {"input ends before the marker", Entry(1, kSmall), 1, ERROR_READ_FAULT},
  };
}

Bytes CutArchive(const EndCase& c) {
  Bytes archive = MakeArchive(c.Stream);
  archive.resize(archive.size() - c.CutBytes);
  return archive;
}

TEST(ReadArchiveEnd, ZeroAtTheMarker13WhenMoreDecodes30WhenInputEndsFirst) {
  TempDir dir;
  for (const EndCase& c : EndCases()) {
    SCOPED_TRACE(c.Name);
    WriteAll(dir / "a.kla", CutArchive(c));
    Reader reader;
    ASSERT_EQ(reader.Open(dir / "a.kla"), ERROR_SUCCESS);
    EntryHeader header;
    ASSERT_EQ(FindEntry(reader.r, &header, 1), ERROR_SUCCESS);
    ASSERT_EQ(ExtractEntryToFile(reader.r, &header, Wide(dir / "out").c_str()), ERROR_SUCCESS);
    ASSERT_EQ(ReadAll(dir / "out"), kSmall);
    EXPECT_EQ(ReadArchiveEnd(reader.r), c.End);
    ArchiveStreamInfo info;
    ASSERT_EQ(QueryArchiveStream(reader.r, &info), ERROR_SUCCESS);
    EXPECT_EQ(info.EndMarkerReached != FALSE, c.End == ERROR_SUCCESS);
  }
  EXPECT_EQ(ReadArchiveEnd(nullptr), ERROR_INVALID_PARAMETER);
  Reader closed;
  EXPECT_EQ(ReadArchiveEnd(closed.r), ERROR_INVALID_PARAMETER);
}

// The engine's extraction takes the end test's answer: only 0 keeps the
// bytes; a failure leaves the written file and keeps nothing.
TEST(ExtractFinalEntryKeepingOnFile, FailsWithTheEndTestsCode) {
  TempDir dir;
  for (const EndCase& c : EndCases()) {
    SCOPED_TRACE(c.Name);
    WriteAll(dir / "a.kla", CutArchive(c));
    HANDLE file = HoldForReading(dir / "a.kla");
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    EntryBytes kept = {};
    EXPECT_EQ(ExtractFinalEntryKeepingOnFile(file, 0, 1, Wide(dir / "out").c_str(), &kept), c.End);
    EXPECT_EQ(ReadAll(dir / "out"), kSmall);
    if (c.End == ERROR_SUCCESS) {
      EXPECT_EQ(Bytes(kept.Data, kept.Data + kept.Size), kSmall);
    } else {
      EXPECT_EQ(kept.Data, nullptr);
      EXPECT_EQ(kept.Size, 0u);
    }
    HeapRelease(kept.Data);
    CloseHandle(file);
  }
}

// An entry header is outside input: a Size that claims more than the stream
// holds, 4 GiB or more among them, fails as the stream does once its bytes
// run out (38 at the end marker, 30 when the input ends first), never for the
// memory that the claim would take. Keeping or not, through a path or the
// held file.
TEST(ExtractEntryKeeping, SizeClaimBeyondTheStreamFailsAsTheStreamDoes) {
  TempDir dir;
  for (uint64_t claim : {uint64_t{3} << 30, uint64_t{1} << 32, (uint64_t{1} << 32) + 1,
                         ~uint64_t{0}}) {
    for (size_t cut : {size_t{0}, size_t{1}}) {
      SCOPED_TRACE(std::to_string(claim) + (cut != 0 ? ", input cut" : ""));
      const DWORD expected = cut == 0 ? ERROR_HANDLE_EOF : ERROR_READ_FAULT;
      Bytes stream = EntryHeaderBytes(Spec(1, claim));
      Append(stream, kSmall);
      Bytes archive = MakeArchive(stream);
      archive.resize(archive.size() - cut);
      WriteAll(dir / "a.kla", archive);
      const WideString path = Wide(dir / "a.kla"), out = Wide(dir / "out");

      EXPECT_EQ(ExtractEntry(path.c_str(), 0, 1, out.c_str()), expected);
      EntryBytes kept = {};
      EXPECT_EQ(ExtractEntryKeeping(path.c_str(), 0, 1, out.c_str(), &kept), expected);
      EXPECT_EQ(kept.Data, nullptr);
      HANDLE file = HoldForReading(dir / "a.kla");
      ASSERT_NE(file, INVALID_HANDLE_VALUE);
      EXPECT_EQ(ExtractFinalEntryKeepingOnFile(file, 0, 1, out.c_str(), &kept), expected);
      EXPECT_EQ(kept.Data, nullptr);
      EXPECT_EQ(kept.Size, 0u);
      CloseHandle(file);
      // The chunk that ran short is not written.
      EXPECT_TRUE(fs::exists(dir / "out"));
      EXPECT_TRUE(ReadAll(dir / "out").empty());
    }
  }
}

}  // namespace
