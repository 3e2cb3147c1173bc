// What the engine's part tests share: text helpers, the product code they
// install under, and an installation on disk with its recorded list.
#pragma once

#include "engine_log.h"
#include "install_record.h"
#include "uninstall.h"

#include "kel/fault.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Puts a small installed product into a temporary folder before each test, stamps its files into a
// recorded list, then changes it as a user might. A test calls Remove, which runs
// RemoveRecordedFiles over that folder and keeps the log's text in log_, and compares what Left
// finds with what should have survived.
const char16_t kCode[] = u"{6B0E2C1A-55D3-4F1E-9A77-0C4B1E2D3F40}";

// Each byte becomes one UTF-16 unit, so this is right for ASCII only, and that goes for the
// temporary folder's path too.
std::u16string Wide(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteText(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  // The temporary stream closes at the end of the statement, so the bytes are out before a caller
  // reads the file's size and time.
  std::ofstream(path, std::ios::binary) << text;
}

// An installation on disk and its list, as FinishProductInstall leaves them.
class Removal : public ::testing::Test {
 protected:
  void SetUp() override {
    KelFaultReset();
    target_ = dir_ / "app";
    RecordText text;
    ASSERT_EQ(RecordBegin(&text, kCode), ERROR_SUCCESS);
    for (const std::string& name : {std::string("a.txt"), std::string("sub/b.txt"), std::string("sub/deep/c.txt"),
                                    std::string("changed.txt"), std::string("uninstall.exe")}) {
      WriteText(target_ / name, "content of " + name);
      std::u16string wide = Wide((target_ / name).string());
      uint64_t size = 0, time = 0;
      ASSERT_EQ(ReadFileStamp(wide.c_str(), &size, &time), ERROR_SUCCESS);
      ASSERT_EQ(RecordAddFile(&text, name.data(), static_cast<DWORD>(name.size()), size, time), ERROR_SUCCESS);
    }
    // Only these two folders are listed; "sub" comes into being with its files and gets no folder
    // line.
    for (const std::string& name : {std::string("empty"), std::string("sub/deep")}) {
      fs::create_directories(target_ / name);
      ASSERT_EQ(RecordAddFolder(&text, name.data(), static_cast<DWORD>(name.size())), ERROR_SUCCESS);
    }
    std::u16string list = Wide((target_ / "uninstall.kel").string());
    ASSERT_EQ(WriteRecordFile(list.c_str(), text), ERROR_SUCCESS);
    RecordRelease(&text);
    // What the user did since.
    WriteText(target_ / "changed.txt", "the user's own text, longer");
    // This one is in no list at all, while changed.txt above is listed but grew from 22 to 27
    // bytes, so its recorded size no longer fits even if its time did.
    WriteText(target_ / "sub" / "user.txt", "a file the user made");
  }
  void TearDown() override { KelFaultReset(); }

  std::vector<std::string> Left() const {
    std::vector<std::string> left;
    if (!fs::exists(target_)) return left;
    for (const auto& entry : fs::recursive_directory_iterator(target_)) {
      left.push_back(fs::relative(entry.path(), target_).generic_string());
    }
    // Directory iteration has no fixed order; sorting lets tests compare whole lists.
    std::sort(left.begin(), left.end());
    return left;
  }

  DWORD Remove(const char16_t* code = kCode, RemovalReport* report = nullptr) {
    std::u16string location = Wide(target_.string());
    std::u16string logPath = Wide((dir_ / "log.txt").string());
    // CREATE_ALWAYS empties the log, so log_ tells of the latest call only.
    EngineLog log = {CreateFileW(logPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, nullptr),
                     ERROR_SUCCESS, {0}};
    DWORD result = RemoveRecordedFiles(location.c_str(), code, &log, report);
    CloseHandle(log.File);
    log_ = ReadText(dir_ / "log.txt");
    return result;
  }

  keltest::TempDir dir_{"removal"};
  fs::path target_;
  std::string log_;
};

}  // namespace
