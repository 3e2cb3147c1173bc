// The host tools' one UTF-8/UTF-16 conversion, on both builds: what it
// refuses, that a refusal leaves the output alone, and that no unit is lost
// (NULs and characters beyond the 16-bit range included).
#include "kel/utf.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::string_literals;

TEST(Utf, Utf8ToUtf16KeepsEveryUnitAndRefusesMalformedText) {
  struct Case {
    const char* What;
    std::string Utf8;
    bool Valid;
    std::u16string Utf16;
  } cases[] = {
      {"empty", "", true, u""},
      {"NUL inside", "a\0b"s, true, u"a\0b"s},
      {"two, three and four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true, u"\u00E9\u20AC\U0001F600"},
      {"stray continuation", "a\x80", false, u""},
      {"overlong", "\xC0\x80", false, u""},
      {"encoded surrogate", "\xED\xA0\x80", false, u""},
      {"past U+10FFFF", "\xF4\x90\x80\x80", false, u""},
      {"cut short", "a\xE2\x82", false, u""},
  };
  for (const Case& c : cases) {
    std::u16string out = u"untouched";
    EXPECT_EQ(Utf8ToUtf16(c.Utf8, &out), c.Valid) << c.What;
    EXPECT_EQ(out, c.Valid ? c.Utf16 : u"untouched") << c.What;
  }
  EXPECT_FALSE(Utf8ToUtf16("a", nullptr));
}

TEST(Utf, Utf16ToUtf8KeepsEveryUnitAndReplacesLoneSurrogates) {
  EXPECT_EQ(Utf16ToUtf8(u""), "");
  EXPECT_EQ(Utf16ToUtf8(u"a\0\u00E9\U0001F600"s), "a\0\xC3\xA9\xF0\x9F\x98\x80"s);
  EXPECT_EQ(Utf16ToUtf8(u"x\xD800y"), "x\xEF\xBF\xBDy");
  EXPECT_EQ(Utf16ToUtf8(u"\xDC00"), "\xEF\xBF\xBD");
}

TEST(Utf, AnsiToUtf16TakesEveryByte) {
  // ASCII reads the same in every ANSI code page.
  EXPECT_EQ(AnsiToUtf16("/tag:1\0~"s), u"/tag:1\0~"s);
  EXPECT_EQ(AnsiToUtf16(""), u"");
}

}  // namespace
