// The manifest writer against its parser: what it writes reads back field for
// field, in the one spelling packages carry, and what the parser would refuse
// is not written at all. Runs on the host and under Wine.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kel/manifest_writer.h"

namespace {

DWORD Collect(void* context, const ManifestItem* item) {
  static_cast<std::vector<ManifestLine>*>(context)->push_back(ManifestLineOf(*item));
  return ERROR_SUCCESS;
}

std::vector<ManifestLine> ParseBack(const std::string& text, DWORD* result) {
  std::vector<ManifestLine> lines;
  *result = ParseManifest(reinterpret_cast<const BYTE*>(text.data()), static_cast<DWORD>(text.size()),
                          Collect, &lines);
  return lines;
}

ManifestLine Line(uint64_t id, uint64_t size, DWORD attributes, const std::string& path, BYTE fill = 0) {
  ManifestLine line;
  line.Id = id;
  line.Size = size;
  line.Attributes = attributes;
  line.Path = path;
  for (int i = 0; i < 32; ++i) line.Sha256[i] = static_cast<BYTE>(fill + 37 * i);
  return line;
}

void ExpectSameLines(const std::vector<ManifestLine>& got, const std::vector<ManifestLine>& want,
                     bool hashes) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].Path);
    EXPECT_EQ(got[i].Id, want[i].Id);
    EXPECT_EQ(got[i].Size, want[i].Size);
    EXPECT_EQ(got[i].Attributes, want[i].Attributes);
    EXPECT_EQ(got[i].Path, want[i].Path);
    EXPECT_EQ(got[i].IsPart, want[i].IsPart);
    const bool folder = (want[i].Attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    std::vector<BYTE> expected(32, 0);
    if (hashes && !folder) expected.assign(want[i].Sha256, want[i].Sha256 + 32);
    EXPECT_EQ(std::vector<BYTE>(got[i].Sha256, got[i].Sha256 + 32), expected);
  }
}

// Every field at its edges, and the names a payload carries beyond plain
// ASCII: the characters a file name may hold that mean something elsewhere,
// two-, three- and four-byte UTF-8, and a name that is only a space in the
// middle of others.
const std::vector<ManifestLine> kLines = {
    Line(0, 0, FILE_ATTRIBUTE_DIRECTORY, "docs"),
    Line(0, 0, FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_HIDDEN, "docs/h\xC3\xA9"),
    Line(1, 0, 0, "empty"),
    Line(2, 12345, FILE_ATTRIBUTE_READONLY, "docs/read me.txt", 1),
    Line(0xFFFFFFFFFFFF0000ull, 0xFFFFFFFFFFFFFFFFull, 0xFFFFFFEFu, "a#b%c&d=e'f;g,h!i~j+k@l$m(n)o{p}q[r]s", 2),
    Line(0xABCDEF, 7, FILE_ATTRIBUTE_SYSTEM, "\xC3\xA9t\xC3\xA9/\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E.txt", 3),
    Line(0x10, 1, 0, "\xF0\x9F\x98\x80/x y/\xD0\x96.bin", 4),
};

TEST(WriteManifest, ReadsBackFieldForFieldInBothVersions) {
  for (DWORD version : {1u, 2u, 3u}) {
    SCOPED_TRACE(version);
    std::string text;
    ASSERT_EQ(WriteManifest(kLines, version, &text), ERROR_SUCCESS);
    DWORD result = 0;
    std::vector<ManifestLine> back = ParseBack(text, &result);
    ASSERT_EQ(result, ERROR_SUCCESS) << text;
    ExpectSameLines(back, kLines, version >= 2);
    // What was read writes to the same text: one spelling per manifest.
    std::string again;
    ASSERT_EQ(WriteManifest(back, version, &again), ERROR_SUCCESS);
    EXPECT_EQ(again, text);
  }
}

// The spelling packages carry: upper-case ids and attributes at full width,
// decimal sizes, lowercase hashes, a line feed after every line.
TEST(WriteManifest, WritesTheOneSpelling) {
  std::vector<ManifestLine> lines = {Line(0, 0, FILE_ATTRIBUTE_DIRECTORY, "d"),
                                     Line(0xAB, 3, 0x21, "d/f", 0)};
  for (int i = 0; i < 32; ++i) lines[1].Sha256[i] = static_cast<BYTE>(0xA0 + i);
  std::string text;
  ASSERT_EQ(WriteManifest(lines, 2, &text), ERROR_SUCCESS);
  EXPECT_EQ(text,
            "KEL-MANIFEST 2\n"
            "0x0000000000000000\t0\t0x00000010\td\n"
            "0x00000000000000AB\t3\t0x00000021\t"
            "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf\td/f\n");
  ASSERT_EQ(WriteManifest({}, 1, &text), ERROR_SUCCESS);
  EXPECT_EQ(text, "KEL-MANIFEST 1\n");
}

// The format has no escapes: a path that would break its line, or any line
// the parser refuses, is not written, and the text given is left alone.
TEST(WriteManifest, RefusesWhatTheParserWouldRefuse) {
  struct Case {
    const char* Name;
    ManifestLine Line;
  };
  const Case cases[] = {
      {"tab in a name", Line(1, 1, 0, "a\tb")},
      {"line feed in a name", Line(1, 1, 0, "a\nb")},
      {"carriage return in a name", Line(1, 1, 0, "a\rb")},
      {"backslash", Line(1, 1, 0, "a\\b")},
      {"parent folder", Line(1, 1, 0, "../a")},
      {"absolute", Line(1, 1, 0, "/a")},
      {"empty path", Line(1, 1, 0, "")},
      {"not UTF-8", Line(1, 1, 0, "\xC3(")},
      {"device name", Line(1, 1, 0, "docs/nul.txt")},
      {"file with id 0", Line(0, 1, 0, "a")},
      {"file with the manifest's id", Line(ManifestEntryId, 1, 0, "a")},
      {"folder with an id", Line(2, 0, FILE_ATTRIBUTE_DIRECTORY, "d")},
      {"folder with a size", Line(0, 5, FILE_ATTRIBUTE_DIRECTORY, "d")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    std::string text = "untouched";
    EXPECT_EQ(WriteManifest({Line(1, 1, 0, "fine"), c.Line}, 2, &text), ERROR_INVALID_DATA);
    EXPECT_EQ(text, "untouched");
  }
  std::string text = "untouched";
  for (DWORD version : {0u, 4u}) {
    EXPECT_EQ(WriteManifest(kLines, version, &text), ERROR_INVALID_PARAMETER);
  }
  EXPECT_EQ(text, "untouched");
  EXPECT_EQ(WriteManifest(kLines, 2, nullptr), ERROR_INVALID_PARAMETER);
}

// Parts are written with their ':' and read back as parts; only version 3
// holds them, and only before the payload.
TEST(WriteManifest, WritesPartsFirstInVersionThreeOnly) {
  ManifestLine part = Line(1, 5, 0, "platform", 9);
  part.IsPart = true;
  std::vector<ManifestLine> lines = {part, Line(2, 3, 0, "a.txt", 1)};
  std::string text;
  ASSERT_EQ(WriteManifest(lines, 3, &text), ERROR_SUCCESS);
  EXPECT_EQ(text.substr(0, 15), "KEL-MANIFEST 3\n");
  EXPECT_NE(text.find("\t:platform\n"), std::string::npos);
  DWORD result = 0;
  std::vector<ManifestLine> back = ParseBack(text, &result);
  ASSERT_EQ(result, ERROR_SUCCESS);
  ExpectSameLines(back, lines, true);
  ASSERT_EQ(back.size(), 2u);
  EXPECT_TRUE(back[0].IsPart);
  EXPECT_FALSE(back[1].IsPart);

  for (DWORD version : {1u, 2u}) {
    text = "untouched";
    EXPECT_EQ(WriteManifest(lines, version, &text), ERROR_INVALID_DATA);
    EXPECT_EQ(text, "untouched");
  }
  EXPECT_EQ(WriteManifest({lines[1], lines[0]}, 3, &text), ERROR_INVALID_DATA);
}

}  // namespace
