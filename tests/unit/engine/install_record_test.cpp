// The recorded list and the held write of the uninstaller's copy
// (install_record.h), on the host over the POSIX platform layer.
#include "install_record.h"

#include "installation_fixture.h"
#include "operation.h"

#include "kel/fault.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

// A copy of one visited entry, so that a test can compare what the parser reported with what it
// expects. Folders and operations carry no size or time of their own in the list; the tests expect
// 0 in both fields for a folder.
struct Seen {
  RecordKind Kind;
  uint64_t Size;
  uint64_t Time;
  std::string Path;
};

// Visitor handed to ParseRecord, with the result vector as its context. Both texts come with a
// byte count, so the strings are built from pointer and length and don't rely on a terminator.
DWORD Collect(void* context, const RecordEntry* entry) {
  // An operation's entry is its whole line.
  std::string text = entry->Kind == RecordKind::Operation
                         ? std::string(reinterpret_cast<const char*>(entry->Line), entry->LineBytes)
                         : std::string(entry->Item.Path, entry->Item.PathBytes);
  // The text is copied into the vector, so the results stay valid after the parsed buffer is
  // released.
  static_cast<std::vector<Seen>*>(context)->push_back({entry->Kind, entry->Size, entry->Time, text});
  return ERROR_SUCCESS;
}

// Runs the parser over a list held in a string and gathers its entries in order. The product code
// is handed out whatever the result, so it means something only after ERROR_SUCCESS.
DWORD ParseText(const std::string& text, std::vector<Seen>* seen, std::u16string* code = nullptr) {
  // A braced product code has 38 characters; the 39th element is the terminator that the
  // assignment to the string below relies on.
  WCHAR product[39] = {};
  DWORD result = ParseRecord(reinterpret_cast<const BYTE*>(text.data()), static_cast<DWORD>(text.size()), product,
                             Collect, seen);
  if (code != nullptr) *code = product;
  return result;
}

// Takes a list through the whole round: built in memory, written to disk, read back and parsed,
// with order, sizes, times and UTF-8 paths intact.
TEST(InstallRecord, WrittenListReadsBackAsRecorded) {
  keltest::TempDir dir("record");
  // The values sit at the edges: an empty file with time 0, a size above 32 bits, the largest
  // 64-bit time, non-ASCII names and names with spaces, which work because fields are separated by
  // tabs.
  const std::vector<Seen> entries = {
      {RecordKind::File, 0, 0, "empty.txt"},
      {RecordKind::File, 5000000000ull, 0xFFFFFFFFFFFFFFFFull, "big/\xC3\xA9t\xC3\xA9 \xE6\x96\x87.bin"},
      {RecordKind::File, 12, 0x01DA000012345670ull, "a b/c.txt"},
      {RecordKind::Folder, 0, 0, "big"},
      {RecordKind::Folder, 0, 0, "empty folder"},
  };
  RecordText text;
  ASSERT_EQ(RecordBegin(&text, kCode), ERROR_SUCCESS);
  for (const Seen& entry : entries) {
    DWORD result = entry.Kind == RecordKind::File
                       ? RecordAddFile(&text, entry.Path.data(), static_cast<DWORD>(entry.Path.size()), entry.Size,
                                       entry.Time)
                       : RecordAddFolder(&text, entry.Path.data(), static_cast<DWORD>(entry.Path.size()));
    ASSERT_EQ(result, ERROR_SUCCESS) << entry.Path;
  }
  std::u16string path = Wide(dir.File("uninstall.kel"));
  ASSERT_EQ(WriteRecordFile(path.c_str(), text), ERROR_SUCCESS);
  RecordRelease(&text);
  RecordRelease(&text);  // twice is harmless

  // Pins the format on disk, which a round trip alone would not: the size is decimal, while the
  // time is 0x and 16 hex digits, padded even when it is zero.
  const std::string start =
      "KEL-INSTALLED 1\nproduct\t{6B0E2C1A-55D3-4F1E-9A77-0C4B1E2D3F40}\nfile\t0\t0x0000000000000000\tempty.txt\n";
  EXPECT_EQ(ReadText(dir / "uninstall.kel").substr(0, start.size()), start);
  RecordText read;
  ASSERT_EQ(ReadRecordFile(path.c_str(), &read), ERROR_SUCCESS);
  std::vector<Seen> seen;
  std::u16string code;
  ASSERT_EQ(ParseText(std::string(reinterpret_cast<char*>(read.Data), read.Size), &seen, &code), ERROR_SUCCESS);
  RecordRelease(&read);
  EXPECT_EQ(code, kCode);
  ASSERT_EQ(seen.size(), entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(seen[i].Kind, entries[i].Kind) << i;
    EXPECT_EQ(seen[i].Size, entries[i].Size) << i;
    EXPECT_EQ(seen[i].Time, entries[i].Time) << i;
    EXPECT_EQ(seen[i].Path, entries[i].Path) << i;
  }

  std::u16string missing = Wide(dir.File("none.kel"));
  EXPECT_EQ(ReadRecordFile(missing.c_str(), &read), ERROR_FILE_NOT_FOUND);
}

// The steps an installation made (a shortcut, a PATH entry, ...) follow the
// files as lines of their operations, which the uninstaller reads back to
// remove them.
TEST(InstallRecord, StepLinesFollowTheFilesAsOperations) {
  RecordText text;
  ASSERT_EQ(RecordBegin(&text, kCode), ERROR_SUCCESS);
  ASSERT_EQ(RecordAddFile(&text, "bin/tool.exe", 12, 3, 4), ERROR_SUCCESS);
  // The step is itself a line of tab-separated fields with backslashes in its path, so it has to
  // be escaped to fit into one field of the list.
  const std::string step = "path-entry\t0\t0\tC:\\App\\bin\t1\t0";
  Operation op = {};
  op.Kind = &PathEntryOperation;
  // The operation takes a pointer and a length, not a copy, so the step string must still exist
  // when the line is appended.
  op.Texts[0] = step.data();
  op.TextBytes[0] = static_cast<DWORD>(step.size());
  ASSERT_EQ(AppendOperationLine(&text, op), ERROR_SUCCESS);
  std::vector<Seen> seen;
  ASSERT_EQ(ParseText(std::string(reinterpret_cast<char*>(text.Data), text.Size), &seen), ERROR_SUCCESS);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].Kind, RecordKind::File);
  EXPECT_EQ(seen[1].Kind, RecordKind::Operation);
  // Tabs and backslashes of the step's own line are escaped in the list's.
  EXPECT_EQ(seen[1].Path, "path-entry\tpath-entry\\t0\\t0\\tC:\\\\App\\\\bin\\t1\\t0");
  // Receives the unescaped text. Its size isn't passed to the parser, so the caller must provide
  // enough room; the line's own length suffices because unescaping only shortens, as when the two
  // characters \t become one tab.
  std::vector<BYTE> scratch(seen[1].Path.size());
  Operation read;
  ASSERT_EQ(ParseOperationLine(reinterpret_cast<const BYTE*>(seen[1].Path.data()),
                               static_cast<DWORD>(seen[1].Path.size()), scratch.data(), &read),
            ERROR_SUCCESS);
  EXPECT_EQ(read.Kind, &PathEntryOperation);
  EXPECT_EQ(std::string(read.Texts[0], read.TextBytes[0]), step);
  RecordRelease(&text);
}

TEST(InstallRecord, WriterRefusesPathsOutsideTheTarget) {
  RecordText text;
  ASSERT_EQ(RecordBegin(&text, kCode), ERROR_SUCCESS);
  // In turn: a climb above the target, a rooted path, a backslash, a drive prefix, an empty path
  // and an empty component between two slashes.
  for (const std::string path : {"../up.txt", "/root.txt", "a\\b.txt", "C:x.txt", "", "a//b"}) {
    EXPECT_EQ(RecordAddFile(&text, path.data(), static_cast<DWORD>(path.size()), 1, 1), ERROR_INVALID_DATA) << path;
    EXPECT_EQ(RecordAddFolder(&text, path.data(), static_cast<DWORD>(path.size())), ERROR_INVALID_DATA) << path;
  }
  // A refused entry must leave no partial line behind. 16 bytes are the header with its line feed,
  // 8 are "product" and its tab, 39 are the 38-character code and its line feed: 63 in all.
  EXPECT_EQ(text.Size, 16u + 8u + 39u);  // the header and product lines only
  RecordRelease(&text);
}

// One bad line spoils the entire list. The parser must check everything before its first visit, or
// an uninstaller could already have acted on the entries ahead of the bad line.
TEST(InstallRecord, MalformedListsAreRefusedWhole) {
  const std::string head = "KEL-INSTALLED 1\nproduct\t{6B0E2C1A-55D3-4F1E-9A77-0C4B1E2D3F40}\n";
  // A valid line placed ahead of many of the bad ones; if the parser visited while checking, this
  // entry would show up in the results.
  const std::string good = "file\t1\t0x0000000000000001\tok.txt\n";
  struct Case {
    const char* Name;
    // Most cases break a single rule. For example, 18446744073709551616 is 2^64, one more than a
    // 64-bit size can hold, and the time 0x1 is refused for its length although its value would
    // fit.
    std::string Text;
  } cases[] = {
      {"empty", ""},
      {"another header", "KEL-INSTALLED 2\nproduct\t{6B0E2C1A-55D3-4F1E-9A77-0C4B1E2D3F40}\n"},
      {"no product line", "KEL-INSTALLED 1\n" + good},
      {"short product code", "KEL-INSTALLED 1\nproduct\t{6B0E2C1A}\n"},
      {"unknown kind", head + good + "link\tx\n"},
      {"missing time", head + "file\t1\tok.txt\n"},
      {"size not decimal", head + "file\t0x1\t0x0000000000000001\tok.txt\n"},
      {"size past 64 bits", head + "file\t18446744073709551616\t0x0000000000000001\tok.txt\n"},
      {"short time", head + "file\t1\t0x1\tok.txt\n"},
      {"time not hex", head + "file\t1\t0x000000000000000g\tok.txt\n"},
      {"path above the target", head + good + "file\t1\t0x0000000000000001\t../../Windows/x.dll\n"},
      {"absolute path", head + good + "folder\t/etc\n"},
      {"drive path", head + good + "folder\tC:\n"},
      {"backslash", head + good + "file\t1\t0x0000000000000001\tdir\\x\n"},
      {"empty path", head + good + "folder\t\n"},
      {"last line without line feed", head + good + "folder\tdir"},
      // Only what the uninstaller can remove is recorded.
      {"an operation without a removal", head + good + "place\t1\ta.txt\t0\ta.txt\n"},
      {"a step with a bare tab", head + good + "path-entry\tpath-entry\t0\n"},
      {"a step with an unknown escape", head + good + "path-entry\tpath-entry\\q0\n"},
      {"a step without its line", head + good + "shortcut\n"},
  };
  for (const Case& c : cases) {
    std::vector<Seen> seen;
    EXPECT_EQ(ParseText(c.Text, &seen), ERROR_INVALID_DATA) << c.Name;
    EXPECT_TRUE(seen.empty()) << c.Name << ": visited before the whole list was checked";
  }
  // The header and product line alone form a valid list, so an installation that recorded nothing
  // isn't mistaken for a damaged one.
  std::vector<Seen> seen;
  EXPECT_EQ(ParseText(head, &seen), ERROR_SUCCESS) << "a list of nothing";
}

// Each case records the stamp of a fresh file, optionally changes the file, then checks it against
// the recorded size and time plus the case's offsets.
TEST(InstallRecord, OnlyAFileAsRecordedIsUnchanged) {
  keltest::TempDir dir("check");
  std::u16string path = Wide(dir.File("file.txt"));
  struct Case {
    const char* Name;
    // Null leaves the file alone, so that only the offsets can make a difference.
    void (*Change)(const fs::path& file);
    int64_t SizeOffset;  // added to the recorded size
    int64_t TimeOffset;  // added to the recorded time
    RecordedState Expected;
  } cases[] = {
      {"as recorded", nullptr, 0, 0, RecordedState::Unchanged},
      {"another size", nullptr, 1, 0, RecordedState::Changed},
      {"another time, 100 ns off", nullptr, 0, 1, RecordedState::Changed},
      {"rewritten with the same size", [](const fs::path& f) { WriteText(f, "TWELVE BYTES"); }, 0, 0,
       RecordedState::Changed},
      {"deleted", [](const fs::path& f) { fs::remove(f); }, 0, 0, RecordedState::Missing},
      {"its folder deleted", [](const fs::path& f) { fs::remove_all(f.parent_path()); }, 0, 0, RecordedState::Missing},
      {"a folder in its place",
       [](const fs::path& f) {
         // The file has to go first, since a folder can't be created under a name that is taken.
         fs::remove(f);
         fs::create_directory(f);
       },
       0, 0, RecordedState::Changed},
  };
  for (const Case& c : cases) {
    fs::path file = dir / "sub" / "file.txt";
    // Earlier cases may have left a folder in the file's place or removed its parent, so each one
    // starts from nothing.
    fs::remove_all(dir / "sub");
    WriteText(file, "twelve bytes");
    std::u16string wide = Wide(file.string());
    // A time the rewrite cannot match by chance.
    FILETIME stamp = {0x12345670u, 0x01DA0000u};
    HANDLE handle = CreateFileW(wide.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    // Only the last write time is set; the two null pointers leave the creation and access times
    // as they are. The low half 0x12345670 and the high half 0x01DA0000 make 0x01DA000012345670.
    ASSERT_TRUE(SetFileTime(handle, nullptr, nullptr, &stamp));
    // The handle shares nothing, so it must be closed before the file is opened again or changed
    // below.
    CloseHandle(handle);
    uint64_t size = 0, time = 0;
    ASSERT_EQ(ReadFileStamp(wide.c_str(), &size, &time), ERROR_SUCCESS);
    EXPECT_EQ(size, 12u);
    EXPECT_EQ(time, 0x01DA000012345670ull);
    // The change comes after the stamp was read, so size and time still describe the original
    // file. The rewrite keeps 12 bytes and is told apart by its new write time alone.
    if (c.Change != nullptr) c.Change(file);
    EXPECT_EQ(CheckRecordedFile(wide.c_str(), size + c.SizeOffset, time + c.TimeOffset), c.Expected) << c.Name;
  }
}

// The uninstaller's copy is held from its write until it has started: nobody
// can change, replace or move it meanwhile, and a change made before the
// hold is caught.
TEST(HeldFile, CannotBeChangedWhileHeld) {
  keltest::TempDir dir("held");
  std::u16string path = Wide(dir.File("copy.exe")), other = Wide(dir.File("other.exe"));
  WriteText(dir / "other.exe", "other");
  const std::string bytes(100000, 'u');
  HANDLE held = INVALID_HANDLE_VALUE;
  ASSERT_EQ(WriteHeldFile(path.c_str(), reinterpret_cast<const BYTE*>(bytes.data()), static_cast<DWORD>(bytes.size()),
                          &held),
            ERROR_SUCCESS);
  struct Attempt {
    const char* Name;
    BOOL Done;
  } attempts[] = {
      {"open for writing", CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE |
                                       FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0, nullptr) != INVALID_HANDLE_VALUE},
      {"delete", DeleteFileW(path.c_str())},
      {"move away", MoveFileExW(path.c_str(), other.c_str(), MOVEFILE_REPLACE_EXISTING)},
      {"move another onto it", MoveFileExW(other.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING)},
  };
  for (const Attempt& attempt : attempts) EXPECT_FALSE(attempt.Done) << attempt.Name;
  // Sharing only reads also requires that the held handle itself has no write access; otherwise
  // this open would fail with a sharing violation.
  HANDLE reader = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(reader, INVALID_HANDLE_VALUE) << "it can still be read, so run";
  CloseHandle(reader);
  CloseHandle(held);
  // Read only after the hold is released, this shows that none of the attempts altered the
  // contents.
  EXPECT_EQ(ReadText(dir / "copy.exe"), bytes);
}

// The callback below captures nothing, so the path and the replacement contents reach it through
// these two globals.
std::string g_change;
std::string g_changed;

TEST(HeldFile, AChangeBeforeTheHoldIsCaught) {
  keltest::TempDir dir("held-change");
  std::u16string path = Wide(dir.File("copy.exe"));
  const std::string bytes = "the uninstaller's bytes";
  g_change = dir.File("copy.exe");
  // The original has 23 bytes. The replacements have 23 with other letters, 24 that begin with all
  // the right ones, 22 and 0, so neither the length nor a matching start is enough to accept the
  // file.
  for (const std::string& changed : {std::string("THE UNINSTALLER'S BYTES"), bytes + "!", bytes.substr(1), std::string()}) {
    SCOPED_TRACE(changed);
    KelFaultReset();
    g_changed = changed;
    // The write opens the file first, the hold second.
    KelFaultCallBefore(KelOp::CreateFile, 2, [] { std::ofstream(g_change, std::ios::binary) << g_changed; });
    KelLiveResources live = KelLive();
    // Starts as null so that the check for INVALID_HANDLE_VALUE proves the failing call set it.
    HANDLE held = nullptr;
    EXPECT_EQ(WriteHeldFile(path.c_str(), reinterpret_cast<const BYTE*>(bytes.data()),
                            static_cast<DWORD>(bytes.size()), &held),
              ERROR_FILE_INVALID);
    EXPECT_EQ(held, INVALID_HANDLE_VALUE);
    // The failure must give back whatever handles it had opened, as the caller receives none to
    // close.
    EXPECT_EQ(KelLive(), live);
    // The altered copy is deleted too, so nothing is left that could be started by mistake.
    EXPECT_FALSE(fs::exists(dir / "copy.exe"));
  }
  // Removes the callback so that it can't fire in a later test.
  KelFaultReset();
}

}  // namespace
