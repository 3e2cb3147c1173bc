/*
 * Checks how a TOML project file feeds kelpack's build command, from single keys up to finished
 * packages. The Kelpack helper sets up the real command line; its Read turns project text into
 * option values without building, while its Run parses a whole command line and so carries out the
 * build. The ProjectBuild fixture lays out a small project on disk, and its tests build from it
 * and read the results back, often against a second build made with flags alone. Those builds
 * share the SOURCE_DATE_EPOCH variable of the process, which the fixture sets before each test and
 * clears after it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "package/package.h"
#include "package/depfile.h"
#include "engine_recording.h"
#include "package_support.h"
#include "project/project_file.h"

namespace {

namespace fs = std::filesystem;

// kelpack's own command line, whose build command the project file serves.
struct Kelpack {
  // The commands have to be added before "build" can be looked up. build and payload point to
  // objects that app owns, so they are valid only as long as this Kelpack lives.
  Kelpack() {
    app.require_subcommand(1);
    kelpack::AddPackageCommands(app);
    build = app.get_subcommand("build");
    payload = build->get_option("PAYLOAD_DIR");
  }
  // The text is passed in and the path need not exist: it is what relative paths are resolved
  // against and what messages name. The map holds one value per option, so of several --string
  // settings only the last stays; a test that needs them all calls ReadProjectFile itself.
  std::map<std::string, std::string> Read(const std::string& text, const std::string& path) {
    std::map<std::string, std::string> given;
    for (const kelpack::ProjectSetting& s : kelpack::ReadProjectFile(text, path, *build, payload)) {
      given[s.Option->get_name()] = s.Value;
    }
    return given;
  }
  // Parsing runs the build as well, so an exception from the build comes out of this call and the
  // tests can catch it. The tests use a new Kelpack for each run, which keeps values of one parse
  // out of the next.
  void Run(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {"kelpack", "build", "--no-progress"});
    std::vector<const char*> argv;
    // argv holds pointers into the strings of arguments, so the insertion above has to come first:
    // a later one could move the strings and leave the pointers dangling.
    for (const std::string& a : arguments) argv.push_back(a.c_str());
    app.parse(static_cast<int>(argv.size()), argv.data());
  }
  CLI::App app;
  CLI::App* build = nullptr;
  CLI::Option* payload = nullptr;
};

#if defined(_WIN32)
// Each platform needs its own form, since on Windows a path without a drive is not absolute and
// would not show that absolute paths are left alone.
const std::string Absolute = "C:\\kel\\engine.dll";
#else
const std::string Absolute = "/kel/engine.dll";
#endif

TEST(ProjectFile, EachKeyGivesItsOptionAndPathsFollowTheFile) {
  // Paths such as output and license get the project file's folder in front: 'out/setup.exe' in
  // proj/package.toml becomes proj/out/setup.exe. The run program does not, as it names a file
  // inside the payload. Values arrive as the text a flag would carry, so the integer 65536 becomes
  // "65536" and a list of pages is joined with commas.
  const struct {
    std::string text;
    std::map<std::string, std::string> given;
  } cases[] = {
      {"", {}},
      {"output = 'out/setup.exe'\nengine = 'engine.dll'\nloader = 'kel-loader.exe'\n"
       "payload = 'payload'\n",
       {{"--output", "proj/out/setup.exe"},
        {"--engine", "proj/engine.dll"},
        {"--loader", "proj/kel-loader.exe"},
        {"--payload", "proj/payload"}}},
      {"engine = '" + std::string(Absolute) + "'\n", {{"--engine", Absolute}}},
      {"package-code = '{0123abcd-4567-89AB-cdef-0123456789ab}'\n",
       {{"--package-code", "{0123abcd-4567-89AB-cdef-0123456789ab}"}}},
      // Not paths: a version string keeps its slashes as they are.
      {"[version]\nproduct-name = 'Demo/1'\ncompany-name = 'Example Ltd'\n",
       {{"--product-name", "Demo/1"}, {"--company-name", "Example Ltd"}}},
      {"[compression]\ndict = '8M'\npreset = '9e'\n", {{"--dict", "8M"}, {"--preset", "9e"}}},
      {"[compression]\ndict = 65536\npreset = 9\n", {{"--dict", "65536"}, {"--preset", "9"}}},
      // The pages: a list, a path, a table whose keys drop the options' "run-", and a
      // table per language.
      {"[ui]\npages = ['welcome', 'license', 'progress']\nlicense = 'license.rtf'\n",
       {{"--pages", "welcome,license,progress"}, {"--license", "proj/license.rtf"}}},
      {"[ui]\npages = 'folder,progress'\n", {{"--pages", "folder,progress"}}},
      {"[run]\nprogram = 'bin/app.exe'\narguments = '--first run'\n",
       {{"--run-program", "bin/app.exe"}, {"--run-arguments", "--first run"}}},
      {"[strings.de]\nwelcome-heading = 'Hallo {product}'\n", {{"--string", "de.welcome-heading=Hallo {product}"}}},
  };
  for (const auto& c : cases) {
    Kelpack k;
    // The whole map is compared, so an option that the text did not ask for fails the case too.
    EXPECT_EQ(k.Read(c.text, "proj/package.toml"), c.given) << c.text;
  }
}

TEST(ProjectFile, AnUnknownKeyOrAWrongTypeNamesTheFileLineAndKey) {
  // The line in a message counts from 1 and includes blank lines: in the first case the misspelt
  // key stands below the output, an empty line and the table's heading, hence 4. For "output = "
  // followed by a line end, the column is 10, the place right after nine characters where a value
  // should begin.
  const struct {
    const char* text;
    const char* says;
    bool whole = false;  // the whole message, not its beginning
  } cases[] = {
      {"output = 'a.exe'\n\n[version]\nprodcut-name = 'x'\n", "p.toml:4: unknown key \"prodcut-name\" in [version]",
       true},
      // A key of another table says where it belongs.
      {"product-name = 'x'\n", "p.toml:1: unknown key \"product-name\"; it belongs in [version]", true},
      {"[compression]\noutput = 'x'\n",
       "p.toml:2: unknown key \"output\" in [compression]; it belongs at the top level, before any table", true},
      {"[version]\ndict = '8M'\n", "p.toml:2: unknown key \"dict\" in [version]; it belongs in [compression]", true},
      {"preset = 9\n", "p.toml:1: unknown key \"preset\"; it belongs in [compression]", true},
      {"[versoin]\nproduct-name = 'x'\n", "p.toml:1: unknown key \"versoin\""},
      {"no-progress = true\n", "p.toml:1: unknown key \"no-progress\""},
      {"quiet = true\n", "p.toml:1: unknown key \"quiet\""},
      {"verbose = true\n", "p.toml:1: unknown key \"verbose\""},
      {"help = true\n", "p.toml:1: unknown key \"help\""},
      {"PAYLOAD_DIR = 'x'\n", "p.toml:1: unknown key \"PAYLOAD_DIR\"", true},
      {"depfile = 'x.d'\n", "p.toml:1: unknown key \"depfile\"", true},
      {"engine = 5\n", "p.toml:1: \"engine\" takes a string"},
      {"no-register = 'yes'\n", "p.toml:1: \"no-register\" takes true or false"},
      {"\n[version]\nproduct-name = ['a']\n", "p.toml:3: \"product-name\" takes a string"},
      {"[compression]\npreset = 9.5\n", "p.toml:2: \"preset\" takes a string or an integer"},
      {"[ui]\npages = ['welcome', 2]\n", "p.toml:2: \"pages\" takes a string or an array of strings", true},
      {"[ui]\npages = 5\n", "p.toml:2: \"pages\" takes a string or an array of strings", true},
      {"[run]\nrun-program = 'a.exe'\n", "p.toml:2: unknown key \"run-program\" in [run]", true},
      {"[strings]\nde = 'x'\n", "p.toml:2: \"strings.de\" takes a table of texts, KEY = \"TEXT\"", true},
      {"[strings.de]\nbutton-next = 5\n", "p.toml:2: \"button-next\" takes a string", true},
      {"version = 'x'\n", "p.toml:1: \"version\" takes a table"},
      {"[version.product-name]\n", "p.toml:1: \"product-name\" takes a string"},
      // A TOML syntax error names the column too.
      {"output = \n", "p.toml:1:10: "},
      {"output = 'a'\noutput = 'b'\n", "p.toml:2:"},
      {"[compression\n", "p.toml:1:"},
  };
  for (const auto& c : cases) {
    Kelpack k;
    try {
      k.Read(c.text, "p.toml");
      ADD_FAILURE() << c.text << " was accepted";
    } catch (const kelpack::UsageError& e) {
      // Where whole is not set, only the beginning is compared: rfind from position 0 can match
      // nowhere else. That leaves the rest of the wording free, for instance behind the position
      // of a syntax error.
      if (c.whole) EXPECT_EQ(std::string(e.what()), c.says) << c.text;
      else EXPECT_EQ(std::string(e.what()).rfind(c.says, 0), 0u) << c.text << "\n" << e.what();
    }
  }
}

// Each text of [strings] is one --string, and all of them arrive, whichever
// language table they stand in.
TEST(ProjectFile, EveryTextOfStringsReachesTheBuild) {
  Kelpack k;
  std::vector<std::string> given;
  // This goes past Kelpack::Read, whose map would keep just one of the three values, as they all
  // belong to the option --string.
  for (const kelpack::ProjectSetting& s :
       kelpack::ReadProjectFile("[strings.de]\nbutton-next = 'Weiter'\nbutton-back = 'Zurück'\n"
                                "[strings.fr]\nbutton-next = 'Suivant'\n",
                                "p.toml", *k.build, k.payload)) {
    EXPECT_EQ(s.Option->get_name(), "--string");
    given.push_back(s.Value);
  }
  // Sorting makes the check independent of the order in which the tables and their keys are
  // visited.
  std::sort(given.begin(), given.end());
  EXPECT_EQ(given, (std::vector<std::string>{"de.button-back=Zurück", "de.button-next=Weiter",
                                             "fr.button-next=Suivant"}));
}

// Guards against a build option that cannot be set from a project file. An option newly added to
// the command fails here until it gets a key or joins the exceptions below.
TEST(ProjectFile, EveryBuildOptionHasAKey) {
  Kelpack k;
  std::vector<kelpack::ProjectKey> keys = kelpack::ProjectKeys(*k.build, k.payload);
  for (const CLI::Option* option : k.build->get_options()) {
    const std::string name = option->get_name();
    // PAYLOAD_DIR names the project file; the file's payload is --payload's key.
    if (name == "--help" || name == "--no-progress" || name == "--quiet" || name == "--verbose" ||
        name == "--depfile" || name == "PAYLOAD_DIR") {
      continue;
    }
    int found = 0;
    // Each comparison adds 0 or 1. The options are compared by address, which works because the
    // keys were made from this same build command. A sum of 0 means the option has no key, and 2
    // or more that several keys set it.
    for (const kelpack::ProjectKey& key : keys) found += key.Option == option;
    EXPECT_EQ(found, 1) << name;
  }
  // Every version string sits in [version], under its option's name.
  for (size_t i = 0; i < kelpack::VersionStringOptionCount; ++i) {
    // The table holds the names without dashes, which is the form of the key; the option in the
    // result has "--" before it.
    const std::string key = kelpack::VersionStringOptions[i].Option;
    EXPECT_EQ(k.Read("[version]\n" + key + " = 'x'\n", "p.toml").count("--" + key), 1u) << key;
  }
}

// The project has a folder of its own below the temporary one. Tests put outputs given by flags
// beside it, so they do not mix with what the project file itself writes.
class ProjectBuild : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fixed time lets two builds of the same input be compared byte for byte, whenever each of
    // them runs.
    pkgtest::SetEnvironment("SOURCE_DATE_EPOCH", "1700000000");
    project_ = dir_ / "project";
    pkgtest::WriteBytes(project_ / "bin" / "loader.exe", pkgtest::SyntheticLoader());
    pkgtest::WriteBytes(project_ / "bin" / "engine.dll", pkgtest::SyntheticEngine());
    pkgtest::WriteText(project_ / "payload" / "readme.txt", "read me\n");
    pkgtest::WriteText(project_ / "payload" / "sub" / "data.bin", std::string(5000, 'D'));
    fs::create_directories(project_ / "out");
    // The paths in this file are relative to the project folder, not to the folder the tests run
    // in, so each build from it also checks that they are resolved.
    pkgtest::WriteText(project_ / "package.toml",
                       "output = 'out/setup.exe'\n"
                       "engine = 'bin/engine.dll'\n"
                       "loader = 'bin/loader.exe'\n"
                       "payload = 'payload'\n"
                       "package-code = '{0123ABCD-4567-89AB-CDEF-0123456789AB}'\n"
                       "[version]\n"
                       "product-name = 'From the file'\n"
                       "company-name = 'Example Ltd'\n"
                       "[compression]\n"
                       "dict = '64K'\n"
                       "preset = 9\n");
  }
  // The environment belongs to the whole process, so a value left here would reach the tests that
  // run later.
  void TearDown() override { pkgtest::SetEnvironment("SOURCE_DATE_EPOCH", nullptr); }

  std::string In(const std::string& name) { return pkgtest::U8(project_ / name); }
  // Reads the version strings back out of a finished package. The casts need the stored characters
  // to be as wide as WCHAR. Callers look keys up with [], which gives an empty text for a missing
  // key, so a comparison with a real value still fails.
  std::map<std::string, std::string> Strings(const std::string& setup) {
    std::map<std::string, std::string> strings;
    for (const VersionSlot& s : kelpack::ReadPackage(setup).Strings) {
      strings[kelpack::Narrow(reinterpret_cast<const WCHAR*>(s.Key.c_str()))] =
          kelpack::Narrow(reinterpret_cast<const WCHAR*>(s.Text.c_str()));
    }
    return strings;
  }

  pkgtest::TempDir dir_;
  fs::path project_;
};

TEST_F(ProjectBuild, TheFileBuildsTheSameBytesAsTheFlags) {
  Kelpack().Run({In("package.toml")});
  // These flags repeat each setting of package.toml except the output, which goes to another file.
  // A setting added to the fixture's project file may have to be added here and in the --payload
  // test below, or the bytes can differ.
  Kelpack().Run({"-o", pkgtest::U8(dir_ / "flags.exe"), "--engine", In("bin/engine.dll"),
                 "--loader", In("bin/loader.exe"), "--package-code",
                 "{0123ABCD-4567-89AB-CDEF-0123456789AB}", "--product-name", "From the file",
                 "--company-name", "Example Ltd", "--dict", "64K", "--preset", "9",
                 In("payload")});
  pkgtest::Bytes fromFile = pkgtest::ReadBytes(project_ / "out" / "setup.exe");
  // Without this check two empty results would count as equal packages.
  ASSERT_FALSE(fromFile.empty());
  EXPECT_TRUE(fromFile == pkgtest::ReadBytes(dir_ / "flags.exe"));
  EXPECT_EQ(Strings(In("out/setup.exe"))["ProductName"], "From the file");
}

// The pages' options on the command line: each --string takes one text, so
// the payload folder after them stays the payload; the package gets the
// "ui" part (and its manifest version 3, which the engine must read).
TEST_F(ProjectBuild, PageOptionsMakeTheUiPart) {
  pkgtest::WriteBytes(project_ / "bin" / "engine3.dll", pkgtest::EngineRecording(1, 3));
  const std::string output = pkgtest::U8(dir_ / "pages.exe");
  Kelpack().Run({"-o", output, "--engine", In("bin/engine3.dll"), "--loader", In("bin/loader.exe"),
                 "--string", "de.button-next=Weiter", "--string", "fr.button-next=Suivant", In("payload")});
  // No pages are named, so the default ones stand in the text, and the strings follow with their
  // fields parted by tabs.
  const std::string ui = "kel-ui 1\npages\tprogress finish\nstring\tde\tbutton-next\tWeiter\n"
                         "string\tfr\tbutton-next\tSuivant\n";
  kelpack::PackageReport r = kelpack::ReadPackage(output);
  ASSERT_EQ(r.Parts.size(), 1u);
  EXPECT_EQ(r.Parts[0].Name, "ui");
  // The report is asked for the part's name and size, so the expected text is checked here by its
  // length and not by its content.
  EXPECT_EQ(r.Parts[0].Size, ui.size());
  EXPECT_TRUE(r.Findings.empty());
}

// The file's company and product name give the derived ProductCode (Python's
// uuid5 of "EXAMPLE LTD\0FROM THE FILE" in our namespace); no-register = true
// makes the same project a files-only package.
TEST_F(ProjectBuild, NoRegisterInTheFileMakesAFilesOnlyPackage) {
  const std::string output = pkgtest::U8(dir_ / "registered.exe");
  Kelpack().Run({In("package.toml"), "-o", output});
  EXPECT_EQ(Strings(output)["ProductCode"], "{6308ED83-BA8A-5E53-901F-79B716CD433B}");
  // Both names are the same as in package.toml. The ProductCode of zeros therefore comes from
  // no-register and not from a name that is missing.
  pkgtest::WriteText(project_ / "files-only.toml",
                     "output = 'out/files-only.exe'\n"
                     "engine = 'bin/engine.dll'\n"
                     "loader = 'bin/loader.exe'\n"
                     "payload = 'payload'\n"
                     "no-register = true\n"
                     "[version]\n"
                     "product-name = 'From the file'\n"
                     "company-name = 'Example Ltd'\n");
  Kelpack().Run({In("files-only.toml")});
  EXPECT_EQ(Strings(In("out/files-only.exe"))["ProductCode"], "{00000000-0000-0000-0000-000000000000}");
}

TEST_F(ProjectBuild, AFlagOnTheCommandLineWinsOverTheFile) {
  const std::string output = pkgtest::U8(dir_ / "flag.exe");
  // One flag stands before the project file and one after it, and both win, so the place on the
  // command line does not matter. The next check shows that the file's own output path was not
  // used as well.
  Kelpack().Run({"--product-name", "From the flag", In("package.toml"), "-o", output});
  EXPECT_FALSE(fs::exists(project_ / "out" / "setup.exe"));
  std::map<std::string, std::string> strings = Strings(output);
  EXPECT_EQ(strings["ProductName"], "From the flag");
  EXPECT_EQ(strings["CompanyName"], "Example Ltd");

  pkgtest::WriteText(project_ / "bad.toml", "engine = 'bin/engine.dll'\nloader = 'bin/loader.exe'\n");
  // Without a payload in the file or on the command line: the file and the
  // key it lacks, not the positional that named the file.
  try {
    Kelpack().Run({In("bad.toml"), "-o", output});
    ADD_FAILURE() << "built without a payload";
  } catch (const kelpack::UsageError& e) {
    EXPECT_EQ(std::string(e.what()).rfind(In("bad.toml") + ": the project file names no payload folder: give it "
                                          "the key \"payload\"", 0), 0u) << e.what();
  }
  // Without a project file the loader is looked for in kelpack's own folders
  // only: none stands beside this test program.
  EXPECT_THROW(Kelpack().Run({In("payload"), "-o", output}), kelpack::Failure);
}

TEST_F(ProjectBuild, PayloadOnTheCommandLineWinsOverTheFilesAndStandsForPayloadDir) {
  pkgtest::WriteText(project_ / "other" / "else.txt", "another payload\n");
  const std::string flags = pkgtest::U8(dir_ / "flags.exe");
  Kelpack().Run({"-o", flags, "--engine", In("bin/engine.dll"), "--loader", In("bin/loader.exe"), "--package-code",
                 "{0123ABCD-4567-89AB-CDEF-0123456789AB}", "--product-name", "From the file", "--company-name",
                 "Example Ltd", "--dict", "64K", "--preset", "9", "--payload", In("other")});
  // The positional argument is the project file here, so --payload replaces only the file's
  // payload key and every other setting still comes from the file. In the run above there is no
  // positional argument at all, and --payload takes its place.
  Kelpack().Run({In("package.toml"), "--payload", In("other")});
  pkgtest::Bytes fromFile = pkgtest::ReadBytes(project_ / "out" / "setup.exe");
  ASSERT_FALSE(fromFile.empty());
  EXPECT_TRUE(fromFile == pkgtest::ReadBytes(flags));
  // Named twice, as PAYLOAD_DIR and --payload, it is refused.
  EXPECT_THROW(Kelpack().Run({"-o", flags, "--engine", In("bin/engine.dll"), "--loader", In("bin/loader.exe"),
                              "--payload", In("other"), In("payload")}),
               kelpack::UsageError);
}

TEST_F(ProjectBuild, TheOutputsFoldersAreMade) {
  // Neither dist nor dist/new exists yet, so the build has to make more than one level.
  pkgtest::WriteText(project_ / "dist.toml",
                     "output = 'dist/new/setup.exe'\nengine = 'bin/engine.dll'\nloader = 'bin/loader.exe'\n"
                     "payload = 'payload'\n");
  Kelpack().Run({In("dist.toml")});
  EXPECT_TRUE(kelpack::ReadPackage(In("dist/new/setup.exe")).Findings.empty());
  // A file where the folder would be: the folder is named, nothing is written.
  pkgtest::WriteText(project_ / "blocked", "a file\n");
  try {
    Kelpack().Run({In("dist.toml"), "-o", In("blocked/setup.exe")});
    ADD_FAILURE() << "built into a file";
  } catch (const kelpack::Failure& f) {
    EXPECT_EQ(f.What, "cannot create the folder");
    // The failure names the folder, with its trailing separator, and not the setup file that was
    // to go into it.
    EXPECT_EQ(f.File, In("blocked/"));
  }
}

// --depfile names the project file and every file and folder the build read,
// as make and ninja read a rule.
TEST_F(ProjectBuild, TheDepfileNamesEveryInput) {
  const std::string depfile = pkgtest::U8(dir_ / "setup.d");
  Kelpack().Run({In("package.toml"), "--depfile", depfile});
  pkgtest::Bytes bytes = pkgtest::ReadBytes(depfile);
  const std::string text(bytes.begin(), bytes.end());
  const std::string out = In("out/setup.exe");
  // The target and the names below are compared without undoing any escapes. This holds as long as
  // the temporary folder's path has no space, '#' or '$', which a depfile writes differently.
  ASSERT_EQ(text.rfind(out + ":", 0), 0u) << text;
  ASSERT_EQ(text.back(), '\n');
  // One name a line after the target's, as paths (the Windows build joins
  // with either separator).
  std::vector<fs::path> named;
  const std::string next = " \\\n  ";
  // Each round steps over one separator and takes the name up to the next. With "out/setup.exe:"
  // and the inputs p and p/x, at starts at 14, the five characters of the separator lead to 19,
  // and p ends at 20. The second name starts at 25, where find has no further match, so min ends
  // it at 28, before the final newline, and the loop stops.
  for (size_t at = out.size() + 1; at < text.size() - 1;) {
    ASSERT_EQ(text.compare(at, next.size(), next), 0) << text;
    at += next.size();
    size_t end = std::min(text.find(next, at), text.size() - 1);
    named.push_back(fs::path(text.substr(at, end - at)));
    at = end;
  }
  // The payload's folders count as inputs beside its files. A folder's time changes when an entry
  // is added or removed, so make and ninja can then see that the package is out of date.
  for (const std::string& input : {In("package.toml"), In("bin/loader.exe"), In("bin/engine.dll"), In("payload"),
                                   In("payload/readme.txt"), In("payload/sub"), In("payload/sub/data.bin")}) {
    EXPECT_NE(std::find(named.begin(), named.end(), fs::path(input)), named.end()) << input << " not in\n" << text;
  }
  // With the seven inputs found above, an exact count shows that nothing else is named and no name
  // comes twice.
  EXPECT_EQ(named.size(), 7u) << text;
  // A failed build leaves the depfile it wrote before as it was.
  EXPECT_THROW(Kelpack().Run({In("package.toml"), "--depfile", depfile, "--loader", In("missing.exe")}),
               kelpack::Failure);
  // The run before failed on its missing loader, and the depfile must still be the one that
  // belongs to the last good build.
  EXPECT_TRUE(pkgtest::ReadBytes(depfile) == bytes);
}

// A space and a '#' get a backslash before them and a '$' is doubled; the backslashes in the
// expected texts are doubled once more by C++. Names keep the order of their first appearance, so
// p, p/x, p gives p and then p/x.
TEST(Depfile, NamesAreEscapedAsMakeAndNinjaReadThem) {
  const struct {
    std::vector<std::string> inputs;
    const char* text;
  } cases[] = {
      {{}, "out/setup.exe:\n"},
      {{"a b/c.txt"}, "out/setup.exe: \\\n  a\\ b/c.txt\n"},
      {{"#1", "cost$"}, "out/setup.exe: \\\n  \\#1 \\\n  cost$$\n"},
      // Each input once: a payload folder named again as the icon's is one name.
      {{"p", "p/x", "p"}, "out/setup.exe: \\\n  p \\\n  p/x\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(kelpack::DepfileText("out/setup.exe", c.inputs), c.text);
  // A line end inside a name is refused rather than escaped, since it would break up the rule.
  EXPECT_THROW(kelpack::DepfileText("out/setup.exe", {"two\nlines"}), kelpack::Failure);
}

}  // namespace

namespace {

// The README's example is a project file kelpack takes as it stands.
TEST(ProjectFile, TheReadmeExampleIsAccepted) {
  pkgtest::Bytes readme = pkgtest::ReadBytes(fs::path(KEL_SOURCE_DIR) / "README.md");
  const std::string text(readme.begin(), readme.end());
  const size_t begin = text.find("```toml\n");
  ASSERT_NE(begin, std::string::npos);
  // The opening mark, with its line end, is 8 characters long. Searching from behind it finds the
  // closing mark, and the text between the two is the example. Only the first toml block of the
  // README is tested.
  const size_t end = text.find("```\n", begin + 8);
  ASSERT_NE(end, std::string::npos);
  Kelpack k;
  std::map<std::string, std::string> given = k.Read(text.substr(begin + 8, end - begin - 8), "p/package.toml");
  // The payload follows the made-up folder p, while the arguments keep their backslash and drive
  // as written because they are not a path of the project.
  EXPECT_EQ(given["--payload"], "p/payload");
  EXPECT_EQ(given["--arguments"], "/target:C:\\Example");
  EXPECT_EQ(given["--preset"], "9e");
}

}  // namespace
