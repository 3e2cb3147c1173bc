#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kel/package_steps.h"

namespace {

std::string Str(StepText t) { return std::string(t.Data, t.Bytes); }

struct Seen {
  std::vector<PackageStep> Steps;
};

DWORD Collect(void* context, const PackageStep* step) {
  static_cast<Seen*>(context)->Steps.push_back(*step);
  return ERROR_SUCCESS;
}

DWORD Parse(const std::string& text, Seen* seen, DWORD* badLine = nullptr) {
  return ParsePackageSteps(reinterpret_cast<const BYTE*>(text.data()), static_cast<DWORD>(text.size()),
                           Collect, seen, badLine);
}

const std::string Header = "KEL-STEPS 1\n";
const std::string Shortcut =
    "shortcut\tstart-menu\tKel Tools\tKel Tool\tbin/tool.exe\t--open \"{app}\\data\"\t{app}\tres/tool.ico\t2\t"
    "Starts the tool\tKel.Tool\n";
const std::string Registry = "registry\tHKCU\tstring\tremove\tSoftware\\Kel\\Tool\tInstallDir\t{app}\n";
const std::string FileType =
    "file-type\tKel.Document\tKel document\tres/doc.ico\t0\t\"{app}\\bin\\tool.exe\" \"%1\"\t.keldoc\t.kd2\n";
const std::string PathEntry = "path\tbin\n";

TEST(PackageSteps, VisitsEveryKindInOrderWithItsFields) {
  Seen seen;
  const std::string text = Header + Shortcut + Registry + FileType + PathEntry + "path\t\n";
  ASSERT_EQ(Parse(text, &seen), ERROR_SUCCESS);
  ASSERT_EQ(seen.Steps.size(), 5u);

  const PackageStep& s = seen.Steps[0];
  EXPECT_EQ(s.Kind, StepKind::Shortcut);
  EXPECT_EQ(s.Line, 2u);
  EXPECT_EQ(s.Shortcut.Location, ShortcutLocation::StartMenu);
  EXPECT_EQ(Str(s.Shortcut.Folder), "Kel Tools");
  EXPECT_EQ(Str(s.Shortcut.Name), "Kel Tool");
  EXPECT_EQ(Str(s.Shortcut.Target), "bin/tool.exe");
  EXPECT_EQ(Str(s.Shortcut.Arguments), "--open \"{app}\\data\"");
  EXPECT_EQ(Str(s.Shortcut.WorkingFolder), "{app}");
  EXPECT_EQ(Str(s.Shortcut.Icon), "res/tool.ico");
  EXPECT_EQ(s.Shortcut.IconIndex, 2u);
  EXPECT_EQ(Str(s.Shortcut.Description), "Starts the tool");
  EXPECT_EQ(Str(s.Shortcut.AppId), "Kel.Tool");

  const RegistryStep& r = seen.Steps[1].Registry;
  EXPECT_EQ(seen.Steps[1].Kind, StepKind::Registry);
  EXPECT_EQ(r.Root, StepRoot::CurrentUser);
  EXPECT_EQ(r.Type, StepValueType::String);
  EXPECT_TRUE(r.RemoveAtUninstall);
  EXPECT_EQ(Str(r.Key), "Software\\Kel\\Tool");
  EXPECT_EQ(Str(r.Name), "InstallDir");
  EXPECT_EQ(Str(r.Value), "{app}");

  const FileTypeStep& t = seen.Steps[2].FileType;
  EXPECT_EQ(Str(t.ProgId), "Kel.Document");
  EXPECT_EQ(Str(t.Command), "\"{app}\\bin\\tool.exe\" \"%1\"");
  ASSERT_EQ(t.ExtensionCount, 2u);
  StepText ext{};
  ASSERT_TRUE(StepListItem(t.Extensions, 1, &ext));
  EXPECT_EQ(Str(ext), ".kd2");
  EXPECT_FALSE(StepListItem(t.Extensions, 2, &ext));

  EXPECT_EQ(Str(seen.Steps[3].Path.Folder), "bin");
  EXPECT_EQ(seen.Steps[4].Path.Folder.Bytes, 0u);  // the installation folder itself
}

TEST(PackageSteps, RegistryValuesOfEveryType) {
  Seen seen;
  const std::string text = Header +
                      "shortcut\tstart-menu\t{product-name}\tTool\tbin/tool.exe\t\t\t\t0\t\t\n"
                      "registry\tHKLM\tdword\tkeep\tSoftware\\Kel\tLimit\t4294967295\n"
                      "registry\tHKLM\tqword\tkeep\tSoftware\\Kel\tBig\t18446744073709551615\n"
                      "registry\tHKCU\tmulti-string\tremove\tSoftware\\Kel\tList\tone\t\t{app}\\three\n"
                      "registry\tHKCU\tmulti-string\tremove\tSoftware\\Kel\tNone\n"
                      "registry\tHKCU\tmulti-string\tremove\tSoftware\\Kel\tOneEmpty\t\n"
                      "registry\tHKCU\tbinary\tremove\tSoftware\\Kel\t\t00ff7A\n"
                      "registry\tHKCU\texpand-string\tremove\tCLSID\\{6B0E2C1A-55D3-4F1E-9A77-0C4B1E2D3F40}\t\t%SystemRoot%\n";
  ASSERT_EQ(Parse(text, &seen), ERROR_SUCCESS);
  ASSERT_EQ(seen.Steps.size(), 8u);
  EXPECT_EQ(Str(seen.Steps[0].Shortcut.Folder), "{product-name}");
  seen.Steps.erase(seen.Steps.begin());
  EXPECT_EQ(seen.Steps[0].Registry.Number, 0xFFFFFFFFull);
  EXPECT_FALSE(seen.Steps[0].Registry.RemoveAtUninstall);
  EXPECT_EQ(seen.Steps[1].Registry.Number, UINT64_MAX);
  const RegistryStep& list = seen.Steps[2].Registry;
  ASSERT_EQ(list.ItemCount, 3u);
  StepText item{};
  ASSERT_TRUE(StepListItem(list.Value, 1, &item));
  EXPECT_EQ(item.Bytes, 0u);
  ASSERT_TRUE(StepListItem(list.Value, 2, &item));
  EXPECT_EQ(Str(item), "{app}\\three");
  EXPECT_EQ(seen.Steps[3].Registry.ItemCount, 0u);
  // One empty item is not none.
  EXPECT_EQ(seen.Steps[4].Registry.ItemCount, 1u);
  ASSERT_TRUE(StepListItem(seen.Steps[4].Registry.Value, 0, &item));
  EXPECT_EQ(item.Bytes, 0u);
  BYTE bytes[4];
  DWORD count = 0;
  ASSERT_EQ(DecodeStepBinary(seen.Steps[5].Registry.Value, bytes, sizeof(bytes), &count), ERROR_SUCCESS);
  ASSERT_EQ(count, 3u);
  EXPECT_EQ(bytes[1], 0xFF);
  EXPECT_EQ(bytes[2], 0x7A);
  EXPECT_EQ(DecodeStepBinary(seen.Steps[5].Registry.Value, bytes, 2, &count), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(Str(seen.Steps[6].Registry.Key), "CLSID\\{6B0E2C1A-55D3-4F1E-9A77-0C4B1E2D3F40}");
}

// Each line breaks one rule; the parser names its line and visits nothing,
// not even the good step before it.
TEST(PackageSteps, RefusesEveryMalformedLineAndVisitsNothing) {
  const struct {
    const char* Why;
    std::string Line;
  } cases[] = {
      {"unknown kind", "icon\tbin\n"},
      {"no line feed at the end", "path\tbin"},
      {"carriage return", "path\tbin\r\n"},
      {"a field too few", "shortcut\tdesktop\t\tTool\tbin/tool.exe\t\t\t\t0\t\n"},
      {"unknown location", "shortcut\tdock\t\tTool\tbin/tool.exe\t\t\t\t0\t\t\n"},
      {"folder for the desktop", "shortcut\tdesktop\tKel\tTool\tbin/tool.exe\t\t\t\t0\t\t\n"},
      {"a folder with a separator", "shortcut\tstart-menu\t{company}\\{product-name}\tTool\tbin/tool.exe\t\t\t\t0\t\t\n"},
      {"a name with a separator", "shortcut\tdesktop\t\ta/b\tbin/tool.exe\t\t\t\t0\t\t\n"},
      {"a device name", "shortcut\tdesktop\t\tcon\tbin/tool.exe\t\t\t\t0\t\t\n"},
      {"a target outside the folder", "shortcut\tdesktop\t\tTool\t../tool.exe\t\t\t\t0\t\t\n"},
      {"an absolute target", "shortcut\tdesktop\t\tTool\tC:/tool.exe\t\t\t\t0\t\t\n"},
      {"icon index too large", "shortcut\tdesktop\t\tTool\tbin/tool.exe\t\t\t\t65536\t\t\n"},
      {"icon index with a leading zero", "shortcut\tdesktop\t\tTool\tbin/tool.exe\t\t\t\t01\t\t\n"},
      {"unknown placeholder", "shortcut\tdesktop\t\tTool\tbin/tool.exe\t{apps}\t\t\t0\t\t\n"},
      {"unknown root", "registry\tHKCR\tstring\tremove\tSoftware\\Kel\tX\ty\n"},
      {"unknown type", "registry\tHKCU\tsz\tremove\tSoftware\\Kel\tX\ty\n"},
      {"unknown uninstall word", "registry\tHKCU\tstring\tdelete\tSoftware\\Kel\tX\ty\n"},
      {"empty key", "registry\tHKCU\tstring\tremove\t\tX\ty\n"},
      {"empty key name", "registry\tHKCU\tstring\tremove\tSoftware\\\\Kel\tX\ty\n"},
      {"key with a trailing separator", "registry\tHKCU\tstring\tremove\tSoftware\\Kel\\\tX\ty\n"},
      {"two values for a string", "registry\tHKCU\tstring\tremove\tSoftware\\Kel\tX\ty\tz\n"},
      {"no value for a string", "registry\tHKCU\tstring\tremove\tSoftware\\Kel\tX\n"},
      {"dword too large", "registry\tHKCU\tdword\tremove\tSoftware\\Kel\tX\t4294967296\n"},
      {"qword too large", "registry\tHKCU\tqword\tremove\tSoftware\\Kel\tX\t18446744073709551616\n"},
      {"negative dword", "registry\tHKCU\tdword\tremove\tSoftware\\Kel\tX\t-1\n"},
      {"odd hexadecimal digits", "registry\tHKCU\tbinary\tremove\tSoftware\\Kel\tX\tabc\n"},
      {"no hexadecimal digit", "registry\tHKCU\tbinary\tremove\tSoftware\\Kel\tX\tzz\n"},
      {"prog id starting with a digit", "file-type\t1Kel\tD\t\t0\tx \"%1\"\t.kel\n"},
      {"prog id with a separator", "file-type\tKel\\Doc\tD\t\t0\tx \"%1\"\t.kel\n"},
      {"no extension", "file-type\tKel.Doc\tD\t\t0\tx \"%1\"\n"},
      {"extension without its dot", "file-type\tKel.Doc\tD\t\t0\tx \"%1\"\tkel\n"},
      {"an extension twice", "file-type\tKel.Doc\tD\t\t0\tx \"%1\"\t.kel\t.KEL\n"},
      {"empty command", "file-type\tKel.Doc\tD\t\t0\t\t.kel\n"},
      {"path outside the folder", "path\t..\n"},
      {"path with two fields", "path\tbin\tlib\n"},
      {"not UTF-8", "path\tb\xC3\n"},
      {"a control character", std::string("path\tb\x01n\n")},
  };
  for (const auto& c : cases) {
    Seen seen;
    DWORD badLine = 99;
    EXPECT_EQ(Parse(Header + PathEntry + c.Line, &seen, &badLine), ERROR_INVALID_DATA) << c.Why;
    EXPECT_EQ(badLine, 3u) << c.Why;
    EXPECT_TRUE(seen.Steps.empty()) << c.Why;
  }
}

TEST(PackageSteps, RefusesAWrongHeaderTooManyStepsAndBadArguments) {
  Seen seen;
  DWORD badLine = 0;
  EXPECT_EQ(Parse("KEL-STEPS 2\n" + PathEntry, &seen, &badLine), ERROR_INVALID_DATA);
  EXPECT_EQ(badLine, 1u);
  EXPECT_EQ(Parse("", &seen), ERROR_INVALID_DATA);
  EXPECT_EQ(Parse(Header, &seen), ERROR_SUCCESS);  // no steps at all

  std::string many = Header;
  for (DWORD i = 0; i <= StepsLimit; ++i) many += PathEntry;
  EXPECT_EQ(Parse(many, &seen, &badLine), ERROR_INVALID_DATA);
  EXPECT_EQ(badLine, 0u);
  EXPECT_TRUE(seen.Steps.empty());

  std::string longField = Header + "path\t" + std::string(StepFieldLimit + 1, 'a') + "\n";
  EXPECT_EQ(Parse(longField, &seen), ERROR_INVALID_DATA);

  EXPECT_EQ(ParsePackageSteps(nullptr, 1, Collect, &seen), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(ParsePackageSteps(reinterpret_cast<const BYTE*>(Header.data()), static_cast<DWORD>(Header.size()),
                              nullptr, nullptr),
            ERROR_INVALID_PARAMETER);
}

TEST(PackageSteps, TheVisitorsResultStopsTheWalk) {
  int calls = 0;
  auto stop = [](void* context, const PackageStep*) -> DWORD {
    ++*static_cast<int*>(context);
    return ERROR_CANCELLED;
  };
  std::string text = Header + PathEntry + PathEntry;
  EXPECT_EQ(ParsePackageSteps(reinterpret_cast<const BYTE*>(text.data()), static_cast<DWORD>(text.size()), stop,
                              &calls),
            ERROR_CANCELLED);
  EXPECT_EQ(calls, 1);
}

std::string Expand(const std::string& text, DWORD room, DWORD* result) {
  StepPlaceholders values{"C:\\Program Files\\Kel", "Kel Tool", "1.2.3", nullptr};
  std::vector<char> out(room + 1, 'x');
  DWORD length = 0;
  *result = ExpandStepText(StepText{text.data(), static_cast<DWORD>(text.size())}, &values, out.data(), room,
                           &length);
  if (*result == ERROR_SUCCESS) {
    EXPECT_EQ(length, std::string(out.data()).size());
  }
  return std::string(out.data());
}

TEST(PackageSteps, ExpandsPlaceholdersAndKeepsOtherBraces) {
  const struct {
    const char* Text;
    const char* Expanded;
  } cases[] = {
      {"{app}\\bin", "C:\\Program Files\\Kel\\bin"},
      {"\"{app}\\tool.exe\" \"%1\"", "\"C:\\Program Files\\Kel\\tool.exe\" \"%1\""},
      {"{product-name} {product-version}", "Kel Tool 1.2.3"},
      {"[{company}]", "[]"},  // a value the package lacks is empty
      {"{6B0E2C1A-55D3-4F1E-9A77-0C4B1E2D3F40}", "{6B0E2C1A-55D3-4F1E-9A77-0C4B1E2D3F40}"},
      {"{1}{}{ app}{APP}", "{1}{}{ app}{APP}"},
      {"{app", "{app"},
      {"{{app}}", "{C:\\Program Files\\Kel}"},
      {"", ""},
  };
  for (const auto& c : cases) {
    DWORD result = 0;
    EXPECT_EQ(Expand(c.Text, 200, &result), c.Expanded) << c.Text;
    EXPECT_EQ(result, ERROR_SUCCESS) << c.Text;
  }
}

TEST(PackageSteps, RefusesUnknownPlaceholdersAndTextThatDoesNotFit) {
  DWORD result = 0;
  EXPECT_EQ(Expand("{app}{install-dir}", 200, &result), "");
  EXPECT_EQ(result, ERROR_INVALID_DATA);
  const std::string unknown = "{programfiles}";
  EXPECT_EQ(ExpandStepText(StepText{unknown.data(), static_cast<DWORD>(unknown.size())}, nullptr, nullptr, 0,
                           nullptr),
            ERROR_INVALID_DATA);
  // 20 characters and the terminator need 21 bytes.
  EXPECT_EQ(Expand("{app}", 20, &result), "");
  EXPECT_EQ(result, ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(Expand("{app}", 21, &result), "C:\\Program Files\\Kel");
  EXPECT_EQ(result, ERROR_SUCCESS);
}

}  // namespace
