// The folder page's refusals: what the user typed is checked before
// anything is written, and the reason is the one the page shows.
#include "setup_pages.h"

#include "kel/fault.h"

#include "host_files.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

using namespace keltest;

TEST(InstallFolder, RefusesWithTheReason) {
  TempDir dir("install-folder");
  WriteFile(dir.File("a-file"), FromText("x"));
  std::filesystem::create_directories(dir / "stands");
  struct Case {
    std::string Path;
    uint64_t Needed, Free;
    TextId Problem;
  } cases[] = {
      {dir.File("new/deeper"), 10, 100, TextId::Count},
      {dir.File("stands"), 10, UINT64_MAX, TextId::Count},  // free space unknown: not refused for it
      {dir.File("stands/"), 100, 100, TextId::Count},
      {"", 0, 0, TextId::FolderRelative},
      {"relative/dir", 0, 0, TextId::FolderRelative},
      {dir.File("a-file"), 0, 100, TextId::FolderIsFile},
      {dir.File("a-file/under"), 0, 100, TextId::FolderIsFile},
      {dir.File("new/wild*card"), 0, 100, TextId::FolderInvalid},
      {dir.File("new/quote\"d"), 0, 100, TextId::FolderInvalid},
      {dir.File("new"), 101, 100, TextId::FolderNoRoom},
  };
  for (const Case& c : cases) {
    DWORD reason = 99;
    EXPECT_EQ(static_cast<int>(CheckInstallFolder(W(Wide(c.Path)), c.Needed, c.Free, &reason)),
              static_cast<int>(c.Problem))
        << c.Path;
    EXPECT_EQ(reason, 0u) << c.Path;
  }
  // Nothing of the check is left, and nothing was made on the way.
  EXPECT_FALSE(std::filesystem::exists(dir / "new"));
  size_t entries = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.Root())) entries += entry.exists();
  EXPECT_EQ(entries, 2u);
}

// A place where no file can be made says so with the system's code, which
// the page shows in its words.
TEST(InstallFolder, UnwritablePlaceGivesTheSystemsCode) {
  TempDir dir("install-folder-unwritable");
  KelFaultFail(KelOp::CreateFile, 1, ERROR_ACCESS_DENIED);
  DWORD reason = 0;
  TextId problem = CheckInstallFolder(W(Wide(dir.File("app"))), 0, 100, &reason);
  KelFaultReset();
  EXPECT_EQ(static_cast<int>(problem), static_cast<int>(TextId::FolderUnwritable));
  EXPECT_EQ(reason, static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

}  // namespace
