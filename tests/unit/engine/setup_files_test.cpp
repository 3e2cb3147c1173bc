// The folder steps of the engines' shared part (kel/setup_files.h), on the
// host over the POSIX platform layer.
#include "kel/setup_files.h"

#include "installation_fixture.h"

#include "temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>
#include <string>

namespace {

// A folder beside the target for one run: whatever stands at the name is
// passed over, never used.
TEST(FreshFolder, IsAlwaysANewFolderOfItsOwn) {
  keltest::TempDir dir("fresh");
  const fs::path base = dir / "app";
  const fs::path elsewhere = dir / "elsewhere";
  fs::create_directories(elsewhere);
  struct Case {
    const char* Name;
    void (*Plant)(const fs::path& at, const fs::path& elsewhere);
    const char* Expected;  // the name made
  } cases[] = {
      {"nothing there", nullptr, "app.kel-removed"},
      {"a folder", [](const fs::path& at, const fs::path&) { WriteText(at / "left.txt", "left"); }, "app.kel-removed-2"},
      {"a file", [](const fs::path& at, const fs::path&) { WriteText(at, "a file"); }, "app.kel-removed-2"},
      {"a link to a folder",
       [](const fs::path& at, const fs::path& to) { fs::create_directory_symlink(to, at); }, "app.kel-removed-2"},
      {"a link to nothing",
       [](const fs::path& at, const fs::path& to) { fs::create_directory_symlink(to / "none", at); },
       "app.kel-removed-2"},
      {"the first names taken",
       [](const fs::path& at, const fs::path&) {
         fs::create_directories(at);
         for (int i = 2; i <= 11; ++i) fs::create_directories(at.string() + "-" + std::to_string(i));
       },
       "app.kel-removed-12"},
  };
  std::u16string wideBase = Wide(base.string());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    for (const auto& entry : fs::directory_iterator(dir.Root())) {
      if (entry.path().filename() != "elsewhere") fs::remove_all(entry.path());
    }
    const fs::path first = base.string() + ".kel-removed";
    if (c.Plant != nullptr) c.Plant(first, elsewhere);
    WCHAR made[1024] = {};
    ASSERT_EQ(MakeFreshFolder(wideBase.c_str(), u".kel-removed", made, 1024, nullptr), ERROR_SUCCESS);
    std::string name(made, made + std::char_traits<char16_t>::length(made));
    EXPECT_EQ(name, (dir / c.Expected).string());
    EXPECT_TRUE(fs::is_directory(name) && !fs::is_symlink(name) && fs::is_empty(name));
    EXPECT_TRUE(fs::is_empty(elsewhere));
  }
  // A hundred names taken: refused, not reused.
  for (int i = 13; i <= 100; ++i) fs::create_directories(base.string() + ".kel-removed-" + std::to_string(i));
  WCHAR made[1024] = {};
  EXPECT_EQ(MakeFreshFolder(wideBase.c_str(), u".kel-removed", made, 1024, nullptr), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(MakeFreshFolder(wideBase.c_str(), u".kel-removed", made, 20, nullptr), ERROR_FILENAME_EXCED_RANGE);
}

// Every step that creates, moves or deletes under a folder, with a link (a
// junction on Windows) at the name it acts on or at a folder on its way:
// each is refused with 1921 or leaves the link's side alone, and what the
// link leads to is never touched.
TEST(CheckedSteps, ALinkAtTheNameOrOnTheWayIsNeverFollowed) {
  keltest::TempDir dir("checked");
  const fs::path root = dir / "root", outside = dir / "outside";
  enum class Where { AtTheName, OnTheWay };
  struct Case {
    const char* Name;
    Where Link;
    DWORD Expected;
    // The step, on a path under root (`at`); `to` a second path under root.
    DWORD (*Step)(std::u16string& at, std::u16string& to);
  } cases[] = {
      {"making folders: a link standing as one", Where::AtTheName, ERROR_CANT_RESOLVE_FILENAME,
       [](std::u16string& at, std::u16string&) {
         return CreateFolderChain(at.data(), static_cast<int>(at.size()));
       }},
      {"making folders: a link on the way", Where::OnTheWay, ERROR_CANT_RESOLVE_FILENAME,
       [](std::u16string& at, std::u16string&) {
         return CreateFolderChain(at.data(), static_cast<int>(at.size()));
       }},
      {"deleting a file: a link at its name", Where::AtTheName, ERROR_CANT_RESOLVE_FILENAME,
       [](std::u16string& at, std::u16string&) { return DeleteOurFile(at.c_str()); }},
      {"moving a file: a link at its name", Where::AtTheName, ERROR_CANT_RESOLVE_FILENAME,
       [](std::u16string& at, std::u16string& to) { return MoveOurFile(at.c_str(), to.c_str()); }},
      {"removing a folder: a link at its name", Where::AtTheName, ERROR_CANT_RESOLVE_FILENAME,
       [](std::u16string& at, std::u16string&) { return RemoveOurFolder(at.c_str()); }},
      {"removing the folders on the way: a link among them", Where::OnTheWay, ERROR_SUCCESS,
       [](std::u16string& at, std::u16string&) {
         RemoveFoldersAbove(at.data(), static_cast<int>(at.size()), ParentEnd(at.c_str()) - 5);
         return DWORD{ERROR_SUCCESS};
       }},
      {"asking whether a link is on the way", Where::OnTheWay, ERROR_SUCCESS,
       [](std::u16string& at, std::u16string&) {
         return ReparsePointOnTheWay(at.data(), ParentEnd(at.c_str()) - 5, false) ? DWORD{ERROR_SUCCESS}
                                                                                : DWORD{ERROR_GEN_FAILURE};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    fs::remove_all(root);
    fs::remove_all(outside);
    fs::create_directories(root);
    fs::create_directories(outside / "sub" / "empty");
    WriteText(outside / "sub" / "file.txt", "not ours");
    WriteText(outside / "file.txt", "not ours");
    std::u16string at, to = Wide((root / "moved.txt").string());
    if (c.Link == Where::AtTheName) {
      // A link to a folder where a folder step acts, to a file where a file one does.
      bool folderStep = std::string(c.Name).find("folder") != std::string::npos;
      fs::path link = root / "item";
      if (folderStep) {
        fs::create_directory_symlink(outside / "sub" / "empty", link);
      } else {
        fs::create_symlink(outside / "file.txt", link);
      }
      at = Wide(link.string());
    } else {
      fs::create_directory_symlink(outside / "sub", root / "link");
      at = Wide((root / "link" / "empty").string());
    }
    EXPECT_EQ(c.Step(at, to), c.Expected);
    EXPECT_EQ(ReadText(outside / "file.txt"), "not ours");
    EXPECT_EQ(ReadText(outside / "sub" / "file.txt"), "not ours");
    EXPECT_TRUE(fs::is_directory(outside / "sub" / "empty")) << "nothing of the link's side removed";
    EXPECT_FALSE(fs::exists(root / "moved.txt"));
    EXPECT_EQ(std::distance(fs::directory_iterator(outside / "sub" / "empty"), {}), 0) << "nothing made there";
  }
}

}  // namespace
