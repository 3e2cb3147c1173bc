// The sample engine on the host, over the POSIX platform layer: a minimal
// PE32 file whose .kelarch section holds a package archive stands in for the
// setup executable.
#include "kel/archive_writer.h"
#include "kel/cmdline.h"
#include "kel/common.h"
#include "kel/fault.h"
#include "kel/manifest.h"
#include "kel/pe.h"
#include "kel/engine_options.h"
#include "payload_archive.h"
#include "pe_builder.h"
#include "sha256_hex.h"
#include "test_manifest.h"
#include "host_files.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::u16string Wide(const std::string& text) {
  std::u16string out;
  for (unsigned char c : text) out += static_cast<char16_t>(c);  // ASCII in these tests
  return out;
}
std::string Narrow(const WCHAR* text) {
  std::string out;
  for (; *text != 0; ++text) out += static_cast<char>(*text);
  return out;
}

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Item {
  std::string Path;  // manifest path, '/' separated
  std::string Data;
  DWORD Attributes = 0;
  bool Folder = false;
  uint64_t Id = 0;  // 0: one is chosen
  bool Part = false;  // a part of the package, named Path
};

constexpr FILETIME kTime = {0x12345670u, 0x01DA0000u};

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KelFaultReset();
    target_ = dir_ / "target";
    setup_ = dir_ / "setup.exe";
    log_ = dir_ / "engine.log";
  }
  void TearDown() override {
    KelFaultReset();
  }

  // Version 2 names each file's hash, as kelpack writes it; version 1 none;
  // a package with parts is version 3.
  static std::string Manifest(const std::vector<Item>& items, int version = 2) {
    std::vector<ManifestLine> lines;
    for (const Item& item : items) {
      lines.push_back(item.Folder ? keltest::FolderLine(item.Path, item.Attributes)
                                  : keltest::FileLine(item.Id, item.Path, item.Data, item.Attributes));
      lines.back().IsPart = item.Part;
      if (item.Part) version = 3;
    }
    return keltest::ManifestText(lines, static_cast<DWORD>(version));
  }

  // An archive of the manifest entry (or `firstId`) and one entry per file,
  // in order, as a package's .kelarch section.
  void WritePackage(std::vector<Item> items, const std::string* manifestText = nullptr,
                    EntryId firstId = ManifestEntryId, const char* section = ".kelarch") {
    uint64_t next = 0x100;
    for (Item& item : items) {
      if (!item.Folder && item.Id == 0) item.Id = next++;
    }
    std::string manifest = manifestText != nullptr ? *manifestText : Manifest(items);
    std::vector<keltest::PayloadFile> files;
    for (const Item& item : items) {
      if (!item.Folder) files.push_back({item.Id, &item.Data, item.Attributes});
    }
    std::vector<uint8_t> archiveBytes = keltest::PayloadArchive(
        dir_ / "arch.kla", manifest, files, kTime, firstId, FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_SYSTEM);
    ASSERT_FALSE(archiveBytes.empty());
    std::vector<uint8_t> image = resources_.empty() ? keltest::ImageWithSection(section, archiveBytes)
                                                    : ImageWithResources(section, archiveBytes);
    std::ofstream(setup_, std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    StartedFrom(setup_);
  }

  // The setup's resources (identity, manifest) in .rsrc, then the archive.
  std::vector<uint8_t> ImageWithResources(const std::string& section,
                                          const std::vector<uint8_t>& archive) const {
    keltest::Image spec;
    keltest::Section text;
    text.Name = ".text";
    text.VirtualAddress = 0x1000;
    text.Data = std::vector<uint8_t>(16, 0xC3);
    keltest::Section rsrc;
    rsrc.Name = ".rsrc";
    rsrc.VirtualAddress = 0x2000;
    rsrc.Data = keltest::BuildResourceSection(resources_, 0x2000);
    keltest::Section payload;
    payload.Name = section;
    payload.VirtualAddress = 0x2000 + ((static_cast<uint32_t>(rsrc.Data.size()) + 0xFFF) & ~0xFFFu);
    payload.Data = archive;
    spec.ResourceRva = 0x2000;
    spec.ResourceSize = static_cast<uint32_t>(rsrc.Data.size());
    spec.Sections = {text, rsrc, payload};
    return keltest::BuildImage(spec);
  }

  // The engine always runs in the Loader's process, whose image is the setup
  // file: so is this test's, from the file as it is now.
  static void StartedFrom(const fs::path& setup) {
    std::u16string wide = Wide(setup.string());
    KelSetModuleImage(wide.c_str());
  }

  std::string CommandLine(const std::string& extra = "") const {
    return "/target:" + target_.string() + " /log:" + log_.string() + " " + extra + " /d:\"" +
           setup_.string() + "\"";
  }

  DWORD Run(const std::string& commandLine) {
    std::u16string wide = Wide(commandLine);
    return KelRunInstallerW(wide.c_str(), 0);
  }

  // Nothing of an installation's own stays beside the target.
  void ExpectNoWorkFolders() const {
    EXPECT_FALSE(fs::exists(target_.string() + ".kel-staging"));
    EXPECT_FALSE(fs::exists(target_.string() + ".kel-previous"));
    EXPECT_FALSE(fs::exists(target_.string() + ".kel-journal"));
  }

  // Every file and folder under `root`, with each file's bytes.
  static std::map<std::string, std::string> Tree(const fs::path& root) {
    std::map<std::string, std::string> tree;
    if (!fs::exists(root)) return tree;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      std::string relative = fs::relative(entry.path(), root).string();
      tree[relative] = entry.is_directory() ? "<folder>" : ReadText(entry.path());
    }
    return tree;
  }

  keltest::TempDir dir_{"engine"};
  fs::path target_, setup_, log_;
  std::vector<keltest::Resource> resources_;
};

const std::vector<Item> kPayload = {
    {"docs", "", 0, true},
    {"docs/guide.txt", "the guide\n"},
    {"docs/deep/note.txt", std::string(200000, 'n')},  // several chunks, folder made on the way
    {"readme.txt", "read me\n", FILE_ATTRIBUTE_READONLY},
    {"hidden.txt", "hidden\n", FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY},
    {"empty.txt", ""},
    {"empty folder", "", 0, true},
};

TEST_F(EngineTest, InstallsEveryItemWithTimeAndAttributes) {
  WritePackage(kPayload);
  std::string commandLine = CommandLine("alpha  beta");
  ASSERT_EQ(Run(commandLine), ERROR_SUCCESS) << ReadText(log_);

  for (const Item& item : kPayload) {
    keltest::ExpectInstalledItem(target_ / item.Path, item.Folder, item.Data, item.Attributes, kTime);
  }

  std::string log = ReadText(log_);
  EXPECT_EQ(log.substr(0, log.find('\n')), "command line: " + commandLine);
  EXPECT_NE(log.find("installed 5 files and 2 folders into " + target_.string() + "\n"), std::string::npos);
  EXPECT_NE(log.find("\nresult: 0\n"), std::string::npos);

  // Again over the first installation, its read-only and hidden files included.
  EXPECT_EQ(Run(commandLine), ERROR_SUCCESS) << ReadText(log_);
}

// Parts describe the setup and are never installed: a package with parts
// installs exactly what the same payload without them does.
TEST_F(EngineTest, APackageWithPartsInstallsExactlyAsWithout) {
  WritePackage(kPayload);
  ASSERT_EQ(Run(CommandLine()), ERROR_SUCCESS) << ReadText(log_);
  const std::map<std::string, std::string> without = Tree(target_);
  fs::remove_all(target_);

  std::vector<Item> items = {{"platform", "kel-platform 1\n", 0, false, 0, true},
                             {"empty", "", 0, false, 0, true},
                             {"readme-txt", std::string(100000, 'p'), 0, false, 0, true}};
  items.insert(items.end(), kPayload.begin(), kPayload.end());
  WritePackage(items);
  ASSERT_EQ(Run(CommandLine()), ERROR_SUCCESS) << ReadText(log_);
  EXPECT_EQ(Tree(target_), without);
  ExpectNoWorkFolders();
  EXPECT_NE(ReadText(log_).find("installed 5 files and 2 folders into "), std::string::npos);
}

// A part is checked before anything is written, as a file is: damaged or not
// the entry its line names, the package installs nothing.
TEST_F(EngineTest, ADamagedPartInstallsNothingAndIsNamed) {
  std::vector<Item> items = {{"platform", "kel-platform 1\n", 0, false, 0x50, true},
                             {"a.txt", "alpha", 0, false, 0x100}};
  const std::string manifest = Manifest(items);
  struct Case {
    const char* Name;
    std::string Stored;  // the part's entry
    DWORD Result;
    const char* Logged;
  } cases[] = {
      {"other bytes", "kel-platform 2\n", ERROR_CRC,
       "refused: the bytes of the package's part \"platform\" differ from the manifest's SHA-256"},
      {"a shorter entry", "kel-platform", ERROR_INVALID_DATA,
       "refused: the package's part \"platform\" cannot be read (error 13)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    std::vector<Item> stored = items;
    stored[0].Data = c.Stored;
    WritePackage(stored, &manifest);
    EXPECT_EQ(Run(CommandLine()), c.Result);
    EXPECT_FALSE(fs::exists(target_));
    ExpectNoWorkFolders();
    EXPECT_NE(ReadText(log_).find(c.Logged), std::string::npos) << ReadText(log_);
  }
}

// The platform part is decided on before anything is written. The host
// build stands for 32-bit x86 Windows whose version cannot be had.
TEST_F(EngineTest, APackageForAnotherSystemInstallsNothing) {
  const struct {
    const char* Part;
    DWORD Result;
    const char* Logged;
  } cases[] = {
      {"kel-platform 1\narchitecture = x64\n", ERROR_INSTALL_PLATFORM_UNSUPPORTED,
       "refused: a package for 64-bit (x64) Windows cannot run on 32-bit (x86) Windows: nothing installed\n"},
      {"kel-platform 1\narchitecture = arm64\nminimum-windows = 10.0\n", ERROR_INSTALL_PLATFORM_UNSUPPORTED,
       "refused: a package for Windows on Arm (arm64) cannot run on 32-bit (x86) Windows"},
      {"kel-platform 1\narchitecture = x128\n", ERROR_INVALID_DATA,
       "refused: the package's part \"platform\" is not one this engine reads\n"},
      {"kel-platform 1\nminimum-windows = 10.0.19041\n", ERROR_SUCCESS,
       "platform: the package is for 32-bit (x86) Windows, Windows 10.0.19041 or later; this system is 32-bit (x86) "
       "Windows, Windows 0.0.0\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Part);
    fs::remove_all(target_);
    std::vector<Item> items = {{"platform", c.Part, 0, false, 0, true}, {"a.txt", "alpha"}};
    WritePackage(items);
    EXPECT_EQ(Run(CommandLine()), c.Result);
    EXPECT_EQ(fs::exists(target_ / "a.txt"), c.Result == ERROR_SUCCESS);
    if (c.Result != ERROR_SUCCESS) {
      EXPECT_FALSE(fs::exists(target_));
    }
    ExpectNoWorkFolders();
    EXPECT_NE(ReadText(log_).find(c.Logged), std::string::npos) << ReadText(log_);
  }
}

TEST_F(EngineTest, ExitCodeOptionReturnsWithoutInstalling) {
  WritePackage(kPayload);
  EXPECT_EQ(Run(CommandLine("/exitcode:249")), 249u);
  EXPECT_FALSE(fs::exists(target_));
  EXPECT_NE(ReadText(log_).find("exit code 249 asked for: nothing installed\n"), std::string::npos);
}

// /? and a word that looks like an option but is none both install nothing
// and answer with the usage on the debugger output (a window as well, on
// Windows, when the run may show one).
TEST_F(EngineTest, UsageInstallsNothing) {
  struct Case {
    const char* Extra;
    DWORD Result;
    const char* Starts;
  } cases[] = {
      {"/?", ERROR_SUCCESS, "Usage: setup.exe [options]"},
      {"/HELP /quiet", ERROR_SUCCESS, "Usage: setup.exe [options]"},
      {"alpha /frobnicate beta", ERROR_INVALID_PARAMETER, "Unknown option: /frobnicate\n\nUsage: setup.exe"},
      {"/? /frobnicate", ERROR_INVALID_PARAMETER, "Unknown option: /frobnicate\n"},
      {"/? /target:relative", ERROR_INVALID_PARAMETER, "Usage: setup.exe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Extra);
    KelFaultReset();
    WritePackage(kPayload);
    EXPECT_EQ(Run(CommandLine(c.Extra)), c.Result);
    EXPECT_FALSE(fs::exists(target_));
    ExpectNoWorkFolders();
    ASSERT_EQ(KelDebugStringCount(), 1u);
    std::string usage = Narrow(KelDebugString(0));
    EXPECT_EQ(usage.rfind(c.Starts, 0), 0u) << usage;
    for (const char* option : {"/quiet or /S", "/D=<folder>", "/target:<folder>", "/log:<file>", "--"}) {
      EXPECT_NE(usage.find(option), std::string::npos) << option;
    }
    std::string log = ReadText(log_);
    EXPECT_NE(log.find("usage shown: nothing installed\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("bad options"), std::string::npos) << log;
  }
}

// /S and /D= as other setups spell them: quiet, into a folder with spaces
// that needs no quotation marks; the words before them still pass.
TEST_F(EngineTest, CommonSpellingsInstallQuietlyIntoTheFolder) {
  WritePackage(kPayload);
  fs::path folder = dir_ / "some folder" / "X";
  std::string line = "alpha /log:" + log_.string() + " /S /D=" + folder.string() + " /d:\"" + setup_.string() + "\"";
  ASSERT_EQ(Run(line), ERROR_SUCCESS) << ReadText(log_);
  EXPECT_EQ(ReadText(folder / "docs" / "guide.txt"), "the guide\n");
  EXPECT_EQ(KelDebugStringCount(), 0u);
}

TEST_F(EngineTest, UnsafeManifestPathWritesNothing) {
  for (const char* path : {"../outside.txt", "docs/../../outside.txt", "/tmp/outside.txt", "C:/x.txt"}) {
    SCOPED_TRACE(path);
    std::vector<Item> items = {{"first.txt", "first\n"}, {path, "escaped\n"}};
    items[0].Id = 0x100;
    items[1].Id = 0x101;
    // The writer refuses the path, so its line is written by hand.
    std::string manifest = Manifest({items[0]}) + "0x0000000000000101\t8\t0x00000000\t" +
                           keltest::Sha256Hex("escaped\n") + "\t" + path + "\n";
    WritePackage(items, &manifest);
    EXPECT_EQ(Run(CommandLine()), ERROR_INVALID_DATA);
    EXPECT_FALSE(fs::exists(dir_ / "outside.txt"));
    // The whole manifest is checked before anything is installed.
    EXPECT_FALSE(fs::exists(target_ / "first.txt"));
  }
}

TEST_F(EngineTest, NamesThatDifferOnlyInCaseInstallNothing) {
  // Beyond ASCII too: Windows upper-cases by UTF-16 unit, so each pair is one file.
  const std::pair<std::string, std::string> twins[] = {
      {"docs/guide.txt", "DOCS/Guide.TXT"},
      {"\xC3\xA4.txt", "\xC3\x84.txt"},  // ä, Ä
      {"\xCF\x83.txt", "\xCE\xA3.txt"},  // σ, Σ
  };
  for (const auto& [one, other] : twins) {
    SCOPED_TRACE(other);
    WritePackage({{"first.txt", "first\n"}, {one, "one\n"}, {other, "two\n"}});
    EXPECT_EQ(Run(CommandLine()), ERROR_ALREADY_EXISTS);
    EXPECT_FALSE(fs::exists(target_ / "first.txt"));
    EXPECT_NE(ReadText(log_).find(one + " and " + other +
                                  " differ only in case and would install as one file: nothing installed\n"),
              std::string::npos)
        << ReadText(log_);
    fs::remove_all(target_);
  }
}

TEST_F(EngineTest, ManifestMustAgreeWithTheEntries) {
  std::vector<Item> items = {{"a.txt", "aaa"}, {"b.txt", "bbb"}};
  items[0].Id = 0x100;
  items[1].Id = 0x101;
  // The manifest claims a different id for the second file.
  std::vector<Item> claimed = items;
  claimed[1].Id = 0x999;
  std::string manifest = Manifest(claimed);
  WritePackage(items, &manifest);
  EXPECT_EQ(Run(CommandLine()), ERROR_INVALID_DATA);
  EXPECT_FALSE(fs::exists(target_ / "b.txt"));

  // Or a different size.
  claimed = items;
  claimed[0].Data = "aaaa";
  manifest = Manifest(claimed);
  WritePackage(items, &manifest);
  EXPECT_EQ(Run(CommandLine()), ERROR_INVALID_DATA);
}

// A file whose bytes differ from its manifest hash, at the same size (what
// the manifest says of the entry holds): the installation fails with 23,
// names the file and leaves the target as it was, an earlier installation
// included.
TEST_F(EngineTest, DamagedFileFailsTheInstallationAndNamesIt) {
  std::vector<Item> items = {{"a.txt", "alpha"}, {"docs/big.bin", std::string(150000, 'b')}, {"e.txt", ""}};
  for (size_t i = 0; i < items.size(); ++i) items[i].Id = 0x100 + i;
  WritePackage(items);
  ASSERT_EQ(Run(CommandLine()), ERROR_SUCCESS) << ReadText(log_);
  const std::map<std::string, std::string> before = Tree(target_);

  std::string wrongEmpty = Manifest(items);
  wrongEmpty.replace(wrongEmpty.find(keltest::Sha256Hex("")), 64, keltest::Sha256Hex("x"));
  struct Case {
    const char* Name;
    size_t Item;      // whose entry differs
    size_t Byte;      // the byte changed (none for the empty file)
  } cases[] = {
      {"a small file", 0, 2},
      {"the first chunk of a large file", 1, 10},
      {"the last chunk of a large file", 1, 149999},
      {"an empty file the manifest gives another's hash", 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    std::vector<Item> stored = items;
    if (!stored[c.Item].Data.empty()) stored[c.Item].Data[c.Byte] ^= 0x20;
    std::string manifest = c.Item == 2 ? wrongEmpty : Manifest(items);
    WritePackage(stored, &manifest);
    EXPECT_EQ(Run(CommandLine()), ERROR_CRC);
    EXPECT_EQ(Tree(target_), before);
    ExpectNoWorkFolders();
    const std::string log = ReadText(log_);
    fs::path staged = fs::path(target_.string() + ".kel-staging") / items[c.Item].Path;
    EXPECT_NE(log.find("failed: the bytes differ from the manifest's SHA-256 (a damaged package) for " +
                       staged.string() + ": error 23 ERROR_CRC\n"),
              std::string::npos) << log;
  }

  // A version-1 manifest names no hash: the same bytes install unchecked.
  std::vector<Item> stored = items;
  stored[0].Data = "ALPHA";
  std::string manifest = Manifest(items, 1);
  WritePackage(stored, &manifest);
  ASSERT_EQ(Run(CommandLine()), ERROR_SUCCESS) << ReadText(log_);
  EXPECT_EQ(Tree(target_)["a.txt"], "ALPHA");
}

TEST_F(EngineTest, PackageFaults) {
  // The first entry is not the manifest.
  WritePackage(kPayload, nullptr, 0x42);
  EXPECT_EQ(Run(CommandLine()), ERROR_INVALID_DATA);

  // No .kelarch section.
  WritePackage(kPayload, nullptr, ManifestEntryId, ".kelstub");
  EXPECT_EQ(Run(CommandLine()), ERROR_NOT_FOUND);

  // Not a PE file.
  std::ofstream(setup_, std::ios::binary) << "not an executable";
  EXPECT_EQ(Run(CommandLine()), ERROR_BAD_EXE_FORMAT);

  // No setup file.
  fs::remove(setup_);
  EXPECT_EQ(Run(CommandLine()), ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(fs::exists(target_));
}

// /d: names a file that is not the running image (the Loader's): an equal
// copy, or a package put at the path after the start. The engine refuses
// with 1006, says so in its log and installs nothing.
TEST_F(EngineTest, SetupThatIsNotTheRunningImageInstallsNothing) {
  const fs::path started = dir_ / "started.exe";
  for (bool replaced : {false, true}) {
    SCOPED_TRACE(replaced ? "replaced after start" : "an equal copy");
    WritePackage(kPayload);
    std::u16string setupWide = Wide(setup_.string()), startedWide = Wide(started.string());
    if (replaced) {
      ASSERT_NE(GetModuleHandleW(nullptr), nullptr);  // the system maps the image
      ASSERT_TRUE(MoveFileW(setupWide.c_str(), startedWide.c_str()));
      fs::copy_file(started, setup_);
    } else {
      fs::copy_file(setup_, started, fs::copy_options::overwrite_existing);
      KelSetModuleImage(setupWide.c_str(), startedWide.c_str());
    }
    EXPECT_EQ(Run(CommandLine()), ERROR_FILE_INVALID);
    EXPECT_FALSE(fs::exists(target_));
    const std::string log = ReadText(log_);
    EXPECT_NE(log.find(setup_.string() + " is not the running setup: nothing installed\n"),
              std::string::npos) << log;
    EXPECT_NE(log.find("result: 1006\n"), std::string::npos) << log;
    KelFaultReset();
    fs::remove(setup_);
    fs::remove(started);
  }
}

// A package re-tagged on the way with options, run as the Loader runs it:
// none of them counts (the log and the target are the user's), and the
// trailer is logged as data.
TEST_F(EngineTest, TrailerOptionsSteerNothing) {
  WritePackage(kPayload);
  const fs::path victim = dir_ / "victim.ini";
  const fs::path attacker = dir_ / "attacker-chosen";
  std::ofstream(victim, std::ios::binary) << "[keep]\n";
  // A trailer needs a file of 64 KiB or more.
  const std::string trailer = "/quiet /log:" + victim.string() + " /target:" + attacker.string() +
                              " /exitcode:5 campaign=spring";
  {
    std::ofstream out(setup_, std::ios::binary | std::ios::app);
    out << std::string(70000, '\0') << "<|" << trailer << "|>";
  }
  StartedFrom(setup_);
  std::u16string setupWide = Wide(setup_.string());
  std::u16string process = Wide("setup.exe /target:" + target_.string() + " /log:" + log_.string());
  WCHAR* line = ComposeEngineCommandLineFrom(setupWide.c_str(), process.c_str());
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(KelRunInstallerW(line, 0), ERROR_SUCCESS) << ReadText(log_);
  HeapRelease(line);
  EXPECT_EQ(ReadText(victim), "[keep]\n");
  EXPECT_FALSE(fs::exists(attacker));
  EXPECT_EQ(ReadText(target_ / "docs" / "guide.txt"), "the guide\n");
  EXPECT_NE(ReadText(log_).find("trailer (data, not options): " + trailer + "\n"), std::string::npos)
      << ReadText(log_);

  // The same line with the trailer's words moved: it cannot be told apart,
  // so nothing of it is taken and nothing is written.
  fs::remove_all(target_);
  fs::remove(log_);
  std::string moved = " " + trailer + "x /target:" + target_.string() + " /log:" + log_.string() + " /d:\"" +
                      setup_.string() + "\"";
  EXPECT_EQ(Run(moved), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(fs::exists(target_));
  EXPECT_FALSE(fs::exists(log_));
  EXPECT_EQ(ReadText(victim), "[keep]\n");
}

// A link or a second name planted at the log path would have the engine
// empty and write another file: refused before anything is written.
TEST_F(EngineTest, LogThroughALinkOrASecondNameIsRefused) {
  WritePackage(kPayload);
  const fs::path victim = dir_ / "victim.ini";
  std::ofstream(victim, std::ios::binary) << "[keep]\n";
  fs::create_directories(dir_ / "folder");
  for (const char* planted : {"symbolic link", "link to a folder", "hard link", "folder"}) {
    SCOPED_TRACE(planted);
    fs::remove_all(log_);
    std::string kind = planted;
    if (kind == "symbolic link") fs::create_symlink(victim, log_);
    if (kind == "link to a folder") fs::create_directory_symlink(dir_ / "folder", log_);
    if (kind == "hard link") fs::create_hard_link(victim, log_);
    if (kind == "folder") fs::create_directory(log_);
    DWORD result = Run(CommandLine());
    EXPECT_TRUE(result == ERROR_CANT_RESOLVE_FILENAME || (kind == "folder" && result == ERROR_ACCESS_DENIED))
        << result;
    EXPECT_EQ(ReadText(victim), "[keep]\n");
    EXPECT_FALSE(fs::exists(target_));
    EXPECT_TRUE(fs::is_empty(dir_ / "folder"));
  }
  // An old log of its own is emptied and written anew.
  fs::remove_all(log_);
  std::ofstream(log_, std::ios::binary) << std::string(100000, 'o');
  ASSERT_EQ(Run(CommandLine()), ERROR_SUCCESS) << ReadText(log_);
  EXPECT_EQ(ReadText(log_).find('o' + std::string(10, 'o')), std::string::npos);
  EXPECT_EQ(ReadText(log_).rfind("command line: ", 0), 0u);
}

TEST_F(EngineTest, MissingOptionsOrUnwritableLogInstallNothing) {
  WritePackage(kPayload);
  // No /target: and no product name to make a default folder of.
  EXPECT_EQ(Run("/d:\"" + setup_.string() + "\""), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(Run("/target:" + target_.string()), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(Run("/target:" + target_.string() + " /log:" + (dir_ / "no" / "log").string() +
                " /d:" + setup_.string()),
            ERROR_PATH_NOT_FOUND);
  EXPECT_FALSE(fs::exists(target_));
}

TEST_F(EngineTest, FailedWriteIsTheResult) {
  WritePackage(kPayload);
  // Without a log, the first write is the first installed file's.
  unsigned written = KelFaultCalls(KelOp::WriteFile);
  KelFaultFail(KelOp::WriteFile, 1, ERROR_DISK_FULL);
  EXPECT_EQ(Run("/target:" + target_.string() + " /d:" + setup_.string()), ERROR_DISK_FULL);
  EXPECT_EQ(KelFaultCalls(KelOp::WriteFile), written + 1);
  EXPECT_FALSE(fs::exists(target_));
  ExpectNoWorkFolders();
}

// A package that disagrees with itself, or whose names would land on one
// another on Windows, is refused before anything reaches the target, and the
// staging folder goes again.
TEST_F(EngineTest, HostilePackagesReachNothing) {
  struct Case {
    const char* What;
    std::vector<Item> Items;
    size_t ManifestItems;    // the manifest names the first n items (0: all)
    uint64_t ClaimedSize;    // the second item's size in the manifest (0: its own)
    DWORD Code = ERROR_INVALID_DATA;
  };
  const std::vector<Case> cases = {
      {"names that differ only in case", {{"Readme.txt", "a"}, {"README.TXT", "b"}}, 0, 0, ERROR_ALREADY_EXISTS},
      {"a folder and a file of one name", {{"docs", "", 0, true}, {"DOCS", "x"}}, 0, 0, ERROR_ALREADY_EXISTS},
      {"a file that another item needs as its folder", {{"a", "x"}, {"A/b.txt", "y"}}, 0, 0},
      {"an entry the manifest does not name", {{"a.txt", "a"}, {"b.txt", "b"}}, 1, 0},
      {"an entry shorter than its manifest line", {{"a.txt", "a"}, {"b.txt", "b"}}, 0, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    std::vector<Item> named = c.Items;
    uint64_t next = 0x100;
    for (Item& item : named) {
      if (!item.Folder) item.Id = next++;
    }
    std::vector<Item> claimed = named;
    if (c.ManifestItems != 0) claimed.resize(c.ManifestItems);
    if (c.ClaimedSize != 0) claimed[1].Data = std::string(c.ClaimedSize, 'b');
    std::string manifest = Manifest(claimed);
    WritePackage(named, &manifest);
    EXPECT_EQ(Run(CommandLine()), c.Code) << ReadText(log_);
    EXPECT_FALSE(fs::exists(target_));
    ExpectNoWorkFolders();
    EXPECT_NE(ReadText(log_).find("result: " + std::to_string(c.Code) + "\n"), std::string::npos);
  }
}

// An update whose commit fails half-way (a file of the earlier installation
// held open by another program) leaves the earlier installation, and the
// user's own file beside it, exactly as they were; once the file is free the
// same package installs.
TEST_F(EngineTest, FailedUpdateLeavesTheEarlierInstallation) {
  WritePackage({{"a.txt", "one"}, {"docs/b.txt", "one b", FILE_ATTRIBUTE_READONLY}, {"old.txt", "old"}});
  ASSERT_EQ(Run(CommandLine()), ERROR_SUCCESS) << ReadText(log_);
  std::ofstream(target_ / "mine.txt") << "the user's";
  const std::map<std::string, std::string> before = Tree(target_);

  WritePackage({{"a.txt", "two"}, {"docs/b.txt", "two b"}, {"docs/new/c.txt", "new"}, {"z.txt", "z"}});
  std::u16string held = Wide((target_ / "docs" / "b.txt").string());
  HANDLE file = CreateFileW(held.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  EXPECT_EQ(Run(CommandLine()), ERROR_SHARING_VIOLATION);
  CloseHandle(file);
  EXPECT_EQ(Tree(target_), before);
  ExpectNoWorkFolders();
  const std::string log = ReadText(log_);
  EXPECT_NE(log.find("failed: moving aside the earlier " + (target_ / "docs" / "b.txt").string() +
                     ": error 32 ERROR_SHARING_VIOLATION\n"),
            std::string::npos) << log;
  EXPECT_NE(log.find("nothing installed: " + target_.string() + " is as it was\n"), std::string::npos);

  ASSERT_EQ(Run(CommandLine()), ERROR_SUCCESS) << ReadText(log_);
  std::map<std::string, std::string> after = Tree(target_);
  EXPECT_EQ(after["a.txt"], "two");
  EXPECT_EQ(after["docs/b.txt"], "two b");
  EXPECT_EQ(after["docs/new/c.txt"], "new");
  EXPECT_EQ(after["mine.txt"], "the user's");
  ExpectNoWorkFolders();
}

// The aside folder for the files an update replaces is made new when the
// first one goes into it: whatever stands at its name (a folder an earlier
// run could not empty, or a link planted to another folder) is neither used
// nor in the way.
TEST_F(EngineTest, AsideFolderIsANewOneWhateverStandsAtItsName) {
  const fs::path aside = target_.string() + ".kel-previous";
  const fs::path elsewhere = dir_ / "elsewhere";
  struct Case {
    const char* Name;
    void (*Plant)(const fs::path& aside, const fs::path& elsewhere);
  } cases[] = {
      {"a folder left by an earlier run",
       [](const fs::path& at, const fs::path&) {
         fs::create_directories(at);
         std::ofstream(at / "a.txt") << "left";
       }},
      {"a link to another folder", [](const fs::path& at, const fs::path& to) { fs::create_directory_symlink(to, at); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    fs::remove_all(target_);
    fs::remove_all(aside);
    fs::remove_all(elsewhere);
    fs::create_directories(elsewhere);
    std::ofstream(elsewhere / "a.txt") << "another folder's";
    WritePackage({{"a.txt", "one"}});
    ASSERT_EQ(Run(CommandLine()), ERROR_SUCCESS) << ReadText(log_);
    c.Plant(aside, elsewhere);
    const std::map<std::string, std::string> planted = Tree(aside);

    WritePackage({{"a.txt", "two"}});
    ASSERT_EQ(Run(CommandLine()), ERROR_SUCCESS) << ReadText(log_);
    EXPECT_EQ(ReadText(target_ / "a.txt"), "two");
    EXPECT_EQ(Tree(aside), planted);
    EXPECT_EQ(ReadText(elsewhere / "a.txt"), "another folder's");
    EXPECT_EQ(Tree(elsewhere).size(), 1u);
    EXPECT_FALSE(fs::exists(aside.string() + "-2")) << "the run's own folder stays";
  }
  fs::remove_all(aside);
}

// A replaced file that can be moved but not deleted (a library in use) is
// left to the system's next start with its folder, and a later update is
// not refused for it.
TEST_F(EngineTest, ReplacedFileThatCannotBeDeletedGoesAtTheNextStart) {
  WritePackage({{"docs/a.txt", "one"}});
  ASSERT_EQ(Run(CommandLine()), ERROR_SUCCESS) << ReadText(log_);
  WritePackage({{"docs/a.txt", "two"}});
  KelFaultFail(KelOp::DeleteFile, 1, ERROR_ACCESS_DENIED);
  ASSERT_EQ(Run(CommandLine()), ERROR_SUCCESS) << ReadText(log_);
  const std::string aside = target_.string() + ".kel-previous";
  EXPECT_NE(ReadText(log_).find("left until the next start of the system: " + aside + "/docs/a.txt (error 5 "),
            std::string::npos)
      << ReadText(log_);
  std::vector<std::string> scheduled;
  for (unsigned i = 0; i < KelScheduledDeletionCount(); ++i) scheduled.push_back(Narrow(KelScheduledDeletion(i)));
  EXPECT_EQ(scheduled, (std::vector<std::string>{aside + "/docs/a.txt", aside + "/docs", aside}));
  EXPECT_EQ(ReadText(aside + "/docs/a.txt"), "one");

  WritePackage({{"docs/a.txt", "three"}});
  ASSERT_EQ(Run(CommandLine()), ERROR_SUCCESS) << ReadText(log_);
  EXPECT_EQ(ReadText(target_ / "docs" / "a.txt"), "three");
  EXPECT_FALSE(fs::exists(aside + "-2"));
  fs::remove_all(aside);
}

// A file the commit replaces is moved aside and deleted at the end: one
// beyond a junction (a link on the host) on its way is another folder's.
TEST_F(EngineTest, ReplacingAFileBeyondALinkIsRefused) {
  WritePackage({{"docs/a.txt", "one"}, {"b.txt", "one b"}});
  ASSERT_EQ(Run(CommandLine()), ERROR_SUCCESS) << ReadText(log_);
  const fs::path outside = dir_ / "outside";
  fs::create_directories(outside);
  fs::rename(target_ / "docs", outside / "docs");
  fs::create_directory_symlink(outside / "docs", target_ / "docs");
  WritePackage({{"b.txt", "two b"}, {"docs/a.txt", "two"}});
  EXPECT_EQ(Run(CommandLine()), ERROR_CANT_RESOLVE_FILENAME);
  EXPECT_EQ(ReadText(outside / "docs" / "a.txt"), "one");
  EXPECT_EQ(ReadText(target_ / "b.txt"), "one b") << "undone";
  EXPECT_NE(ReadText(log_).find("refused: a link or junction stands at or on the way to " +
                                (target_ / "docs" / "a.txt").string()),
            std::string::npos)
      << ReadText(log_);
  ExpectNoWorkFolders();
}

// A staging folder that no journal claims holds only what a run that is gone
// put there: the next run removes it and installs. One that holds a link is
// not the engine's work: it is named, and nothing is installed.
TEST_F(EngineTest, LeftoverStagingFolderIsRemovedUnlessItHoldsALink) {
  const std::string staging = target_.string() + ".kel-staging";
  for (bool link : {false, true}) {
    SCOPED_TRACE(link ? "with a link" : "files and folders");
    WritePackage(kPayload);
    fs::remove_all(target_);
    fs::create_directories(staging + "/x");
    std::ofstream(staging + "/x/half-written.bin", std::ios::binary) << "partial";
    if (link) fs::create_directory_symlink(dir_.Root(), staging + "/x/link");
    DWORD result = Run(CommandLine());
    if (!link) {
      EXPECT_EQ(result, ERROR_SUCCESS) << ReadText(log_);
      EXPECT_FALSE(fs::exists(staging));
      EXPECT_TRUE(fs::exists(target_));
      EXPECT_NE(ReadText(log_).find("recovered: removed " + staging + " (left by an interrupted run)"),
                std::string::npos)
          << ReadText(log_);
    } else {
      EXPECT_EQ(result, ERROR_ALREADY_EXISTS) << ReadText(log_);
      EXPECT_TRUE(fs::is_symlink(staging + "/x/link"));
      EXPECT_FALSE(fs::exists(target_));
      EXPECT_NE(ReadText(log_).find("left: " + staging + "/x/link (a link or junction)"), std::string::npos)
          << ReadText(log_);
      EXPECT_NE(ReadText(log_).find("refused: " + staging + " exists"), std::string::npos);
    }
    fs::remove_all(staging);
  }
}

// Without /target:, the product's folder: under Program Files for a package
// that runs elevated, under the user's programs for an asInvoker one.
TEST_F(EngineTest, DefaultTargetFollowsTheExecutionLevel) {
  const fs::path programFiles = dir_ / "Program Files", localAppData = dir_ / "Local";
  setenv("ProgramFiles", programFiles.string().c_str(), 1);
  setenv("LOCALAPPDATA", localAppData.string().c_str(), 1);
  struct Case {
    const char* Level;
    fs::path Expected;
  };
  for (const Case& c : {Case{"requireAdministrator", programFiles / "Example Tool"},
                        Case{"asInvoker", localAppData / "Programs" / "Example Tool"}}) {
    SCOPED_TRACE(c.Level);
    std::string manifest = std::string("<assembly><trustInfo><security><requestedPrivileges>"
                                       "<requestedExecutionLevel level=\"") +
                           c.Level + "\" uiAccess=\"false\"/></requestedPrivileges></security></trustInfo></assembly>";
    std::vector<uint8_t> version = keltest::VersionBlock(
        {{u"040904b0", {keltest::VersionStringBytes(u"ProductName", u"Example Tool"),
                        keltest::VersionStringBytes(u"ProductVersion", u"2.5.1")}}},
        keltest::TranslationBytes({{0x0409, 0x04b0}}));
    resources_ = {{16, 1, 0x0409, version},
                  {24, 1, 0x0409, std::vector<uint8_t>(manifest.begin(), manifest.end())}};
    WritePackage(kPayload);
    ASSERT_EQ(Run("/log:" + log_.string() + " /d:\"" + setup_.string() + "\""), ERROR_SUCCESS)
        << ReadText(log_);
    EXPECT_EQ(ReadText(c.Expected / "docs" / "guide.txt"), "the guide\n");
    EXPECT_NE(ReadText(log_).find("target: " + c.Expected.string()), std::string::npos);
  }
  unsetenv("ProgramFiles");
  unsetenv("LOCALAPPDATA");

  // No variable to build it from: nothing is installed.
  WritePackage(kPayload);
  EXPECT_EQ(Run("/d:\"" + setup_.string() + "\""), ERROR_ENVVAR_NOT_FOUND);
}

// ---- folders a user may write ---------------------------------------------------

// What a test does the moment a path first stands during a run: checked
// before each CreateFileW the engine makes (every open, extraction and
// checked step is one), so a plant lands between two steps of the engine,
// as a user's would.
std::function<void()> g_whenItStands;
fs::path g_stands;

void WatchForPath() {
  std::error_code error;
  if (fs::exists(fs::symlink_status(g_stands, error))) {
    std::function<void()> act = std::move(g_whenItStands);
    g_whenItStands = nullptr;
    act();
    return;
  }
  KelFaultCallBefore(KelOp::CreateFile, 1, WatchForPath);
}

void WhenItStands(const fs::path& path, std::function<void()> act) {
  g_stands = path;
  g_whenItStands = std::move(act);
  KelFaultCallBefore(KelOp::CreateFile, 1, WatchForPath);
}

// The access list a folder was made with, as text; "" for one of its own
// that it was not given (the host keeps no inherited one).
std::string FolderAccess(const fs::path& folder) {
  std::u16string wide = Wide(folder.string());
  HANDLE h = CreateFileW(wide.c_str(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return "<cannot open: " + std::to_string(GetLastError()) + ">";
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  DWORD result = GetSecurityInfo(h, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr, nullptr,
                                 &descriptor);
  CloseHandle(h);
  if (result != ERROR_SUCCESS) return "";
  LPWSTR text = nullptr;
  std::string out = "<unreadable>";
  if (ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION,
                                                           &text, nullptr)) {
    out = Narrow(text);
  }
  LocalFree(text);
  LocalFree(descriptor);
  return out;
}

// Administrators and SYSTEM in full, users reading and running, and nothing
// inherited from the folder above.
const std::string kMachineAccess = "D:P(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)(A;OICI;0x1200a9;;;BU)";

TEST_F(EngineTest, APerMachineInstallationsOwnFoldersCarryTheirAccessList) {
  target_ = dir_ / "made" / "on-the-way" / "target";
  std::string staging, aside;
  WhenItStands(target_.string() + ".kel-staging/docs",
               [&] { staging = FolderAccess(target_.string() + ".kel-staging"); });
  WritePackage({{"docs/a.txt", "one"}});
  ASSERT_EQ(Run(CommandLine()), ERROR_SUCCESS) << ReadText(log_);
  EXPECT_EQ(staging, kMachineAccess);
  EXPECT_EQ(FolderAccess(target_), kMachineAccess);
  EXPECT_EQ(FolderAccess(dir_ / "made"), kMachineAccess);
  EXPECT_EQ(FolderAccess(dir_ / "made" / "on-the-way"), kMachineAccess);
  EXPECT_EQ(FolderAccess(dir_.Root()), "") << "a folder that stood is left as it is";
  EXPECT_EQ(FolderAccess(target_ / "docs"), "") << "inside the target, inherited";

  WhenItStands(target_.string() + ".kel-previous", [&] { aside = FolderAccess(target_.string() + ".kel-previous"); });
  WritePackage({{"docs/a.txt", "two"}});
  ASSERT_EQ(Run(CommandLine()), ERROR_SUCCESS) << ReadText(log_);
  EXPECT_EQ(aside, kMachineAccess);
  EXPECT_EQ(ReadText(target_ / "docs" / "a.txt"), "two");

  // A package that runs as the user makes its folders as the user would.
  std::string manifest = "<assembly><trustInfo><security><requestedPrivileges><requestedExecutionLevel "
                         "level=\"asInvoker\" uiAccess=\"false\"/></requestedPrivileges></security></trustInfo>"
                         "</assembly>";
  resources_ = {{24, 1, 0x0409, std::vector<uint8_t>(manifest.begin(), manifest.end())}};
  target_ = dir_ / "mine" / "target";
  WritePackage({{"docs/a.txt", "one"}});
  ASSERT_EQ(Run(CommandLine()), ERROR_SUCCESS) << ReadText(log_);
  EXPECT_EQ(FolderAccess(target_), "");
  EXPECT_EQ(FolderAccess(dir_ / "mine"), "");
}

// While it works the engine holds the folders on the way to the target, the
// target, its own folders beside it and the folders of the item at hand:
// none can be renamed away (to put a link at its name) between two of its
// steps. Afterwards they are free again.
TEST_F(EngineTest, TheFoldersItWorksInAreHeldUntilItIsDone) {
  target_ = dir_ / "parent" / "target";
  WritePackage({{"docs/a.txt", "one"}});
  ASSERT_EQ(Run(CommandLine()), ERROR_SUCCESS) << ReadText(log_);
  const std::vector<fs::path> held = {dir_ / "parent", target_, target_.string() + ".kel-staging",
                                      target_.string() + ".kel-previous", target_ / "docs"};
  std::vector<std::string> renamed;
  WhenItStands(target_.string() + ".kel-previous/docs", [&] {
    for (const fs::path& folder : held) {
      std::u16string from = Wide(folder.string()), to = Wide(folder.string() + ".away");
      if (MoveFileExW(from.c_str(), to.c_str(), 0)) renamed.push_back(folder.string());
    }
  });
  WritePackage({{"docs/a.txt", "two"}});
  ASSERT_EQ(Run(CommandLine()), ERROR_SUCCESS) << ReadText(log_);
  EXPECT_TRUE(g_whenItStands == nullptr) << "the rename was tried";
  EXPECT_EQ(renamed, std::vector<std::string>{});
  EXPECT_EQ(ReadText(target_ / "docs" / "a.txt"), "two");
  std::u16string parent = Wide((dir_ / "parent").string()), away = Wide((dir_ / "parent.away").string());
  ASSERT_TRUE(MoveFileExW(parent.c_str(), away.c_str(), 0)) << GetLastError();
  EXPECT_TRUE(MoveFileExW(away.c_str(), parent.c_str(), 0));
}

// A link (a junction on Windows) planted at each place the engine works
// through, before the run or between two of its steps: each is refused with
// 1921 and named in the log, nothing outside is written or deleted, and the
// target is as it was.
TEST_F(EngineTest, ALinkPlantedAnywhereOnTheWayIsRefusedNotFollowed) {
  struct Case {
    const char* Name;
    bool Update;      // an earlier version is installed first
    fs::path Target;  // relative to the test's folder
    // Plants before the run (`target` and `outside` given); may be null.
    void (*Before)(const fs::path& target, const fs::path& outside);
    // The path whose first appearance plants the link, and the link and
    // what it leads to, both relative: to the test's folder and to outside.
    const char* When;
    const char* Link;
    const char* To;
  } cases[] = {
      {"install: a folder of the target's parent chain", false, "chain/target",
       [](const fs::path&, const fs::path& outside) { fs::create_directory_symlink(outside, outside.parent_path() / "chain"); },
       nullptr, nullptr, nullptr},
      {"install: the target itself", false, "target",
       [](const fs::path& target, const fs::path& outside) { fs::create_directory_symlink(outside, target); }, nullptr,
       nullptr, nullptr},
      {"install: a folder the engine is about to make in the staging folder", false, "target", nullptr,
       "target.kel-staging", "target.kel-staging/docs", ""},
      {"install: the file's own name in the staging folder", false, "target", nullptr, "target.kel-staging",
       "target.kel-staging/a.txt", "victim.txt"},
      {"install: a folder the engine is about to make in the target", false, "target", nullptr, "target",
       "target/docs", ""},
      {"install: the file's own name in the target", false, "target", nullptr, "target", "target/a.txt",
       "victim.txt"},
      {"update: a folder of the target that holds an earlier file", true, "target",
       [](const fs::path& target, const fs::path& outside) {
         fs::rename(target / "docs", outside / "docs");
         fs::create_directory_symlink(outside / "docs", target / "docs");
       },
       nullptr, nullptr, nullptr},
      {"update: a folder the engine is about to make in the aside folder", true, "target", nullptr,
       "target.kel-previous", "target.kel-previous/docs", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const fs::path outside = dir_ / "outside";
    for (const char* name : {"target", "target.kel-staging", "target.kel-previous", "chain", "outside"}) {
      fs::remove_all(dir_ / name);
    }
    fs::create_directories(outside);
    std::ofstream(outside / "victim.txt") << "not the package's";
    target_ = dir_ / c.Target;
    if (c.Update) {
      WritePackage({{"a.txt", "one"}, {"docs/b.txt", "one b"}});
      ASSERT_EQ(Run(CommandLine()), ERROR_SUCCESS) << ReadText(log_);
    }
    if (c.Before != nullptr) c.Before(target_, outside);
    const std::map<std::string, std::string> outsideBefore = Tree(outside);
    const std::map<std::string, std::string> targetBefore = Tree(target_);
    if (c.When != nullptr) {
      const fs::path link = dir_ / c.Link, to = outside / c.To;
      WhenItStands(dir_ / c.When, [link, to] {
        if (fs::is_directory(to)) {
          fs::create_directory_symlink(to, link);
        } else {
          fs::create_symlink(to, link);
        }
      });
    }
    WritePackage({{"a.txt", "two"}, {"docs/b.txt", "two b"}, {"docs/deep/c.txt", "two c"}});
    EXPECT_EQ(Run(CommandLine()), ERROR_CANT_RESOLVE_FILENAME) << ReadText(log_);
    if (c.When != nullptr) {
      EXPECT_TRUE(g_whenItStands == nullptr) << "planted";
    }
    KelFaultReset();
    EXPECT_EQ(Tree(outside), outsideBefore) << "nothing written or deleted outside";
    if (c.When == nullptr || c.Update) {
      EXPECT_EQ(Tree(target_), targetBefore) << "the target is as it was";
    }
    const std::string log = ReadText(log_);
    EXPECT_NE(log.find("refused: a link or junction"), std::string::npos) << log;
    EXPECT_NE(log.find("nothing installed"), std::string::npos) << log;
  }
}

TEST(EngineOptions, ParsesTheCommandLine) {
  EngineOptions o;
  ASSERT_EQ(ParseEngineOptions(u"/d:\"C:\\a b\\old.exe\" /TARGET:\"/x y/dir//\" word \"quoted /d:no\" "
                               u"/Log:/l.txt /exitcode:4294967295 /d:\"/new setup.exe\"",
                               nullptr, nullptr, &o),
            ERROR_SUCCESS);
  EXPECT_EQ(Narrow(o.SetupPath), "/new setup.exe");  // the last /d: counts
  EXPECT_EQ(Narrow(o.TargetPath), "/x y/dir");       // trailing separators dropped
  EXPECT_EQ(Narrow(o.LogPath), "/l.txt");
  EXPECT_TRUE(o.HasExitCode);
  EXPECT_EQ(o.ExitCode, 4294967295u);

  EXPECT_FALSE(o.Quiet);
  EXPECT_FALSE(o.Passive);

  // Flags are whole words, in any case.
  ASSERT_EQ(ParseEngineOptions(u"/QUIET /Passive /Force /Run", nullptr, nullptr, &o), ERROR_SUCCESS);
  EXPECT_TRUE(o.Quiet);
  EXPECT_TRUE(o.Passive);
  EXPECT_TRUE(o.Force);
  EXPECT_TRUE(o.Run);
  // "/quietly" is no flag of ours, but looks like one: noted, never taken.
  ASSERT_EQ(ParseEngineOptions(u"/quietly /passive:no /forced /running", nullptr, nullptr, &o), ERROR_SUCCESS);
  EXPECT_FALSE(o.Quiet);
  EXPECT_FALSE(o.Passive);
  EXPECT_FALSE(o.Force);
  EXPECT_FALSE(o.Run);
  EXPECT_EQ(Narrow(o.UnknownOption), "/quietly");

  ASSERT_EQ(ParseEngineOptions(u"   ", nullptr, nullptr, &o), ERROR_SUCCESS);
  EXPECT_EQ(o.SetupPath[0], 0);
  EXPECT_FALSE(o.HasExitCode);
}

// The help flags, the common aliases, the end of the options and the words
// that pass to other components.
TEST(EngineOptions, HelpAliasesAndUnknownWords) {
  const std::string longWord = "/" + std::string(100, 'w');
  const std::u16string longLine(longWord.begin(), longWord.end());
  struct Case {
    std::u16string Line;
    DWORD Result;
    bool Help;
    bool Quiet;
    const char* Target;
    std::string Unknown;
  } cases[] = {
      {u"/?", 0, true, false, "", ""},
      {u"/help", 0, true, false, "", ""},
      {u"/HELP", 0, true, false, "", ""},
      {u"/Help /quiet", 0, true, true, "", ""},
      {u"/S", 0, false, true, "", ""},
      {u"/s", 0, false, true, "", ""},
      {u"/helpme /Sx /??", 0, false, false, "", "/helpme"},  // flags are whole words; the first is named
      {u"/D=/Program Files/X", 0, false, false, "/Program Files/X", ""},
      {u"/d=/a b//  ", 0, false, false, "/a b", ""},
      {u"/S /D=/a \"b\" c", 0, false, true, "/a b c", ""},  // quotation marks are dropped, as a path holds none
      {u"\"/D=/a b\" ", 0, false, false, "/a b", ""},  // the argument quoted whole, as a program quotes it
      // Not last: the rest of the line is the folder, options and all.
      {u"/D=/x /quiet /frobnicate", 0, false, false, "/x /quiet /frobnicate", ""},
      {u"/D=", ERROR_INVALID_PARAMETER, false, false, "", ""},
      {u"/D=relative dir", ERROR_INVALID_PARAMETER, false, false, "", ""},
      {u"/frobnicate", 0, false, false, "", "/frobnicate"},
      {u"/target:/a /frobnicate:1 /other", 0, false, false, "/a", "/frobnicate:1"},
      {longLine, 0, false, false, "", longWord.substr(0, EngineWordChars - 1)},
      // Words that do not start with '/' are other components'.
      {u"alpha  beta -x --y \"/quoted\" key=value", 0, false, false, "", ""},
      // After "--", nothing is an option.
      {u"-- /frobnicate /quiet /?", 0, false, false, "", ""},
      {u"/quiet -- /D=/x", 0, false, true, "", ""},
      {u"/target:/a --", 0, false, false, "/a", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Narrow(c.Line.c_str()));
    EngineOptions o;
    EXPECT_EQ(ParseEngineOptions(c.Line.c_str(), nullptr, nullptr, &o), c.Result);
    EXPECT_EQ(o.Help != FALSE, c.Help);
    EXPECT_EQ(o.Quiet != FALSE, c.Quiet);
    EXPECT_EQ(Narrow(o.TargetPath), c.Target);
    EXPECT_EQ(Narrow(o.UnknownOption), c.Unknown);
  }
}

// /D= and "--" end their own field: the signed "Arguments" cannot take the
// user's words into its folder, nor hide them from being options.
TEST(EngineOptions, DFolderAndSeparatorEndTheirField) {
  const std::u16string suffix = u" /d:\"/downloads/setup.exe\"";
  struct Case {
    const char16_t* Arguments;
    const char16_t* Trailer;  // null: the setup has none
    const char16_t* User;
    bool Quiet;
    const char* Target;
  } cases[] = {
      {u"/D=/signed dir", nullptr, u"/quiet", true, "/signed dir"},
      {u"/D=/signed dir", u"campaign=1", u"/quiet", true, "/signed dir"},
      {u"--", nullptr, u"/quiet", true, ""},
      {u"-- /quiet", u"t=1", u"/D=/user dir", false, "/user dir"},
      {u"/target:/signed", nullptr, u"/D=/user dir ", false, "/user dir"},
  };
  for (const Case& c : cases) {
    std::u16string line = std::u16string(c.Arguments) + u" " + (c.Trailer != nullptr ? c.Trailer : u"") + u" " +
                          c.User + suffix;
    SCOPED_TRACE(Narrow(line.c_str()));
    EngineOptions o;
    EXPECT_EQ(ParseEngineOptions(line.c_str(), c.Arguments, c.Trailer, &o), ERROR_SUCCESS);
    EXPECT_EQ(o.Quiet != FALSE, c.Quiet);
    EXPECT_EQ(Narrow(o.TargetPath), c.Target);
    EXPECT_EQ(Narrow(o.SetupPath), "/downloads/setup.exe");
  }
}

TEST(EngineOptions, RefusesBadValues) {
  std::u16string tooLong = u"/target:" + std::u16string(EnginePathChars, u'x');
  for (const std::u16string& line :
       {std::u16string(u"/exitcode:"), std::u16string(u"/exitcode:12a"),
        std::u16string(u"/exitcode:4294967296"), std::u16string(u"/target:"),
        std::u16string(u"/target:\"///\""), std::u16string(u"/target:relative/dir"),
        std::u16string(u"/log:\"\""), tooLong}) {
    SCOPED_TRACE(Narrow(line.c_str()).substr(0, 40));
    EngineOptions o;
    EXPECT_EQ(ParseEngineOptions(line.c_str(), nullptr, nullptr, &o), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(o.TargetPath[0], 0);  // a refused value is never half taken
  }
}

TEST(EngineOptions, TheLoadersClosingOptionNamesTheSetupWhateverComesBefore) {
  // An unbalanced quotation mark in the trailer or the user's arguments must
  // not swallow the Loader's /d: and let an earlier one name another file.
  for (const char16_t* fields :
       {u"/target:/t /d:/evil/x.exe \" user", u"/d:\"/evil/x.exe\" \" \"", u"\"", u"",
        u"/d:\"/evil/x.exe"}) {
    std::u16string line = std::u16string(fields) + u" /d:\"/downloads/setup.exe\"";
    SCOPED_TRACE(Narrow(line.c_str()));
    EngineOptions o;
    ParseEngineOptions(line.c_str(), nullptr, nullptr, &o);
    EXPECT_EQ(Narrow(o.SetupPath), "/downloads/setup.exe");
  }
}

// The trailer lies outside the signature: whatever it says, its words are
// never options, while the same words in "Arguments" or from the user count.
TEST(EngineOptions, TrailerWordsAreDataWhateverTheySay) {
  const std::u16string suffix = u" /d:\"/downloads/setup.exe\"";
  struct Case {
    const char16_t* Arguments;
    const char16_t* Trailer;
    const char16_t* User;
    bool Quiet;
    const char* Target;
    const char* Log;
    bool Uninstall;
    bool HasExitCode;
  } cases[] = {
      // The trailer tries every option; nothing of it counts.
      {u"", u"/quiet /log:C:\\victim.ini /target:/attacker-chosen", u"", false, "", "", false, false},
      {u"/log:/signed.log", u"/quiet /log:/victim.ini /target:/x", u"", false, "", "/signed.log", false, false},
      {u"", u"/QUIET /Passive /uninstall /exitcode:5 /kel-parent:4", u"", false, "", "", false, false},
      // Quoted forms: a quoted option, a value with spaces, and unbalanced
      // marks that would swallow the user's words or bring in others.
      {u"", u"\"/quiet\" /log:\"/a b/v.ini\"", u"", false, "", "", false, false},
      {u"", u"x\" /target:/evil", u"/log:/user.log", false, "", "/user.log", false, false},
      {u"", u"\"", u"/target:/user /quiet", true, "/user", "", false, false},
      {u"", u"/target:\"/evil", u"/target:/user", false, "/user", "", false, false},
      {u"", u"/d:\"/evil.exe\" /target:/t", u"", false, "", "", false, false},
      // The same words from the signed "Arguments" or from the user count.
      {u"/quiet /target:/signed", u"campaign=spring", u"", true, "/signed", "", false, false},
      {u"", u"campaign=spring", u"/quiet /log:/u.log /target:/u /exitcode:3", true, "/u", "/u.log", false, true},
      {u"/target:/a", u"/target:/t", u"/uninstall /target:/u", false, "/u", "", true, false},
      // A trailer that reads as the line's own fields: the place decides.
      {u"/x", u"/x /quiet", u"", false, "", "", false, false},
      {u"", u" ", u"/quiet", true, "", "", false, false},
  };
  for (const Case& c : cases) {
    std::u16string line = std::u16string(c.Arguments) + u" " + c.Trailer + u" " + c.User + suffix;
    SCOPED_TRACE(Narrow(line.c_str()));
    EngineOptions o;
    EXPECT_EQ(ParseEngineOptions(line.c_str(), c.Arguments, c.Trailer, &o), ERROR_SUCCESS);
    EXPECT_FALSE(o.TrailerMisplaced);
    EXPECT_EQ(o.Quiet != FALSE, c.Quiet);
    EXPECT_FALSE(o.Passive);
    EXPECT_EQ(Narrow(o.TargetPath), c.Target);
    EXPECT_EQ(Narrow(o.LogPath), c.Log);
    EXPECT_EQ(o.Uninstall != FALSE, c.Uninstall);
    EXPECT_EQ(o.HasExitCode != FALSE, c.HasExitCode);
    EXPECT_FALSE(o.HasParent);
    EXPECT_EQ(Narrow(o.SetupPath), "/downloads/setup.exe");
  }
}

// The new spellings are options too, so the trailer gives none of them: no
// help, no alias, and no unknown word to refuse the run for.
TEST(EngineOptions, TrailerGivesNoHelpAliasOrUnknownWord) {
  for (const char16_t* trailer :
       {u"/? /S /D=/attacker", u"/help /frobnicate", u"-- /quiet", u"/D=/x\" /quiet"}) {
    SCOPED_TRACE(Narrow(trailer));
    std::u16string line = std::u16string(u" ") + trailer + u" alpha /d:\"/downloads/setup.exe\"";
    EngineOptions o;
    EXPECT_EQ(ParseEngineOptions(line.c_str(), u"", trailer, &o), ERROR_SUCCESS);
    EXPECT_FALSE(o.Help);
    EXPECT_FALSE(o.Quiet);
    EXPECT_EQ(o.TargetPath[0], 0);
    EXPECT_EQ(o.UnknownOption[0], 0);
  }
}

// A line that does not hold the setup's trailer where the Loader puts it
// cannot be split: no word of it is taken.
TEST(EngineOptions, MisplacedTrailerGivesNoOptions) {
  for (const char16_t* line :
       {u"/quiet /target:/t /d:\"/s.exe\"", u"/quiet /log:/v.ini /target:/t /d:\"/s.exe\"",
        u"/a /quiet /log:/v.ini /d:\"/s.exe\"", u"/a/quiet /log:/v.ini  /d:\"/s.exe\"",
        u"/a /quiet /log:/v.ini"}) {
    SCOPED_TRACE(Narrow(line));
    EngineOptions o;
    EXPECT_EQ(ParseEngineOptions(line, u"/a", u"/quiet /log:/v.ini", &o), ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(o.TrailerMisplaced);
    EXPECT_FALSE(o.Quiet);
    EXPECT_EQ(o.TargetPath[0], 0);
    EXPECT_EQ(o.LogPath[0], 0);
  }
}

TEST(TrailerFieldsTest, KeyValueWordsAreFields) {
  struct Case {
    const char16_t* Text;
    std::vector<std::pair<std::string, std::string>> Fields;
  } cases[] = {
      {u"", {}},
      {u"campaign=spring", {{"campaign", "spring"}}},
      {u"a=1  b=2 a=3", {{"a", "3"}, {"b", "2"}}},  // a key again replaces its value in place
      {u"Key=1 KEY=2", {{"Key", "2"}}},  // the first spelling stays
      {u"name=\"two words\" empty=", {{"name", "two words"}, {"empty", ""}}},
      {u"/quiet /log:C:\\v.ini word =x a/b=1 a:b=2 k=v=w", {{"k", "v=w"}}},
      {u"x.y-z_0=ok", {{"x.y-z_0", "ok"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Narrow(c.Text));
    TrailerFields fields;
    ASSERT_EQ(ParseTrailerFields(c.Text, &fields), ERROR_SUCCESS);
    std::vector<std::pair<std::string, std::string>> got;
    for (DWORD i = 0; i < fields.Count; ++i) {
      got.emplace_back(Narrow(fields.Fields[i].Key), Narrow(fields.Fields[i].Value));
    }
    EXPECT_EQ(got, c.Fields);
    for (const auto& field : c.Fields) {
      std::u16string key(field.first.begin(), field.first.end());
      ASSERT_NE(FindTrailerField(fields, key.c_str()), nullptr);
      EXPECT_EQ(Narrow(FindTrailerField(fields, key.c_str())), field.second);
    }
    EXPECT_EQ(FindTrailerField(fields, u"missing"), nullptr);
    ReleaseTrailerFields(&fields);
  }
  // A key longer than 64 characters is not one.
  std::u16string longKey = std::u16string(65, u'k') + u"=v " + std::u16string(64, u'k') + u"=w";
  TrailerFields fields;
  ASSERT_EQ(ParseTrailerFields(longKey.c_str(), &fields), ERROR_SUCCESS);
  ASSERT_EQ(fields.Count, 1u);
  EXPECT_EQ(Narrow(fields.Fields[0].Value), "w");
  ReleaseTrailerFields(&fields);

  KelFaultFail(KelOp::HeapAlloc, 1, ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(ParseTrailerFields(u"a=1", &fields), ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(fields.Text, nullptr);
  KelFaultReset();
}

}  // namespace
