// The one-run-at-a-time lock's name and the removal of the temporary copies
// a killed run left (run_lock.h, temp_copies.h), on the host over the POSIX
// platform layer. The lock itself and the listing of %TEMP% need Windows:
// e2e.one-run runs them under Wine.
#include "run_lock.h"
#include "temp_copies.h"

#include "installation_fixture.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Only a canonical ProductCode and a SID's text reach the object
// namespace; a backslash would name a folder of it that is not ours.
TEST(RunLockName, OnlyACanonicalCodeAndASidMakeAName) {
  const char16_t code[] = u"{6B0E2C1A-55D3-4F1E-9A77-0C4B1E2D3F40}";
  struct Case {
    const char16_t* Code;
    const char16_t* Sid;  // null: per machine
    DWORD Expected;
    const char16_t* Name;
  } cases[] = {
      {code, nullptr, ERROR_SUCCESS, u"Global\\Kel-Setup-{6B0E2C1A-55D3-4F1E-9A77-0C4B1E2D3F40}"},
      {code, u"S-1-5-21-1004336348-1177238915-682003330-1001", ERROR_SUCCESS,
       u"Local\\Kel-Setup-{6B0E2C1A-55D3-4F1E-9A77-0C4B1E2D3F40}-S-1-5-21-1004336348-1177238915-682003330-1001"},
      {u"{6b0e2c1a-55d3-4f1e-9a77-0c4b1e2d3f40}", nullptr, ERROR_INVALID_PARAMETER, u""},
      {u"6B0E2C1A-55D3-4F1E-9A77-0C4B1E2D3F40", nullptr, ERROR_INVALID_PARAMETER, u""},
      {u"{6B0E2C1A-55D3-4F1E-9A77-0C4B1E2D3F40}x", nullptr, ERROR_INVALID_PARAMETER, u""},
      {u"{6B0E2C1A-55D3-4F1E-9A77\\0C4B1E2D3F40}", nullptr, ERROR_INVALID_PARAMETER, u""},
      {u"{6B0E2C1A-55D3-4F1E-9A77-0C4B1E2D3F4G}", nullptr, ERROR_INVALID_PARAMETER, u""},
      {u"", nullptr, ERROR_INVALID_PARAMETER, u""},
      {code, u"S-1-5\\..\\Global\\x", ERROR_INVALID_PARAMETER, u""},
      {code, u"X-1-5-21", ERROR_INVALID_PARAMETER, u""},
      {code, u"S-", ERROR_INVALID_PARAMETER, u""},
      {code, u"", ERROR_INVALID_PARAMETER, u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.Code, c.Code + std::char_traits<char16_t>::length(c.Code)));
    WCHAR name[256] = {u'?'};
    EXPECT_EQ(FormatRunLockName(c.Code, c.Sid, name, 256), c.Expected);
    EXPECT_EQ(std::u16string(name), std::u16string(c.Name));
  }
  // One unit short of the name and its terminator: nothing half made.
  const int needed = static_cast<int>(std::char_traits<char16_t>::length(cases[0].Name)) + 1;
  WCHAR name[256] = {u'?'};
  EXPECT_EQ(FormatRunLockName(code, nullptr, name, needed - 1), ERROR_FILENAME_EXCED_RANGE);
  EXPECT_EQ(name[0], 0);
  EXPECT_EQ(FormatRunLockName(code, nullptr, name, needed), ERROR_SUCCESS);
}

// A files-only package names no product, and the host has no named
// objects: either way the run goes on, and says so.
TEST(RunLock, NothingToHoldIsNoFailure) {
  ProductInfo product = {};
  EngineLog log = {INVALID_HANDLE_VALUE, ERROR_SUCCESS, {0}};
  RunLock lock = {reinterpret_cast<HANDLE>(1), {0}};
  EXPECT_EQ(TakeRunLock(product, UiLevel::None, &log, &lock), ERROR_SUCCESS);
  EXPECT_EQ(lock.Mutex, nullptr);
  ReleaseRunLock(&lock);
  ReleaseRunLock(&lock);
}

// Exactly the names the Loader and the uninstaller write, nothing that
// merely resembles them.
TEST(StaleCopyNames, OnlyOurExactPatterns) {
  struct Case {
    const char16_t* Name;
    bool Engine;
    DWORD Number;
    bool Uninstaller;
  } cases[] = {
      {u"Kel-0F10.dll", true, 0x0F10, false},
      {u"Kel-0000.dll", true, 0, false},
      {u"Kel-FFFF.dll", true, 0xFFFF, false},
      {u"Kel-0f10.dll", false, 0, false},
      {u"kel-0F10.dll", false, 0, false},
      {u"Kel-0F10.DLL", false, 0, false},
      {u"Kel-0F1.dll", false, 0, false},
      {u"Kel-0F100.dll", false, 0, false},
      {u"Kel-0G10.dll", false, 0, false},
      {u"Kel-0F10.dll.txt", false, 0, false},
      {u"Kel-0F10.dl", false, 0, false},
      {u"Kel-.dll", false, 0, false},
      {u"kel-uninstall-0180346a", false, 0, true},
      {u"kel-uninstall-0180346A", false, 0, false},
      {u"kel-uninstall-0180346", false, 0, false},
      {u"kel-uninstall-0180346ab", false, 0, false},
      {u"kel-uninstall-0180346a.old", false, 0, false},
      {u"Kel-uninstall-0180346a", false, 0, false},
      {u"", false, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.Name, c.Name + std::char_traits<char16_t>::length(c.Name)));
    DWORD number = 0x12345;
    EXPECT_EQ(IsEngineCopyName(c.Name, &number), c.Engine);
    if (c.Engine) {
      EXPECT_EQ(number, c.Number);
    }
    EXPECT_EQ(IsUninstallerFolderName(c.Name), c.Uninstaller);
  }
}

// A temporary folder as killed and running runs leave it.
class StaleCopies : public ::testing::Test {
 public:
  void SetUp() override {
    KelFaultReset();
    temp_ = dir_ / "temp";
    fs::create_directories(temp_);
    outside_ = dir_ / "outside";
    WriteText(outside_ / "uninstall.exe", "not ours");
    WriteText(outside_ / "file.dll", "not ours");
    // This process folds to 0x0F10; no other process runs on the host.
    KelSetProcessId(0x0F10);
  }
  void TearDown() override { KelFaultReset(); }

  // An engine copy as the Loader leaves it: read-only and system.
  void PlaceEngineCopy(const std::string& name) {
    WriteText(temp_ / name, "engine");
    std::u16string path = Wide((temp_ / name).string());
    ASSERT_TRUE(SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_SYSTEM));
  }

  DWORD Remove(const std::string& name, DWORD attributes) {
    std::u16string folder = Wide(temp_.string() + "/");
    std::u16string wideName = Wide(name);
    std::u16string logPath = Wide((dir_ / "log.txt").string());
    EngineLog log = {CreateFileW(logPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, nullptr),
                     ERROR_SUCCESS, {0}};
    DWORD result = RemoveStaleCopy(folder.c_str(), wideName.c_str(), attributes, &log);
    CloseHandle(log.File);
    log_ = ReadText(dir_ / "log.txt");
    return result;
  }

  keltest::TempDir dir_{"stale-copies"};
  fs::path temp_, outside_;
  std::string log_;
};

TEST_F(StaleCopies, AKilledRunsEngineCopyGoesWhateverItsAttributes) {
  PlaceEngineCopy("Kel-ABCC.dll");
  EXPECT_EQ(Remove("Kel-ABCC.dll", FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_SYSTEM), ERROR_SUCCESS);
  EXPECT_FALSE(fs::exists(temp_ / "Kel-ABCC.dll"));
  EXPECT_NE(log_.find("removed a copy an earlier run left: " + (temp_ / "Kel-ABCC.dll").string()), std::string::npos)
      << log_;
}

// A copy that a running process may own stays as it is: this process's
// own (by its number), one whose deletion is refused (a loaded library, a
// running program), a link or a folder at our name, and an uninstaller's
// folder without its copy in it (about to be written).
TEST_F(StaleCopies, WhatMayBeInUseOrIsNotOursStays) {
  const DWORD plain = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_SYSTEM;
  struct Case {
    const char* Name;
    void (*Place)(StaleCopies* test);
    DWORD Attributes;  // as the listing gave them
    DWORD Expected;
    const char* Logged;  // empty: nothing
  } cases[] = {
      {"Kel-0F10.dll", [](StaleCopies* t) { t->PlaceEngineCopy("Kel-0F10.dll"); }, plain, ERROR_ACCESS_DENIED, ""},
      {"Kel-1234.dll",
       [](StaleCopies* t) {
         t->PlaceEngineCopy("Kel-1234.dll");
         KelFaultFail(KelOp::DeleteFile, 1, ERROR_ACCESS_DENIED);
       },
       plain, ERROR_ACCESS_DENIED, "(in use)"},
      {"Kel-2345.dll", [](StaleCopies* t) { fs::create_symlink(t->outside_ / "file.dll", t->temp_ / "Kel-2345.dll"); },
       0, ERROR_CANT_RESOLVE_FILENAME, "(a link or junction stands at its name)"},
      {"Kel-3456.dll", [](StaleCopies* t) { fs::create_directories(t->temp_ / "Kel-3456.dll"); },
       FILE_ATTRIBUTE_DIRECTORY, ERROR_FILE_NOT_FOUND, ""},
      {"kel-uninstall-0180346a",
       [](StaleCopies* t) { fs::create_directory_symlink(t->outside_, t->temp_ / "kel-uninstall-0180346a"); },
       FILE_ATTRIBUTE_DIRECTORY, ERROR_CANT_RESOLVE_FILENAME, ""},
      {"kel-uninstall-0180346b",
       [](StaleCopies* t) {
         WriteText(t->temp_ / "kel-uninstall-0180346b" / "uninstall.exe", "copy");
         KelFaultFail(KelOp::DeleteFile, 1, ERROR_ACCESS_DENIED);
       },
       FILE_ATTRIBUTE_DIRECTORY, ERROR_ACCESS_DENIED, "(in use)"},
      {"kel-uninstall-0180346c", [](StaleCopies* t) { fs::create_directories(t->temp_ / "kel-uninstall-0180346c"); },
       FILE_ATTRIBUTE_DIRECTORY, ERROR_FILE_NOT_FOUND, ""},
      {"Kel-4567.dll.txt", [](StaleCopies* t) { WriteText(t->temp_ / "Kel-4567.dll.txt", "a user's"); }, 0,
       ERROR_FILE_NOT_FOUND, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    c.Place(this);
    std::u16string path = Wide((temp_ / c.Name).string());
    DWORD attributes = GetFileAttributesW(path.c_str());
    EXPECT_EQ(Remove(c.Name, c.Attributes), c.Expected);
    KelFaultReset();
    KelSetProcessId(0x0F10);
    EXPECT_TRUE(fs::exists(fs::symlink_status(temp_ / c.Name)));
    EXPECT_EQ(GetFileAttributesW(path.c_str()), attributes) << "its attributes as they were";
    EXPECT_EQ(ReadText(outside_ / "uninstall.exe"), "not ours");
    EXPECT_EQ(ReadText(outside_ / "file.dll"), "not ours");
    if (c.Logged[0] != 0) {
      EXPECT_NE(log_.find(std::string("left: ") + (temp_ / c.Name).string()), std::string::npos) << log_;
      EXPECT_NE(log_.find(c.Logged), std::string::npos) << log_;
    } else {
      EXPECT_EQ(log_, "");
    }
  }
}

// The uninstaller's copy goes with its folder; a folder that holds more
// than the copy keeps what it holds.
TEST_F(StaleCopies, AnUninstallerCopyGoesWithItsFolderWhenThatIsEmpty) {
  WriteText(temp_ / "kel-uninstall-0000000a" / "uninstall.exe", "copy");
  WriteText(temp_ / "kel-uninstall-0000000b" / "uninstall.exe", "copy");
  WriteText(temp_ / "kel-uninstall-0000000b" / "notes.txt", "someone's");
  EXPECT_EQ(Remove("kel-uninstall-0000000a", FILE_ATTRIBUTE_DIRECTORY), ERROR_SUCCESS);
  EXPECT_FALSE(fs::exists(temp_ / "kel-uninstall-0000000a"));
  EXPECT_NE(log_.find("removed its folder: " + (temp_ / "kel-uninstall-0000000a").string()), std::string::npos)
      << log_;
  EXPECT_EQ(Remove("kel-uninstall-0000000b", FILE_ATTRIBUTE_DIRECTORY), ERROR_SUCCESS);
  EXPECT_FALSE(fs::exists(temp_ / "kel-uninstall-0000000b" / "uninstall.exe"));
  EXPECT_EQ(ReadText(temp_ / "kel-uninstall-0000000b" / "notes.txt"), "someone's");
  EXPECT_EQ(log_.find("removed its folder"), std::string::npos) << log_;
}

}  // namespace
