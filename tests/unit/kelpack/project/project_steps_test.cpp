#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "cli/commands.h"
#include "engine_recording.h"
#include "kel/manifest.h"
#include "kel/package_steps.h"
#include "package/package.h"
#include "package_support.h"
#include "project/project_steps.h"
#include "support/errors.h"

namespace {

using kelpack::ProjectSteps;
using kelpack::ReadProjectSteps;

std::string Error(const std::string& text) {
  try {
    ReadProjectSteps(text, "p/package.toml");
  } catch (const kelpack::UsageError& e) {
    return e.what();
  }
  return "no error";
}

TEST(ProjectSteps, EveryKeyGoesIntoTheDescriptionThatTheParserTakes) {
  const ProjectSteps steps = ReadProjectSteps(
      "payload = 'payload'\n"
      "path = ['bin', 'tools\\', '.']\n"
      "[[shortcut]]\n"
      "name = 'Kel Tool'\n"
      "target = 'bin\\tool.exe'\n"
      "arguments = '--open \"{app}\\data\"'\n"
      "working-folder = '{app}'\n"
      "icon = 'res/tool.ico'\n"
      "icon-index = 2\n"
      "description = 'Starts the tool'\n"
      "app-user-model-id = 'Kel.Tool'\n"
      "[[shortcut]]\n"
      "name = 'Kel Tool'\n"
      "target = 'bin/tool.exe'\n"
      "location = 'desktop'\n"
      "[[shortcut]]\n"
      "name = 'Flat'\n"
      "target = 'bin/tool.exe'\n"
      "start-menu-folder = ''\n"
      "[[registry]]\n"
      "root = 'HKCU'\n"
      "key = '\\Software\\Kel\\Tool\\'\n"
      "name = 'InstallDir'\n"
      "value = '{app}'\n"
      "[[registry]]\n"
      "root = 'HKLM'\n"
      "key = 'Software\\Kel'\n"
      "type = 'dword'\n"
      "value = 4294967295\n"
      "remove-on-uninstall = false\n"
      "[[registry]]\n"
      "root = 'HKCU'\n"
      "key = 'Software\\Kel'\n"
      "name = 'List'\n"
      "type = 'multi-string'\n"
      "value = ['one', '', '{product-name}']\n"
      "[[registry]]\n"
      "root = 'HKCU'\n"
      "key = 'Software\\Kel'\n"
      "type = 'binary'\n"
      "value = '00ff 7A'\n"
      "[[file-type]]\n"
      "extensions = ['.keldoc', 'kd2']\n"
      "prog-id = 'Kel.Document'\n"
      "description = 'Kel document'\n"
      "icon = 'res/doc.ico'\n"
      "command = '\"{app}\\bin\\tool.exe\" \"%1\"'\n",
      "p/package.toml");
  EXPECT_EQ(steps.Text,
            "KEL-STEPS 1\n"
            "shortcut\tstart-menu\t{product-name}\tKel Tool\tbin/tool.exe\t--open \"{app}\\data\"\t{app}\t"
            "res/tool.ico\t2\tStarts the tool\tKel.Tool\n"
            "shortcut\tdesktop\t\tKel Tool\tbin/tool.exe\t\t\t\t0\t\t\n"
            "shortcut\tstart-menu\t\tFlat\tbin/tool.exe\t\t\t\t0\t\t\n"
            "registry\tHKCU\tstring\tremove\tSoftware\\Kel\\Tool\tInstallDir\t{app}\n"
            "registry\tHKLM\tdword\tkeep\tSoftware\\Kel\t\t4294967295\n"
            "registry\tHKCU\tmulti-string\tremove\tSoftware\\Kel\tList\tone\t\t{product-name}\n"
            "registry\tHKCU\tbinary\tremove\tSoftware\\Kel\t\t00ff7A\n"
            "file-type\tKel.Document\tKel document\tres/doc.ico\t0\t\"{app}\\bin\\tool.exe\" \"%1\"\t.keldoc\t.kd2\n"
            "path\tbin\n"
            "path\ttools\n"
            "path\t\n");
  DWORD count = 0;
  auto counted = [](void* c, const PackageStep*) -> DWORD {
    ++*static_cast<DWORD*>(c);
    return ERROR_SUCCESS;
  };
  ASSERT_EQ(ParsePackageSteps(reinterpret_cast<const BYTE*>(steps.Text.data()),
                              static_cast<DWORD>(steps.Text.size()), counted, &count),
            ERROR_SUCCESS);
  EXPECT_EQ(count, 11u);
  EXPECT_EQ(steps.MachineRegistryLine, 26u);
  // Every payload path a step names, for the check against the payload.
  std::vector<std::string> files;
  for (const auto& f : steps.Files) files.push_back(f.Path + (f.Folder ? "/" : ""));
  EXPECT_EQ(files, (std::vector<std::string>{"bin/tool.exe", "res/tool.ico", "bin/tool.exe", "bin/tool.exe",
                                             "bin/tool.exe", "res/doc.ico", "bin/", "tools/"}));
}

TEST(ProjectSteps, AProjectWithoutStepsHasNoDescription) {
  EXPECT_EQ(ReadProjectSteps("payload = 'x'\n[version]\nproduct-name = 'X'\n", "p.toml").Text, "");
}

// Each mistake is named with the file, the line and the key.
TEST(ProjectSteps, MistakesNameTheFileLineAndKey) {
  const struct {
    std::string Text;
    std::string Message;
  } cases[] = {
      {"[[shortcut]]\ntarget = 'a.exe'\n", "p/package.toml:1: [[shortcut]] needs the key \"name\""},
      {"[[shortcut]]\nname = 'A'\ntarget = 'a.exe'\ncolour = 'red'\n",
       "p/package.toml:4: unknown key \"colour\" in [[shortcut]]"},
      {"[[shortcut]]\nname = 'A'\ntarget = '../a.exe'\n",
       "p/package.toml:3: [[shortcut]] \"target\" is no path inside the payload: \"../a.exe\""},
      {"[[shortcut]]\nname = 'a/b'\ntarget = 'a.exe'\n",
       "p/package.toml:2: [[shortcut]] \"name\" is no single file or folder name: \"a/b\""},
      {"[[shortcut]]\nname = 'A'\ntarget = 'a.exe'\nlocation = 'dock'\n",
       "p/package.toml:4: [[shortcut]] \"location\" is start-menu, desktop or startup, not \"dock\""},
      {"[[shortcut]]\nname = 'A'\ntarget = 'a.exe'\nlocation = 'desktop'\nstart-menu-folder = 'X'\n",
       "p/package.toml:5: [[shortcut]] \"start-menu-folder\" is for a shortcut in the start menu, not on the desktop"},
      {"[[shortcut]]\nname = 'A'\ntarget = 'a.exe'\nicon-index = 70000\n",
       "p/package.toml:4: [[shortcut]] \"icon-index\" takes an integer from 0 to 65535"},
      {"[[shortcut]]\nname = 'A'\ntarget = 'a.exe'\narguments = \"a\\tb\"\n",
       "p/package.toml:4: [[shortcut]] \"arguments\" holds a tab, a line break or another control character"},
      {"[[shortcut]]\nname = 'A'\ntarget = 'a.exe'\narguments = '{install}'\n",
       "p/package.toml:4: [[shortcut]] \"arguments\" names an unknown placeholder"},
      {"[[shortcut]]\nname = 'A'\ntarget = 7\n", "p/package.toml:3: [[shortcut]] \"target\" takes a string"},
      {"shortcut = 'x'\n", "p/package.toml:1: \"shortcut\" is an array of tables: write [[shortcut]]"},
      {"[[registry]]\nroot = 'HKCR'\nkey = 'K'\nvalue = 'v'\n",
       "p/package.toml:2: [[registry]] \"root\" is HKCU or HKLM, not \"HKCR\""},
      {"[[registry]]\nroot = 'HKCU'\nkey = 'A\\\\B'\nvalue = 'v'\n",
       "p/package.toml:3: [[registry]] \"key\" is no key path"},
      {"[[registry]]\nroot = 'HKCU'\nkey = 'K'\ntype = 'dword'\nvalue = 4294967296\n",
       "p/package.toml:5: [[registry]] \"value\" takes an integer from 0 to 4294967295"},
      {"[[registry]]\nroot = 'HKCU'\nkey = 'K'\ntype = 'dword'\nvalue = '1'\n",
       "p/package.toml:5: [[registry]] \"value\" takes an integer"},
      {"[[registry]]\nroot = 'HKCU'\nkey = 'K'\ntype = 'multi-string'\nvalue = 'one'\n",
       "p/package.toml:5: [[registry]] \"value\" of a multi-string is an array of strings"},
      {"[[registry]]\nroot = 'HKCU'\nkey = 'K'\ntype = 'binary'\nvalue = '0g'\n",
       "p/package.toml:5: [[registry]] \"value\" of a binary value is pairs of hexadecimal digits"},
      {"[[registry]]\nroot = 'HKCU'\nkey = 'K'\nvalue = 'v'\nremove-on-uninstall = 'yes'\n",
       "p/package.toml:5: [[registry]] \"remove-on-uninstall\" takes true or false"},
      {"[[registry]]\nroot = 'HKCU'\nkey = 'K'\n", "p/package.toml:1: [[registry]] needs the key \"value\""},
      {"[[file-type]]\nextensions = ['.a']\nprog-id = '1Kel'\ncommand = 'x'\n",
       "p/package.toml:3: [[file-type]] \"prog-id\" is 1 to 100 letters"},
      {"[[file-type]]\nextensions = ['.a', '.A']\nprog-id = 'Kel'\ncommand = 'x'\n",
       "p/package.toml:2: [[file-type]] \"extensions\" names \".A\" twice"},
      {"[[file-type]]\nextensions = ['.a b']\nprog-id = 'Kel'\ncommand = 'x'\n",
       "p/package.toml:2: [[file-type]] \"extensions\" holds \".a b\""},
      {"[[file-type]]\nextensions = []\nprog-id = 'Kel'\ncommand = 'x'\n",
       "p/package.toml:2: [[file-type]] \"extensions\" names no extension"},
      {"[[file-type]]\nextensions = ['.a']\nprog-id = 'Kel'\ncommand = ''\n",
       "p/package.toml:4: [[file-type]] \"command\" is empty"},
      {"path = 'bin'\n", "p/package.toml:1: \"path\" takes an array of folders such as [\"bin\"]"},
      {"path = ['../bin']\n", "p/package.toml:1: \"path\" names \"../bin\", which is no folder inside the installation"},
  };
  for (const auto& c : cases) {
    const std::string message = Error(c.Text);
    EXPECT_EQ(message.substr(0, c.Message.size()), c.Message) << c.Text;
  }
}

TEST(ProjectSteps, AMachineValueIsRefusedForAPerUserPackage) {
  const ProjectSteps steps =
      ReadProjectSteps("[[registry]]\nroot = 'HKCU'\nkey = 'K'\nvalue = 'v'\n"
                       "[[registry]]\nroot = 'HKLM'\nkey = 'K'\nvalue = 'v'\n",
                       "p.toml");
  EXPECT_NO_THROW(kelpack::CheckProjectStepsScope(steps, "p.toml", false));
  try {
    kelpack::CheckProjectStepsScope(steps, "p.toml", true);
    FAIL() << "an HKLM value was taken for a per-user package";
  } catch (const kelpack::UsageError& e) {
    EXPECT_EQ(std::string(e.what()).substr(0, 60), "p.toml:6: [[registry]] \"root\" is HKLM, which a per-user pack");
  }
}

std::vector<kelpack::PayloadItem> Payload() {
  std::vector<kelpack::PayloadItem> items(4);
  items[0].RelativePath = "Bin";
  items[0].Folder = true;
  items[1].RelativePath = "Bin/Tool.exe";
  items[2].RelativePath = "res";
  items[2].Folder = true;
  items[3].RelativePath = "res/doc.ico";
  return items;
}

std::string FileError(const std::string& text) {
  try {
    kelpack::CheckProjectStepFiles(ReadProjectSteps(text, "p.toml"), "p.toml", Payload());
  } catch (const kelpack::UsageError& e) {
    return e.what();
  }
  return "no error";
}

// Names are compared as Windows compares them; a folder is no file and a file
// no PATH folder.
TEST(ProjectSteps, EveryPayloadNameAStepGivesMustBeInThePayload) {
  const struct {
    std::string Text;
    std::string Message;
  } cases[] = {
      {"[[shortcut]]\nname = 'A'\ntarget = 'bin/tool.EXE'\n", "no error"},
      {"[[shortcut]]\nname = 'A'\ntarget = 'bin/tools.exe'\n",
       "p.toml:3: [[shortcut]] \"target\" names bin/tools.exe, which is no file of the payload"},
      {"[[shortcut]]\nname = 'A'\ntarget = 'bin'\n",
       "p.toml:3: [[shortcut]] \"target\" names bin, which is no file of the payload"},
      {"[[shortcut]]\nname = 'A'\ntarget = 'bin/tool.exe'\nicon = 'tool.ico'\n",
       "p.toml:4: [[shortcut]] \"icon\" names tool.ico, which is no file of the payload"},
      {"[[file-type]]\nextensions = ['.a']\nprog-id = 'K'\ncommand = '\"{app}\\bin\\tool.exe\" \"%1\"'\n", "no error"},
      {"[[file-type]]\nextensions = ['.a']\nprog-id = 'K'\ncommand = '{app}\\viewer.exe %1'\n",
       "p.toml:4: [[file-type]] \"command\" names viewer.exe, which is no file of the payload"},
      {"[[file-type]]\nextensions = ['.a']\nprog-id = 'K'\ncommand = 'notepad.exe \"%1\"'\n", "no error"},
      {"path = ['bin', 'res']\n", "no error"},
      {"path = ['res/doc.ico']\n", "p.toml:1: \"path\" names res/doc.ico, which is no folder of the payload"},
  };
  for (const auto& c : cases) EXPECT_EQ(FileError(c.Text), c.Message) << c.Text;
}

TEST(ProjectSteps, CommandPayloadFileFindsTheProgramAnOpenCommandStarts) {
  const struct {
    const char* Command;
    const char* File;
  } cases[] = {
      {"\"{app}\\bin\\tool.exe\" \"%1\"", "bin/tool.exe"},
      {"{app}/tool.exe %1", "tool.exe"},
      {"{app}\\tool.exe", "tool.exe"},
      {"\"{app}\\tool.exe", ""},  // unclosed quotation: nothing to tell
      {"notepad.exe \"%1\"", ""},
      {"\"{app}\\..\\tool.exe\" %1", ""},
      {"{app}tool.exe", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(kelpack::CommandPayloadFile(c.Command), c.File) << c.Command;
}

TEST(ProjectSteps, VerifyNamesEveryStepFileABuiltPackageLacks) {
  const std::string manifest =
      "KEL-MANIFEST 1\n"
      "0x0000000000000000\t0\t0x00000010\tbin\n"
      "0x0000000000000001\t3\t0x00000000\tbin/tool.exe\n";
  const std::string steps =
      "KEL-STEPS 1\n"
      "shortcut\tdesktop\t\tA\tbin/tool.exe\t\t\tbin/tool.ico\t0\t\t\n"
      "file-type\tK\t\t\t0\t\"{app}\\bin\\view.exe\" \"%1\"\t.a\n"
      "path\tbin\n"
      "path\tlib\n";
  EXPECT_EQ(kelpack::MissingStepFiles(steps, manifest),
            (std::vector<std::string>{"line 2: shortcut icon bin/tool.ico is no file of the payload",
                                      "line 3: file type command bin/view.exe is no file of the payload",
                                      "line 5: PATH entry lib is no folder of the payload"}));
}

namespace fs = std::filesystem;

// kelpack build from a project file with steps, through the command line as
// a user runs it, over an engine that reads packages with parts.
class StepsBuild : public ::testing::Test {
 protected:
  void SetUp() override {
    pkgtest::SetEnvironment("SOURCE_DATE_EPOCH", "1700000000");
    pkgtest::WriteBytes(dir_ / "bin" / "loader.exe", pkgtest::SyntheticLoader());
    pkgtest::WriteBytes(dir_ / "bin" / "engine.dll",
                        pkgtest::EngineRecording(ManifestOldestVersion, ManifestNewestVersion));
    pkgtest::WriteText(dir_ / "payload" / "bin" / "tool.exe", "MZ tool\n");
    pkgtest::WriteText(dir_ / "payload" / "readme.txt", "read me\n");
  }
  void TearDown() override { pkgtest::SetEnvironment("SOURCE_DATE_EPOCH", nullptr); }

  // Builds the project whose steps are `steps`; the error's text, or empty.
  // The stand-in loader has no manifest to take an execution level; the
  // scope's check comes before the loader is read.
  std::string Build(const std::string& steps, const std::string& level = "") {
    pkgtest::WriteText(dir_ / "package.toml", "output = 'setup.exe'\nengine = 'bin/engine.dll'\n"
                                              "loader = 'bin/loader.exe'\npayload = 'payload'\n" +
                                              (level.empty() ? std::string() : "execution-level = '" + level + "'\n") + steps);
    CLI::App app;
    app.require_subcommand(1);
    kelpack::AddPackageCommands(app);
    const std::string project = pkgtest::U8(dir_ / "package.toml");
    const char* argv[] = {"kelpack", "build", "--no-progress", "-q", project.c_str()};
    try {
      app.parse(5, argv);
    } catch (const kelpack::UsageError& e) {
      return e.what();
    }
    return std::string();
  }
  std::string SetupFile() { return pkgtest::U8(dir_ / "setup.exe"); }

  pkgtest::TempDir dir_;
};

TEST_F(StepsBuild, ThePackageCarriesTheStepsAsAPartThatInspectShows) {
  ASSERT_EQ(Build("path = ['bin']\n[[shortcut]]\nname = 'Tool'\ntarget = 'bin/tool.exe'\n"
                  "[[registry]]\nroot = 'HKLM'\nkey = 'Software\\Kel'\ntype = 'dword'\nvalue = 3\n"),
            "");
  const kelpack::PackageReport report = kelpack::ReadPackage(SetupFile());
  EXPECT_TRUE(report.Findings.empty()) << report.Findings.front().Problem;
  ASSERT_EQ(report.Parts.size(), 1u);
  EXPECT_EQ(report.Parts[0].Name, "steps");
  ASSERT_EQ(report.Steps.size(), 3u);
  EXPECT_EQ(kelpack::DescribeStep(report.Steps[0]),
            "shortcut \"Tool\" in the start menu, folder \"{product-name}\": bin/tool.exe");
  EXPECT_EQ(kelpack::DescribeStep(report.Steps[1]),
            "registry HKLM\\Software\\Kel (default) = 3 (dword, removed at uninstall)");
  EXPECT_EQ(kelpack::DescribeStep(report.Steps[2]), "PATH entry bin");
  const kelpack::JsonDocument json = kelpack::StepsJson(report.Steps);
  ASSERT_EQ(json.size(), 3u);
  EXPECT_EQ(json[0]["target"], "bin/tool.exe");
  EXPECT_EQ(json[0]["workingFolder"], "");
  EXPECT_EQ(json[1]["value"], 3);
  EXPECT_EQ(json[1]["line"], 3);
  EXPECT_EQ(json[2]["kind"], "path");
}

TEST_F(StepsBuild, APackageWithoutStepsHasNoPart) {
  ASSERT_EQ(Build(""), "");
  const kelpack::PackageReport report = kelpack::ReadPackage(SetupFile());
  EXPECT_TRUE(report.Parts.empty());
  EXPECT_TRUE(report.Steps.empty());
  EXPECT_EQ(report.ManifestVersion, 2u);
}

TEST_F(StepsBuild, ANameThePayloadLacksOrAMachineValueOfAPerUserPackageIsRefusedBeforeAnyOutput) {
  const std::string project = pkgtest::U8(dir_ / "package.toml");
  EXPECT_EQ(Build("[[shortcut]]\nname = 'Tool'\ntarget = 'bin/tools.exe'\n"),
            project + ":7: [[shortcut]] \"target\" names bin/tools.exe, which is no file of the payload");
  EXPECT_FALSE(fs::exists(dir_ / "setup.exe"));
  const std::string refused = project + ":7: [[registry]] \"root\" is HKLM, which a per-user package";
  EXPECT_EQ(Build("[[registry]]\nroot = 'HKLM'\nkey = 'Software\\Kel'\nvalue = 'x'\n", "asInvoker")
                .substr(0, refused.size()),
            refused);
  EXPECT_FALSE(fs::exists(dir_ / "setup.exe"));
}

// A package built by other means whose steps name what its payload lacks,
// or whose steps do not parse: verify says so, as it does of a damaged file.
TEST_F(StepsBuild, VerifyReportsStepsThatNameWhatThePayloadLacks) {
  const struct {
    std::string Steps;
    std::string Finding;
  } cases[] = {
      {"KEL-STEPS 1\nshortcut\tdesktop\t\tTool\tbin/gone.exe\t\t\t\t0\t\t\n",
       "line 2: shortcut target bin/gone.exe is no file of the payload"},
      {"KEL-STEPS 1\npath\tbin\npath\treadme.txt\n", "line 3: PATH entry readme.txt is no folder of the payload"},
      {"KEL-STEPS 1\npath\t../up\n", "line 2: the steps' description does not parse"},
  };
  for (const auto& c : cases) {
    kelpack::BuildOptions options;
    options.Output = SetupFile();
    options.Engine = pkgtest::U8(dir_ / "bin" / "engine.dll");
    options.Loader = pkgtest::U8(dir_ / "bin" / "loader.exe");
    options.PayloadDir = pkgtest::U8(dir_ / "payload");
    options.Progress = false;
    options.Parts.push_back({"steps", std::vector<uint8_t>(c.Steps.begin(), c.Steps.end())});
    kelpack::BuildPackage(options);
    const kelpack::PackageReport report = kelpack::ReadPackage(SetupFile());
    ASSERT_EQ(report.Findings.size(), 1u) << c.Steps;
    EXPECT_EQ(report.Findings[0].Field, ".kelarch part steps");
    EXPECT_EQ(report.Findings[0].Problem.substr(0, c.Finding.size()), c.Finding);
  }
}

// The same for the program a package starts after the installation.
TEST_F(StepsBuild, VerifyReportsARunProgramThePayloadLacks) {
  const struct {
    std::string Ui;
    size_t Findings;
  } cases[] = {
      {"kel-ui 1\nrun\tbin/gone.exe\t\n", 1},
      {"kel-ui 1\nrun\tbin\t\n", 1},  // a folder is no program
      {"kel-ui 1\nrun\treadme.txt\t--open\n", 0},
  };
  for (const auto& c : cases) {
    kelpack::BuildOptions options;
    options.Output = SetupFile();
    options.Engine = pkgtest::U8(dir_ / "bin" / "engine.dll");
    options.Loader = pkgtest::U8(dir_ / "bin" / "loader.exe");
    options.PayloadDir = pkgtest::U8(dir_ / "payload");
    options.Progress = false;
    options.Parts.push_back({"ui", std::vector<uint8_t>(c.Ui.begin(), c.Ui.end())});
    kelpack::BuildPackage(options);
    const kelpack::PackageReport report = kelpack::ReadPackage(SetupFile());
    ASSERT_EQ(report.Findings.size(), c.Findings) << c.Ui;
    if (c.Findings == 0) continue;
    EXPECT_EQ(report.Findings[0].Field, ".kelarch part ui");
    const std::string program = c.Ui.substr(13, c.Ui.find('\t', 13) - 13);
    EXPECT_EQ(report.Findings[0].Problem,
              "the program run after the installation, " + program + ", is no file of the payload");
  }
}

}  // namespace
