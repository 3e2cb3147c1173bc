#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "host_files.h"
#include "pe_builder.h"
#include "version_patch.h"
#include "kel/cmdline.h"
#include "kel/common.h"
#include "kel/fault.h"

namespace {

using keltest::Bytes;

std::u16string Take(WCHAR* text) {
  if (text == nullptr) return u"<none>";
  std::u16string s(text);
  HeapRelease(text);
  return s;
}

// ---- Search window -------------------------------------------------------------

TEST(SearchWindow, HalvesWithTheBorrow) {
  // The expected values come from rounding the size down to a multiple of 65,536 and stepping back
  // one more unit. For 7,236,320 that is 7,208,960, then 7,143,424, which leaves 92,896 bytes.
  // From one unit upwards the length therefore lies between 65,536 and 131,071.
  struct Case {
    uint64_t Size;
    uint64_t Offset;
    DWORD Length;
  } cases[] = {
      {65536, 0, 65536},
      {131071, 0, 131071},
      {131072, 65536, 65536},
      {7236320, 7143424, 92896},
      {0x100000000ull, 0xFFFF0000ull, 65536},          // low half 0: borrow
      {0x10000FFFFull, 0xFFFF0000ull, 131071},         // low half below 65,536: borrow
      {0x100010000ull, 0x100000000ull, 65536},         // no borrow
      {0x2FFFFFFFFull, 0x2FFFE0000ull, 131071},        // top of the low half
  };
  for (const Case& c : cases) {
    // Size and offset travel as 32-bit halves. For 0x100000000 the low half 0 less 0x10000 wraps
    // to 0xFFFF0000, so the high half must drop from 1 to 0; joining the halves again exposes a
    // lost borrow.
    SearchWindow w = ComputeSearchWindow(static_cast<DWORD>(c.Size), static_cast<DWORD>(c.Size >> 32));
    uint64_t offset = (static_cast<uint64_t>(w.OffsetHigh) << 32) | w.OffsetLow;
    EXPECT_EQ(offset, c.Offset) << c.Size;
    EXPECT_EQ(w.Length, c.Length) << c.Size;
    // The window has to end exactly at the end of the file, because a trailer counts only when its
    // closer is the last thing there.
    EXPECT_EQ(offset + w.Length, c.Size) << c.Size;
  }
  // Below one unit the window would start before the file: high half wraps.
  EXPECT_EQ(ComputeSearchWindow(65535, 0).OffsetHigh, 0xFFFFFFFFu);
}

// ---- Decoding a window -----------------------------------------------------------

// A window of `length` bytes (filled with 'x') that ends with `tail`.
Bytes Window(const std::string& tail, size_t length = 65536) {
  // The tail must not be longer than the window, or the copy would begin before the buffer.
  Bytes w(length, 'x');
  std::copy(tail.begin(), tail.end(), w.end() - static_cast<long>(tail.size()));
  return w;
}

// Writes the low byte first whatever the host's byte order, so '<' becomes 3C 00.
std::string Wide16(const std::u16string& s) {
  std::string b;
  for (char16_t c : s) {
    b.push_back(static_cast<char>(c & 0xFF));
    b.push_back(static_cast<char>(c >> 8));
  }
  return b;
}

// The text as a string; a NUL inside it stays visible because the
// characters after it are taken up to the terminator the reader stored.
std::u16string Decode(const Bytes& w, size_t expectedLength = 0) {
  WCHAR* text = DecodeTrailerWindow(w.data(), static_cast<DWORD>(w.size()));
  // A null result also leaves here, so the indexing below never meets a null pointer.
  if (text == nullptr || expectedLength == 0) return Take(text);
  std::u16string s(text, expectedLength);
  EXPECT_EQ(text[expectedLength], 0);
  HeapRelease(text);
  return s;
}

// The closer is fixed at the end of the window and the opener is looked for backwards from it. In
// "<|a|>b|>" the inner |> is therefore plain text, and in "<|a<|b|>" the second opener ends the
// search.
TEST(TrailerWindow, FormsAndOpeners) {
  // In "<|ab<|>" the last '<' and the closer's bar look like an opener, but an opener may not
  // share bytes with the closer, so the text is "ab<". The bytes C3 A9 are one character after a
  // UTF-8 mark and two without it.
  struct Case {
    const char* What;
    // A std::string with an explicit length of 7 carries the zero byte of the NUL case; a bare
    // literal would be cut off there.
    std::string Tail;
    std::u16string Text;
  } cases[] = {
      {"plain", "<|abc|>", u"abc"},
      {"empty text", "<||>", u""},
      {"nearest opener wins", "<|a<|b|>", u"b"},
      {"text may end with <", "<|ab<|>", u"ab<"},
      {"text may hold the closer's characters", "<|a|>b|>", u"a|>b"},
      {"no opener", "abc|>", u"<none>"},
      {"trailer followed by a line feed", "<|abc|>\n", u"<none>"},
      {"UTF-8 after the mark", "\xEF\xBB\xBF<|\xC3\xA9|>", u"\u00e9"},
      {"same bytes without the mark: ANSI", "<|\xC3\xA9|>", u"\u00c3\u00a9"},
      {"NUL kept", std::string("<|a\0b|>", 7), std::u16string(u"a\0b", 3)},
      {"16-bit", Wide16(u"<|wide|>"), u"wide"},
      {"16-bit empty", Wide16(u"<||>"), u""},
      {"16-bit nearest opener", Wide16(u"<|a<|b|>"), u"b"},
      {"16-bit at an odd offset", "z" + Wide16(u"<|odd|>"), u"odd"},
      {"16-bit NUL kept", Wide16(std::u16string(u"<|a\0b|>", 7)), std::u16string(u"a\0b", 3)},
      {"8-bit closer with only a 16-bit opener", Wide16(u"<|ab") + "|>", u"<none>"},
      {"16-bit closer without opener", Wide16(u"ab|>"), u"<none>"},
  };
  for (const Case& c : cases) {
    bool inner = c.Text.find(u'\0') != std::u16string::npos;
    EXPECT_EQ(Decode(Window(c.Tail), inner ? c.Text.size() : 0), c.Text) << c.What;
  }
}

// The text lengths are chosen to place the opener to the byte. 2 + 65,532 + 2 fills all 65,536
// bytes and puts it at offset 0; one character less moves it to offset 1.
TEST(TrailerWindow, OpenerAndMarkMustStartAtOffsetOneOrLater) {
  // Opener at window offset 0: not found; at offset 1: the longest text.
  Bytes at0 = Window("<|" + std::string(65532, 't') + "|>");
  EXPECT_EQ(Decode(at0), u"<none>");
  Bytes at1 = Window("<|" + std::string(65531, 't') + "|>");
  EXPECT_EQ(Decode(at1).size(), 65531u);
  // A mark at window offset 0 is not recognised: ANSI, so 0xC3 0xA9 stay two.
  Bytes mark0 = Window("\xEF\xBB\xBF<|" + std::string(65527, 'a') + "\xC3\xA9|>");
  // Here 3 + 2 + 65,527 + 2 + 2 bytes fill the window, so the mark is at 0 and the opener at 3.
  // The opener is still found, and the 65,527 letters plus two ANSI characters make 65,529.
  std::u16string t = Decode(mark0);
  // This has to stop the test on a mismatch, because substr throws when its start lies past the
  // end of the string.
  ASSERT_EQ(t.size(), 65529u);
  EXPECT_EQ(t.substr(65527), u"\u00c3\u00a9");
  Bytes mark1 = Window("\xEF\xBB\xBF<|" + std::string(65526, 'a') + "\xC3\xA9|>");
  // One letter less moves the mark to offset 1, where it counts: 65,526 letters and the byte pair
  // read as one character.
  EXPECT_EQ(Decode(mark1).size(), 65527u);
  // 16-bit: opener unit at offset 0 is out, at offset 2 gives 32,763 units.
  Bytes wide0 = Window(Wide16(u"<|" + std::u16string(32764, u'w') + u"|>"));
  // 2 + 32,764 + 2 units are 65,536 bytes, so the opener unit falls on offset 0.
  EXPECT_EQ(Decode(wide0), u"<none>");
  Bytes wide2 = Window("xx" + Wide16(u"<|" + std::u16string(32763, u'w') + u"|>"));
  EXPECT_EQ(Decode(wide2).size(), 32763u);
  // In a window of odd length the 16-bit opener stands at odd offsets: at 1
  // (text start 5, the last one searched) and at 3 it is found.
  Bytes odd1 = Window(Wide16(u"<|" + std::u16string(32764, u'w') + u"|>"), 65537);
  // This is the same 65,536-byte trailer that was out of reach above. The one filler byte in front
  // of it moves the opener to offset 1, so the scan must not assume even offsets.
  EXPECT_EQ(Decode(odd1).size(), 32764u);
  Bytes odd3 = Window(Wide16(u"<|" + std::u16string(32763, u'w') + u"|>"), 65537);
  EXPECT_EQ(Decode(odd3).size(), 32763u);
  // Tiny windows (only through the decoder itself) end the scans cleanly.
  for (size_t n = 0; n < 12; ++n) {
    // No '<' occurs in these windows, so no opener can match, even where the last two bytes form a
    // closer. The empty window is passed as null with length 0.
    Bytes w(n, '|');
    if (n >= 2) w[n - 1] = '>';
    DecodeTrailerWindow(w.empty() ? nullptr : w.data(), static_cast<DWORD>(n));
  }
}

TEST(TrailerWindow, LocateGivesTheFormAndWhereTrailerAndTextLie) {
  // The writer keeps what lies before Start when it replaces a trailer, and
  // shows the text from TextOffset: the mark belongs to the trailer, a mark
  // at offset 0 does not.
  struct Case {
    const char* What;
    Bytes Window;
    TrailerForm Form;
    // Offsets count bytes from the start of the window. With a mark, a 9-byte trailer in 100 bytes
    // starts at 91, and its text at 91 + 3 + 2 = 96. TextBytes is a byte count as well: the 16-bit
    // "ab" starts at 89 + 4 = 93 and takes 4.
    DWORD Start, TextOffset, TextBytes;
  } cases[] = {
      {"8-bit", Window("<|abc|>", 100), TrailerForm::Ansi, 93, 95, 3},
      {"mark", Window("\xEF\xBB\xBF<|\xC3\xA9|>", 100), TrailerForm::Utf8, 91, 96, 2},
      {"mark at offset 0", Window("\xEF\xBB\xBF<|" + std::string(93, 'a') + "|>", 100), TrailerForm::Ansi,
       3, 5, 93},
      {"16-bit at an odd offset", Window(Wide16(u"<|ab|>"), 101), TrailerForm::Utf16, 89, 93, 4},
      {"none", Window("<|abc|", 100), TrailerForm::None, 0, 0, 0},
  };
  for (const Case& c : cases) {
    TrailerSpan span = LocateTrailer(c.Window.data(), static_cast<DWORD>(c.Window.size()));
    EXPECT_EQ(span.Form, c.Form) << c.What;
    EXPECT_EQ(span.Start, c.Start) << c.What;
    EXPECT_EQ(span.TextOffset, c.TextOffset) << c.What;
    EXPECT_EQ(span.TextBytes, c.TextBytes) << c.What;
  }
}

// ---- Reading a file ------------------------------------------------------------------

class TrailerFiles : public ::testing::Test {
 protected:
  // A fault still planned when a test ends would strike the calls of the next one.
  void TearDown() override { KelFaultReset(); }
  // Returns the path in the wide form the readers take. Writing under a name already used in the
  // same test would replace that file's content.
  std::u16string Write(const std::string& name, const Bytes& bytes) {
    keltest::WriteFile(dir_.File(name), bytes);
    return keltest::Wide(dir_.File(name));
  }
  keltest::TempDir dir_;
};

// A tail longer than the file keeps only its last bytes: size 6 with "<|tag|>" gives "|tag|>", a
// closer without an opener.
Bytes FileOf(size_t size, const std::string& tail) {
  return tail.size() <= size ? Window(tail, size) : Bytes(tail.end() - static_cast<long>(size), tail.end());
}

TEST_F(TrailerFiles, SizesAroundTheWindow) {
  // Below 65,536 bytes there is no window, so 65,535 gives none although its trailer is whole.
  // 131,071 is the largest size whose window covers the whole file; at 131,072 the window starts
  // at 65,536.
  struct Case {
    size_t Size;
    std::u16string Text;
  } cases[] = {{6, u"<none>"},       {65535, u"<none>"},  {65536, u"tag"},
               {131071, u"tag"},     {131072, u"tag"},    {7236320, u"tag"}};
  for (const Case& c : cases) {
    std::u16string path = Write("f" + std::to_string(c.Size), FileOf(c.Size, "<|tag|>"));
    EXPECT_EQ(Take(ReadTrailerText(path.c_str())), c.Text) << c.Size;
  }
  // A text longer than the window of a 131,072-byte file is cut off at it.
  std::u16string path = Write("long", FileOf(131072, "<|" + std::string(70000, 'q') + "|>"));
  // The trailer takes 70,004 bytes and starts at 61,068, ahead of the window at 65,536, so the
  // opener is never seen.
  EXPECT_EQ(Take(ReadTrailerText(path.c_str())), u"<none>");
  EXPECT_EQ(Take(ReadTrailerText(u"/nonexistent/kel")), u"<none>");
  EXPECT_EQ(Take(ReadTrailerText(Write("empty", {}).c_str())), u"<none>");
  EXPECT_EQ(ReadTrailerText(nullptr), nullptr);
}

TEST_F(TrailerFiles, PastFourGibibytesTheHighHalfCounts) {
  // Sparse: only the last bytes are stored. 4 GiB + 300 bytes puts the window
  // at 0xFFFF0000 (with the borrow) and the trailer across the 4 GiB mark.
  std::string name = dir_.File("big");
  // The 404 bytes start 104 bytes before the 4 GiB mark and end 300 after it.
  std::string tail = "<|" + std::string(400, 'b') + "|>";
  uint64_t size = 0x100000000ull + 300;
  {
    std::ofstream out(name, std::ios::binary);
  }
  std::filesystem::resize_file(name, size - tail.size());
  {
    // Append mode keeps the length set by resize_file and puts the tail behind the hole. Opening
    // without it would truncate the file to nothing first.
    std::ofstream out(name, std::ios::binary | std::ios::app);
    out << tail;
  }
  ASSERT_EQ(std::filesystem::file_size(name), size);
  // Without the borrow the window would be asked for at 0x1FFFF0000, far past the end of the file.
  EXPECT_EQ(Take(ReadTrailerText(keltest::Wide(name).c_str())), std::u16string(400, u'b'));
}

TEST_F(TrailerFiles, EveryFailingStepGivesNoneAndReleasesItsHandles) {
  std::u16string path = Write("t", FileOf(70000, "<|tag|>"));
  struct Case {
    KelOp Op;
    DWORD Code;
  } cases[] = {{KelOp::CreateFile, ERROR_SHARING_VIOLATION},
               {KelOp::GetFileSize, ERROR_INVALID_HANDLE},
               {KelOp::CreateFileMapping, ERROR_NOT_ENOUGH_MEMORY},
               {KelOp::MapViewOfFile, ERROR_NOT_ENOUGH_MEMORY},
               {KelOp::HeapAlloc, ERROR_NOT_ENOUGH_MEMORY},
               {KelOp::MultiByteToWideChar, ERROR_NO_UNICODE_TRANSLATION}};
  for (const Case& c : cases) {
    // Clears the counters too, so the CloseHandle count below belongs to this one read.
    KelFaultReset();
    KelFaultFail(c.Op, 1, c.Code);
    WCHAR* text = ReadTrailerText(path.c_str());
    unsigned closes = KelFaultCalls(KelOp::CloseHandle);
    if (c.Op == KelOp::MultiByteToWideChar) {
      // The conversion failing leaves an empty string.
      EXPECT_EQ(Take(text), u"");
    } else {
      EXPECT_EQ(text, nullptr) << static_cast<unsigned>(c.Op);
    }
    // The file handle exists once CreateFile has worked, and the mapping handle once
    // CreateFileMapping has. A failure therefore closes 0, 1, 1 and then 2 handles, and the steps
    // after mapping also close 2.
    unsigned expected = c.Op == KelOp::CreateFile ? 0 : c.Op == KelOp::GetFileSize ? 1
                        : c.Op == KelOp::CreateFileMapping ? 1 : 2;
    EXPECT_EQ(closes, expected) << static_cast<unsigned>(c.Op);
  }
}

// An engine reads the trailer of the file it holds, and must tell "no
// trailer" from a read that failed: the words of a trailer it could not read
// would count as options.
TEST_F(TrailerFiles, HeldFileTellsNoTrailerFromAFailedRead) {
  struct Case {
    const char* What;
    Bytes File;
    KelOp Op;  // fails once; Count: nothing fails
    DWORD Result;
    std::u16string Text;
  } cases[] = {
      {"trailer", FileOf(70000, "<|a=1|>"), KelOp::Count, ERROR_SUCCESS, u"a=1"},
      {"none", FileOf(70000, "no trailer"), KelOp::Count, ERROR_SUCCESS, u"<none>"},
      {"shorter than the window", FileOf(100, "<|a=1|>"), KelOp::Count, ERROR_SUCCESS, u"<none>"},
      {"size", FileOf(70000, "<|a=1|>"), KelOp::GetFileSize, ERROR_INVALID_HANDLE, u"<none>"},
      {"mapping", FileOf(70000, "<|a=1|>"), KelOp::CreateFileMapping, ERROR_NOT_ENOUGH_MEMORY, u"<none>"},
      {"view", FileOf(70000, "<|a=1|>"), KelOp::MapViewOfFile, ERROR_NOT_ENOUGH_MEMORY, u"<none>"},
      {"memory for the text", FileOf(70000, "<|a=1|>"), KelOp::HeapAlloc, ERROR_NOT_ENOUGH_MEMORY, u"<none>"},
      {"memory, no trailer", FileOf(70000, "none"), KelOp::HeapAlloc, ERROR_SUCCESS, u"<none>"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    std::u16string path = Write("held" + std::to_string(n++), c.File);
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    KelFaultReset();
    if (c.Op != KelOp::Count) KelFaultFail(c.Op, 1, c.Result == ERROR_SUCCESS ? ERROR_NOT_ENOUGH_MEMORY : c.Result);
    WCHAR* text = reinterpret_cast<WCHAR*>(1);
    EXPECT_EQ(ReadTrailerFromFile(file, &text), c.Result);
    KelFaultReset();
    EXPECT_EQ(Take(text), c.Text);
    // The caller's handle stays open.
    EXPECT_NE(GetFileSize(file, nullptr), INVALID_FILE_SIZE);
    CloseHandle(file);
  }
}

// ---- Version-resource arguments ------------------------------------------------------

class VersionArguments : public TrailerFiles {
 protected:
  // The running number gives each image a file of its own, so no case overwrites another's.
  std::u16string Image(const Bytes& block, uint16_t language = 0) {
    return Write("v" + std::to_string(count_++) + ".exe", keltest::ImageWithVersion(block, language));
  }
  int count_ = 0;
};

// The table name and the translations are given separately so that a case can make them disagree.
// The reader finds a table by the first translation written as hex: language 0x409 with 0x4B0
// looks for "040904b0".
Bytes OneTable(const std::u16string& table, const std::vector<Bytes>& strings,
               const std::vector<std::pair<uint16_t, uint16_t>>& translations) {
  return keltest::VersionBlock({{table, strings}}, keltest::TranslationBytes(translations));
}

TEST_F(VersionArguments, CasesOfTheStoredValue) {
  using keltest::VersionStringBytes;
  std::u16string sixtyFour(64, u'z');
  struct Case {
    const char* What;
    Bytes Block;
    std::u16string Expected;
  } cases[] = {
      {"slot as built", OneTable(u"000004b0", {VersionStringBytes(u"Arguments", std::u16string(64, 0), 65)}, {{0, 0x4B0}}), u""},
      {"stored length 0", OneTable(u"000004b0", {VersionStringBytes(u"Arguments", u"abc", 0)}, {{0, 0x4B0}}), u"<none>"},
      {"empty, length 1", OneTable(u"000004b0", {VersionStringBytes(u"Arguments", u"", 1)}, {{0, 0x4B0}}), u""},
      {"abc, length 4", OneTable(u"000004b0", {VersionStringBytes(u"Arguments", u"abc", 4)}, {{0, 0x4B0}}), u"abc"},
      {"abc, length 3 loses its last", OneTable(u"000004b0", {VersionStringBytes(u"Arguments", u"abc", 3)}, {{0, 0x4B0}}), u"ab"},
      {"64 characters in a 65 slot", OneTable(u"000004b0", {VersionStringBytes(u"Arguments", sixtyFour, 65)}, {{0, 0x4B0}}), sixtyFour},
      {"up to the first NUL", OneTable(u"000004b0", {VersionStringBytes(u"Arguments", std::u16string(u"a\0b", 3), 4)}, {{0, 0x4B0}}), u"a"},
      {"lowercase table name", OneTable(u"040904b0", {VersionStringBytes(u"Arguments", u"en", 3)}, {{0x409, 0x4B0}}), u"en"},
      {"key case does not matter", OneTable(u"000004b0", {VersionStringBytes(u"ARGUMENTS", u"up", 3)}, {{0, 0x4B0}}), u"up"},
      {"table lacks the key", OneTable(u"000004b0", {VersionStringBytes(u"ProductName", u"x")}, {{0, 0x4B0}}), u"<none>"},
      {"only the first translation", OneTable(u"040704b0", {VersionStringBytes(u"Arguments", u"de")}, {{0x409, 0x4B0}, {0x407, 0x4B0}}), u"<none>"},
      {"first of several", keltest::VersionBlock({{u"040904b0", {VersionStringBytes(u"Arguments", u"en")}}, {u"040704b0", {VersionStringBytes(u"Arguments", u"de")}}}, keltest::TranslationBytes({{0x409, 0x4B0}, {0x407, 0x4B0}})), u"en"},
      {"translation list of 3 bytes", keltest::VersionBlock({{u"000004b0", {VersionStringBytes(u"Arguments", u"a")}}}, keltest::TranslationBytes({{0, 0x4B0}}, 3)), u"<none>"},
      {"no translation list", keltest::VersionBlock({{u"000004b0", {VersionStringBytes(u"Arguments", u"a")}}}, {}), u"<none>"},
      // The system's walk goes by the block's own lengths: a root longer than
      // the buffer the resource was copied into would lead it past the end.
      {"root longer than the resource", [] {
         Bytes b = OneTable(u"000004b0", {keltest::VersionStringBytes(u"Arguments", u"a")}, {{0, 0x4B0}});
         keltest::Put16(b, 0, 0xFFFF);
         keltest::Put16(b, 2, 0x8000);
         return b;
       }(), u"<none>"},
  };
  for (const Case& c : cases) EXPECT_EQ(Take(ReadVersionArguments(Image(c.Block).c_str())), c.Expected) << c.What;

  EXPECT_EQ(Take(ReadVersionArguments(Write("none.exe", keltest::BuildImageWithResources({{24, 1, 0, keltest::FromText("<a/>")}})).c_str())), u"<none>");
  EXPECT_EQ(Take(ReadVersionArguments(u"/nonexistent/setup.exe")), u"<none>");
  EXPECT_EQ(ReadVersionArguments(nullptr), nullptr);
}

TEST_F(VersionArguments, StoredLengthPastTheBlockIsLimitedToIt) {
  // The last string claims more characters than the block holds.
  Bytes block = OneTable(u"000004b0", {keltest::VersionStringBytes(u"Arguments", u"abc", 4000)}, {{0, 0x4B0}});
  EXPECT_EQ(Take(ReadVersionArguments(Image(block).c_str())), u"abc");
}

TEST_F(VersionArguments, MemoryShortAtEachAllocationGivesNone) {
  std::u16string path = Image(OneTable(u"000004b0", {keltest::VersionStringBytes(u"Arguments", u"abc")}, {{0, 0x4B0}}));
  KelFaultReset();
  EXPECT_EQ(Take(ReadVersionArguments(path.c_str())), u"abc");
  // The undisturbed run counts the allocations, so the loop below fails each of them in turn
  // without a fixed number that would go stale when the reader changes.
  unsigned allocations = KelFaultCalls(KelOp::HeapAlloc);
  ASSERT_GE(allocations, 2u);
  for (unsigned n = 1; n <= allocations; ++n) {
    KelFaultReset();
    KelFaultFail(KelOp::HeapAlloc, n, ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(ReadVersionArguments(path.c_str()), nullptr) << n;
  }
  // Each version call failing, the translation query and the value query in
  // turn: none, and the block is released (LeakSanitizer).
  struct Step {
    KelOp Op;
    unsigned N;
  } steps[] = {{KelOp::GetFileVersionInfoSize, 1}, {KelOp::GetFileVersionInfo, 1},
               {KelOp::VerQueryValue, 1}, {KelOp::VerQueryValue, 2}};
  for (const Step& s : steps) {
    KelFaultReset();
    KelFaultFail(s.Op, s.N, ERROR_RESOURCE_DATA_NOT_FOUND);
    EXPECT_EQ(ReadVersionArguments(path.c_str()), nullptr) << static_cast<unsigned>(s.Op) << " " << s.N;
    // The count stops at the failing call, which shows that the reader neither retries nor asks
    // again after a failure.
    EXPECT_EQ(KelFaultCalls(s.Op), s.N);
  }
}

// ---- User arguments and the engine command line ------------------------------------------

TEST(UserArguments, ScanOfTheProcessCommandLine) {
  // A name that starts with a quote ends at the next quote, or at the end of the line if there is
  // none. Any other name runs to the first space; a tab does not end it, so "setup.exe\tx y"
  // leaves only "y".
  struct Case {
    const char16_t* Line;
    // Only spaces are skipped between the name and the arguments, so a tab there stays part of
    // them, as do trailing spaces.
    const char16_t* User;
  } cases[] = {
      {u"  \"C:\\Downloads\\setup.exe\"   alpha  beta", u"alpha  beta"},
      {u"setup.exe", u""},
      {u"\"setup.exe\"", u""},
      {u"\"C:\\a b\\setup.exe", u""},
      {u"\"setup.exe\"abc", u"abc"},
      {u"setup.exe\tx y", u"y"},
      {u"\t\"setup.exe\" y", u"y"},
      {u"set\"up.exe\" y", u"y"},
      {u"setup.exe   a b   ", u"a b   "},
      {u"setup.exe \t/d:x", u"\t/d:x"},
      {u"", u""},
      {u"    ", u""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(std::u16string(FindUserArguments(c.Line)), std::u16string(c.User))
        << std::string(c.Line, c.Line + std::char_traits<char16_t>::length(c.Line));
  }
  EXPECT_EQ(FindUserArguments(nullptr), nullptr);
}

class Compose : public TrailerFiles {};

TEST_F(Compose, WorkedExampleIs41Characters) {
  // The two empty fields give 2 spaces, the user's text 11 characters and its separator 1. The
  // option adds 4 for /d:" and 22 for the path, then 1 for the closing quote: 41.
  std::u16string line = Take(ComposeEngineCommandLineFrom(
      u"C:\\Downloads\\setup.exe", u"  \"C:\\Downloads\\setup.exe\"   alpha  beta"));
  EXPECT_EQ(line, u"  alpha  beta /d:\"C:\\Downloads\\setup.exe\"");
  EXPECT_EQ(line.size(), 41u);
}

TEST_F(Compose, FieldsInOrderAndTheOptionLast) {
  Bytes image = keltest::ImageWithVersion(OneTable(u"000004b0", {keltest::VersionStringBytes(u"Arguments", u"/a 1", 65)}, {{0, 0x4B0}}));
  // The padding lifts the file above 65,536 bytes; a smaller file has no window and its trailer
  // would not be read.
  image.resize(70000, 0);
  keltest::AppendBytes(image, "<|/t 2|>");
  std::u16string path = Write("setup.exe", image);
  // The path in the option comes from the first argument, not from the program name in Line, so
  // "relative\name.exe" leaves no trace. A /d: typed by the user is passed on unchanged, ahead of
  // the composed one.
  struct Case {
    const char16_t* Line;
    std::u16string Expected;
  } cases[] = {
      {u"setup.exe", u"/a 1 /t 2  /d:\"" + path + u"\""},
      {u"x /d:elsewhere  ", u"/a 1 /t 2 /d:elsewhere   /d:\"" + path + u"\""},
      {u"\"relative\\name.exe\" u", u"/a 1 /t 2 u /d:\"" + path + u"\""},
  };
  for (const Case& c : cases) EXPECT_EQ(Take(ComposeEngineCommandLineFrom(path.c_str(), c.Line)), c.Expected);
  // All three fields empty: three spaces, then the option.
  EXPECT_EQ(Take(ComposeEngineCommandLineFrom(u"/no/such/setup.exe", u"setup.exe")),
            u"   /d:\"/no/such/setup.exe\"");
}

TEST_F(Compose, LongUserArgumentsArriveWhole) {
  std::u16string user;
  while (user.size() < 5000) user += u"/opt" + keltest::Wide(std::to_string(user.size())) + u" ";
  std::u16string line = u"\"setup.exe\" " + user;
  std::u16string got = Take(ComposeEngineCommandLineFrom(u"C:\\s.exe", line.c_str()));
  // The user text already ends in a space, so two spaces stand before the option.
  EXPECT_EQ(got, u"  " + user + u" /d:\"C:\\s.exe\"");
}

TEST_F(Compose, ProcessCommandLineAndMemoryShort) {
  // Sets the line that ComposeEngineCommandLine fetches for itself. The allocation count checked
  // below presumes counters that are clear when the test starts.
  KelSetCommandLine(u"setup.exe one two");
  EXPECT_EQ(Take(ComposeEngineCommandLine(u"/none/s.exe")), u"  one two /d:\"/none/s.exe\"");
  // The whole line is one allocation (the readers found nothing to allocate for).
  EXPECT_EQ(KelFaultCalls(KelOp::HeapAlloc), 1u);
  // The readers find nothing here, so the one allocation is the line itself.
  KelFaultFail(KelOp::HeapAlloc, 1, ERROR_NOT_ENOUGH_MEMORY, 100);
  EXPECT_EQ(ComposeEngineCommandLine(u"/none/s.exe"), nullptr);
  KelFaultReset();
  EXPECT_EQ(ComposeEngineCommandLine(nullptr), nullptr);
}

TEST_F(Compose, MemoryShortWithBothSourcesPresentLeaksNothing) {
  Bytes image = keltest::ImageWithVersion(OneTable(u"000004b0", {keltest::VersionStringBytes(u"Arguments", u"a")}, {{0, 0x4B0}}));
  image.resize(70000, 0);
  keltest::AppendBytes(image, "<|t|>");
  std::u16string path = Write("setup.exe", image);
  KelFaultReset();
  EXPECT_EQ(Take(ComposeEngineCommandLineFrom(path.c_str(), u"s u")), u"a t u /d:\"" + path + u"\"");
  // The line is allocated last, because its size depends on the fields already read. The highest
  // number therefore stands for the line and the lower ones for the readers.
  unsigned allocations = KelFaultCalls(KelOp::HeapAlloc);
  for (unsigned n = 1; n <= allocations; ++n) {
    KelFaultReset();
    KelFaultFail(KelOp::HeapAlloc, n, ERROR_NOT_ENOUGH_MEMORY);
    WCHAR* line = ComposeEngineCommandLineFrom(path.c_str(), u"s u");
    // A reader that ran short gives an empty field; only the line's own
    // allocation failing gives none. LeakSanitizer checks the rest.
    if (n == allocations) {
      EXPECT_EQ(line, nullptr);
    } else {
      EXPECT_NE(line, nullptr) << n;
    }
    // In the last round the line is null, which HeapRelease accepts.
    HeapRelease(line);
  }
}

}  // namespace
