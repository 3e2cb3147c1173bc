// The engine SDK's C API over the POSIX platform layer: a minimal PE32 file
// whose .kelarch section holds a package archive stands in for the setup,
// and the walk itself is C (sdk_walk.c).
#include "sdk_walk.h"

#include "kel/archive_writer.h"
#include "kel/fault.h"
#include "kel/manifest.h"
#include "kel/platform.h"
#include "payload_archive.h"
#include "pe_builder.h"
#include "sha256_hex.h"
#include "test_manifest.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::u16string Wide(const std::string& text) {
  std::u16string out;
  for (unsigned char c : text) out += static_cast<char16_t>(c);  // ASCII in these tests
  return out;
}

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Item {
  std::string Path;
  std::string Data;
  DWORD Attributes = 0;
  bool Folder = false;
};

constexpr FILETIME kTime = {0x12345670u, 0x01DA0000u};

const std::vector<Item> kPayload = {
    {"docs", "", 0, true},
    {"docs/big.txt", std::string(200000, 'b')},  // several chunks
    {"docs/deep/note.txt", "note\n"},            // its folder made on the way
    {"readme.txt", "read me\n", FILE_ATTRIBUTE_READONLY},
    {"hidden.txt", "hidden\n", FILE_ATTRIBUTE_HIDDEN},
    {"empty.txt", ""},
};

class SdkTest : public ::testing::Test {
 protected:
  void SetUp() override { KelFaultReset(); }
  void TearDown() override { KelFaultReset(); }

  // Version 2, each file with its hash, as kelpack writes it.
  static std::string Manifest(const std::vector<Item>& items) {
    std::vector<ManifestLine> lines;
    uint64_t id = 1;
    for (const Item& item : items) {
      lines.push_back(item.Folder ? keltest::FolderLine(item.Path, item.Attributes)
                                  : keltest::FileLine(id++, item.Path, item.Data, item.Attributes));
    }
    return keltest::ManifestText(lines);
  }

  // The setup: the manifest (or `manifest`) and the entries of `entries`
  // (default: one per file of `items`, ids from 1), as its .kelarch section.
  void WriteSetup(const std::vector<Item>& items, const std::string* manifest = nullptr,
                  const std::vector<Item>* entries = nullptr, const char* section = ".kelarch") {
    std::string text = manifest != nullptr ? *manifest : Manifest(items);
    std::vector<keltest::PayloadFile> files;
    uint64_t id = 1;
    for (const Item& item : entries != nullptr ? *entries : items) {
      if (!item.Folder) files.push_back({id++, &item.Data, item.Attributes});
    }
    std::vector<uint8_t> bytes = keltest::PayloadArchive(dir_ / "arch.kla", text, files, kTime);
    ASSERT_FALSE(bytes.empty());
    std::vector<uint8_t> image = keltest::ImageWithSection(section, bytes);
    std::ofstream(setup_, std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    // The engine runs in the Loader's process, whose image is the setup.
    std::u16string wide = Wide(setup_.string());
    KelSetModuleImage(wide.c_str());
  }

  KelResult Walk(WalkRun* run) {
    std::u16string setup = Wide(setup_.string());
    std::u16string target = Wide(target_.string());
    return WalkInstall(setup.c_str(), target.c_str(), run);
  }

  DWORD Attributes(const fs::path& path) {
    std::u16string wide = Wide(path.string());
    return GetFileAttributesW(wide.c_str());
  }

  // Every file and folder below the target, temporary files included.
  std::vector<std::string> Listing() {
    std::vector<std::string> names;
    if (!fs::exists(target_)) return names;
    for (const auto& entry : fs::recursive_directory_iterator(target_)) {
      names.push_back(fs::relative(entry.path(), target_).string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  keltest::TempDir dir_{"sdk"};
  fs::path setup_ = dir_ / "setup.exe";
  fs::path target_ = dir_ / "target";
};

TEST_F(SdkTest, InstallsEveryItemWithTimeAttributesAndProgress) {
  WriteSetup(kPayload);
  // Twice: the second run replaces the first's files, read-only and hidden included.
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    WalkRun run = {};
    KelResult result = Walk(&run);
    ASSERT_EQ(result, KEL_OK) << KelResultName(result);
    EXPECT_EQ(run.Items, kPayload.size());
    EXPECT_EQ(run.Info.Files, 5u);
    EXPECT_EQ(run.Info.Folders, 1u);
    EXPECT_EQ(run.Info.TotalBytes, 200000u + 5 + 8 + 7);
    EXPECT_TRUE(run.Monotonic);
    EXPECT_EQ(run.LastPayloadBytes, run.Info.TotalBytes);
    EXPECT_GE(run.Calls, 4u + 3u);  // big.txt in four chunks, one per other non-empty file
    for (const Item& item : kPayload) {
      SCOPED_TRACE(item.Path);
      fs::path installed = target_ / item.Path;
      if (item.Folder) {
        EXPECT_TRUE(fs::is_directory(installed));
        continue;
      }
      EXPECT_EQ(ReadText(installed), item.Data);
      EXPECT_EQ(Attributes(installed) & ~(FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NORMAL), item.Attributes);
      std::u16string wide = Wide(installed.string());
      HANDLE file = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
      ASSERT_NE(file, INVALID_HANDLE_VALUE);
      FILETIME written = {};
      EXPECT_TRUE(GetFileTime(file, nullptr, nullptr, &written));
      CloseHandle(file);
      EXPECT_EQ(written.dwLowDateTime, kTime.dwLowDateTime);
      EXPECT_EQ(written.dwHighDateTime, kTime.dwHighDateTime);
    }
  }
  EXPECT_EQ(Listing().size(), 7u);  // six items and the folder made on the way; no temporary file
}

// A cancel half-way through a file that replaces an earlier one: 1223, the
// earlier file as it was, the files before it installed, nothing temporary.
TEST_F(SdkTest, CancelLeavesTheFileInProgressAsItWas) {
  WriteSetup(kPayload);
  fs::create_directories(target_ / "docs");
  std::ofstream(target_ / "docs" / "big.txt") << "earlier\n";
  WalkRun run = {};
  run.CancelAtCall = 2;  // big.txt's second chunk
  EXPECT_EQ(Walk(&run), KEL_RESULT_CANCELLED);
  EXPECT_EQ(run.FailedIndex, 1u);
  EXPECT_EQ(ReadText(target_ / "docs" / "big.txt"), "earlier\n");
  EXPECT_EQ(Listing(), (std::vector<std::string>{"docs", "docs/big.txt"}));
}

// Skipped files are counted as done but not written; a file neither
// extracted nor skipped is skipped by the next step.
TEST_F(SdkTest, SkippedItemIsNotWrittenAndTheWalkGoesOn) {
  WriteSetup(kPayload);
  WalkRun run = {};
  run.SkipIndex = 2;  // docs/big.txt
  ASSERT_EQ(Walk(&run), KEL_OK);
  EXPECT_FALSE(fs::exists(target_ / "docs" / "big.txt"));
  EXPECT_EQ(ReadText(target_ / "readme.txt"), "read me\n");
  EXPECT_EQ(run.LastPayloadBytes, run.Info.TotalBytes);

  std::u16string setup = Wide(setup_.string());
  KelPayload* payload = nullptr;
  ASSERT_EQ(KelOpenPayload(setup.c_str(), &payload), KEL_OK);
  KelItem item;
  ASSERT_EQ(KelNextItem(payload, &item), KEL_OK);  // docs
  ASSERT_EQ(KelNextItem(payload, &item), KEL_OK);  // docs/big.txt, left alone
  ASSERT_EQ(KelNextItem(payload, &item), KEL_OK);
  EXPECT_STREQ(item.Path, "docs/deep/note.txt");
  EXPECT_EQ(item.Size, 5u);
  ASSERT_TRUE(item.HasSha256);
  BYTE expected[32];
  ASSERT_TRUE(keltest::Sha256Of("note\n", expected));
  EXPECT_EQ(std::vector<uint8_t>(item.Sha256, item.Sha256 + 32), std::vector<uint8_t>(expected, expected + 32));
  EXPECT_EQ(item.LastWriteTime, (uint64_t{kTime.dwHighDateTime} << 32) | kTime.dwLowDateTime);
  EXPECT_EQ(KelSkipItem(payload), KEL_OK);
  std::u16string out = Wide((dir_ / "note.txt").string());
  EXPECT_EQ(KelExtractItem(payload, out.c_str()), KEL_RESULT_INVALID_PARAMETER);  // skipped already
  KelClosePayload(payload);
}

// Packages that disagree with themselves are refused: at the open when the
// manifest is wrong, at the file when its entry is; nothing of that file is
// written.
TEST_F(SdkTest, RefusesPackagesThatDisagreeWithThemselves) {
  std::vector<Item> one = {{"a.txt", "alpha\n"}, {"b.txt", "beta\n"}};
  std::vector<Item> shorter = {{"a.txt", "alpha\n"}, {"b.txt", "bet"}};
  std::vector<Item> fewer = {{"a.txt", "alpha\n"}};
  std::vector<Item> changed = {{"a.txt", "alpha\n"}, {"b.txt", "Beta\n"}};  // the same size
  std::string unsafe = "KEL-MANIFEST 1\n0x0000000000000001\t6\t0x00000000\t../a.txt\n";
  std::string malformed = "KEL-MANIFEST 3\n";
  struct Case {
    const char* Name;
    const std::string* Manifest;
    const std::vector<Item>* Entries;
    KelResult Result;
    KelU32 Items;  // handed out before the refusal
  } cases[] = {
      {"a path that escapes the target", &unsafe, nullptr, KEL_RESULT_INVALID_DATA, 0},
      {"a malformed manifest", &malformed, nullptr, KEL_RESULT_INVALID_DATA, 0},
      {"an entry shorter than its line", nullptr, &shorter, KEL_RESULT_INVALID_DATA, 1},
      {"fewer entries than files", nullptr, &fewer, KEL_RESULT_INVALID_DATA, 1},
      {"a file whose bytes differ from its hash", nullptr, &changed, KEL_RESULT_DATA_ERROR, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    fs::remove_all(target_);
    WriteSetup(one, c.Manifest, c.Entries);
    WalkRun run = {};
    EXPECT_EQ(Walk(&run), c.Result);
    EXPECT_EQ(run.Items, c.Items);
    EXPECT_FALSE(fs::exists(target_ / "b.txt"));
    EXPECT_FALSE(fs::exists(dir_ / "a.txt"));
  }
}

TEST_F(SdkTest, OpenRefusesWhatIsNotTheRunningSetupsPayload) {
  WriteSetup(kPayload, nullptr, nullptr, ".other");
  std::u16string setup = Wide(setup_.string());
  KelPayload* payload = reinterpret_cast<KelPayload*>(1);
  EXPECT_EQ(KelOpenPayload(setup.c_str(), &payload), KEL_RESULT_NOT_FOUND);
  EXPECT_EQ(payload, nullptr);

  WriteSetup(kPayload);
  fs::copy_file(setup_, dir_ / "copy.exe");
  std::u16string copy = Wide((dir_ / "copy.exe").string());
  EXPECT_EQ(KelOpenPayload(copy.c_str(), &payload), KEL_RESULT_NOT_RUNNING_SETUP);
  std::u16string missing = Wide((dir_ / "missing.exe").string());
  EXPECT_EQ(KelOpenPayload(missing.c_str(), &payload), KelResult{ERROR_FILE_NOT_FOUND});
  EXPECT_EQ(KelOpenPayload(nullptr, &payload), KEL_RESULT_INVALID_PARAMETER);
}

// A folder where a file goes is refused and left; the walk stops there.
TEST_F(SdkTest, FolderWhereAFileGoesIsRefused) {
  WriteSetup(kPayload);
  fs::create_directories(target_ / "readme.txt");
  WalkRun run = {};
  EXPECT_EQ(Walk(&run), KEL_RESULT_DIRECTORY);
  EXPECT_EQ(run.FailedIndex, 3u);
  EXPECT_TRUE(fs::is_directory(target_ / "readme.txt"));
}

TEST_F(SdkTest, CommandLineIsTheEnginesReading) {
  KelCommandLine options;
  std::string setup = "/tmp/x/setup.exe";
  std::u16string line = Wide("/TARGET:\"/opt/a b\" /d:\"/tmp/other.exe\" /exitcode:7 /d:\"" + setup + "\"");
  ASSERT_EQ(KelParseCommandLine(line.c_str(), &options), KEL_OK);
  EXPECT_EQ(std::u16string(options.SetupPath), Wide(setup));
  EXPECT_EQ(std::u16string(options.TargetPath), u"/opt/a b");
  EXPECT_EQ(options.LogPath[0], 0);
  EXPECT_TRUE(options.HasExitCode);
  EXPECT_EQ(options.ExitCode, 7u);
  std::u16string relative = u"/target:relative /d:\"/tmp/s.exe\"";
  EXPECT_EQ(KelParseCommandLine(relative.c_str(), &options), KEL_RESULT_INVALID_PARAMETER);
  EXPECT_EQ(options.TargetPath[0], 0);
  EXPECT_EQ(std::u16string(options.SetupPath), u"/tmp/s.exe");
}

// Other setups' spellings count; an option the SDK does not know is the
// engine's own to read, never an error.
TEST_F(SdkTest, CommandLineTakesTheCommonAliasesAndPassesOverOtherOptions) {
  KelCommandLine options;
  std::u16string line = u"/S /my-engine-option:1 /? /D=/opt/a b /quiet /d:\"/tmp/s.exe\"";
  ASSERT_EQ(KelParseCommandLine(line.c_str(), &options), KEL_OK);
  EXPECT_TRUE(options.Quiet);
  EXPECT_TRUE(options.Help);
  EXPECT_EQ(std::u16string(options.TargetPath), u"/opt/a b /quiet");  // /D= runs to the end
  EXPECT_EQ(std::u16string(options.SetupPath), u"/tmp/s.exe");
  line = u"/frobnicate -- /quiet";
  ASSERT_EQ(KelParseCommandLine(line.c_str(), &options), KEL_OK);
  EXPECT_FALSE(options.Quiet);
  EXPECT_FALSE(options.Help);
}

// The trailer is data: its words are no options of KelParseCommandLine,
// and KelReadTrailer hands out its key=value fields.
TEST_F(SdkTest, TrailerIsDataNotOptions) {
  WriteSetup({{"a.txt", "a"}});
  KelTrailer* trailer = nullptr;
  std::u16string setup = Wide(setup_.string());
  ASSERT_EQ(KelReadTrailer(setup.c_str(), &trailer), KEL_OK);
  EXPECT_EQ(std::u16string(KelGetTrailerText(trailer)), u"");
  EXPECT_EQ(KelGetTrailerFieldCount(trailer), 0u);
  KelCloseTrailer(trailer);

  const std::string text = "/quiet /target:/attacker campaign=spring Source=\"mirror 2\"";
  {
    std::ofstream out(setup_, std::ios::binary | std::ios::app);
    out << std::string(70000, '\0') << "<|" << text << "|>";
  }
  KelSetModuleImage(setup.c_str());
  ASSERT_EQ(KelReadTrailer(setup.c_str(), &trailer), KEL_OK);
  EXPECT_EQ(std::u16string(KelGetTrailerText(trailer)), Wide(text));
  ASSERT_EQ(KelGetTrailerFieldCount(trailer), 2u);
  const KelChar* key = nullptr;
  const KelChar* value = nullptr;
  ASSERT_EQ(KelGetTrailerField(trailer, 1, &key, &value), KEL_OK);
  EXPECT_EQ(std::u16string(key), u"Source");
  EXPECT_EQ(std::u16string(value), u"mirror 2");
  EXPECT_EQ(KelGetTrailerField(trailer, 2, &key, &value), KEL_RESULT_NO_MORE_ITEMS);
  EXPECT_EQ(std::u16string(KelFindTrailerField(trailer, u"CAMPAIGN")), u"spring");
  EXPECT_EQ(KelFindTrailerField(trailer, u"quiet"), nullptr);
  KelCloseTrailer(trailer);

  // The line the Loader composes (this setup has no "Arguments"): the
  // trailer's /target: is passed over, the user's counts.
  KelCommandLine options;
  std::u16string line = u" " + Wide(text) + u" /log:/user.log /target:/user /d:\"" + setup + u"\"";
  ASSERT_EQ(KelParseCommandLine(line.c_str(), &options), KEL_OK);
  EXPECT_EQ(std::u16string(options.TargetPath), u"/user");
  EXPECT_EQ(std::u16string(options.LogPath), u"/user.log");
  EXPECT_EQ(std::u16string(options.SetupPath), setup);
  // Without the user's /target:, none.
  line = u" " + Wide(text) + u"  /d:\"" + setup + u"\"";
  ASSERT_EQ(KelParseCommandLine(line.c_str(), &options), KEL_OK);
  EXPECT_EQ(options.TargetPath[0], 0);
  // The trailer elsewhere: no options at all.
  line = Wide(text) + u" /target:/user /d:\"" + setup + u"\"";
  EXPECT_EQ(KelParseCommandLine(line.c_str(), &options), KEL_RESULT_INVALID_PARAMETER);
  EXPECT_EQ(options.TargetPath[0], 0);

  EXPECT_EQ(KelReadTrailer(nullptr, &trailer), KEL_RESULT_INVALID_PARAMETER);
  fs::copy_file(setup_, dir_ / "copy.exe");
  std::u16string copy = Wide((dir_ / "copy.exe").string());
  EXPECT_EQ(KelReadTrailer(copy.c_str(), &trailer), KEL_RESULT_NOT_RUNNING_SETUP);
  EXPECT_EQ(trailer, nullptr);
}

TEST(SdkResultName, NamesTheCodesItReturns) {
  struct {
    KelResult Code;
    const char* Name;
  } cases[] = {{KEL_OK, "ERROR_SUCCESS"},
               {KEL_RESULT_INVALID_DATA, "ERROR_INVALID_DATA"},
               {KEL_RESULT_NO_MORE_ITEMS, "ERROR_NO_MORE_ITEMS"},
               {KEL_RESULT_DIRECTORY, "ERROR_DIRECTORY"},
               {KEL_RESULT_NOT_RUNNING_SETUP, "ERROR_FILE_INVALID"},
               {KEL_RESULT_CANCELLED, "ERROR_CANCELLED"}};
  for (const auto& c : cases) EXPECT_STREQ(KelResultName(c.Code), c.Name) << c.Code;
  EXPECT_EQ(KelResultName(0xDEADu), nullptr);
}

}  // namespace
