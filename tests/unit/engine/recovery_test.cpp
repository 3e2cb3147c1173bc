// Proof by killing: the engine ended at every platform call of an
// installation, an update and an uninstall (a forked child that _exit()s
// there, as a killed process ends: nothing released, nothing flushed), then
// the recovery the next run does first, on the host over the POSIX platform
// layer. After it the folder that holds the target, its own folders beside
// it and the recorded list are as before the run or as after it, never a
// mix, and the next run succeeds.
#include "kel/common.h"
#include "kel/engine_options.h"
#include "kel/fault.h"
#include "kel/manifest.h"
#include "payload_archive.h"
#include "pe_builder.h"
#include "temp_dir.h"
#include "test_manifest.h"

#include "engine_log.h"
#include "install_record.h"
#include "journal.h"
#include "product.h"
#include "uninstall.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

extern "C" DWORD WINAPI KelRunInstallerW(LPCWSTR commandLine, DWORD reserved);

namespace fs = std::filesystem;

namespace {

const char16_t kCode[] = u"{6B0E2C1A-55D3-4F1E-9A77-0C4B1E2D3F40}";
constexpr FILETIME kTime = {0x12345670u, 0x01DA0000u};

std::u16string Wide(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteText(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

using Files = std::vector<std::pair<std::string, std::string>>;  // path, bytes ("" path end '/': a folder)

// Every name under `root` with each file's bytes: what a user finds there.
using State = std::map<std::string, std::string>;
State Snapshot(const fs::path& root) {
  State state;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    std::string name = fs::relative(entry.path(), root).generic_string();
    state[name] = entry.is_symlink() ? "<link>" : entry.is_directory() ? "<folder>" : ReadText(entry.path());
  }
  return state;
}

std::string Describe(const State& state) {
  std::string text;
  for (const auto& [name, bytes] : state) text += "  " + name + (bytes == "<folder>" ? "/" : "") + "\n";
  return text;
}

class Recovery : public ::testing::Test {
 protected:
  void SetUp() override {
    KelFaultReset();
    root_ = dir_ / "root";
    fs::create_directories(root_);
    target_ = root_ / "app";
    setup_ = dir_ / "setup.exe";
    log_ = dir_ / "engine.log";
  }
  void TearDown() override { KelFaultReset(); }

  void WritePackage(const Files& files) {
    std::vector<ManifestLine> lines;
    std::vector<keltest::PayloadFile> entries;
    data_.clear();
    for (const auto& file : files) data_.push_back(file.second);
    uint64_t id = 0x100;
    for (size_t i = 0; i < files.size(); ++i) {
      const std::string& path = files[i].first;
      if (path.back() == '/') {
        lines.push_back(keltest::FolderLine(path.substr(0, path.size() - 1)));
      } else {
        lines.push_back(keltest::FileLine(id, path, data_[i]));
        entries.push_back({id++, &data_[i], 0});
      }
    }
    std::vector<uint8_t> archive =
        keltest::PayloadArchive(dir_ / "arch.kla", keltest::ManifestText(lines, 2), entries, kTime);
    ASSERT_FALSE(archive.empty());
    std::vector<uint8_t> image = keltest::ImageWithSection(".kelarch", archive);
    std::ofstream(setup_, std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    std::u16string wide = Wide(setup_.string());
    KelSetModuleImage(wide.c_str());
  }

  DWORD Install() {
    std::u16string line = Wide("/target:" + target_.string() + " /log:" + log_.string() + " /d:\"" +
                               setup_.string() + "\"");
    return KelRunInstallerW(line.c_str(), 0);
  }

  // The installation on disk with its recorded list, as an install that
  // recorded it leaves it (the host has no registration, so the list is
  // written here), and a file of the user's beside them.
  void Installed() {
    RecordText text;
    ASSERT_EQ(RecordBegin(&text, reinterpret_cast<const WCHAR*>(kCode)), ERROR_SUCCESS);
    for (const std::string name : {"a.txt", "sub/b.txt", "sub/deep/c.txt", "uninstall.exe"}) {
      WriteText(target_ / name, "content of " + name);
      std::u16string wide = Wide((target_ / name).string());
      uint64_t size = 0, time = 0;
      ASSERT_EQ(ReadFileStamp(reinterpret_cast<LPCWSTR>(wide.c_str()), &size, &time), ERROR_SUCCESS);
      ASSERT_EQ(RecordAddFile(&text, name.data(), static_cast<DWORD>(name.size()), size, time), ERROR_SUCCESS);
    }
    fs::create_directories(target_ / "empty");
    ASSERT_EQ(RecordAddFolder(&text, "empty", 5), ERROR_SUCCESS);
    std::u16string list = Wide((target_ / "uninstall.kel").string());
    ASSERT_EQ(WriteRecordFile(reinterpret_cast<LPCWSTR>(list.c_str()), text), ERROR_SUCCESS);
    RecordRelease(&text);
    WriteText(target_ / "sub" / "mine.txt", "the user's own");
  }

  ProductInfo Product() const {
    ProductInfo product = {};
    std::copy(std::begin(kCode), std::end(kCode), reinterpret_cast<char16_t*>(product.Code));
    return product;
  }

  DWORD Uninstall() {
    ProductInfo product = Product();
    EngineLog log = OpenLog();
    std::u16string location = Wide(target_.string());
    DWORD result = UninstallAt(reinterpret_cast<LPCWSTR>(location.c_str()), product, &log);
    CloseHandle(log.File);
    return result;
  }

  EngineLog OpenLog() const {
    std::u16string path = Wide(log_.string());
    return EngineLog{CreateFileW(reinterpret_cast<LPCWSTR>(path.c_str()), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                 CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr),
                     ERROR_SUCCESS,
                     {0}};
  }

  // What the next run does first.
  DWORD Recover(bool* recovered) {
    ProductInfo product = Product();
    EngineLog log = OpenLog();
    std::u16string target = Wide(target_.string());
    DWORD result = RecoverTarget(reinterpret_cast<LPCWSTR>(target.c_str()), &product, &log, recovered);
    CloseHandle(log.File);
    return result;
  }

  // Runs `run` in a child that dies before platform call `n`: true when it
  // died there, false when it ended by itself (n is past its last call).
  template <typename Run>
  bool DiesAt(unsigned n, Run run) {
    pid_t child = fork();
    if (child == 0) {
      KelFaultExitAt(n);
      DWORD result = run();
      _exit(result == ERROR_SUCCESS ? 0 : 1);
    }
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == KelDeathExitCode) return true;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "n = " << n << ": the run failed by itself\n" << ReadText(log_);
    return false;
  }

  // For every n: `arrange` makes the state before, the run dies at call n,
  // the recovery runs, and what stands must be `before` or `after`; then
  // `next` (the run again, in this process) must succeed and give `after`.
  // Returns how many points were tried.
  template <typename Arrange, typename Run>
  unsigned Sweep(Arrange arrange, Run run, const char* what) {
    arrange();
    State before = Snapshot(root_);
    EXPECT_EQ(run(), ERROR_SUCCESS) << ReadText(log_);
    State after = Snapshot(root_);
    EXPECT_NE(before, after) << what << ": the run changed nothing";
    unsigned n = 1;
    for (;; ++n) {
      fs::remove_all(root_);
      fs::create_directories(root_);
      arrange();
      // Made anew each time: its files' times are this moment's.
      before = Snapshot(root_);
      if (!DiesAt(n, run)) break;
      bool recovered = false;
      DWORD result = Recover(&recovered);
      EXPECT_EQ(result, ERROR_SUCCESS) << what << ", died at call " << n << ":\n" << ReadText(log_);
      State now = Snapshot(root_);
      if (now != before && now != after) {
        ADD_FAILURE() << what << ", died at call " << n << ": a mix after the recovery:\n"
                      << Describe(now) << "before:\n" << Describe(before) << "after:\n" << Describe(after)
                      << ReadText(log_);
        break;
      }
      if (recovered) {
        EXPECT_NE(ReadText(log_).find("recovered: " + target_.string()), std::string::npos) << ReadText(log_);
      }
      if (now == before) {
        EXPECT_EQ(run(), ERROR_SUCCESS) << what << ", the run after a death at call " << n << ":\n"
                                        << ReadText(log_);
        EXPECT_EQ(Snapshot(root_), after) << what << ", the run after a death at call " << n;
      }
      if (HasFailure()) break;
    }
    return n;
  }

  keltest::TempDir dir_{"recovery"};
  fs::path root_, target_, setup_, log_;
  std::vector<std::string> data_;
};

const Files kVersion1 = {
    {"docs/", ""}, {"docs/guide.txt", "the guide, one"}, {"docs/deep/note.txt", std::string(70000, 'n')},
    {"readme.txt", "read me, one"}, {"gone.txt", "only in one"},
};
const Files kVersion2 = {
    {"docs/", ""}, {"docs/guide.txt", "the guide, two"}, {"docs/deep/note.txt", std::string(70000, 'm')},
    {"readme.txt", "read me, two"}, {"new/added.txt", "new in two"}, {"empty/", ""},
};

// A new target is the staging folder moved whole; into one that stands
// (empty here) each item moves on its own.
TEST_F(Recovery, AnInstallKilledAnywhereIsUndoneOrWhole) {
  const struct {
    const char* Name;
    bool TargetStands;
  } cases[] = {
      {"an install into a new folder", false},
      {"an install into a folder that stands", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    fs::remove_all(root_);
    fs::create_directories(root_);
    auto arrange = [&] {
      WritePackage(kVersion2);
      if (c.TargetStands) fs::create_directories(target_);
    };
    unsigned points = Sweep(arrange, [&] { return Install(); }, c.Name);
    EXPECT_GT(points, 30u);
    // The way the commit went, told by the run's log.
    fs::remove_all(root_);
    fs::create_directories(root_);
    arrange();
    ASSERT_EQ(Install(), ERROR_SUCCESS);
    std::string log = ReadText(log_);
    EXPECT_EQ(log.find("moved " + target_.string() + ".kel-staging into place as") != std::string::npos,
              !c.TargetStands)
        << log;
  }
}

TEST_F(Recovery, AnUpdateKilledAnywhereLeavesTheEarlierVersionOrTheNewOne) {
  unsigned points = Sweep(
      [&] {
        WritePackage(kVersion1);
        ASSERT_EQ(Install(), ERROR_SUCCESS) << ReadText(log_);
        WriteText(target_ / "docs" / "mine.txt", "the user's own");
        WritePackage(kVersion2);
      },
      [&] { return Install(); }, "an update");
  EXPECT_GT(points, 50u);
}

TEST_F(Recovery, AnUninstallKilledAnywhereIsCompletedOrNotBegun) {
  unsigned points = Sweep([&] { Installed(); }, [&] { return Uninstall(); }, "an uninstall");
  EXPECT_GT(points, 10u);
  EXPECT_EQ(Snapshot(root_), (State{{"app", "<folder>"}, {"app/sub", "<folder>"},
                                    {"app/sub/mine.txt", "the user's own"}}));
}

// A journal that the recovery cannot take for one of ours, or one of
// another product, is left and named; nothing beside it is touched.
TEST_F(Recovery, AJournalItCannotReadOrOfAnotherProductIsLeft) {
  const struct {
    const char* Name;
    std::string Text;
    DWORD Result;
    const char* Logged;
  } cases[] = {
      {"not a journal", "KEL-JOURNAL 1\nproduct\t-\nmove\t0\t../../etc\t2\tx\n", ERROR_INVALID_DATA,
       "(not a journal this engine can read)"},
      {"an unknown operation", "KEL-JOURNAL 1\nproduct\t-\nformat-disk\tC\n", ERROR_INVALID_DATA,
       "(not a journal this engine can read)"},
      {"an aside folder not of ours", "KEL-JOURNAL 1\nproduct\t-\nown-folder\t2\t\\\\..\\\\..\\\\x\n",
       ERROR_INVALID_DATA, "(it names a folder that is not one of ours)"},
      {"another product", "KEL-JOURNAL 1\nproduct\t{00000000-0000-0000-0000-000000000001}\n", ERROR_ALREADY_EXISTS,
       "(a journal of {00000000-0000-0000-0000-000000000001}, not of"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    fs::remove_all(root_);
    WriteText(target_ / "a.txt", "a");
    WriteText(root_ / "app.kel-journal", c.Text);
    State before = Snapshot(root_);
    EXPECT_EQ(Recover(nullptr), c.Result);
    EXPECT_EQ(Snapshot(root_), before);
    EXPECT_NE(ReadText(log_).find(c.Logged), std::string::npos) << ReadText(log_);
  }
}

// While a run works its journal is held: a second run over the same target
// does not take it for a dead run's.
TEST_F(Recovery, ALiveRunsJournalIsNotRecovered) {
  WriteText(target_ / "a.txt", "a");
  Journal journal;
  std::u16string target = Wide(target_.string());
  ASSERT_EQ(JournalBegin(&journal, reinterpret_cast<LPCWSTR>(target.c_str()), reinterpret_cast<const WCHAR*>(kCode)),
            ERROR_SUCCESS);
  EXPECT_EQ(Recover(nullptr), ERROR_SHARING_VIOLATION);
  EXPECT_TRUE(fs::exists(root_ / "app.kel-journal"));
  EXPECT_NE(ReadText(log_).find("another run is working on"), std::string::npos) << ReadText(log_);
  EXPECT_EQ(JournalEnd(&journal, true), ERROR_SUCCESS);
  bool recovered = true;
  EXPECT_EQ(Recover(&recovered), ERROR_SUCCESS);
  EXPECT_FALSE(recovered);
}

// Aside folders that no journal claims: one that holds only folders goes;
// one that holds a file may hold the only copy of an earlier file and
// stays, named; what else bears our name beside the target is named.
TEST_F(Recovery, UnclaimedFoldersGoOnlyWhenTheyHoldNoFile) {
  fs::create_directories(root_ / "app.kel-previous" / "docs" / "deep");
  WriteText(root_ / "app.kel-removed-2" / "docs" / "a.txt", "an earlier file");
  WriteText(root_ / "app.kel-notes.txt", "someone's");
  fs::create_directories(target_);
  EXPECT_EQ(Recover(nullptr), ERROR_SUCCESS);
  EXPECT_FALSE(fs::exists(root_ / "app.kel-previous"));
  EXPECT_EQ(ReadText(root_ / "app.kel-removed-2" / "docs" / "a.txt"), "an earlier file");
  EXPECT_TRUE(fs::exists(root_ / "app.kel-notes.txt"));
  std::string log = ReadText(log_);
  EXPECT_NE(log.find("recovered: removed " + (root_ / "app.kel-previous").string()), std::string::npos) << log;
  EXPECT_NE(log.find("left: " + (root_ / "app.kel-removed-2").string() + " (no run of this setup claims it)"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("left: " + (root_ / "app.kel-notes.txt").string()), std::string::npos) << log;
}

}  // namespace
