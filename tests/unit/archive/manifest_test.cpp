/*
 * Feeds hand-written manifest texts to the parser and to the path and collision helpers, and
 * checks the items, error codes and verdicts that come back. Most parser tests go through Parse,
 * which hands the text and a Seen record to ParseManifest; Collect then fills that record once per
 * visited item, so an empty record proves that nothing was visited. Small builders produce
 * well-formed lines, so a refusal case can differ from a good line in one detail. No state is
 * shared between tests except constant strings.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kel/manifest.h"

namespace {

// Items and Paths grow together, so the same index in both describes one visited line. Paths holds
// its own copy of the name bytes, which stays valid even when the manifest text was a temporary.
struct Seen {
  std::vector<ManifestItem> Items;
  std::vector<std::string> Paths;
};

// Success tells the walk to go on; another code would end it, as StopAtSecond shows. The path is
// taken by its byte count and not as a terminated string.
DWORD Collect(void* context, const ManifestItem* item) {
  auto* seen = static_cast<Seen*>(context);
  seen->Items.push_back(*item);
  seen->Paths.emplace_back(item->Path, item->PathBytes);
  return ERROR_SUCCESS;
}

// The length is passed explicitly, so the parser gets exactly the string's bytes and no terminator
// to rely on.
DWORD Parse(const std::string& text, Seen* seen) {
  return ParseManifest(reinterpret_cast<const BYTE*>(text.data()), static_cast<DWORD>(text.size()),
                       Collect, seen);
}

const std::string Header = "KEL-MANIFEST 1\n";

// Fields are separated by tabs: id, size, attributes, path. A folder has attribute 0x10 with id 0
// and size 0. The third size, 18446744073709551615, is 2^64 - 1, the largest that fits; one more
// is refused as overflow in the malformed cases below.
TEST(Manifest, VisitsItemsInOrderWithTheirFields) {
  Seen seen;
  std::string text = Header +
                     "0x0000000000000000\t0\t0x00000010\tdocs\n"
                     "0x0000000000000001\t12345\t0x00000001\tdocs/read me.txt\n"
                     "0x00000000000000AB\t18446744073709551615\t0x00000000\t\xC3\xA9t\xC3\xA9.bin\n";
  ASSERT_EQ(Parse(text, &seen), ERROR_SUCCESS);
  ASSERT_EQ(seen.Items.size(), 3u);
  EXPECT_EQ(seen.Paths[0], "docs");
  EXPECT_EQ(seen.Items[0].Attributes, FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_EQ(seen.Items[1].Id, 1u);
  EXPECT_EQ(seen.Items[1].Size, 12345u);
  EXPECT_EQ(seen.Items[1].Attributes, FILE_ATTRIBUTE_READONLY);
  EXPECT_EQ(seen.Paths[1], "docs/read me.txt");
  EXPECT_EQ(seen.Items[2].Id, 0xABu);
  EXPECT_EQ(seen.Items[2].Size, UINT64_MAX);
}

// SHA-256("abc"): a version-2 file line carries its bytes' hash.
const std::string AbcHash = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// In version 2 the hash stands between attributes and path on a file line, while a folder line
// keeps its four fields. The parser therefore has to know from the attributes which layout to
// expect.
TEST(Manifest, VersionTwoFilesCarryTheirHashAndFoldersNone) {
  Seen seen;
  std::string text = "KEL-MANIFEST 2\n"
                     "0x0000000000000000\t0\t0x00000010\tdocs\n"
                     "0x0000000000000001\t3\t0x00000001\t" + AbcHash + "\tdocs/abc.txt\n";
  ASSERT_EQ(Parse(text, &seen), ERROR_SUCCESS);
  ASSERT_EQ(seen.Items.size(), 2u);
  EXPECT_FALSE(seen.Items[0].HasSha256);
  EXPECT_EQ(seen.Paths[0], "docs");
  EXPECT_TRUE(seen.Items[1].HasSha256);
  EXPECT_EQ(seen.Paths[1], "docs/abc.txt");
  // One extra char holds the terminator, since the comparison below reads the buffer as a C
  // string. Formatting the parsed hash back to lowercase digits checks its bytes without spelling
  // them out.
  char hex[ManifestHashChars + 1];
  FormatManifestHash(seen.Items[1].Sha256, hex);
  EXPECT_EQ(hex, AbcHash);

  // Version 1 names no hash: a line of it is read as it always was.
  Seen old;
  ASSERT_EQ(Parse(Header + "0x0000000000000001\t3\t0x00000000\tabc.txt\n", &old), ERROR_SUCCESS);
  ASSERT_EQ(old.Items.size(), 1u);
  EXPECT_FALSE(old.Items[0].HasSha256);
}

TEST(Manifest, AnEmptyPayloadIsTheHeaderAlone) {
  Seen seen;
  EXPECT_EQ(Parse(Header, &seen), ERROR_SUCCESS);
  EXPECT_TRUE(seen.Items.empty());
}

TEST(Manifest, MalformedTextIsRefusedBeforeAnythingIsVisited) {
  // A good line comes before the bad one in many cases. A parser that reported items while still
  // checking would have recorded this line before failing, so the empty record shows that the
  // whole text is checked before the first visit.
  const std::string good = "0x0000000000000001\t1\t0x00000000\ta\n";
  const std::string v2 = "KEL-MANIFEST 2\n";
  // Stops after the attributes' tab, so each case supplies its own hash field and path.
  const std::string line2 = "0x0000000000000001\t3\t0x00000000\t";
  std::string upper = AbcHash;
  // Lowercase and uppercase ASCII letters lie 32 apart, so 'a' (97) becomes 'A' (65); digits stay
  // as they are.
  for (char& c : upper) c = static_cast<char>(c >= 'a' && c <= 'f' ? c - 32 : c);
  const std::vector<std::string> cases = {
      "",
      "KEL-MANIFEST 4\n" + good,                                     // unknown version
      "KEL-MANIFEST 0\n" + good,
      "KEL-MANIFEST 12\n" + good,
      "KEL-MANIFEST 1\r\n" + good,
      v2 + good,                                                       // a file without its hash
      v2 + line2 + AbcHash.substr(1) + "\tabc\n",                     // 63 digits
      v2 + line2 + AbcHash + "0\tabc\n",                              // 65 digits
      v2 + line2 + upper + "\tabc\n",                                 // uppercase digits
      v2 + line2 + "0x" + AbcHash.substr(2) + "\tabc\n",              // not hexadecimal
      v2 + line2 + AbcHash + "\n",                                     // the hash but no path
      v2 + "0x0000000000000000\t0\t0x00000010\t" + AbcHash + "\tdocs\n",  // a hash on a folder
      Header + good + "0x0000000000000002\t1\t0x00000000\tb",          // no final line feed
      Header + good + "0x000000000000002\t1\t0x00000000\tb\n",         // 15 digits
      Header + good + "0x0000000000000002\t01\t0x00000000\tb\n",       // leading zero
      Header + good + "0x0000000000000002\t18446744073709551616\t0x00000000\tb\n",  // overflow
      Header + good + "0x0000000000000002\t1\t0x0000000\tb\n",         // 7 digits
      Header + good + "0x0000000000000002\t1\t0x00000000\n",           // no path field
      Header + good + "0x0000000000000002\t1\t0x00000000\t\n",         // empty path
      Header + good + "0x0000000000000000\t1\t0x00000000\tb\n",        // file with id 0
      Header + good + "0xFFFFFFFFFFFF0001\t1\t0x00000000\tb\n",        // the manifest's own id
      Header + good + "0x0000000000000002\t1\t0x00000010\tb\n",        // folder with an id
      Header + good + "0x0000000000000000\t5\t0x00000010\tb\n",        // folder with a size
      Header + good + "0x0000000000000002\t1\t0x00000000\t../b\n",
  };
  for (const std::string& text : cases) {
    Seen seen;
    EXPECT_EQ(Parse(text, &seen), ERROR_INVALID_DATA) << text;
    EXPECT_TRUE(seen.Items.empty()) << text;
  }
}

// A part line: id, size, no attributes, the hash of "abc", the name.
std::string PartLine(uint64_t id, const std::string& name, const std::string& size = "3",
                     const std::string& attributes = "0x00000000") {
  // "0x", sixteen digits and the terminator take 19 bytes, so the field fits.
  char field[24];
  std::snprintf(field, sizeof field, "0x%016llX", static_cast<unsigned long long>(id));
  // The colon before the name is what marks a part line. It is not part of the name: ":platform"
  // reaches the visitor as "platform".
  return std::string(field) + "\t" + size + "\t" + attributes + "\t" + AbcHash + "\t:" + name + "\n";
}

const std::string V3 = "KEL-MANIFEST 3\n";
const std::string V3File = "0x0000000000000009\t3\t0x00000000\t" + AbcHash + "\tbin/a.txt\n";

TEST(Manifest, VersionThreeNamesItsPartsFirstAndFlagsThem) {
  Seen seen;
  // The second part's name replaces the first two characters with "0-", so it is still exactly
  // ManifestPartNameChars long and also shows that digits and hyphens are accepted.
  std::string longest(ManifestPartNameChars, 'z');
  std::string text = V3 + PartLine(1, "platform") + PartLine(2, "0-" + longest.substr(2)) +
                     "0x0000000000000000\t0\t0x00000010\tbin\n" + V3File;
  ASSERT_EQ(Parse(text, &seen), ERROR_SUCCESS);
  ASSERT_EQ(seen.Items.size(), 4u);
  EXPECT_TRUE(seen.Items[0].IsPart);
  EXPECT_EQ(seen.Paths[0], "platform");
  EXPECT_EQ(seen.Items[0].Id, 1u);
  EXPECT_EQ(seen.Items[0].Size, 3u);
  EXPECT_TRUE(seen.Items[0].HasSha256);
  EXPECT_TRUE(seen.Items[1].IsPart);
  EXPECT_EQ(seen.Paths[1].size(), ManifestPartNameChars);
  EXPECT_FALSE(seen.Items[2].IsPart);
  EXPECT_FALSE(seen.Items[3].IsPart);
  EXPECT_EQ(seen.Paths[3], "bin/a.txt");
  EXPECT_EQ(ManifestVersion(reinterpret_cast<const BYTE*>(text.data()), static_cast<DWORD>(text.size())), 3u);

  // Parts alone, at the limits of their count and size.
  std::string many = V3;
  for (DWORD i = 0; i < ManifestPartLimit; ++i) {
    // Ids start at 1 because a part with id 0 is refused, and the index keeps the names distinct.
    // The first part has the largest permitted size, so this text sits on both limits at once.
    many += PartLine(i + 1, "p" + std::to_string(i), i == 0 ? std::to_string(ManifestPartSizeLimit) : "3");
  }
  Seen all;
  ASSERT_EQ(Parse(many, &all), ERROR_SUCCESS);
  EXPECT_EQ(all.Items.size(), ManifestPartLimit);
  EXPECT_EQ(all.Items[0].Size, ManifestPartSizeLimit);
}

TEST(Manifest, PartsThatBreakTheirRulesAreRefused) {
  std::string tooMany = V3;
  // The loop runs to the limit inclusive, giving one part too many. Ids, names and sizes are
  // otherwise valid, so the count alone is the reason for refusal.
  for (DWORD i = 0; i <= ManifestPartLimit; ++i) tooMany += PartLine(i + 1, "p" + std::to_string(i));
  const std::string noHash = "0x0000000000000001\t3\t0x00000000\t:platform\n";
  // Why is printed on failure in place of the text, which can be very long.
  const struct {
    const char* Why;
    std::string Text;
  } cases[] = {
      {"a part after a payload item", V3 + V3File + PartLine(1, "platform")},
      {"a part between payload items", V3 + V3File + PartLine(1, "platform") + V3File},
      {"the same name twice", V3 + PartLine(1, "platform") + PartLine(2, "platform")},
      {"an empty name", V3 + PartLine(1, "")},
      {"a name too long", V3 + PartLine(1, std::string(ManifestPartNameChars + 1, 'a'))},
      {"upper case", V3 + PartLine(1, "Platform")},
      {"an underscore", V3 + PartLine(1, "plat_form")},
      {"a path", V3 + PartLine(1, "a/b")},
      {"a second colon", V3 + PartLine(1, ":platform")},
      {"beyond ASCII", V3 + PartLine(1, "pl\xC3\xA4tform")},
      {"attributes", V3 + PartLine(1, "platform", "3", "0x00000001")},
      {"a folder", V3 + "0x0000000000000000\t0\t0x00000010\t:platform\n"},
      {"larger than the limit", V3 + PartLine(1, "platform", std::to_string(ManifestPartSizeLimit + 1))},
      {"more parts than the limit", tooMany},
      {"no hash", V3 + noHash},
      {"the id 0", V3 + PartLine(0, "platform")},
      {"a part in version 2", "KEL-MANIFEST 2\n" + PartLine(1, "platform")},
  };
  for (const auto& c : cases) {
    Seen seen;
    EXPECT_EQ(Parse(c.Text, &seen), ERROR_INVALID_DATA) << c.Why;
    EXPECT_TRUE(seen.Items.empty()) << c.Why;
  }
}

// A part's name is not a file's: it collides with no payload path.
TEST(Manifest, PartsTakeNoPartInCaseCollisions) {
  std::string text = V3 + PartLine(1, "readme") + "0x0000000000000002\t3\t0x00000000\t" + AbcHash +
                     "\tREADME\n";
  ManifestItem first = {}, second = {};
  // Starts as true so that the check below passes only if the call itself writes false.
  bool found = true;
  ASSERT_EQ(FindCaseCollision(reinterpret_cast<const BYTE*>(text.data()), static_cast<DWORD>(text.size()), &first,
                              &second, &found),
            ERROR_SUCCESS);
  EXPECT_FALSE(found);
}

TEST(Manifest, UnsafePathsAreRefused) {
  // Beyond separators and reserved characters, these include device names with an extension or a
  // superscript digit (\xC2\xB9 is ¹), and malformed UTF-8: a cut sequence, an overlong slash, an
  // encoded surrogate and a value above U+10FFFF. The last string gives its length, 3, because a
  // plain literal would end at the NUL.
  const std::vector<std::string> unsafe = {
      "/etc/passwd", "a//b", "a/", ".", "..", "a/../b", "./a", "C:/x", "a:b", "a\\b",
      "a\x01", "a\x7F", "a<b", "a>b", "a\"b", "a|b", "a?b", "a*b", "a.", "a ", "CON",
      "con.txt", "dir/NUL", "COM1", "lpt9.log", "COM0", "LPT0.txt", "COM\xC2\xB9",
      "lpt\xC2\xB3.log", "nul .txt", "\xC3", "\xC0\xAF", "\xED\xA0\x80",
      "\xF4\x90\x80\x80", std::string("a\0b", 3)};
  for (const std::string& path : unsafe) {
    EXPECT_FALSE(IsSafeManifestPath(path.data(), static_cast<DWORD>(path.size()))) << path;
  }
  // Near misses of the refused names: COM10 has two digits, \xC2\xB4 is an accent and not a
  // superscript digit, and the dots in "a..b" neither form a whole component nor end one.
  const std::vector<std::string> safe = {"a", "a/b/c.txt", ".hidden", "a..b", "COM10", "console",
                                         "COM\xC2\xB4", "LPT\xC2\xB9x",
                                         "CONx.txt", "caf\xC3\xA9", "\xF0\x9F\x98\x80.txt",
                                         "with space/x"};
  for (const std::string& path : safe) {
    EXPECT_TRUE(IsSafeManifestPath(path.data(), static_cast<DWORD>(path.size()))) << path;
  }
}

// Windows counts a name's UTF-16 units, not its bytes or characters.
TEST(Manifest, NamesLongerThan255Utf16UnitsDoNotFitWindows) {
  auto repeat = [](const std::string& piece, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += piece;
    return out;
  };
  const std::string e = "\xC3\xA9", smile = "\xF0\x9F\x98\x80";  // one unit, two units
  // The limit applies to each component separately: two names of 255 units joined by a slash fit,
  // though the path has 511. A name of 256 fails whether it stands in the middle or at the end.
  struct Case {
    std::string Path;
    bool Fits;
  } cases[] = {
      {std::string(255, 'a'), true},
      {std::string(256, 'a'), false},
      {repeat(e, 255), true},                    // 510 bytes, 255 units
      {repeat(e, 256), false},
      {repeat(smile, 127) + "a", true},          // 255 units
      {repeat(smile, 128), false},               // 128 characters, 256 units
      {"dir/" + std::string(256, 'a') + "/x", false},
      {std::string(255, 'a') + "/" + std::string(255, 'b'), true},
      {std::string(200, 'a') + "/" + std::string(200, 'b') + "/" + std::string(256, 'c'), false},
  };
  for (const Case& c : cases) {
    // Length is no part of path safety, so even the names that do not fit must pass here. This
    // also keeps a refusal below from being caused by a bad character.
    ASSERT_TRUE(IsSafeManifestPath(c.Path.data(), static_cast<DWORD>(c.Path.size()))) << c.Path;
    EXPECT_EQ(ManifestNamesFitWindows(c.Path.data(), static_cast<DWORD>(c.Path.size())), c.Fits)
        << c.Path.size() << " bytes: " << c.Path.substr(0, 40);
  }
}

// Names are compared unit by unit after mapping each UTF-16 unit to one upper-case unit. Mappings
// that need two units, and differences in Unicode composition, therefore do not make names
// collide.
TEST(Manifest, NamesCollideWhenWindowsUpperCasesThemAlike) {
  struct Pair {
    const char* A;
    const char* B;
    bool Collide;
  } pairs[] = {
      {"a.txt", "A.TXT", true},
      {"\xC3\x84.txt", "\xC3\xA4.txt", true},            // Ä, ä
      {"\xCE\xA3", "\xCF\x83", true},                    // Σ, σ
      {"\xCF\x83", "\xCF\x82", true},                    // σ and final ς share Σ
      {"\xC3\xBF", "\xC5\xB8", true},                    // ÿ, Ÿ: past Latin-1
      {"\xD0\xB4\xD0\xB0", "\xD0\x94\xD0\x90", true},    // да, ДА
      {"\xC7\x85", "\xC7\x86", true},                    // ǅ (title case), ǆ
      {"\xEF\xBD\x81", "\xEF\xBC\xA1", true},            // fullwidth a, A
      {"Dir/\xC3\xA4.txt", "DIR/\xC3\x84.TXT", true},
      {"\xC3\x9F", "SS", false},                         // ß has no one-unit upper case
      {"\xC3\x9F", "\xE1\xBA\x9E", false},               // ß, capital ẞ
      {"i", "\xC4\xB0", false},                          // i, İ
      {"K", "\xE2\x84\xAA", false},                      // K, Kelvin sign
      {"\xC3\xA9", "e\xCC\x81", false},                  // é precomposed, e + accent
      {"\xF0\x90\x90\xA8", "\xF0\x90\x90\x80", false},   // Deseret: surrogate pairs are not mapped
      {"a", "ab", false},
      {"\xC3\xA4", "\xC3\xA5", false},                   // ä, å
  };
  for (const Pair& p : pairs) {
    SCOPED_TRACE(std::string(p.A) + " / " + p.B);
    DWORD a = static_cast<DWORD>(std::strlen(p.A)), b = static_cast<DWORD>(std::strlen(p.B));
    EXPECT_EQ(ManifestPathsCollide(p.A, a, p.B, b), p.Collide);
    // The verdict must not depend on which name comes first.
    EXPECT_EQ(ManifestPathsCollide(p.B, b, p.A, a), p.Collide);
  }
  // 0x00DF is ß; 0xD801 and 0xDC28 are the two surrogates of the Deseret letter above. Each must
  // map to itself.
  for (WCHAR unit : {WCHAR{0x00DF}, WCHAR{0xD801}, WCHAR{0xDC28}}) EXPECT_EQ(UpcaseNameUnit(unit), unit);
}

std::string FileLine(unsigned id, const std::string& path) {
  char fields[64];
  // Zero padding gives the sixteen digits the format demands: id 5001 becomes 0x0000000000001389.
  // The prefix takes 32 characters plus a terminator, well within the buffer.
  std::snprintf(fields, sizeof fields, "0x%016X\t1\t0x00000000\t", id);
  return fields + path + "\n";
}

TEST(Manifest, ACollisionIsFoundAmongManyNamesAndNamesBoth) {
  struct Case {
    std::string Text;
    DWORD Result;
    bool Found;
    std::string First, Second;
  };
  std::string many = Header;
  // The number makes each of the 5000 names distinct, so this text has no collision until a case
  // appends one that differs from entry 2500 in case alone.
  for (unsigned i = 1; i <= 5000; ++i) many += FileLine(i, "dir/f" + std::to_string(i) + "\xC3\xA4");
  // First is the name that stands earlier in the text, Second the later one. In the last case an
  // unsafe path makes the call fail, and found must still come back false.
  std::vector<Case> cases = {
      {Header, ERROR_SUCCESS, false, "", ""},
      {Header + FileLine(1, "a"), ERROR_SUCCESS, false, "", ""},
      {many, ERROR_SUCCESS, false, "", ""},
      {many + FileLine(5001, "DIR/F2500\xC3\x84"), ERROR_SUCCESS, true, "dir/f2500\xC3\xA4",
       "DIR/F2500\xC3\x84"},
      // A folder collides with a file as well.
      {Header + "0x0000000000000000\t0\t0x00000010\tDocs\n" + FileLine(1, "x") +
           FileLine(2, "docs"),
       ERROR_SUCCESS, true, "Docs", "docs"},
      {Header + FileLine(1, "a") + FileLine(2, "../A"), ERROR_INVALID_DATA, false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Text.substr(0, 120));
    ManifestItem first = {}, second = {};
    bool found = true;
    EXPECT_EQ(FindCaseCollision(reinterpret_cast<const BYTE*>(c.Text.data()),
                                static_cast<DWORD>(c.Text.size()), &first, &second, &found),
              c.Result);
    EXPECT_EQ(found, c.Found);
    // The names are compared only when a collision was both reported and expected; otherwise the
    // two items need not hold a path.
    if (found && c.Found) {
      EXPECT_EQ(std::string(first.Path, first.PathBytes), c.First);
      EXPECT_EQ(std::string(second.Path, second.PathBytes), c.Second);
    }
  }
}

// The context is the caller's call counter, raised before the test, so the second call returns the
// error.
DWORD StopAtSecond(void* context, const ManifestItem*) {
  return ++*static_cast<int*>(context) == 2 ? ERROR_CANCELLED : ERROR_SUCCESS;
}

TEST(Manifest, TheVisitorsFailureEndsTheWalk) {
  std::string text = Header + "0x0000000000000001\t1\t0x00000000\ta\n" +
                     "0x0000000000000002\t1\t0x00000000\tb\n" +
                     "0x0000000000000003\t1\t0x00000000\tc\n";
  int calls = 0;
  // The visitor's code comes back unchanged, and a count of 2 shows that the third line was not
  // visited.
  EXPECT_EQ(ParseManifest(reinterpret_cast<const BYTE*>(text.data()),
                          static_cast<DWORD>(text.size()), StopAtSecond, &calls),
            ERROR_CANCELLED);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(ParseManifest(nullptr, 5, StopAtSecond, &calls), ERROR_INVALID_PARAMETER);
  // Four bytes are not a complete header, yet the result is a parameter error and not invalid
  // data: the missing visitor is reported ahead of the text's content.
  EXPECT_EQ(ParseManifest(reinterpret_cast<const BYTE*>(text.data()), 4, nullptr, nullptr),
            ERROR_INVALID_PARAMETER);
}

}  // namespace
