// The texts of the pages and the package's "ui" part that chooses them.
#include "kel/ui_part.h"
#include "kel/ui_text.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

// Copies the text, so that EXPECT_EQ compares contents and not addresses. The cast relies on WCHAR
// being 16 bits wide on the host too, and the text must not be null.
std::u16string Wide(LPCWSTR text) { return std::u16string(reinterpret_cast<const char16_t*>(text)); }

// Collects each "{name}" with its braces. Being a set, it ignores order and repetition, so a
// translation may move a placeholder within the sentence or use it twice. A brace that is never
// closed adds nothing.
std::set<std::u16string> Placeholders(LPCWSTR text) {
  std::set<std::u16string> found;
  std::u16string s = Wide(text);
  // The search resumes just after the opening brace, not after the closing one, so nested braces
  // are seen too: "{{product}}" yields both "{{product}" and "{product}".
  for (size_t open = s.find(u'{'); open != std::u16string::npos; open = s.find(u'{', open + 1)) {
    size_t close = s.find(u'}', open);
    if (close != std::u16string::npos) found.insert(s.substr(open, close - open + 1));
  }
  return found;
}

// A translation that drops or misspells a placeholder shows the user a
// wrong or missing name; one with two mnemonics makes a key do two things.
TEST(UiText, EveryLanguageHasEveryTextWithTheSamePlaceholders) {
  // The casts need the values of TextId and TextLanguage to run from 0 without gaps up to their
  // counts.
  for (int id = 0; id < TextCount; ++id) {
    std::set<std::u16string> english = Placeholders(BuiltInText(TextLanguage::English, static_cast<TextId>(id)));
    for (int language = 0; language < TextLanguageCount; ++language) {
      LPCWSTR text = BuiltInText(static_cast<TextLanguage>(language), static_cast<TextId>(id));
      SCOPED_TRACE(std::string(TextKey(static_cast<TextId>(id))) + " " +
                   LanguageKey(static_cast<TextLanguage>(language)));
      // An empty text ends the whole test here, and the trace above names its key and language.
      ASSERT_NE(text[0], 0);
      EXPECT_EQ(Placeholders(text), english);
      std::u16string s = Wide(text);
      // Each ampersand counts, so a doubled one, as in "A && B", fails as well.
      size_t amps = 0;
      for (char16_t c : s) amps += c == u'&' ? 1 : 0;
      EXPECT_LE(amps, 1u);
    }
  }
}

TEST(UiText, KeysRoundTripAndUnknownOnesAreRefused) {
  for (int id = 0; id < TextCount; ++id) {
    const char* key = TextKey(static_cast<TextId>(id));
    TextId found;
    // The length excludes the terminator. A failed lookup has to stop the test, since found would
    // then be read without a value.
    ASSERT_TRUE(FindTextKey(key, static_cast<DWORD>(strlen(key)), &found)) << key;
    EXPECT_EQ(static_cast<int>(found), id);
  }
  TextId found;
  EXPECT_FALSE(FindTextKey("welcome", 7, &found));
  EXPECT_FALSE(FindTextKey("welcome-headingx", 16, &found));
  // The key has 15 characters and only 14 are passed, so the lookup must go by the length and not
  // read on to the terminator.
  EXPECT_FALSE(FindTextKey("welcome-heading", 14, &found));  // a prefix of a key is not the key
}

// The low ten bits of a Windows language identifier are the primary language, the rest the
// regional variant: 0x0c07 and 0x0807 both reduce to 0x07, German. Primary languages without
// texts, such as 0x19 and 0x04, give English, and so does 0.
TEST(UiText, LanguageFollowsThePrimaryLanguageWithEnglishAsTheFallBack) {
  struct Case {
    uint16_t LangId;
    TextLanguage Language;
  } cases[] = {
      {0x0409, TextLanguage::English},  {0x0809, TextLanguage::English},  {0x0407, TextLanguage::German},
      {0x0c07, TextLanguage::German},   {0x0807, TextLanguage::German},   {0x040c, TextLanguage::French},
      {0x0c0a, TextLanguage::Spanish},  {0x0411, TextLanguage::Japanese}, {0x0419, TextLanguage::English},
      {0x0804, TextLanguage::English},  {0x0000, TextLanguage::English},
  };
  for (const Case& c : cases) EXPECT_EQ(LanguageOfLangId(c.LangId), c.Language) << std::hex << c.LangId;
}

// An empty value and a null one act alike: the placeholder goes together with the space before it,
// so "into {folder}." becomes "into." with its full stop kept. Unknown names and unclosed braces
// are copied as they stand.
TEST(UiText, ExpandFillsPlaceholdersAndDropsTheSpaceOfAnEmptyOne) {
  TextValue values[] = {{"product", KEL_W("Demo")}, {"version", KEL_W("")}, {"folder", nullptr}};
  struct Case {
    LPCWSTR Text;
    const char16_t* Expected;
  } cases[] = {
      {KEL_W("Installing {product} {version}"), u"Installing Demo"},
      {KEL_W("{product} into {folder}."), u"Demo into."},
      {KEL_W("{unknown} {product"), u"{unknown} {product"},
      {KEL_W("{{product}}"), u"{Demo}"},
      {KEL_W("no placeholder"), u"no placeholder"},
  };
  for (const Case& c : cases) {
    WCHAR out[64];
    ExpandText(c.Text, values, 3, out, 64);
    EXPECT_EQ(Wide(out), c.Expected);
  }
  // Room for six includes the terminator, so the result is cut to five characters, "Demo " with
  // its space.
  WCHAR small[6];
  ExpandText(KEL_W("{product} and more"), values, 3, small, 6);
  EXPECT_EQ(Wide(small), u"Demo ");
}

// Sets the defaults first, so config may come in uninitialised. The size is passed explicitly,
// which lets a NUL inside the text reach the parser.
DWORD Parse(const std::string& text, UiConfig* config, DWORD* line = nullptr) {
  InitUiConfig(config);
  return ParseUiPart(reinterpret_cast<const BYTE*>(text.data()), static_cast<DWORD>(text.size()), config, line);
}

TEST(UiPart, ReadsEveryLine) {
  UiConfig config;
  // A plain \t here is a real tab between fields. The doubled backslashes reach the parser as
  // two-character escapes, which it turns into a line feed, a tab and a single backslash.
  ASSERT_EQ(Parse("kel-ui 1\n"
                  "pages\twelcome license folder ready progress finish\n"
                  "license\trtf\n"
                  "run\tbin/app.exe\t--first-run \"a b\"\n"
                  "string\tde\twelcome-heading\tHallo {product}\\nzweite\\tZeile \\\\ Ende\n"
                  "string\ten\twelcome-heading\tHello\n",
                  &config),
            0u);
  // Six pages are named, so the six low bits are set.
  EXPECT_EQ(config.Pages, 0x3fu);
  EXPECT_EQ(config.License, UiLicenseKind::Rtf);
  // The part writes paths with forward slashes; the parser stores them with backslashes.
  EXPECT_EQ(Wide(config.RunProgram), u"bin\\app.exe");
  EXPECT_EQ(Wide(config.RunArguments), u"--first-run \"a b\"");
  EXPECT_EQ(Wide(UiText(config, TextLanguage::German, TextId::WelcomeHeading)),
            u"Hallo {product}\nzweite\tZeile \\ Ende");
  EXPECT_EQ(Wide(UiText(config, TextLanguage::English, TextId::WelcomeHeading)), u"Hello");
  // Not overridden in French: the table's French, not the packager's English.
  EXPECT_EQ(Wide(UiText(config, TextLanguage::French, TextId::WelcomeHeading)),
            Wide(BuiltInText(TextLanguage::French, TextId::WelcomeHeading)));
  // Releasing twice must be harmless, so the first call has to leave a config that can be released
  // again.
  ReleaseUiConfig(&config);
  ReleaseUiConfig(&config);
}

TEST(UiPart, DefaultsAndASubsetOfPages) {
  UiConfig config;
  ASSERT_EQ(Parse("kel-ui 1\n", &config), 0u);
  EXPECT_EQ(config.Pages, UiDefaultPages);
  EXPECT_EQ(config.RunProgram[0], 0);
  // The tab after app.exe is required even without arguments: it makes the empty third field.
  ASSERT_EQ(Parse("kel-ui 1\npages\tfolder progress\nrun\tapp.exe\t\n", &config), 0u);
  EXPECT_EQ(config.Pages, UiPageFolder | UiPageProgress);
  EXPECT_EQ(Wide(config.RunProgram), u"app.exe");
  EXPECT_EQ(config.RunArguments[0], 0);
  ReleaseUiConfig(&config);
}

// Line is the number, counted from 1, of the line reported as refused, or 0 when the text is
// empty. A case that repeats a line expects the second occurrence.
TEST(UiPart, RefusesWhatTheFormatDoesNotAllow) {
  struct Case {
    const char* Why;
    // A std::string rather than a pointer, because the last case holds a NUL and gives its length,
    // 35, explicitly.
    std::string Text;
    DWORD Line;
  } cases[] = {
      {"empty", "", 0},
      {"another version", "kel-ui 2\n", 1},
      {"no final line feed", "kel-ui 1\npages\tprogress", 2},
      {"unknown line", "kel-ui 1\ncolour\tred\n", 2},
      {"blank line", "kel-ui 1\n\n", 2},
      {"a carriage return", "kel-ui 1\r\n", 1},
      {"pages without progress", "kel-ui 1\npages\twelcome finish\n", 2},
      {"pages out of order", "kel-ui 1\npages\tprogress welcome\n", 2},
      {"a page twice", "kel-ui 1\npages\twelcome welcome progress\n", 2},
      {"an unknown page", "kel-ui 1\npages\tprogress thanks\n", 2},
      {"two spaces", "kel-ui 1\npages\twelcome  progress\n", 2},
      {"pages twice", "kel-ui 1\npages\tprogress\npages\tprogress\n", 3},
      {"license page without a license", "kel-ui 1\npages\tlicense progress\n", 2},
      {"license without its page", "kel-ui 1\nlicense\ttext\n", 2},
      {"license of another kind", "kel-ui 1\npages\tlicense progress\nlicense\thtml\n", 3},
      {"run without arguments field", "kel-ui 1\nrun\tapp.exe\n", 2},
      {"run absolute", "kel-ui 1\nrun\tC:/app.exe\t\n", 2},
      {"run rooted", "kel-ui 1\nrun\t/app.exe\t\n", 2},
      {"run up", "kel-ui 1\nrun\tbin/../../app.exe\t\n", 2},
      {"run backslash", "kel-ui 1\nrun\tbin\\app.exe\t\n", 2},
      {"run empty", "kel-ui 1\nrun\t\t\n", 2},
      {"run trailing slash", "kel-ui 1\nrun\tbin/\t\n", 2},
      {"run twice", "kel-ui 1\nrun\ta.exe\t\nrun\tb.exe\t\n", 3},
      {"string unknown language", "kel-ui 1\nstring\tnl\twelcome-heading\tHoi\n", 2},
      {"string unknown key", "kel-ui 1\nstring\tde\twelcome\tHallo\n", 2},
      {"string twice", "kel-ui 1\nstring\tde\tbutton-next\tA\nstring\tde\tbutton-next\tB\n", 3},
      {"string bad escape", "kel-ui 1\nstring\tde\tbutton-next\tA\\x\n", 2},
      {"string lone backslash", "kel-ui 1\nstring\tde\tbutton-next\tA\\\n", 2},
      {"string a fifth field", "kel-ui 1\nstring\tde\tbutton-next\tA\tB\n", 2},
      {"string invalid UTF-8", "kel-ui 1\nstring\tde\tbutton-next\t\xc3\x28\n", 2},
      {"a NUL", std::string("kel-ui 1\nstring\tde\tbutton-next\tA\0B\n", 35), 2},
  };
  for (const Case& c : cases) {
    UiConfig config;
    // A value no case expects, so a parser that never sets the line fails even where 0 is right.
    DWORD line = 99;
    EXPECT_EQ(Parse(c.Text, &config, &line), static_cast<DWORD>(ERROR_INVALID_DATA)) << c.Why;
    EXPECT_EQ(line, c.Line) << c.Why;
    // A refused part leaves the defaults, nothing half-read.
    EXPECT_EQ(config.Pages, UiDefaultPages) << c.Why;
    EXPECT_EQ(config.RunProgram[0], 0) << c.Why;
    EXPECT_EQ(config.Strings[1][static_cast<int>(TextId::ButtonNext)], nullptr) << c.Why;
    ReleaseUiConfig(&config);
  }
}

}  // namespace
