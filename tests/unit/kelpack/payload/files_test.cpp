// kelpack files and extract over a small package built from a payload with
// attributes, times, a folder and a large file.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "support/errors.h"
#include "support/format.h"
#include "kel/common.h"
#if !defined(_WIN32)
#include "kel/fault.h"
#endif
#include "package/package.h"
#include "package/read.h"
#include "payload/payload.h"
#include "engine_recording.h"
#include "package_support.h"

namespace {

using kelpack::ExtractRequest;
using kelpack::Failure;
using pkgtest::Bytes;
namespace fs = std::filesystem;

struct PayloadFile {
  const char* Path;
  std::string Bytes;
  DWORD Attributes;
};

// Whole seconds before SOURCE_DATE_EPOCH, so that nothing is clamped and
// every file system keeps them.
fs::file_time_type TimeOf(int index) {
  auto unix = std::chrono::sys_seconds(std::chrono::seconds(1600000000 + 3600 * index));
  return fs::file_time_type::clock::from_sys(unix);
}

// Every file under `folder`, relative, '/' separated.
std::set<std::string> Tree(const fs::path& folder) {
  std::set<std::string> names;
  std::error_code error;
  for (const auto& e : fs::recursive_directory_iterator(folder, error)) {
    names.insert(pkgtest::U8(e.path().lexically_relative(folder).generic_u8string()));
  }
  return names;
}

std::string ErrorLine(const std::function<void()>& run) {
  try {
    run();
  } catch (const Failure& f) {
    return kelpack::FormatErrorLine(f);
  } catch (const kelpack::UsageError& e) {
    return std::string("usage: ") + e.what();
  }
  return "no failure";
}

class PayloadFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    pkgtest::SetEnvironment("SOURCE_DATE_EPOCH", "1700000000");
    pkgtest::WriteBytes(dir_ / "loader.exe", pkgtest::SyntheticLoader());
    pkgtest::WriteBytes(dir_ / "engine.dll", pkgtest::SyntheticEngine());
    payload_ = dir_ / "payload";
    std::string big;
    for (unsigned i = 0; i < 300000; ++i) big.push_back(static_cast<char>((i * 7919u) >> 5));
    // In the byte order of the paths.
    files_ = {
        {"a.txt", "first\n", 0},
        {"big.bin", big, FILE_ATTRIBUTE_READONLY},
        {"docs/guide.txt", "guide\n", FILE_ATTRIBUTE_HIDDEN},
        {"docs/sub/deep.txt", "deep\n", FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_READONLY},
        {"readme.txt", "read me\n", 0},
    };
    for (size_t i = 0; i < files_.size(); ++i) {
      fs::path path = payload_ / files_[i].Path;
      pkgtest::WriteText(path, files_[i].Bytes);
      fs::last_write_time(path, TimeOf(static_cast<int>(i)));
      if (files_[i].Attributes != 0) {
        ASSERT_TRUE(pkgtest::SetAttributes(path, files_[i].Attributes));
      }
    }
    fs::create_directories(payload_ / "empty");
    ASSERT_TRUE(pkgtest::SetAttributes(payload_ / "docs" / "sub", FILE_ATTRIBUTE_HIDDEN));

    kelpack::BuildOptions o;
    o.Output = setup_ = dir_.File("setup.exe");
    o.Engine = dir_.File("engine.dll");
    o.Loader = dir_.File("loader.exe");
    o.PayloadDir = pkgtest::U8(payload_);
    o.Progress = false;
    o.DictionarySize = 1 << 20;
    kelpack::BuildPackage(o);
  }
  void TearDown() override {
    pkgtest::RemoveTree(payload_);
    pkgtest::RemoveTree(out_);
    pkgtest::SetEnvironment("SOURCE_DATE_EPOCH", nullptr);
  }

  ExtractRequest Request(std::vector<std::string> paths = {}, bool force = false) {
    return ExtractRequest{setup_, pkgtest::U8(out_), std::move(paths), force};
  }

  pkgtest::TempDir dir_;
  fs::path payload_;
  fs::path out_ = dir_ / "out";
  std::string setup_;
  std::vector<PayloadFile> files_;
};

TEST_F(PayloadFiles, AWholeExtractionIsThePayloadWithTimesAndAttributes) {
  kelpack::ExtractSummary s = kelpack::ExtractPayload(Request());
  EXPECT_EQ(s.Files, files_.size());
  EXPECT_EQ(s.Folders, 3u);  // docs, docs/sub, empty
  EXPECT_EQ(Tree(out_), Tree(payload_));
  for (const PayloadFile& f : files_) {
    fs::path got = out_ / f.Path;
    EXPECT_EQ(pkgtest::ReadBytes(got), pkgtest::ReadBytes(payload_ / f.Path)) << f.Path;
    EXPECT_EQ(fs::last_write_time(got), fs::last_write_time(payload_ / f.Path)) << f.Path;
    EXPECT_EQ(pkgtest::KeptAttributes(got), f.Attributes) << f.Path;
  }
  EXPECT_EQ(pkgtest::KeptAttributes(out_ / "docs" / "sub"), FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_HIDDEN);
  EXPECT_EQ(pkgtest::KeptAttributes(out_ / "empty"), FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_TRUE(pkgtest::Leftovers(out_).empty());
}

TEST_F(PayloadFiles, NamedPathsBringWhatTheyNameAndWhatLiesUnderAFolder) {
  struct Case {
    std::vector<std::string> Paths;
    std::set<std::string> Tree;
  } cases[] = {
      {{"readme.txt"}, {"readme.txt"}},
      {{"docs"}, {"docs", "docs/guide.txt", "docs/sub", "docs/sub/deep.txt"}},
      // Either separator, a trailing one, and a file inside a named folder.
      {{"docs\\sub\\", "docs/sub/deep.txt"}, {"docs", "docs/sub", "docs/sub/deep.txt"}},
      {{"empty", "a.txt"}, {"a.txt", "empty"}},
  };
  for (const Case& c : cases) {
    pkgtest::RemoveTree(out_);
    kelpack::ExtractPayload(Request(c.Paths));
    EXPECT_EQ(Tree(out_), c.Tree) << c.Paths[0];
  }
  // "doc" is a prefix of "docs" but names nothing.
  for (const char* nothing : {"doc", "docs/guide", "missing.txt", ""}) {
    pkgtest::RemoveTree(out_);
    std::string line = ErrorLine([&] { kelpack::ExtractPayload(Request({"readme.txt", nothing})); });
    EXPECT_NE(line.find(std::string("\"") + nothing + "\" names no file or folder of the payload"),
              std::string::npos)
        << line;
    EXPECT_FALSE(fs::exists(out_)) << nothing << ": something was written";
  }
}

TEST_F(PayloadFiles, AnExistingFileIsReplacedOnlyWithForce) {
  pkgtest::WriteText(out_ / "docs" / "guide.txt", "mine\n");
  ASSERT_TRUE(pkgtest::SetAttributes(out_ / "docs" / "guide.txt", FILE_ATTRIBUTE_READONLY));
  std::string line = ErrorLine([&] { kelpack::ExtractPayload(Request()); });
  EXPECT_NE(line.find("guide.txt: exists; --force replaces it"), std::string::npos) << line;
  // Refused before anything was written.
  EXPECT_EQ(Tree(out_), (std::set<std::string>{"docs", "docs/guide.txt"}));
  EXPECT_EQ(pkgtest::ReadBytes(out_ / "docs" / "guide.txt"), Bytes({'m', 'i', 'n', 'e', '\n'}));

  kelpack::ExtractPayload(Request({}, true));
  EXPECT_EQ(pkgtest::ReadBytes(out_ / "docs" / "guide.txt"), Bytes({'g', 'u', 'i', 'd', 'e', '\n'}));
  EXPECT_EQ(pkgtest::KeptAttributes(out_ / "docs" / "guide.txt"), FILE_ATTRIBUTE_HIDDEN);
  EXPECT_EQ(Tree(out_), Tree(payload_));

  // A folder where a file goes, or a file where a folder goes, even with --force.
  pkgtest::RemoveTree(out_);
  fs::create_directories(out_ / "readme.txt");
  line = ErrorLine([&] { kelpack::ExtractPayload(Request({}, true)); });
  EXPECT_NE(line.find("readme.txt: is a folder where the payload has a file"), std::string::npos) << line;
  pkgtest::RemoveTree(out_);
  pkgtest::WriteText(out_ / "docs", "");
  line = ErrorLine([&] { kelpack::ExtractPayload(Request({"docs/guide.txt"}, true)); });
  EXPECT_NE(line.find("docs: is a file where the payload has a folder"), std::string::npos) << line;
}

TEST_F(PayloadFiles, FilesJsonListsEveryItemWithItsEntry) {
  std::string text = kelpack::DumpJson(kelpack::PayloadJson(kelpack::ListPayload(setup_)));
  EXPECT_EQ(text.find('\r'), std::string::npos);
  nlohmann::json j = nlohmann::json::parse(text);
  EXPECT_EQ(j.at("schemaVersion"), kelpack::FilesSchemaVersion);
  const nlohmann::json& files = j.at("files");
  ASSERT_EQ(files.size(), files_.size() + 3);
  std::vector<std::string> paths;
  for (const auto& f : files) paths.push_back(f.at("path"));
  // In archive order: the folders, then the files by kind.
  EXPECT_EQ(paths, (std::vector<std::string>{"docs", "docs/sub", "empty", "big.bin", "a.txt", "docs/guide.txt",
                                             "docs/sub/deep.txt", "readme.txt"}));
  const nlohmann::json& big = files[3];
  EXPECT_EQ(big.at("folder"), false);
  EXPECT_EQ(big.at("size"), 300000);
  EXPECT_EQ(big.at("attributes"), FILE_ATTRIBUTE_READONLY);
  EXPECT_EQ(big.at("attributeNames"), nlohmann::json::array({"readOnly"}));
  EXPECT_EQ(big.at("id"), "0x0000000000000001");
  // 1600000000 + 3600 seconds.
  EXPECT_EQ(big.at("lastWriteTime"), "2020-09-13T13:26:40Z");
  // The manifest's hash of its bytes (as Python's hashlib gives it).
  EXPECT_EQ(big.at("sha256"), "f68f73642ae0865bffc18f5f4129325842d02ede2d6670060661050c1c454006");
  const nlohmann::json& deep = files[6];
  EXPECT_EQ(deep.at("attributes"), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_SYSTEM);
  EXPECT_EQ(deep.at("attributeNames"), nlohmann::json::array({"readOnly", "system"}));
  const nlohmann::json& sub = files[1];
  EXPECT_EQ(sub.at("folder"), true);
  EXPECT_EQ(sub.at("attributeNames"), nlohmann::json::array({"hidden", "directory"}));
  EXPECT_TRUE(sub.at("lastWriteTime").is_null());
  EXPECT_TRUE(sub.at("id").is_null());
  EXPECT_TRUE(sub.at("sha256").is_null());
  EXPECT_EQ(kelpack::AttributeLetters(sub.at("attributes")), "D-H--");
}

// files and extract read the section table and the payload archive, never
// the whole file: bytes behind the payload, even beyond 4 GiB (a sparse
// file here), cost them nothing.
TEST_F(PayloadFiles, OnlyTheHeadersAndThePayloadAreRead) {
  fs::resize_file(setup_, (uint64_t{4} << 30) + 4096);
  EXPECT_EQ(kelpack::ListPayload(setup_).size(), files_.size() + 3);
  kelpack::ExtractSummary s = kelpack::ExtractPayload(Request({"docs/guide.txt"}));
  EXPECT_EQ(s.Files, 1u);
  EXPECT_EQ(pkgtest::ReadBytes(out_ / "docs" / "guide.txt"), pkgtest::ReadBytes(payload_ / "docs" / "guide.txt"));
}

// Every tick of a FILETIME survives, before 1970 and past the year 9999 too.
TEST(IsoTime, KeepsTheFractionAndDatesBefore1970) {
  struct Case {
    uint64_t FileTime;
    const char* Iso;
  } cases[] = {
      {0, ""},
      {1, "1601-01-01T00:00:00.0000001Z"},
      {116444736000000000ull, "1970-01-01T00:00:00Z"},
      {116444735990000000ull, "1969-12-31T23:59:59Z"},
      {133444736005000000ull, "2023-11-14T22:13:20.5Z"},
      {133444736001234567ull, "2023-11-14T22:13:20.1234567Z"},
      {2650467743999999999ull, "9999-12-31T23:59:59.9999999Z"},
      {2650467744000000000ull, "+10000-01-01T00:00:00Z"},
      {0xFFFFFFFFFFFFFFFFull, "+60056-05-28T05:36:10.9551615Z"},
  };
  for (const Case& c : cases) EXPECT_EQ(kelpack::FormatIsoTime(c.FileTime), c.Iso) << c.FileTime;
}

// A payload of many blocks, more files than may wait for their turn: every
// thread count writes the same tree, and a damaged block fails on the same
// file with the same line, the files before it complete and none after it.
TEST(PayloadInBlocks, ExtractsTheSameOnEveryThreadCountAndFailsOnTheSameFile) {
  pkgtest::TempDir dir;
  pkgtest::SetEnvironment("SOURCE_DATE_EPOCH", "1700000000");
  pkgtest::WriteBytes(dir / "loader.exe", pkgtest::SyntheticLoader());
  pkgtest::WriteBytes(dir / "engine.dll", pkgtest::EngineRecording(ManifestOldestVersion, ManifestNewestVersion));
  fs::path payload = dir / "payload";
  std::vector<std::string> names;  // in archive order
  for (int i = 0; i < 60; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "d%d/f%03d", i / 20, i);
    std::string bytes;
    for (int k = 0; bytes.size() < 9000u + 300u * i; ++k) bytes += std::to_string(k * 7919 % (i + 101)) + ",";
    pkgtest::WriteText(payload / name, bytes);
    names.push_back(name);
  }
  fs::create_directories(payload / "d1" / "empty");
  kelpack::BuildOptions o;
  o.Output = dir.File("setup.exe");
  o.Engine = dir.File("engine.dll");
  o.Loader = dir.File("loader.exe");
  o.PayloadDir = pkgtest::U8(payload);
  o.Progress = false;
  o.DictionarySize = 1 << 20;
  o.BlockInput = 64u << 10;
  EXPECT_GE(kelpack::BuildPackage(o).Blocks, 6u);

  auto extract = [&](const std::string& setup, unsigned threads, const fs::path& out) {
    ExtractRequest request{setup, pkgtest::U8(out), {}, false, threads};
    return ErrorLine([&] { kelpack::ExtractPayload(request); });
  };
  for (unsigned threads : {1u, 3u, 8u}) {
    fs::path out = dir / ("out" + std::to_string(threads));
    EXPECT_EQ(extract(o.Output, threads, out), "no failure") << threads;
    EXPECT_EQ(Tree(out), Tree(payload)) << threads;
    for (const std::string& name : names) {
      EXPECT_EQ(pkgtest::ReadBytes(out / name), pkgtest::ReadBytes(payload / name)) << threads << " " << name;
    }
    EXPECT_TRUE(pkgtest::Leftovers(out).empty()) << threads;
  }

  // One byte in the middle of the second block after the first archive.
  kelpack::PackageReport report = kelpack::ReadPackage(o.Output);
  ASSERT_GE(report.Arch.BlockStarts.size(), 3u);
  const uint64_t base = report.Arch.Section.PointerToRawData;
  Bytes damaged = pkgtest::ReadBytes(o.Output);
  damaged[base + (report.Arch.BlockStarts[1] + report.Arch.BlockStarts[2]) / 2] ^= 0x5A;
  const std::string setup = dir.File("damaged.exe");
  pkgtest::WriteBytes(setup, damaged);
  std::string first;
  for (unsigned threads : {1u, 8u}) {
    fs::path out = dir / ("damaged" + std::to_string(threads));
    std::string line = extract(setup, threads, out);
    const std::string where = pkgtest::U8(out);
    if (line.find(where) != std::string::npos) line.replace(line.find(where), where.size(), "OUT");
    for (char& c : line) c = c == '\\' ? '/' : c;
    if (first.empty()) first = line;
    EXPECT_EQ(line, first) << threads;
    size_t failed = names.size();
    for (size_t i = 0; i < names.size() && failed == names.size(); ++i) {
      if (line.find(names[i]) != std::string::npos) failed = i;
    }
    ASSERT_LT(failed, names.size()) << line;
    EXPECT_GT(failed, 0u) << line;
    std::set<std::string> before;
    for (size_t i = 0; i < failed; ++i) {
      EXPECT_EQ(pkgtest::ReadBytes(out / names[i]), pkgtest::ReadBytes(payload / names[i])) << names[i];
      for (fs::path p = names[i]; !p.empty(); p = p.parent_path()) before.insert(p.generic_string());
    }
    // The payload holds every folder before its files (build's order), so
    // the walk has made them all.
    for (const char* folder : {"d0", "d1", "d1/empty", "d2"}) before.insert(folder);
    EXPECT_EQ(Tree(out), before) << threads << ": " << line;
    EXPECT_TRUE(pkgtest::Leftovers(out).empty()) << threads;
  }
  pkgtest::RemoveTree(payload);
  pkgtest::SetEnvironment("SOURCE_DATE_EPOCH", nullptr);
}

#if !defined(_WIN32)
// A write that fails inside a file: the files completed before it stay
// complete, the failing one leaves nothing, not even its temporary file, and
// nothing after it is written. In archive order big.bin (five 64 KiB blocks)
// comes first, then a.txt.
TEST_F(PayloadFiles, AFailureMidWayLeavesTheCompletedFilesAndNoPartialOne) {
  struct Case {
    int Write;  // the failing WriteFile call
    const char* Failing;
    std::set<std::string> Tree;
  } cases[] = {
      {3, "big.bin", {"docs", "docs/sub", "empty"}},  // its third block
      {6, "a.txt", {"docs", "docs/sub", "empty", "big.bin"}},
  };
  for (const Case& c : cases) {
    pkgtest::RemoveTree(out_);
    KelFaultReset();
    KelFaultFail(KelOp::WriteFile, c.Write, ERROR_DISK_FULL);
    std::string line = ErrorLine([&] { kelpack::ExtractPayload(Request()); });
    KelFaultReset();
    EXPECT_NE(line.find(std::string(c.Failing) + ": cannot extract: No space left on device (error 112, ERROR_DISK_FULL)"),
              std::string::npos) << line;
    EXPECT_EQ(Tree(out_), c.Tree) << c.Failing;
  }
  EXPECT_EQ(pkgtest::ReadBytes(out_ / "big.bin"), pkgtest::ReadBytes(payload_ / "big.bin"));
  EXPECT_EQ(fs::last_write_time(out_ / "big.bin"), TimeOf(1));
}

// A link planted inside the folder is never written through, --force or not.
TEST_F(PayloadFiles, ALinkInsideTheFolderIsRefused) {
  fs::path elsewhere = dir_ / "elsewhere";
  fs::create_directories(elsewhere);
  struct Case {
    const char* Link;
    fs::path To;
  } cases[] = {
      {"docs", elsewhere},
      {"docs/sub", elsewhere},
      {"readme.txt", elsewhere / "readme.txt"},
      {"a.txt", dir_ / "dangling"},
  };
  for (const Case& c : cases) {
    pkgtest::RemoveTree(out_);
    fs::create_directories((out_ / c.Link).parent_path());
    fs::create_symlink(c.To, out_ / c.Link);
    std::string line = ErrorLine([&] { kelpack::ExtractPayload(Request({}, true)); });
    EXPECT_NE(line.find(std::string(c.Link) + ": is a symbolic link or junction"), std::string::npos)
        << line;
    EXPECT_TRUE(fs::is_empty(elsewhere)) << c.Link;
    EXPECT_FALSE(fs::exists(out_ / "a.txt") && !fs::is_symlink(out_ / "a.txt")) << c.Link;
  }
}
#endif

}  // namespace
