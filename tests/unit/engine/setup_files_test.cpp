// The folder steps of the engines' shared part (kel/setup_files.h), on the
// host over the POSIX platform layer.
#include "kel/setup_files.h"

#include "installation_fixture.h"

#include "temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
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

}  // namespace
