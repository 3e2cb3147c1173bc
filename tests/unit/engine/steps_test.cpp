// The steps' operations on the host: the PATH editing, the plans a step
// becomes and the record lines they are kept as. The kinds' own apply, undo
// and removal reach the registry and the shell, and run under Wine
// (tests/e2e/cases/steps.sh).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "path_list.h"
#include "steps.h"

namespace {

std::u16string Str(const WCHAR* text) { return std::u16string(text); }

TEST(PathList, AddsOnceComparingAsWindowsComparesFolders) {
  const struct {
    const char16_t* List;
    const char16_t* Entry;
    const char16_t* Result;
    bool Added;
  } cases[] = {
      {u"", u"C:\\App\\bin", u"C:\\App\\bin", true},
      {u"C:\\Windows", u"C:\\App\\bin", u"C:\\Windows;C:\\App\\bin", true},
      {u"C:\\Windows;", u"C:\\App\\bin", u"C:\\Windows;C:\\App\\bin", true},
      {u"C:\\Windows;;D:\\x", u"C:\\App", u"C:\\Windows;;D:\\x;C:\\App", true},
      {u"c:\\app\\BIN", u"C:\\App\\bin", u"c:\\app\\BIN", false},
      {u"C:\\App\\bin\\;D:\\x", u"C:\\App\\bin", u"C:\\App\\bin\\;D:\\x", false},
      {u"\"C:\\App\\bin\"", u"C:\\App\\bin", u"\"C:\\App\\bin\"", false},
      {u"C:\\App\\bin", u"C:\\App\\bin\\", u"C:\\App\\bin", false},
      {u"C:\\App\\binary", u"C:\\App\\bin", u"C:\\App\\binary;C:\\App\\bin", true},
      {u"%SystemRoot%\\system32", u"C:\\\u00e9t\u00e9", u"%SystemRoot%\\system32;C:\\\u00e9t\u00e9", true},
      {u"C:\\\u00c9T\u00c9", u"C:\\\u00e9t\u00e9", u"C:\\\u00c9T\u00c9", false},
  };
  for (const auto& c : cases) {
    WCHAR out[128];
    bool added = !c.Added;
    ASSERT_EQ(PathListAdd(c.List, c.Entry, out, 128, &added), ERROR_SUCCESS) << std::string(c.List, c.List + 3);
    EXPECT_EQ(Str(out), c.Result);
    EXPECT_EQ(added, c.Added);
    EXPECT_EQ(PathListHolds(out, c.Entry), true);
  }
}

TEST(PathList, RemovesOnlyTheFirstItemThatNamesTheEntry) {
  const struct {
    const char16_t* List;
    const char16_t* Result;
    bool Removed;
  } cases[] = {
      {u"C:\\App\\bin", u"", true},
      {u"C:\\Windows;C:\\App\\bin", u"C:\\Windows", true},
      {u"C:\\App\\bin;C:\\Windows", u"C:\\Windows", true},
      // Others added after ours: theirs stay where they are.
      {u"C:\\Windows;C:\\App\\bin;D:\\Later;E:\\Later", u"C:\\Windows;D:\\Later;E:\\Later", true},
      {u"C:\\Windows;;c:\\app\\bin\\;;D:\\x", u"C:\\Windows;;;D:\\x", true},
      {u"C:\\App\\bin;C:\\App\\bin", u"C:\\App\\bin", true},
      {u"C:\\Windows;D:\\x", u"C:\\Windows;D:\\x", false},
      {u"", u"", false},
  };
  for (const auto& c : cases) {
    WCHAR out[128];
    bool removed = !c.Removed;
    ASSERT_EQ(PathListRemove(c.List, u"C:\\App\\bin", out, 128, &removed), ERROR_SUCCESS);
    EXPECT_EQ(Str(out), c.Result) << std::string(c.List, c.List + 3);
    EXPECT_EQ(removed, c.Removed);
  }
}

TEST(PathList, RefusesWhatCannotBeAnEntryAndWhatDoesNotFit) {
  WCHAR out[16];
  bool changed = true;
  EXPECT_EQ(PathListAdd(u"C:\\x", u"", out, 16, &changed), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(PathListAdd(u"C:\\x", u"C:\\a;C:\\b", out, 16, &changed), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(changed);
  // "C:\x;C:\abcdefghij" is 18 characters.
  EXPECT_EQ(PathListAdd(u"C:\\x", u"C:\\abcdefghij", out, 16, &changed), ERROR_FILENAME_EXCED_RANGE);
  EXPECT_EQ(Str(out), u"");
  EXPECT_FALSE(changed);
  EXPECT_EQ(PathListRemove(u"C:\\abcdefghijklmnopq;C:\\App\\bin", u"C:\\App\\bin", out, 16, &changed),
            ERROR_FILENAME_EXCED_RANGE);
  EXPECT_FALSE(changed);
}

// The step's fields point into its text, which stays for the test's run.
PackageStep ParseOne(const std::string& line) {
  static std::vector<std::unique_ptr<std::string>> texts;
  texts.push_back(std::make_unique<std::string>(line));
  const std::string& text = *texts.back();
  PackageStep step = {};
  auto keep = [](void* context, const PackageStep* s) -> DWORD {
    *static_cast<PackageStep*>(context) = *s;
    return ERROR_SUCCESS;
  };
  EXPECT_EQ(ParsePackageSteps(reinterpret_cast<const BYTE*>(text.data()), static_cast<DWORD>(text.size()), keep,
                              &step),
            ERROR_SUCCESS)
      << text;
  return step;
}

StepContext Context(bool perUser = true) {
  return StepContext{u"/opt/Kel App", {"/opt/Kel App", "Kel App", "1.2", "Kel Co"}, perUser, StepView64};
}

std::vector<BYTE> Bytes(const RegistryValueOp& op) { return std::vector<BYTE>(op.Data, op.Data + op.Size); }

std::vector<BYTE> Utf16(const std::u16string& text) {
  std::vector<BYTE> bytes;
  for (char16_t c : text) {
    bytes.push_back(static_cast<BYTE>(c & 0xFF));
    bytes.push_back(static_cast<BYTE>(c >> 8));
  }
  return bytes;
}

TEST(StepPlan, ARegistryStepBecomesTheValuesBytes) {
  const struct {
    const char* Line;
    DWORD Type;
    std::vector<BYTE> Data;
  } cases[] = {
      {"registry\tHKCU\tstring\tremove\tSoftware\\{company}\tDir\t{app}", StepTypeString,
       Utf16(std::u16string(u"/opt/Kel App") + u'\0')},
      {"registry\tHKCU\texpand-string\tremove\tSoftware\\K\tDir\t%ProgramFiles%", StepTypeExpandString,
       Utf16(std::u16string(u"%ProgramFiles%") + u'\0')},
      {"registry\tHKCU\tdword\tremove\tSoftware\\K\tN\t305419896", StepTypeDword, {0x78, 0x56, 0x34, 0x12}},
      {"registry\tHKCU\tqword\tremove\tSoftware\\K\tN\t4294967296", StepTypeQword, {0, 0, 0, 0, 1, 0, 0, 0}},
      {"registry\tHKCU\tbinary\tremove\tSoftware\\K\tN\t00ff7a", StepTypeBinary, {0x00, 0xFF, 0x7A}},
      {"registry\tHKCU\tmulti-string\tremove\tSoftware\\K\tN\tone\t\t{product-version}", StepTypeMultiString,
       Utf16(std::u16string(u"one\0\0" u"1.2\0\0", 10))},
      {"registry\tHKCU\tmulti-string\tremove\tSoftware\\K\tN", StepTypeMultiString, Utf16(std::u16string(1, u'\0'))},
  };
  for (const auto& c : cases) {
    PackageStep step = ParseOne(std::string("KEL-STEPS 1\n") + c.Line + "\n");
    RegistryValueOp op = {};
    ASSERT_EQ(PlanRegistryValue(step.Registry, Context(), &op), ERROR_SUCCESS) << c.Line;
    EXPECT_EQ(op.Type, c.Type) << c.Line;
    EXPECT_EQ(Bytes(op), c.Data) << c.Line;
    EXPECT_EQ(op.View, StepView64);
    EXPECT_FALSE(op.Machine);
    EXPECT_EQ(op.Rule, RemoveRule::Ours);
    ReleaseRegistryValue(&op);
  }
  PackageStep step = ParseOne("KEL-STEPS 1\nregistry\tHKLM\tstring\tkeep\tSoftware\\{company}\t{product-name}\tx\n");
  RegistryValueOp op = {};
  ASSERT_EQ(PlanRegistryValue(step.Registry, Context(), &op), ERROR_SUCCESS);
  EXPECT_TRUE(op.Machine);
  EXPECT_EQ(op.Rule, RemoveRule::Keep);
  EXPECT_EQ(Str(op.Key), u"Software\\Kel Co");
  EXPECT_EQ(Str(op.Name), u"Kel App");
  ReleaseRegistryValue(&op);
}

TEST(StepPlan, AFileTypeIsItsProgIdsValuesThenEachExtensions) {
  PackageStep step = ParseOne(
      "KEL-STEPS 1\nfile-type\tKel.Doc\tKel document\tres/doc.ico\t3\t\"{app}\\tool.exe\" \"%1\"\t.kd\t.kd2\n");
  for (bool perUser : {true, false}) {
    FileTypeOp op = {};
    ASSERT_EQ(PlanFileType(step.FileType, Context(perUser), &op), ERROR_SUCCESS);
    ASSERT_EQ(op.Count, 7u);
    const struct {
      const char16_t* Key;
      const char16_t* Name;
      std::u16string Text;
      RemoveRule Rule;
    } expected[] = {
        {u"Software\\Classes\\Kel.Doc", u"", u"Kel document", RemoveRule::Ours},
        {u"Software\\Classes\\Kel.Doc\\DefaultIcon", u"", u"/opt/Kel App/res/doc.ico,3", RemoveRule::Ours},
        {u"Software\\Classes\\Kel.Doc\\shell\\open\\command", u"", u"\"/opt/Kel App\\tool.exe\" \"%1\"",
         RemoveRule::Ours},
        {u"Software\\Classes\\.kd\\OpenWithProgids", u"Kel.Doc", u"", RemoveRule::Ours},
        {u"Software\\Classes\\.kd", u"", u"Kel.Doc", RemoveRule::Restore},
        {u"Software\\Classes\\.kd2\\OpenWithProgids", u"Kel.Doc", u"", RemoveRule::Ours},
        {u"Software\\Classes\\.kd2", u"", u"Kel.Doc", RemoveRule::Restore},
    };
    for (DWORD i = 0; i < op.Count; ++i) {
      EXPECT_EQ(Str(op.Values[i].Key), expected[i].Key);
      EXPECT_EQ(Str(op.Values[i].Name), expected[i].Name);
      EXPECT_EQ(Bytes(op.Values[i]), Utf16(expected[i].Text + u'\0')) << i;
      EXPECT_EQ(op.Values[i].Rule, expected[i].Rule);
      EXPECT_EQ(op.Values[i].Machine, !perUser);
    }
    ReleaseFileType(&op);
  }
  PackageStep bare = ParseOne("KEL-STEPS 1\nfile-type\tKel.Doc\t\t\t0\tx\t.kd\n");
  FileTypeOp op = {};
  ASSERT_EQ(PlanFileType(bare.FileType, Context(), &op), ERROR_SUCCESS);
  EXPECT_EQ(op.Count, 3u);  // no description, no icon
  ReleaseFileType(&op);
}

TEST(StepPlan, AShortcutTakesItsTargetsFolderAndIconUnlessGiven) {
  PackageStep step = ParseOne("KEL-STEPS 1\nshortcut\tstart-menu\t{product-name}\tTool\tbin/tool.exe\t"
                              "--in \"{app}\"\t\t\t0\tStarts {product-name}\tKel.Tool\n");
  ShortcutOp op = {};
  ASSERT_EQ(PlanShortcut(step.Shortcut, Context(), &op), ERROR_SUCCESS);
  EXPECT_EQ(Str(op.FolderName), u"Kel App");
  EXPECT_EQ(Str(op.Name), u"Tool");
  EXPECT_EQ(Str(op.Target), u"/opt/Kel App/bin/tool.exe");
  EXPECT_EQ(Str(op.Arguments), u"--in \"/opt/Kel App\"");
  EXPECT_EQ(Str(op.WorkingFolder), u"/opt/Kel App/bin");
  EXPECT_EQ(Str(op.Icon), u"/opt/Kel App/bin/tool.exe");
  EXPECT_EQ(Str(op.Description), u"Starts Kel App");
  EXPECT_EQ(Str(op.AppId), u"Kel.Tool");
  EXPECT_TRUE(op.PerUser);

  PackageStep given = ParseOne("KEL-STEPS 1\nshortcut\tdesktop\t\tTool\tbin/tool.exe\t\t{app}\\data\t"
                               "res/tool.ico\t4\t\t\n");
  ShortcutOp other = {};
  ASSERT_EQ(PlanShortcut(given.Shortcut, Context(false), &other), ERROR_SUCCESS);
  EXPECT_EQ(Str(other.FolderName), u"");
  EXPECT_EQ(Str(other.WorkingFolder), u"/opt/Kel App\\data");
  EXPECT_EQ(Str(other.Icon), u"/opt/Kel App/res/tool.ico");
  EXPECT_EQ(other.IconIndex, 4u);
  EXPECT_FALSE(other.PerUser);
}

// A product name is anything a packager wrote; as a folder under Programs it
// must stay one safe name.
TEST(StepPlan, AStartMenuFolderThatExpandsToNoSingleNameIsRefused) {
  PackageStep step = ParseOne("KEL-STEPS 1\nshortcut\tstart-menu\t{product-name}\tTool\tbin/tool.exe\t\t\t\t0\t\t\n");
  for (const char* name : {"A/B", "..", "con", "Kel.", ""}) {
    StepContext context = Context();
    context.Values.ProductName = name;
    ShortcutOp op = {};
    const DWORD result = PlanShortcut(step.Shortcut, context, &op);
    if (name[0] == 0) {
      EXPECT_EQ(result, ERROR_SUCCESS);  // no folder: the shortcut stands in Programs
      EXPECT_EQ(Str(op.FolderName), u"");
    } else {
      EXPECT_EQ(result, ERROR_INVALID_PARAMETER) << name;
    }
  }
}

TEST(StepPlan, APathEntryIsAFolderOfTheInstallationOrItself) {
  PathEntryOp op = {};
  ASSERT_EQ(PlanPathEntry(ParseOne("KEL-STEPS 1\npath\tbin/x64\n").Path, Context(), &op), ERROR_SUCCESS);
  EXPECT_EQ(Str(op.Entry), u"/opt/Kel App/bin/x64");
  EXPECT_FALSE(op.Machine);
  PathEntryOp self = {};
  ASSERT_EQ(PlanPathEntry(ParseOne("KEL-STEPS 1\npath\t\n").Path, Context(false), &self), ERROR_SUCCESS);
  EXPECT_EQ(Str(self.Entry), u"/opt/Kel App");
  EXPECT_TRUE(self.Machine);
}

std::string Line(const StepLine& line) { return std::string(line.Data, line.Size); }

TEST(StepLine, EveryKindReadsBackWhatItWrote) {
  RegistryValueOp value = {};
  PackageStep step = ParseOne("KEL-STEPS 1\nregistry\tHKLM\tbinary\tremove\tSoftware\\K\xC3\xA9y\tN\t00ff\n");
  ASSERT_EQ(PlanRegistryValue(step.Registry, Context(), &value), ERROR_SUCCESS);
  value.CreatedKeys = 2;
  value.Existed = true;
  value.OldType = StepTypeString;
  value.OldData = static_cast<BYTE*>(HeapAllocZero(4));
  value.OldSize = 4;
  value.OldData[0] = 'a';
  StepLine line = {};
  ASSERT_EQ(FormatRegistryValue(value, &line), ERROR_SUCCESS);
  EXPECT_EQ(Line(line), "registry\t1\t256\tours\tSoftware\\K\xC3\xA9y\tN\t3\t00ff\t2\t1\t1\t61000000");
  StepKind kind = StepKind::PathEntry;
  ASSERT_TRUE(StepLineKind(line.Data, line.Size, &kind));
  EXPECT_EQ(kind, StepKind::Registry);
  RegistryValueOp back = {};
  ASSERT_EQ(ParseRegistryValue(line.Data, line.Size, &back), ERROR_SUCCESS);
  EXPECT_EQ(Str(back.Key), Str(value.Key));
  EXPECT_EQ(Bytes(back), Bytes(value));
  EXPECT_EQ(back.CreatedKeys, 2u);
  EXPECT_TRUE(back.Existed && back.Machine);
  EXPECT_EQ(std::vector<BYTE>(back.OldData, back.OldData + back.OldSize), (std::vector<BYTE>{'a', 0, 0, 0}));
  ReleaseRegistryValue(&back);
  ReleaseRegistryValue(&value);
  ReleaseStepLine(&line);

  FileTypeOp type = {};
  ASSERT_EQ(PlanFileType(ParseOne("KEL-STEPS 1\nfile-type\tK\tD\t\t0\tx\t.a\n").FileType, Context(), &type),
            ERROR_SUCCESS);
  ASSERT_EQ(FormatFileType(type, &line), ERROR_SUCCESS);
  FileTypeOp typeBack = {};
  ASSERT_EQ(ParseFileType(line.Data, line.Size, &typeBack), ERROR_SUCCESS);
  ASSERT_EQ(typeBack.Count, 4u);
  EXPECT_EQ(Str(typeBack.Values[2].Name), u"K");
  EXPECT_EQ(typeBack.Values[3].Rule, RemoveRule::Restore);
  ReleaseFileType(&typeBack);
  ReleaseFileType(&type);
  ReleaseStepLine(&line);

  PathEntryOp path = {false, StepView64, u"C:\\App\\bin", true, true, false};
  ASSERT_EQ(FormatPathEntry(path, &line), ERROR_SUCCESS);
  EXPECT_EQ(Line(line), "path\t0\t256\tC:\\App\\bin\t1\t0");
  PathEntryOp pathBack = {};
  ASSERT_EQ(ParsePathEntry(line.Data, line.Size, &pathBack), ERROR_SUCCESS);
  EXPECT_EQ(Str(pathBack.Entry), u"C:\\App\\bin");
  EXPECT_TRUE(pathBack.Added);
  ReleaseStepLine(&line);

  ShortcutOp shortcut = {};
  std::u16string lnk = u"C:\\Start\\Kel\\Tool.lnk";
  std::copy(lnk.begin(), lnk.end(), shortcut.Path);
  shortcut.Size = 1234;
  shortcut.Time = 0x01DA000000000000ull;
  ASSERT_EQ(FormatShortcut(shortcut, &line), ERROR_SUCCESS);
  EXPECT_EQ(Line(line), "shortcut\tC:\\Start\\Kel\\Tool.lnk\t\t1234\t133419138960850944\t0\t");
  ShortcutOp shortcutBack = {};
  ASSERT_EQ(ParseShortcut(line.Data, line.Size, &shortcutBack), ERROR_SUCCESS);
  EXPECT_EQ(Str(shortcutBack.Path), lnk);
  EXPECT_EQ(shortcutBack.Time, shortcut.Time);
  EXPECT_FALSE(shortcutBack.HadPrevious);
  ReleaseStepLine(&line);
}

TEST(StepLine, MalformedLinesAreRefused) {
  const std::string lines[] = {
      "registry\t1\t256\tours\tK\tN\t3\t00ff\t2\t1\t1",          // a field short
      "registry\t2\t256\tours\tK\tN\t3\t00ff\t2\t1\t1\t",        // not a flag
      "registry\t1\t7\tours\tK\tN\t3\t00ff\t2\t1\t1\t",          // no view
      "registry\t1\t256\tmine\tK\tN\t3\t00ff\t2\t1\t1\t",        // no rule
      "registry\t1\t256\tours\t\tN\t3\t00ff\t2\t1\t1\t",         // no key
      "registry\t1\t256\tours\tK\tN\t3\t0f0\t2\t1\t1\t",         // odd digits
      "registry\t1\t256\tours\tK\tN\t4294967296\t00\t2\t1\t1\t",  // type too large
  };
  for (const std::string& l : lines) {
    RegistryValueOp op = {};
    EXPECT_EQ(ParseRegistryValue(l.data(), static_cast<DWORD>(l.size()), &op), ERROR_INVALID_DATA) << l;
    EXPECT_EQ(op.Data, nullptr);
  }
  const std::string type = "file-type\t2\t1\t256\tours\tK\tN\t3\t00ff\t2\t1\t1\t";
  FileTypeOp typeOp = {};
  EXPECT_EQ(ParseFileType(type.data(), static_cast<DWORD>(type.size()), &typeOp), ERROR_INVALID_DATA);
  EXPECT_EQ(typeOp.Values, nullptr);
  const std::string path = "path\t0\t0\t\t1\t0";
  PathEntryOp pathOp = {};
  EXPECT_EQ(ParsePathEntry(path.data(), static_cast<DWORD>(path.size()), &pathOp), ERROR_INVALID_DATA);
  const std::string shortcut = "shortcut\tC:\\x.lnk\t\t1\t2\t1\tzz";
  ShortcutOp shortcutOp = {};
  EXPECT_EQ(ParseShortcut(shortcut.data(), static_cast<DWORD>(shortcut.size()), &shortcutOp), ERROR_INVALID_DATA);
  StepKind kind;
  EXPECT_FALSE(StepLineKind("file\t1", 6, &kind));
}

}  // namespace
