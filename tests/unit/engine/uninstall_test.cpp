// The removal of what an installation recorded (uninstall.h), on the host
// over the POSIX platform layer. The registry and the uninstaller's own run
// are Windows'; the end-to-end case e2e.uninstall covers them under Wine.
#include "uninstall.h"

#include "installation_fixture.h"
#include "product.h"

#include "kel/fault.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

namespace {

std::string Narrow(const char16_t* text) {
  std::string out;
  for (; *text != 0; ++text) out += static_cast<char>(*text);  // the tests' paths are ASCII
  return out;
}

TEST_F(Removal, RemovesWhatIsAsRecordedAndNamesWhatItLeaves) {
  ASSERT_EQ(Remove(), ERROR_SUCCESS) << log_;
  EXPECT_EQ(Left(), (std::vector<std::string>{"changed.txt", "sub", "sub/user.txt"}));
  EXPECT_NE(log_.find("left: " + (target_ / "changed.txt").string() + " (changed since it was installed)\n"),
            std::string::npos)
      << log_;
  EXPECT_NE(log_.find("removed 4 files from " + target_.string() + "; 1 left\n"), std::string::npos) << log_;

  // With nothing of the user's left, the target goes too.
  fs::remove(target_ / "changed.txt");
  fs::remove(target_ / "sub" / "user.txt");
  RecordText text;
  ASSERT_EQ(RecordBegin(&text, kCode), ERROR_SUCCESS);
  ASSERT_EQ(RecordAddFolder(&text, "sub", 3), ERROR_SUCCESS);
  std::u16string list = Wide((target_ / "uninstall.kel").string());
  ASSERT_EQ(WriteRecordFile(list.c_str(), text), ERROR_SUCCESS);
  RecordRelease(&text);
  ASSERT_EQ(Remove(), ERROR_SUCCESS) << log_;
  EXPECT_FALSE(fs::exists(target_));
}

// The list names a folder's files together: each file costs the one open
// that judges and deletes it, and its folder's way is looked at once for
// all of them, in each pass.
TEST_F(Removal, EachFileCostsOneOpen) {
  auto opensFor = [&](int files) {
    fs::remove_all(target_);
    RecordText text;
    EXPECT_EQ(RecordBegin(&text, kCode), ERROR_SUCCESS);
    for (int i = 0; i < files; ++i) {
      std::string name = "sub/deep/f" + std::to_string(i) + ".txt";
      WriteText(target_ / name, name);
      std::u16string wide = Wide((target_ / name).string());
      uint64_t size = 0, time = 0;
      EXPECT_EQ(ReadFileStamp(wide.c_str(), &size, &time), ERROR_SUCCESS);
      EXPECT_EQ(RecordAddFile(&text, name.data(), static_cast<DWORD>(name.size()), size, time), ERROR_SUCCESS);
    }
    std::u16string list = Wide((target_ / "uninstall.kel").string());
    EXPECT_EQ(WriteRecordFile(list.c_str(), text), ERROR_SUCCESS);
    RecordRelease(&text);
    KelFaultReset();
    EXPECT_EQ(Remove(), ERROR_SUCCESS) << log_;
    EXPECT_FALSE(fs::exists(target_)) << log_;
    return KelFaultCalls(KelOp::CreateFile);
  };
  unsigned few = opensFor(5);
  unsigned many = opensFor(25);
  EXPECT_EQ(many - few, 20u);
}

TEST_F(Removal, AnotherProductsListRemovesNothing) {
  std::vector<std::string> before = Left();
  EXPECT_EQ(Remove(u"{00000000-0000-0000-0000-000000000001}"), ERROR_INVALID_DATA);
  EXPECT_EQ(Left(), before);
  EXPECT_NE(log_.find("refused: the list at"), std::string::npos) << log_;
}

TEST_F(Removal, AFileThatCannotBeDeletedKeepsTheList) {
  KelFaultFail(KelOp::DeleteFile, 2, ERROR_SHARING_VIOLATION);
  EXPECT_EQ(Remove(), ERROR_SHARING_VIOLATION);
  // The rest went; the list and the uninstaller stay, so that a later run
  // finishes the work.
  EXPECT_EQ(Left(), (std::vector<std::string>{"changed.txt", "sub", "sub/b.txt", "sub/user.txt", "uninstall.exe",
                                              "uninstall.kel"}));
  EXPECT_NE(log_.find("failed: removing " + (target_ / "sub" / "b.txt").string() + ": error 32"), std::string::npos)
      << log_;
  KelFaultReset();
  EXPECT_EQ(Remove(), ERROR_SUCCESS) << log_;
  EXPECT_EQ(Left(), (std::vector<std::string>{"changed.txt", "sub", "sub/user.txt"}));
}

// Before the uninstall removes anything, the files it would remove are
// probed: one of them held by another program stops it with 32 and
// everything as it was, the journal gone; a held file it would leave (the
// user's, or changed by them) does not. The uninstaller's pages call the
// same FindFilesInUse.
TEST_F(Removal, AFileInUseStopsTheUninstallBeforeAnythingIsRemoved) {
  struct Case {
    const char* Held;
    DWORD Code;
  } cases[] = {
      {"sub/deep/c.txt", ERROR_SHARING_VIOLATION},
      {"uninstall.kel", ERROR_SHARING_VIOLATION},
      {"changed.txt", ERROR_SUCCESS},
      {"sub/user.txt", ERROR_SUCCESS},
  };
  const std::vector<std::string> before = Left();
  ProductInfo product = {};
  std::copy(std::begin(kCode), std::end(kCode), product.Code);
  std::u16string location = Wide(target_.string());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Held);
    std::u16string held = Wide((target_ / c.Held).string());
    HANDLE file = CreateFileW(held.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    InUseCheck check = {};
    EngineLog log = {INVALID_HANDLE_VALUE, ERROR_SUCCESS, {0}};
    ASSERT_EQ(BeginInUseCheck(&check, &log), ERROR_SUCCESS);
    EXPECT_EQ(FindFilesInUse(location.c_str(), &check), ERROR_SUCCESS);
    EXPECT_EQ(AnyInUse(check), c.Code != ERROR_SUCCESS);
    EndInUseCheck(&check);
    if (c.Code != ERROR_SUCCESS) {
      EXPECT_EQ(UninstallAt(location.c_str(), product, &log), c.Code);
      EXPECT_EQ(Left(), before);
      EXPECT_FALSE(fs::exists(target_.string() + ".kel-journal"));
      EXPECT_NE(std::u16string(log.Failure).find(held), std::u16string::npos);
    }
    CloseHandle(file);
  }
  ASSERT_EQ(Remove(), ERROR_SUCCESS) << log_;
  EXPECT_EQ(Left(), (std::vector<std::string>{"changed.txt", "sub", "sub/user.txt"}));
}

// A file another program holds open cannot be judged, let alone deleted: it
// is in use, not changed, so the removal fails with the system's code and
// keeps the list for a run once it is closed. The window's report follows
// every file and names what was left with why.
TEST_F(Removal, AFileInUseFailsTheRemovalWhileTheReportNamesWhatWasLeft) {
  struct Seen {
    std::vector<std::string> Paths;
    DWORD Total = 0;
  } seen;
  RemovalReport report = {};
  report.Context = &seen;
  report.Step = [](void* context, LPCWSTR path, DWORD done, DWORD total) {
    Seen* s = static_cast<Seen*>(context);
    EXPECT_EQ(done, s->Paths.size());
    s->Paths.push_back(Narrow(reinterpret_cast<const char16_t*>(path)));
    s->Total = total;
  };
  KelFaultFail(KelOp::CreateFile, 4, ERROR_SHARING_VIOLATION);  // a.txt's open
  EXPECT_EQ(Remove(kCode, &report), ERROR_SHARING_VIOLATION) << log_;
  EXPECT_NE(log_.find("failed: removing " + (target_ / "a.txt").string() + ": error 32"), std::string::npos) << log_;
  EXPECT_EQ(log_.find("left: " + (target_ / "a.txt").string()), std::string::npos) << log_;
  EXPECT_EQ(Left(),
            (std::vector<std::string>{"a.txt", "changed.txt", "sub", "sub/user.txt", "uninstall.exe", "uninstall.kel"}));
  EXPECT_EQ(seen.Total, 5u);
  EXPECT_EQ(seen.Paths.size(), 5u);
  EXPECT_EQ(seen.Paths.front(), (target_ / "a.txt").string());
  EXPECT_EQ(report.Removed, 2u);
  EXPECT_EQ(report.Left, 1u);
  EXPECT_EQ(report.LeftNamed, 1u);
  EXPECT_EQ(Narrow(reinterpret_cast<const char16_t*>(report.LeftText)), "changed.txt (changed since it was installed)");
}

// The way from the location to a listed file may pass a junction (a link on
// the host) that someone with the right to write the target planted: what
// lies beyond it is not the installation's.
TEST_F(Removal, FilesBeyondALinkOnTheirWayAreLeft) {
  const fs::path outside = dir_ / "outside";
  fs::create_directories(outside);
  fs::rename(target_ / "sub", outside / "sub");  // times kept: as recorded
  fs::create_directory_symlink(outside / "sub", target_ / "sub");
  ASSERT_EQ(Remove(), ERROR_SUCCESS) << log_;
  for (const char* name : {"b.txt", "deep/c.txt", "user.txt"}) EXPECT_TRUE(fs::exists(outside / "sub" / name)) << name;
  EXPECT_TRUE(fs::is_symlink(target_ / "sub"));
  EXPECT_FALSE(fs::exists(target_ / "a.txt")) << "the rest went";
  EXPECT_NE(log_.find("left: " + (target_ / "sub" / "b.txt").string() + " (a link or junction is on its way)\n"),
            std::string::npos)
      << log_;
}

// A link planted at a recorded file's name, to a file as it was recorded:
// the uninstaller judges and deletes through one handle that does not follow
// it, so the file it leads to keeps its bytes and its attribute bits.
TEST_F(Removal, ALinkAtAFilesNameIsLeftAndNotFollowed) {
  const fs::path outside = dir_ / "outside";
  fs::create_directories(outside);
  fs::rename(target_ / "a.txt", outside / "a.txt");  // times kept: as recorded
  std::u16string victim = Wide((outside / "a.txt").string());
  ASSERT_TRUE(SetFileAttributesW(victim.c_str(), FILE_ATTRIBUTE_READONLY));
  fs::create_symlink(outside / "a.txt", target_ / "a.txt");
  ASSERT_EQ(Remove(), ERROR_SUCCESS) << log_;
  EXPECT_EQ(ReadText(outside / "a.txt"), "content of a.txt");
  EXPECT_EQ(GetFileAttributesW(victim.c_str()), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE);
  EXPECT_TRUE(fs::is_symlink(target_ / "a.txt"));
  EXPECT_FALSE(fs::exists(target_ / "sub" / "b.txt")) << "the rest went";
  EXPECT_NE(log_.find("left: " + (target_ / "a.txt").string() + " (a link or junction stands at its name)\n"),
            std::string::npos)
      << log_;
}

TEST_F(Removal, ALocationThatIsALinkRemovesNothing) {
  const fs::path real = dir_ / "real";
  fs::rename(target_, real);
  fs::create_directory_symlink(real, target_);
  std::vector<std::string> before;
  for (const auto& entry : fs::recursive_directory_iterator(real)) before.push_back(entry.path().string());
  EXPECT_EQ(Remove(), ERROR_INVALID_DATA);
  std::vector<std::string> after;
  for (const auto& entry : fs::recursive_directory_iterator(real)) after.push_back(entry.path().string());
  EXPECT_EQ(after, before);
  EXPECT_NE(log_.find("refused: " + target_.string() + " is a link or junction\n"), std::string::npos) << log_;
}

}  // namespace
