// The engine SDK's C API over the POSIX platform layer: a minimal PE32 file
// whose .kelarch section holds a package archive stands in for the setup,
// and the walk itself is C (sdk_walk.c).
#include "sdk_walk.h"

#include "archive_test_support.h"
#include "kel/archive_writer.h"
#include "kel/fault.h"
#include "kel/manifest.h"
#include "kel/platform.h"
#include "payload_archive.h"
#include "pe_builder.h"
#include "sha256_hex.h"
#include "test_manifest.h"
#include "host_files.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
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
  bool Part = false;  // a part of the package, named Path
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

  // Version 2, each file with its hash, as kelpack writes it; version 3
  // when some item is a part.
  static std::string Manifest(const std::vector<Item>& items) {
    std::vector<ManifestLine> lines;
    uint64_t id = 1;
    bool parts = false;
    for (const Item& item : items) {
      lines.push_back(item.Folder ? keltest::FolderLine(item.Path, item.Attributes)
                                  : keltest::FileLine(id++, item.Path, item.Data, item.Attributes));
      lines.back().IsPart = item.Part;
      parts = parts || item.Part;
    }
    return keltest::ManifestText(lines, parts ? 3 : 2);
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
    WriteImage(bytes, section);
  }

  // The setup with `archive` as its payload section.
  void WriteImage(const std::vector<uint8_t>& archive, const char* section = ".kelarch") {
    std::vector<uint8_t> image = keltest::ImageWithSection(section, archive);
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
    EXPECT_GE(run.Calls, 4u + 3u + 2 * 6u);  // big.txt in four chunks, one per other non-empty file
    EXPECT_EQ(run.Starts, kPayload.size());   // the folder and the empty file too
    EXPECT_EQ(run.Dones, kPayload.size());
    for (const Item& item : kPayload) {
      keltest::ExpectInstalledItem(target_ / item.Path, item.Folder, item.Data, item.Attributes, kTime);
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
  run.CancelAtCall = 5;  // big.txt's second chunk, after docs' start and end and its own start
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
  KEL_INIT_STRUCT(item);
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
  std::string malformed = "KEL-MANIFEST 4\n";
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

// Parts are read whole when the payload opens and are never items: the walk,
// the counts and the progress see the files alone.
TEST_F(SdkTest, PartsAreFoundByNameAndNeverWalked) {
  const std::vector<Item> items = {{"platform", "architecture = \"x64\"\n", 0, false, true},
                                   {"empty", "", 0, false, true},
                                   {"docs", "", 0, true},
                                   {"docs/a.txt", "alpha\n"}};
  WriteSetup(items);
  WalkRun run = {};
  ASSERT_EQ(Walk(&run), KEL_OK);
  EXPECT_EQ(Listing(), (std::vector<std::string>{"docs", "docs/a.txt"}));
  EXPECT_EQ(run.Items, 2u);
  EXPECT_EQ(run.Info.Files, 1u);
  EXPECT_EQ(run.Info.TotalBytes, 6u);
  EXPECT_EQ(run.LastPayloadBytes, 6u);

  std::u16string setup = Wide(setup_.string());
  KelPayload* payload = nullptr;
  ASSERT_EQ(KelOpenPayload(setup.c_str(), &payload), KEL_OK);
  const unsigned char* data = nullptr;
  KelU32 size = 99;
  ASSERT_EQ(KelGetPackagePart(payload, "platform", &data, &size), KEL_OK);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(data), size), items[0].Data);
  ASSERT_EQ(KelGetPackagePart(payload, "empty", &data, &size), KEL_OK);
  EXPECT_NE(data, nullptr);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(KelGetPackagePart(payload, "plat", &data, &size), KEL_RESULT_FILE_NOT_FOUND);
  EXPECT_EQ(KelGetPackagePart(payload, "platform-x", &data, &size), KEL_RESULT_FILE_NOT_FOUND);
  EXPECT_EQ(KelGetPackagePart(payload, nullptr, &data, &size), KEL_RESULT_INVALID_PARAMETER);
  EXPECT_EQ(KelGetPackagePart(nullptr, "platform", &data, &size), KEL_RESULT_INVALID_PARAMETER);
  KelItem item;
  KEL_INIT_STRUCT(item);
  ASSERT_EQ(KelNextItem(payload, &item), KEL_OK);
  EXPECT_STREQ(item.Path, "docs");
  EXPECT_EQ(item.Index, 0u);
  KelClosePayload(payload);

  // A package without parts has none to find.
  WriteSetup(kPayload);
  ASSERT_EQ(KelOpenPayload(setup.c_str(), &payload), KEL_OK);
  EXPECT_EQ(KelGetPackagePart(payload, "platform", &data, &size), KEL_RESULT_FILE_NOT_FOUND);
  KelClosePayload(payload);
}

// A payload in blocks, as kelpack writes one: the manifest and its parts in
// the first archive, the files in archives of their own behind it, which
// the walk reads in order; an archive that holds more than its index says
// fails the walk at the file after it.
TEST_F(SdkTest, APayloadInBlocksIsWalkedAcrossItsArchives) {
  const std::string a(70000, 'a'), b = "bravo\n", c(9000, 'c');
  for (bool extra : {false, true}) {
    SCOPED_TRACE(extra);
    const std::string index = "KEL-BLOCKS 1\n2\t70006\n1\t9000\n";
    const std::vector<Item> items = {{"blocks", index, 0, false, true},
                                     {"docs", "", 0, true},
                                     {"docs/a.txt", a},
                                     {"docs/b.txt", b},
                                     {"c.txt", c}};
    std::vector<keltest::PayloadFile> head = {{1, &items[0].Data, 0}};
    std::vector<uint8_t> bytes = keltest::PayloadArchive(dir_ / "head.kla", Manifest(items), head, kTime);
    const std::vector<std::vector<std::pair<uint64_t, const std::string*>>> blocks = {
        {{2, &a}, {3, &b}}, {{4, &c}}};
    for (size_t k = 0; k < blocks.size(); ++k) {
      std::vector<ArchiveWriterEntry> entries;
      auto add = [&](uint64_t id, const std::string* data) {
        ArchiveWriterEntry e = {};
        e.Id = id;
        e.Data = data->data();
        e.DataSize = data->size();
        e.LastWriteTime = kTime;
        entries.push_back(e);
      };
      for (const auto& [id, data] : blocks[k]) add(id, data);
      if (extra && k == 0) add(9, &b);
      ArchiveWriterOptions options;
      InitArchiveWriterOptions(&options);
      fs::path part = dir_ / ("block" + std::to_string(k) + ".kla");
      std::u16string wide = Wide(part.string());
      ASSERT_EQ(WriteArchiveFile(reinterpret_cast<LPCWSTR>(wide.c_str()), entries.data(),
                                 static_cast<DWORD>(entries.size()), &options, nullptr),
                ERROR_SUCCESS);
      std::ifstream in(part, std::ios::binary);
      bytes.insert(bytes.end(), std::istreambuf_iterator<char>(in), {});
    }
    std::vector<uint8_t> image = keltest::ImageWithSection(".kelarch", bytes);
    std::ofstream(setup_, std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    std::u16string wide = Wide(setup_.string());
    KelSetModuleImage(wide.c_str());
    fs::remove_all(target_);
    WalkRun run = {};
    KelResult result = Walk(&run);
    if (extra) {
      EXPECT_EQ(result, KEL_RESULT_INVALID_DATA) << KelResultName(result);
      EXPECT_EQ(run.Items, 3u);  // c.txt is never handed out: its archive lies past the extra entry
      continue;
    }
    ASSERT_EQ(result, KEL_OK) << KelResultName(result);
    EXPECT_EQ(run.Items, 4u);
    EXPECT_EQ(run.Info.TotalBytes, 79006u);
    for (size_t i = 1; i < items.size(); ++i) {
      keltest::ExpectInstalledItem(target_ / items[i].Path, items[i].Folder, items[i].Data, 0, kTime);
    }
  }
}

// A part is checked as a file is, before any item is handed out.
TEST_F(SdkTest, APartThatDiffersFromItsHashRefusesTheOpen) {
  const std::vector<Item> items = {{"platform", "x64\n", 0, false, true}, {"a.txt", "alpha\n"}};
  const std::vector<Item> tampered = {{"platform", "x86\n", 0, false, true}, {"a.txt", "alpha\n"}};
  const std::vector<Item> shorter = {{"platform", "x6", 0, false, true}, {"a.txt", "alpha\n"}};
  std::string manifest = Manifest(items);
  std::u16string setup = Wide(setup_.string());
  for (const auto& [entries, code] : {std::pair{&tampered, KEL_RESULT_DATA_ERROR},
                                      std::pair{&shorter, KEL_RESULT_INVALID_DATA}}) {
    WriteSetup(items, &manifest, entries);
    KelPayload* payload = reinterpret_cast<KelPayload*>(1);
    EXPECT_EQ(KelOpenPayload(setup.c_str(), &payload), code);
    EXPECT_EQ(payload, nullptr);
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
  KEL_INIT_STRUCT(options);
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
  KEL_INIT_STRUCT(options);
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
  KEL_INIT_STRUCT(options);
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
               {KEL_RESULT_CANCELLED, "ERROR_CANCELLED"},
               {KEL_RESULT_READ_FAULT, "ERROR_READ_FAULT"},
               {KEL_RESULT_HANDLE_EOF, "ERROR_HANDLE_EOF"},
               {KEL_RESULT_SHARING_VIOLATION, "ERROR_SHARING_VIOLATION"},
               {KEL_RESULT_ALREADY_EXISTS, "ERROR_ALREADY_EXISTS"},
               {KEL_RESULT_ALREADY_RUNNING, "ERROR_INSTALL_ALREADY_RUNNING"},
               {KEL_RESULT_PLATFORM_UNSUPPORTED, "ERROR_INSTALL_PLATFORM_UNSUPPORTED"},
               {KEL_RESULT_OLD_WIN_VERSION, "ERROR_OLD_WIN_VERSION"},
               {KEL_RESULT_CANT_RESOLVE_FILENAME, "ERROR_CANT_RESOLVE_FILENAME"}};
  for (const auto& c : cases) EXPECT_STREQ(KelResultName(c.Code), c.Name) << c.Code;
  EXPECT_EQ(KelResultName(0xDEADu), nullptr);
}

// ---- Versions and the callers' structure sizes ------------------------------------

TEST(SdkVersion, TheLibraryIsTheHeadersVersionPackedToCompareAsNumbers) {
  EXPECT_EQ(KelGetSdkVersion(), KEL_SDK_VERSION);
  EXPECT_EQ(KEL_SDK_MAKE_VERSION(1, 2, 3), 0x01020003u);
  EXPECT_LT(KEL_SDK_MAKE_VERSION(1, 9, 65535), KEL_SDK_MAKE_VERSION(1, 10, 0));
  EXPECT_LT(KEL_SDK_MAKE_VERSION(1, 255, 0), KEL_SDK_MAKE_VERSION(2, 0, 0));
  EXPECT_EQ(KEL_SDK_VERSION, KEL_SDK_MAKE_VERSION(KEL_SDK_VERSION_MAJOR, KEL_SDK_VERSION_MINOR,
                                                  KEL_SDK_VERSION_PATCH));
}

// A structure of a newer header: this library's fields and more behind them.
template <typename T>
struct Newer {
  T Known;
  unsigned char Later[24];
};

// Each call that fills a structure: too small is 87 with nothing written; a
// newer caller's larger one gets the known fields, its size kept, and zero
// behind them.
TEST_F(SdkTest, EveryFilledStructureIsCheckedAgainstItsCallersSize) {
  WriteSetup(kPayload);
  std::u16string setup = Wide(setup_.string());
  std::u16string line = u"/target:/opt/a /d:\"" + setup + u"\"";

  // Fills `bytes` (its StructSize first) for one call; the result.
  struct Call {
    const char* Name;
    KelU32 Size;
    std::function<KelResult(KelPayload*, void*)> Fill;
  };
  std::vector<Call> calls = {
      {"KelNextItem", sizeof(KelItem),
       [](KelPayload* p, void* out) { return KelNextItem(p, static_cast<KelItem*>(out)); }},
      {"KelGetPayloadInfo", sizeof(KelPayloadInfo),
       [](KelPayload* p, void* out) { return KelGetPayloadInfo(p, static_cast<KelPayloadInfo*>(out)); }},
      {"KelGetFailure", sizeof(KelFailure),
       [](KelPayload* p, void* out) { return KelGetFailure(p, static_cast<KelFailure*>(out)); }},
      {"KelParseCommandLine", sizeof(KelCommandLine),
       [&line](KelPayload*, void* out) {
         return KelParseCommandLine(line.c_str(), static_cast<KelCommandLine*>(out));
       }},
  };
  for (const Call& c : calls) {
    SCOPED_TRACE(c.Name);
    std::vector<unsigned char> block(c.Size + 24);
    for (KelU32 size : {KelU32{0}, KelU32{4}, c.Size - 1}) {
      std::fill(block.begin(), block.end(), 0xAB);
      std::memcpy(block.data(), &size, sizeof size);
      KelPayload* payload = nullptr;
      ASSERT_EQ(KelOpenPayload(setup.c_str(), &payload), KEL_OK);
      EXPECT_EQ(c.Fill(payload, block.data()), KEL_RESULT_INVALID_PARAMETER) << size;
      KelClosePayload(payload);
      EXPECT_TRUE(std::all_of(block.begin() + 4, block.end(), [](unsigned char b) { return b == 0xAB; }))
          << size << ": written";
    }
    // The size this header gives, and a newer one.
    std::vector<unsigned char> exact(c.Size);
    for (KelU32 size : {c.Size, c.Size + 24}) {
      std::fill(block.begin(), block.end(), 0xAB);
      std::memcpy(block.data(), &size, sizeof size);
      std::fill(exact.begin(), exact.end(), 0xCD);
      std::memcpy(exact.data(), &c.Size, sizeof c.Size);
      KelPayload* payload = nullptr;
      ASSERT_EQ(KelOpenPayload(setup.c_str(), &payload), KEL_OK);
      EXPECT_EQ(c.Fill(payload, block.data()), KEL_OK) << size;
      KelClosePayload(payload);
      ASSERT_EQ(KelOpenPayload(setup.c_str(), &payload), KEL_OK);
      EXPECT_EQ(c.Fill(payload, exact.data()), KEL_OK);
      KelClosePayload(payload);
      KelU32 kept = 0;
      std::memcpy(&kept, block.data(), sizeof kept);
      EXPECT_EQ(kept, size);
      // The known fields as the exact caller got them (a path pointer aside,
      // which points into another payload's manifest).
      if (std::string(c.Name) != "KelNextItem") {
        EXPECT_EQ(std::memcmp(block.data() + 4, exact.data() + 4, c.Size - 4), 0) << size;
      }
      if (size > c.Size) {
        EXPECT_TRUE(std::all_of(block.begin() + c.Size, block.end(), [](unsigned char b) { return b == 0; }))
            << "the newer caller's own fields are not zero";
      } else {
        EXPECT_TRUE(std::all_of(block.begin() + c.Size, block.end(), [](unsigned char b) { return b == 0xAB; }))
            << "written past the caller's size";
      }
    }
  }
  // The item delivered to a newer caller, field by field.
  KelPayload* payload = nullptr;
  ASSERT_EQ(KelOpenPayload(setup.c_str(), &payload), KEL_OK);
  Newer<KelItem> newer;
  std::memset(&newer, 0xAB, sizeof newer);
  newer.Known.StructSize = sizeof newer;
  ASSERT_EQ(KelNextItem(payload, &newer.Known), KEL_OK);
  ASSERT_EQ(KelNextItem(payload, &newer.Known), KEL_OK);
  EXPECT_EQ(newer.Known.StructSize, sizeof newer);
  EXPECT_STREQ(newer.Known.Path, "docs/big.txt");
  EXPECT_EQ(newer.Known.Size, 200000u);
  EXPECT_EQ(newer.Known.Index, 1u);
  EXPECT_EQ(newer.Later[0], 0);
  KelClosePayload(payload);
}

// ---- Events, cancel, the failure and the log -------------------------------------------

struct Event {
  KelU32 Kind;
  KelU32 Index;
  bool operator==(const Event& other) const { return Kind == other.Kind && Index == other.Index; }
};

struct Recorder {
  std::vector<Event> Events;
  KelPayload* Payload = nullptr;
  KelU32 CancelAtData = 0;  // from another thread, on this DATA event (1-based); 0: never
  KelU32 Data = 0;
  bool CancelWaited = false;  // the cancelling thread had returned before the callback did
};

int KEL_SDK_CALLBACK Record(void* context, const KelProgress* progress) {
  Recorder* r = static_cast<Recorder*>(context);
  r->Events.push_back({progress->Event, progress->Item->Index});
  if (progress->Event == KEL_PROGRESS_DATA && ++r->Data == r->CancelAtData) {
    std::atomic<bool> done{false};
    std::thread other([r, &done] {
      EXPECT_EQ(KelCancel(r->Payload), KEL_OK);
      done = true;
    });
    other.join();
    r->CancelWaited = done;
  }
  return 1;  // the callback itself never stops
}

// Every item of an open payload extracted below `target`: the first
// failure, or 0 once the walk is over.
KelResult ExtractAll(KelPayload* payload, const std::u16string& target) {
  KelItem item;
  KEL_INIT_STRUCT(item);
  std::vector<KelChar> path(KEL_PATH_CHARS);
  KelResult result;
  while ((result = KelNextItem(payload, &item)) == KEL_OK) {
    result = KelJoinItemPath(payload, target.c_str(), path.data(), KEL_PATH_CHARS);
    if (result == KEL_OK) result = KelExtractItem(payload, path.data());
    if (result != KEL_OK) return result;
  }
  return result == KEL_RESULT_NO_MORE_ITEMS ? KEL_OK : result;
}

constexpr KelU32 S = KEL_PROGRESS_ITEM_START, D = KEL_PROGRESS_DATA, E = KEL_PROGRESS_ITEM_DONE;

// A folder and an empty file give a start and an end; a file its chunks
// between them; a file that KelNextItem skips gives them too.
TEST_F(SdkTest, EveryItemHasAStartAndAnEndAroundItsChunks) {
  std::vector<Item> items = {{"docs", "", 0, true}, {"docs/empty.txt", ""}, {"docs/a.txt", "alpha\n"},
                             {"b.txt", "beta\n"}, {"folder", "", 0, true}};
  WriteSetup(items);
  std::u16string setup = Wide(setup_.string());
  KelPayload* payload = nullptr;
  ASSERT_EQ(KelOpenPayload(setup.c_str(), &payload), KEL_OK);
  Recorder recorder;
  ASSERT_EQ(KelSetProgressCallback(payload, Record, &recorder), KEL_OK);
  KelItem item;
  KEL_INIT_STRUCT(item);
  KelChar path[KEL_PATH_CHARS];
  std::u16string target = Wide(target_.string());
  KelResult result;
  while ((result = KelNextItem(payload, &item)) == KEL_OK) {
    if (item.Index == 3) continue;  // b.txt: left for KelNextItem to skip
    if (item.Index == 4) {
      EXPECT_EQ(KelSkipItem(payload), KEL_OK);  // a folder skipped
      continue;
    }
    ASSERT_EQ(KelJoinItemPath(payload, target.c_str(), path, KEL_PATH_CHARS), KEL_OK);
    ASSERT_EQ(KelExtractItem(payload, path), KEL_OK);
  }
  EXPECT_EQ(result, KEL_RESULT_NO_MORE_ITEMS);
  KelClosePayload(payload);
  EXPECT_EQ(recorder.Events, (std::vector<Event>{{S, 0}, {E, 0}, {S, 1}, {E, 1}, {S, 2}, {D, 2}, {E, 2},
                                                 {S, 3}, {D, 3}, {E, 3}, {S, 4}, {E, 4}}));
  EXPECT_TRUE(fs::is_regular_file(target_ / "docs" / "empty.txt"));
  EXPECT_FALSE(fs::exists(target_ / "b.txt"));
}

// KelCancel from a second thread stops the file in progress at its next
// event: 1223, nothing of it left, every later call 1223, and the failure
// names it.
TEST_F(SdkTest, CancelFromAnotherThreadStopsAtTheNextChunk) {
  WriteSetup(kPayload);
  std::u16string setup = Wide(setup_.string());
  std::u16string target = Wide(target_.string());
  KelPayload* payload = nullptr;
  ASSERT_EQ(KelOpenPayload(setup.c_str(), &payload), KEL_OK);
  Recorder recorder;
  recorder.Payload = payload;
  recorder.CancelAtData = 2;  // big.txt's second chunk
  ASSERT_EQ(KelSetProgressCallback(payload, Record, &recorder), KEL_OK);
  EXPECT_EQ(ExtractAll(payload, target), KEL_RESULT_CANCELLED);
  KelItem item;
  KEL_INIT_STRUCT(item);
  EXPECT_TRUE(recorder.CancelWaited);
  // The cancel came during the second chunk's event; the third chunk stopped
  // before its own.
  EXPECT_EQ(recorder.Events.back(), (Event{D, 1}));
  EXPECT_EQ(recorder.Data, 2u);
  EXPECT_EQ(Listing(), (std::vector<std::string>{"docs"}));
  EXPECT_EQ(KelNextItem(payload, &item), KEL_RESULT_CANCELLED);
  EXPECT_EQ(KelSkipItem(payload), KEL_RESULT_CANCELLED);
  KelFailure failure;
  KEL_INIT_STRUCT(failure);
  ASSERT_EQ(KelGetFailure(payload, &failure), KEL_OK);
  EXPECT_EQ(failure.Result, KEL_RESULT_CANCELLED);
  EXPECT_TRUE(failure.HasItem);
  EXPECT_STREQ(failure.ItemPath, "docs/big.txt");
  KelClosePayload(payload);

  // Between items, from a thread of its own: the next step is 1223.
  ASSERT_EQ(KelOpenPayload(setup.c_str(), &payload), KEL_OK);
  ASSERT_EQ(KelNextItem(payload, &item), KEL_OK);
  std::thread([payload] { EXPECT_EQ(KelCancel(payload), KEL_OK); }).join();
  EXPECT_EQ(KelExtractItem(payload, target.c_str()), KEL_RESULT_CANCELLED);
  EXPECT_EQ(KelNextItem(payload, &item), KEL_RESULT_CANCELLED);
  KelClosePayload(payload);
  EXPECT_EQ(KelCancel(nullptr), KEL_RESULT_INVALID_PARAMETER);
}

// After a failure the payload tells which item and where in the archive's
// decoded stream: each entry a 64-byte header and its data, the manifest's
// first.
TEST_F(SdkTest, FailureNamesTheItemAndTheArchiveOffset) {
  std::vector<Item> items = {{"a.txt", "alpha\n"}, {"b.txt", "beta\n"}};
  std::vector<Item> changed = {{"a.txt", "alpha\n"}, {"b.txt", "Beta\n"}};
  const std::string manifest = Manifest(items);
  const KelU64 b = 64 + manifest.size() + 64 + 6;  // b.txt's entry
  struct Case {
    const char* Name;
    const std::vector<Item>* Entries;
    KelResult Result;
    KelU32 Index;
    const char* Path;
    KelU64 EntryOffset, StreamOffset;
  } cases[] = {
      {"a file whose bytes differ from its hash", &changed, KEL_RESULT_DATA_ERROR, 1, "b.txt", b, b + 64},
      {"an entry missing", nullptr, KEL_RESULT_INVALID_DATA, 1, "b.txt", b, b},
  };
  std::vector<Item> fewer = {{"a.txt", "alpha\n"}};
  cases[1].Entries = &fewer;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    fs::remove_all(target_);
    WriteSetup(items, &manifest, c.Entries);
    std::u16string setup = Wide(setup_.string());
    std::u16string target = Wide(target_.string());
    KelPayload* payload = nullptr;
    ASSERT_EQ(KelOpenPayload(setup.c_str(), &payload), KEL_OK);
    KelFailure failure;
    KEL_INIT_STRUCT(failure);
    ASSERT_EQ(KelGetFailure(payload, &failure), KEL_OK);
    EXPECT_EQ(failure.Result, KEL_OK);
    EXPECT_FALSE(failure.HasItem);
    EXPECT_EQ(ExtractAll(payload, target), c.Result);
    ASSERT_EQ(KelGetFailure(payload, &failure), KEL_OK);
    EXPECT_EQ(failure.Result, c.Result);
    EXPECT_TRUE(failure.HasItem);
    EXPECT_EQ(failure.ItemIndex, c.Index);
    EXPECT_STREQ(failure.ItemPath, c.Path);
    EXPECT_EQ(failure.EntryOffset, c.EntryOffset);
    EXPECT_EQ(failure.StreamOffset, c.StreamOffset);
    // The walk's failure repeated keeps what it names.
    KelItem item;
    KEL_INIT_STRUCT(item);
    EXPECT_EQ(KelNextItem(payload, &item), c.Result);
    KelFailure repeated;
    KEL_INIT_STRUCT(repeated);
    ASSERT_EQ(KelGetFailure(payload, &repeated), KEL_OK);
    EXPECT_EQ(std::memcmp(&repeated, &failure, sizeof failure), 0);
    KelClosePayload(payload);
  }
  // A refusal of the call's own arguments names no item.
  WriteSetup(items);
  std::u16string setup = Wide(setup_.string());
  KelPayload* payload = nullptr;
  ASSERT_EQ(KelOpenPayload(setup.c_str(), &payload), KEL_OK);
  KelItem item;
  KEL_INIT_STRUCT(item);
  ASSERT_EQ(KelNextItem(payload, &item), KEL_OK);
  EXPECT_EQ(KelExtractItem(payload, u""), KEL_RESULT_INVALID_PARAMETER);
  KelFailure failure;
  KEL_INIT_STRUCT(failure);
  ASSERT_EQ(KelGetFailure(payload, &failure), KEL_OK);
  EXPECT_EQ(failure.Result, KEL_RESULT_INVALID_PARAMETER);
  EXPECT_FALSE(failure.HasItem);
  EXPECT_EQ(failure.ItemPath, nullptr);
  KelClosePayload(payload);
}

struct LogLines {
  std::vector<std::u16string> Lines;
};

void KEL_SDK_CALLBACK KeepLine(void* context, const KelChar* line) {
  static_cast<LogLines*>(context)->Lines.push_back(line);
}

// The log hook receives a line for the open, for each item and for the
// failure with its code, item and offsets; without a hook nothing is
// written anywhere.
TEST_F(SdkTest, LogHookReceivesTheSdksLines) {
  std::vector<Item> items = {{"d", "", 0, true}, {"d/\xC3\xA9t\xC3\xA9.txt", "summer\n"}};
  WriteSetup(items);
  fs::create_directories(target_ / "d" / "\xC3\xA9t\xC3\xA9.txt");  // a folder where the file goes
  LogLines log;
  KelSetLogCallback(KeepLine, &log);
  WalkRun run = {};
  EXPECT_EQ(Walk(&run), KEL_RESULT_DIRECTORY);
  KelSetLogCallback(nullptr, nullptr);
  WalkRun again = {};
  EXPECT_EQ(Walk(&again), KEL_RESULT_DIRECTORY);  // not logged
  std::u16string setup = Wide(setup_.string());
  std::u16string folder = Wide((target_ / "d").string());
  const std::u16string name = u"d/\u00E9t\u00E9.txt";
  ASSERT_EQ(log.Lines.size(), 3u);
  EXPECT_EQ(log.Lines[0], u"kel-sdk: opened the payload of " + setup + u": 1 files, 1 folders, 7 bytes");
  EXPECT_EQ(log.Lines[1], u"kel-sdk: extracted d to " + folder);
  EXPECT_EQ(log.Lines[2].rfind(u"kel-sdk: failed with ERROR_DIRECTORY (267) at item 1 " + name +
                                   u", entry offset ",
                               0),
            0u)
      << std::string(log.Lines[2].begin(), log.Lines[2].end());

  // An open that fails is logged too, with its code.
  KelSetLogCallback(KeepLine, &log);
  std::u16string missing = Wide((dir_ / "missing.exe").string());
  KelPayload* payload = nullptr;
  EXPECT_EQ(KelOpenPayload(missing.c_str(), &payload), KelResult{ERROR_FILE_NOT_FOUND});
  KelSetLogCallback(nullptr, nullptr);
  ASSERT_EQ(log.Lines.size(), 4u);
  EXPECT_EQ(log.Lines[3], u"kel-sdk: cannot open the payload of " + missing +
                              u": ERROR_FILE_NOT_FOUND (2), stream offset 0");
}

// ---- Path lengths -------------------------------------------------------------------

// The command line's fields hold KEL_PATH_CHARS - 1 characters; the
// payload's calls take paths as long as the caller's buffer, well beyond.
TEST_F(SdkTest, PathsBeyondTheCommandLinesRoom) {
  KelCommandLine options;
  KEL_INIT_STRUCT(options);
  for (size_t length : {size_t{KEL_PATH_CHARS - 1}, size_t{KEL_PATH_CHARS}}) {
    std::u16string value = u"/" + std::u16string(length - 1, u'x');
    std::u16string line = u"/target:" + value + u" /d:\"/tmp/s.exe\"";
    KelResult result = KelParseCommandLine(line.c_str(), &options);
    if (length < KEL_PATH_CHARS) {
      EXPECT_EQ(result, KEL_OK);
      EXPECT_EQ(std::u16string(options.TargetPath), value);
    } else {
      EXPECT_EQ(result, KEL_RESULT_INVALID_PARAMETER);
      EXPECT_EQ(options.TargetPath[0], 0);
    }
  }

  WriteSetup(kPayload);
  // A target of about 1,500 characters, in names of 100.
  fs::path deep = target_;
  while (deep.string().size() < 1500) deep /= std::string(100, 'd');
  std::u16string setup = Wide(setup_.string());
  std::u16string target = Wide(deep.string());
  KelPayload* payload = nullptr;
  ASSERT_EQ(KelOpenPayload(setup.c_str(), &payload), KEL_OK);
  KelItem item;
  KEL_INIT_STRUCT(item);
  std::vector<KelChar> path(4096);
  KelResult result;
  while ((result = KelNextItem(payload, &item)) == KEL_OK) {
    // A room of the old limit does not fit; the caller's larger one does.
    EXPECT_EQ(KelJoinItemPath(payload, target.c_str(), path.data(), KEL_PATH_CHARS),
              KEL_RESULT_FILENAME_TOO_LONG);
    ASSERT_EQ(KelJoinItemPath(payload, target.c_str(), path.data(), static_cast<KelU32>(path.size())), KEL_OK);
    ASSERT_EQ(KelExtractItem(payload, path.data()), KEL_OK) << item.Path;
  }
  EXPECT_EQ(result, KEL_RESULT_NO_MORE_ITEMS);
  KelClosePayload(payload);
  EXPECT_GT((deep / "docs" / "big.txt").string().size(), 1500u);
  EXPECT_EQ(ReadText(deep / "docs" / "deep" / "note.txt"), "note\n");
}

// ---- The whole payload at once: the default engine's installation, and the check ----

// What stands beside the target: the installation's own folders and its
// journal, which none of its outcomes may leave.
std::vector<std::string> Beside(const fs::path& target) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(target.parent_path())) {
    std::string name = entry.path().filename().string();
    if (name != target.filename().string() && name.rfind(target.filename().string(), 0) == 0) names.push_back(name);
  }
  return names;
}

// The earlier state of the target the installations below go over: a file
// the package replaces and one it does not name.
void WriteEarlier(const fs::path& target) {
  fs::create_directories(target);
  std::ofstream(target / "readme.txt") << "earlier\n";
  std::ofstream(target / "keep.txt") << "keep\n";
}

void ExpectEarlier(const fs::path& target) {
  std::vector<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(target)) {
    names.push_back(fs::relative(entry.path(), target).string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"keep.txt", "readme.txt"}));
  EXPECT_EQ(ReadText(target / "readme.txt"), "earlier\n");
  EXPECT_EQ(ReadText(target / "keep.txt"), "keep\n");
}

// The progress callback answers 0 at the event `Kind` of item `Index`.
struct StopAt {
  KelU32 Kind;
  KelU32 Index;
  std::vector<Event> Events;
};

int KEL_SDK_CALLBACK StopThere(void* context, const KelProgress* progress) {
  StopAt* stop = static_cast<StopAt*>(context);
  if (stop->Events.empty() || stop->Events.back().Kind != progress->Event || progress->Event != D) {
    stop->Events.push_back({progress->Event, progress->Item->Index});  // runs of DATA as one
  }
  return !(progress->Event == stop->Kind && progress->Item->Index == stop->Index);
}

const std::vector<std::string> kInstalled = {"docs", "docs/big.txt", "docs/deep", "docs/deep/note.txt",
                                             "empty.txt", "hidden.txt", "keep.txt", "readme.txt"};

TEST_F(SdkTest, InstallPayloadPutsInExactlyThePackageAndLeavesNothingBeside) {
  WriteSetup(kPayload);
  WriteEarlier(target_);
  std::u16string setup = Wide(setup_.string());
  std::u16string target = Wide(target_.string());
  std::u16string logPath = Wide((dir_ / "install.log").string());
  KelPayload* payload = nullptr;
  ASSERT_EQ(KelOpenPayload(setup.c_str(), &payload), KEL_OK);
  StopAt never = {0, 0, {}};
  ASSERT_EQ(KelSetProgressCallback(payload, StopThere, &never), KEL_OK);
  KelInstallOptions options;
  KEL_INIT_STRUCT(options);
  options.LogPath = logPath.c_str();
  KelResult result = KelInstallPayload(payload, target.c_str(), &options);
  ASSERT_EQ(result, KEL_OK) << KelResultName(result);
  // Each item in order, its chunks between its start and its end.
  EXPECT_EQ(never.Events, (std::vector<Event>{{S, 0}, {E, 0}, {S, 1}, {D, 1}, {E, 1}, {S, 2}, {D, 2}, {E, 2},
                                              {S, 3}, {D, 3}, {E, 3}, {S, 4}, {D, 4}, {E, 4}, {S, 5}, {E, 5}}));
  // The walk is over: the installation read the package itself.
  KelItem item;
  KEL_INIT_STRUCT(item);
  EXPECT_EQ(KelNextItem(payload, &item), KEL_RESULT_NO_MORE_ITEMS);
  EXPECT_EQ(KelInstallPayload(payload, target.c_str(), nullptr), KEL_RESULT_INVALID_PARAMETER);
  KelClosePayload(payload);

  EXPECT_EQ(Listing(), kInstalled);
  for (const Item& i : kPayload) keltest::ExpectInstalledItem(target_ / i.Path, i.Folder, i.Data, i.Attributes, kTime);
  EXPECT_EQ(ReadText(target_ / "keep.txt"), "keep\n");
  EXPECT_EQ(Beside(target_), std::vector<std::string>{});
  // Nothing of the product is registered or written for its uninstall.
  EXPECT_FALSE(fs::exists(target_ / "uninstall.exe"));
  std::string log = ReadText(dir_ / "install.log");
  EXPECT_NE(log.find("installed 5 files and 1 folders into"), std::string::npos) << log;
}

// A late file that differs from its hash, a stop at the last moment before
// the commit, a cancel from another thread: the target as it was, nothing
// beside it, and the failure names the item being staged.
TEST_F(SdkTest, InstallPayloadLeavesTheTargetAsItWasAfterAFailureOrACancel) {
  std::vector<Item> damaged = kPayload;
  damaged[4].Data = "HIDDEN\n";  // hidden.txt, the last file with bytes: the same size, other bytes
  struct Case {
    const char* Name;
    const std::vector<Item>* Entries;
    StopAt Stop;
    KelU32 CancelAtData;
    KelResult Result;
    KelBool HasItem;
    KelU32 ItemIndex;
  } cases[] = {
      {"a damaged late file", &damaged, {0, 0, {}}, 0, KEL_RESULT_DATA_ERROR, 1, 4},
      {"a stop at the last item's end", nullptr, {E, 5, {}}, 0, KEL_RESULT_CANCELLED, 0, 0},
      {"a cancel from another thread", nullptr, {0, 0, {}}, 2, KEL_RESULT_CANCELLED, 1, 1},
  };
  std::u16string setup = Wide(setup_.string());
  std::u16string target = Wide(target_.string());
  for (Case& c : cases) {
    SCOPED_TRACE(c.Name);
    fs::remove_all(target_);
    WriteSetup(kPayload, nullptr, c.Entries);
    WriteEarlier(target_);
    KelPayload* payload = nullptr;
    ASSERT_EQ(KelOpenPayload(setup.c_str(), &payload), KEL_OK);
    Recorder recorder;
    recorder.Payload = payload;
    recorder.CancelAtData = c.CancelAtData;
    if (c.CancelAtData != 0) {
      ASSERT_EQ(KelSetProgressCallback(payload, Record, &recorder), KEL_OK);
    } else {
      ASSERT_EQ(KelSetProgressCallback(payload, StopThere, &c.Stop), KEL_OK);
    }
    EXPECT_EQ(KelInstallPayload(payload, target.c_str(), nullptr), c.Result);
    KelFailure failure;
    KEL_INIT_STRUCT(failure);
    ASSERT_EQ(KelGetFailure(payload, &failure), KEL_OK);
    EXPECT_EQ(failure.Result, c.Result);
    EXPECT_EQ(failure.HasItem, c.HasItem);
    if (c.HasItem) {
      EXPECT_EQ(failure.ItemIndex, c.ItemIndex);
    }
    KelItem item;
    KEL_INIT_STRUCT(item);
    EXPECT_EQ(KelNextItem(payload, &item), c.Result);  // the walk ended with it
    KelClosePayload(payload);
    ExpectEarlier(target_);
    EXPECT_EQ(Beside(target_), std::vector<std::string>{});
  }
}

// The commit's renames failing one at a time, each in turn: every outcome is
// one whole installation, the new one or the earlier one, and the journal
// goes with a whole undo.
TEST_F(SdkTest, InstallPayloadFailingAtAnyRenameLeavesOneWholeInstallation) {
  WriteSetup(kPayload);
  std::u16string setup = Wide(setup_.string());
  std::u16string target = Wide(target_.string());
  auto install = [&]() {
    KelPayload* payload = nullptr;
    KelResult opened = KelOpenPayload(setup.c_str(), &payload);
    if (opened != KEL_OK) return opened;
    KelResult result = KelInstallPayload(payload, target.c_str(), nullptr);
    KelClosePayload(payload);
    return result;
  };
  WriteEarlier(target_);
  unsigned before = KelFaultCalls(KelOp::SetFileInformation);
  ASSERT_EQ(install(), KEL_OK);
  unsigned calls = KelFaultCalls(KelOp::SetFileInformation) - before;
  ASSERT_GT(calls, 3u);
  unsigned failed = 0;
  for (unsigned n = 1; n <= calls; ++n) {
    SCOPED_TRACE(n);
    fs::remove_all(target_);
    WriteEarlier(target_);
    KelFaultFail(KelOp::SetFileInformation, n, ERROR_ACCESS_DENIED);
    KelResult result = install();
    if (result == KEL_OK) {
      EXPECT_EQ(Listing(), kInstalled);
      EXPECT_EQ(ReadText(target_ / "readme.txt"), "read me\n");
    } else {
      ++failed;
      EXPECT_EQ(result, KEL_RESULT_ACCESS_DENIED);
      ExpectEarlier(target_);
      EXPECT_EQ(Beside(target_), std::vector<std::string>{});
    }
  }
  EXPECT_GT(failed, 0u);  // some rename is one the installation cannot do without
}

// The archive's header and an entry's header each have reserved fields,
// which kelpack writes as zero and verify refuses otherwise: the payload is
// refused where it is read, and nothing is written.
TEST_F(SdkTest, ReservedFieldsThatAreNotZeroAreRefused) {
  const std::string data = "alpha\n";
  const std::string manifest = Manifest({{"a.txt", data}});
  auto stream = [&](bool reserved) {
    kat::Bytes bytes = kat::Entry(ManifestEntryId, kat::Bytes(manifest.begin(), manifest.end()));
    kat::Bytes file = kat::Entry(1, kat::Bytes(data.begin(), data.end()));
    if (reserved) file[44] = 1;  // the entry's Reserved2
    kat::Append(bytes, file);
    return kat::MakeArchive(bytes);
  };
  std::u16string setup = Wide(setup_.string());
  std::u16string target = Wide(target_.string());
  for (size_t offset : {size_t{28}, size_t{40}}) {  // the archive's Reserved1 and Reserved2
    SCOPED_TRACE(offset);
    kat::Bytes archive = stream(false);
    archive[offset] = 1;
    WriteImage(archive);
    KelPayload* payload = nullptr;
    EXPECT_EQ(KelOpenPayload(setup.c_str(), &payload), KEL_RESULT_INVALID_DATA);
  }
  // The well-formed archive of this test opens and installs: the refusals
  // above are the fields alone.
  WriteImage(stream(false));
  KelPayload* payload = nullptr;
  ASSERT_EQ(KelOpenPayload(setup.c_str(), &payload), KEL_OK);
  ASSERT_EQ(KelInstallPayload(payload, target.c_str(), nullptr), KEL_OK);
  KelClosePayload(payload);
  EXPECT_EQ(ReadText(target_ / "a.txt"), data);
  fs::remove_all(target_);

  WriteImage(stream(true));
  for (int call = 0; call < 3; ++call) {
    SCOPED_TRACE(call);
    ASSERT_EQ(KelOpenPayload(setup.c_str(), &payload), KEL_OK);
    KelItem item;
    KEL_INIT_STRUCT(item);
    KelResult result = call == 0   ? KelNextItem(payload, &item)
                       : call == 1 ? KelVerifyPayload(payload)
                                   : KelInstallPayload(payload, target.c_str(), nullptr);
    EXPECT_EQ(result, KEL_RESULT_INVALID_DATA);
    KelClosePayload(payload);
    EXPECT_FALSE(fs::exists(target_));
  }
}

// KelVerifyPayload decodes and checks everything before the engine writes:
// a damaged late file or an entry the manifest does not name is refused
// with the item named, and a whole payload stands again before its first
// item, for the engine's own walk.
TEST_F(SdkTest, VerifyPayloadChecksTheWholePayloadBeforeAnythingIsWritten) {
  std::vector<Item> damaged = kPayload;
  damaged[4].Data = "HIDDEN\n";
  std::vector<Item> extra = kPayload;
  extra.push_back({"extra.txt", "not in the manifest\n"});
  struct Case {
    const char* Name;
    const std::vector<Item>* Entries;
    KelResult Result;
    KelBool HasItem;
    KelU32 ItemIndex;
  } cases[] = {
      {"a whole payload", nullptr, KEL_OK, 0, 0},
      {"a damaged late file", &damaged, KEL_RESULT_DATA_ERROR, 1, 4},
      {"an entry after the last file", &extra, KEL_RESULT_INVALID_DATA, 0, 0},
  };
  std::u16string setup = Wide(setup_.string());
  std::u16string target = Wide(target_.string());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    fs::remove_all(target_);
    WriteSetup(kPayload, nullptr, c.Entries);
    KelPayload* payload = nullptr;
    ASSERT_EQ(KelOpenPayload(setup.c_str(), &payload), KEL_OK);
    StopAt never = {0, 0, {}};
    ASSERT_EQ(KelSetProgressCallback(payload, StopThere, &never), KEL_OK);
    EXPECT_EQ(KelVerifyPayload(payload), c.Result);
    KelFailure failure;
    KEL_INIT_STRUCT(failure);
    ASSERT_EQ(KelGetFailure(payload, &failure), KEL_OK);
    EXPECT_EQ(failure.Result, c.Result);
    EXPECT_EQ(failure.HasItem, c.HasItem);
    if (c.HasItem) {
      EXPECT_EQ(failure.ItemIndex, c.ItemIndex);
    }
    // Then the engine's own walk: after a refusal it ends with the refusal at once.
    never.Events.clear();
    EXPECT_EQ(ExtractAll(payload, target), c.Result);
    KelClosePayload(payload);
    if (c.Result == KEL_OK) {
      EXPECT_EQ(never.Events.size(), 16u);  // the walk's events as for the first pass
      for (const Item& i : kPayload) {
        keltest::ExpectInstalledItem(target_ / i.Path, i.Folder, i.Data, i.Attributes, kTime);
      }
    } else {
      EXPECT_FALSE(fs::exists(target_));
    }
  }

  // A stop during the check is a cancel, and leaves the walk over.
  WriteSetup(kPayload);
  KelPayload* payload = nullptr;
  ASSERT_EQ(KelOpenPayload(setup.c_str(), &payload), KEL_OK);
  StopAt stop = {D, 1, {}};
  ASSERT_EQ(KelSetProgressCallback(payload, StopThere, &stop), KEL_OK);
  EXPECT_EQ(KelVerifyPayload(payload), KEL_RESULT_CANCELLED);
  EXPECT_EQ(KelVerifyPayload(payload), KEL_RESULT_CANCELLED);
  KelClosePayload(payload);
}

// What verify refuses beyond a file's own entry: two names that are one on
// Windows, refused at the open, and an entry after the last file, which the
// walk's end finds (a walk that has written its files still learns of it).
TEST_F(SdkTest, TheWalkRefusesWhatVerifyRefuses) {
  std::vector<Item> one = {{"a.txt", "alpha\n"}, {"b.txt", "beta\n"}};
  std::vector<Item> collide = {{"a.txt", "alpha\n"}, {"A.TXT", "beta\n"}};
  std::vector<Item> extra = {{"a.txt", "alpha\n"}, {"b.txt", "beta\n"}, {"c.txt", "gamma\n"}};
  std::u16string setup = Wide(setup_.string());
  KelPayload* payload = nullptr;
  WriteSetup(collide);
  EXPECT_EQ(KelOpenPayload(setup.c_str(), &payload), KEL_RESULT_ALREADY_EXISTS);
  EXPECT_EQ(payload, nullptr);

  WriteSetup(one, nullptr, &extra);
  WalkRun run = {};
  EXPECT_EQ(Walk(&run), KEL_RESULT_INVALID_DATA);
  EXPECT_EQ(run.Items, 2u);
  // The same archive without the extra entry walks to its end.
  WriteSetup(one);
  run = {};
  EXPECT_EQ(Walk(&run), KEL_OK);
}

// An engine killed while its installation runs (a forked child that ends at
// a platform call, as a killed process ends: nothing released or flushed),
// at points spread over the whole run: the next installation into the
// target finishes what the dead one left from its journal, then installs
// exactly the package, the earlier file it does not name kept, nothing
// beside the target.
TEST_F(SdkTest, TheNextInstallationFinishesWhatAKilledOneLeft) {
  WriteSetup(kPayload);
  std::u16string setup = Wide(setup_.string());
  std::u16string target = Wide(target_.string());
  auto install = [&]() {
    KelPayload* payload = nullptr;
    KelResult result = KelOpenPayload(setup.c_str(), &payload);
    if (result == KEL_OK) result = KelInstallPayload(payload, target.c_str(), nullptr);
    KelClosePayload(payload);
    return result;
  };
  WriteEarlier(target_);
  unsigned before = KelFaultAllCalls();
  ASSERT_EQ(install(), KEL_OK);
  unsigned calls = KelFaultAllCalls() - before;
  unsigned died = 0;
  for (unsigned n = 1; n <= calls; n += calls / 40 + 1) {
    SCOPED_TRACE(n);
    fs::remove_all(target_);
    WriteEarlier(target_);
    pid_t child = fork();
    if (child == 0) {
      KelFaultExitAt(n);
      _exit(install() == KEL_OK ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == KelDeathExitCode) ++died;
    KelResult result = install();
    ASSERT_EQ(result, KEL_OK) << KelResultName(result);
    EXPECT_EQ(Listing(), kInstalled);
    EXPECT_EQ(ReadText(target_ / "readme.txt"), "read me\n");
    EXPECT_EQ(ReadText(target_ / "keep.txt"), "keep\n");
    EXPECT_EQ(Beside(target_), std::vector<std::string>{});
  }
  EXPECT_GT(died, 20u);
}

// What the installation cannot use is refused before anything is read or
// written, and leaves the payload to be installed with what it can use.
TEST_F(SdkTest, InstallPayloadRefusesArgumentsItCannotUse) {
  WriteSetup(kPayload);
  std::u16string setup = Wide(setup_.string());
  std::u16string target = Wide(target_.string());
  std::u16string separated = target + u"/";
  std::u16string relative = u"target";
  KelInstallOptions small;
  KEL_INIT_STRUCT(small);
  small.StructSize = sizeof(KelU32);
  KelInstallOptions flagged;
  KEL_INIT_STRUCT(flagged);
  flagged.Flags = 1;
  struct Case {
    const char* Name;
    const KelChar* Target;
    const KelInstallOptions* Options;
  } cases[] = {
      {"no target", nullptr, nullptr},
      {"an empty target", u"", nullptr},
      {"a relative target", relative.c_str(), nullptr},
      {"a separator at the target's end", separated.c_str(), nullptr},
      {"options smaller than they came", target.c_str(), &small},
      {"a flag this SDK does not know", target.c_str(), &flagged},
  };
  KelPayload* payload = nullptr;
  ASSERT_EQ(KelOpenPayload(setup.c_str(), &payload), KEL_OK);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(KelInstallPayload(payload, c.Target, c.Options), KEL_RESULT_INVALID_PARAMETER);
    EXPECT_FALSE(fs::exists(target_));
  }
  EXPECT_EQ(KelInstallPayload(nullptr, target.c_str(), nullptr), KEL_RESULT_INVALID_PARAMETER);
  KelInstallOptions none;
  KEL_INIT_STRUCT(none);
  EXPECT_EQ(KelInstallPayload(payload, target.c_str(), &none), KEL_OK);
  KelClosePayload(payload);
  EXPECT_EQ(Listing().size(), kInstalled.size() - 1);  // no keep.txt: no earlier installation here

  // A payload whose walk has begun is the walk's.
  fs::remove_all(target_);
  ASSERT_EQ(KelOpenPayload(setup.c_str(), &payload), KEL_OK);
  KelItem item;
  KEL_INIT_STRUCT(item);
  ASSERT_EQ(KelNextItem(payload, &item), KEL_OK);
  EXPECT_EQ(KelInstallPayload(payload, target.c_str(), nullptr), KEL_RESULT_INVALID_PARAMETER);
  EXPECT_EQ(KelVerifyPayload(payload), KEL_RESULT_INVALID_PARAMETER);
  KelClosePayload(payload);
  EXPECT_FALSE(fs::exists(target_));
}

}  // namespace
