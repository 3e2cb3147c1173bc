// The "ui" and "license" parts that build's page options make.
#include <gtest/gtest.h>

#include <string>

#include "package/ui.h"
#include "package_support.h"
#include "support/errors.h"

namespace {

namespace fs = std::filesystem;

std::string Part(const std::vector<kelpack::PackagePart>& parts, const std::string& name) {
  for (const kelpack::PackagePart& p : parts) {
    if (p.Name == name) return std::string(p.Bytes.begin(), p.Bytes.end());
  }
  return "<none>";
}

// The license files stand beside the payload folder, not in it, so "../license.txt" in the
// refusals below names a file that does exist and is still no file of the payload.
class UiParts : public ::testing::Test {
 protected:
  void SetUp() override {
    pkgtest::WriteText(dir_ / "payload" / "bin" / "app.exe", "MZ");
    pkgtest::WriteText(dir_ / "license.rtf", "{\\rtf1 Terms}");
    pkgtest::WriteText(dir_ / "license.txt", "Terms\n");
  }
  std::string In(const std::string& name) { return pkgtest::U8(dir_ / name); }
  pkgtest::TempDir dir_;
};

TEST_F(UiParts, NoOptionNoPart) {
  std::vector<kelpack::PackagePart> parts;
  kelpack::AddUiParts({}, In("payload"), &parts);
  EXPECT_TRUE(parts.empty());
}

TEST_F(UiParts, WritesWhatTheEngineReads) {
  kelpack::UiOptions ui;
  ui.Pages = "finish, progress,welcome license";  // put in the setup's order
  ui.License = In("license.rtf");
  ui.RunProgram = "bin\\app.exe";
  // The tab here and the newline in the next strings are real characters. Tabs part the fields of
  // a "ui" line and a newline ends it, so they must come out as the two characters \t and \n, and
  // a backslash as two backslashes.
  ui.RunArguments = "--first\trun";
  ui.Strings = {"de.welcome-heading=Hallo\nWelt \\ {product}", "ja.button-next=次へ"};
  std::vector<kelpack::PackagePart> parts;
  kelpack::AddUiParts(ui, In("payload"), &parts);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(Part(parts, "ui"),
            "kel-ui 1\n"
            "pages\twelcome license progress finish\n"
            "license\trtf\n"
            "run\tbin/app.exe\t--first\\trun\n"
            "string\tde\twelcome-heading\tHallo\\nWelt \\\\ {product}\n"
            "string\tja\tbutton-next\t次へ\n");
  EXPECT_EQ(Part(parts, "license"), "{\\rtf1 Terms}");

  // A license alone adds its page to the default ones; a text file is text.
  kelpack::UiOptions text;
  text.License = In("license.txt");
  // Part returns the first match, so a "ui" part left from the call above could hide the new one.
  parts.clear();
  kelpack::AddUiParts(text, In("payload"), &parts);
  EXPECT_EQ(Part(parts, "ui"), "kel-ui 1\npages\tlicense progress finish\nlicense\ttext\n");
  EXPECT_EQ(Part(parts, "license"), "Terms\n");
}

TEST_F(UiParts, RefusesWithTheOptionAndTheCause) {
  // The options are filled by position: pages, license, program, arguments, strings. The first
  // four are all strings, so a changed member order could still compile and give each value to
  // another option.
  struct Case {
    kelpack::UiOptions Ui;
    std::string Says;
  } cases[] = {
      {{"welcome,thanks,progress", "", "", "", {}}, "--pages: unknown page \"thanks\""},
      {{"welcome,welcome,progress", "", "", "", {}}, "--pages: \"welcome\" is named twice"},
      {{"welcome,finish", "", "", "", {}}, "--pages: the pages must include \"progress\""},
      {{"license,progress", "", "", "", {}}, "--pages: the license page needs --license FILE"},
      {{"progress", In("license.txt"), "", "", {}}, "--license: the pages (--pages) do not include \"license\""},
      {{"", "", "bin/missing.exe", "", {}}, "--run-program: \"bin/missing.exe\" is not a file of the payload"},
      {{"", "", "bin", "", {}}, "--run-program: \"bin\" is not a file of the payload"},
      {{"", "", "../license.txt", "", {}}, "--run-program: \"../license.txt\" is not a file of the payload"},
      {{"", "", "/etc/passwd", "", {}}, "--run-program: \"/etc/passwd\" is not a file of the payload"},
      {{"", "", "", "--x", {}}, "--run-arguments: there is no --run-program"},
      {{"", "", "", "", {"nl.button-next=Volgende"}}, "--string: unknown language \"nl\""},
      {{"", "", "", "", {"de.next=Weiter"}}, "--string: unknown text \"next\""},
      {{"", "", "", "", {"de-button-next"}}, "--string: \"de-button-next\" is not LANGUAGE.KEY=TEXT"},
      {{"", "", "", "", {"de.button-next=A", "de.button-next=B"}}, "the pages' description cannot be read"},
      {{"", "", "", "", {"de.button-next=A\rB"}}, "--string de.button-next: the text holds a control character"},
  };
  for (const Case& c : cases) {
    std::vector<kelpack::PackagePart> parts;
    try {
      kelpack::AddUiParts(c.Ui, In("payload"), &parts);
      ADD_FAILURE() << c.Says << ": accepted";
    } catch (const kelpack::UsageError& e) {
      // rfind from position 0 can match only there, so this asks whether the message begins with
      // Says; more text may follow.
      EXPECT_EQ(std::string(e.what()).rfind(c.Says, 0), 0u) << e.what();
    }
    // A refusal leaves the list empty, so no half-made set of parts can reach a package.
    EXPECT_TRUE(parts.empty()) << c.Says;
  }
}

}  // namespace
