// The recorded list (install_record.h), the removal of what it recorded
// (uninstall.h), an update's handling of the earlier version and the
// uninstaller's image (product_install.h), on the host over the POSIX
// platform layer. The registry and the uninstaller's own run are Windows'; the
// end-to-end case e2e.uninstall covers them under Wine.
#include "install_record.h"
#include "kel/setup_files.h"
#include "product_install.h"
#include "uninstall.h"

#include "kel/common.h"
#include "kel/fault.h"
#include "kel/pe.h"
#include "pe_builder.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

const char16_t kCode[] = u"{6B0E2C1A-55D3-4F1E-9A77-0C4B1E2D3F40}";

std::u16string Wide(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteText(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

struct Seen {
  RecordKind Kind;
  uint64_t Size;
  uint64_t Time;
  std::string Path;
};

DWORD Collect(void* context, const RecordEntry* entry) {
  static_cast<std::vector<Seen>*>(context)->push_back(
      {entry->Kind, entry->Size, entry->Time, std::string(entry->Item.Path, entry->Item.PathBytes)});
  return ERROR_SUCCESS;
}

DWORD ParseText(const std::string& text, std::vector<Seen>* seen, std::u16string* code = nullptr) {
  WCHAR product[39] = {};
  DWORD result = ParseRecord(reinterpret_cast<const BYTE*>(text.data()), static_cast<DWORD>(text.size()), product,
                             Collect, seen);
  if (code != nullptr) *code = product;
  return result;
}

TEST(InstallRecord, WrittenListReadsBackAsRecorded) {
  keltest::TempDir dir("record");
  const std::vector<Seen> entries = {
      {RecordKind::File, 0, 0, "empty.txt"},
      {RecordKind::File, 5000000000ull, 0xFFFFFFFFFFFFFFFFull, "big/\xC3\xA9t\xC3\xA9 \xE6\x96\x87.bin"},
      {RecordKind::File, 12, 0x01DA000012345670ull, "a b/c.txt"},
      {RecordKind::Folder, 0, 0, "big"},
      {RecordKind::Folder, 0, 0, "empty folder"},
  };
  RecordText text;
  ASSERT_EQ(RecordBegin(&text, kCode), ERROR_SUCCESS);
  for (const Seen& entry : entries) {
    DWORD result = entry.Kind == RecordKind::File
                       ? RecordAddFile(&text, entry.Path.data(), static_cast<DWORD>(entry.Path.size()), entry.Size,
                                       entry.Time)
                       : RecordAddFolder(&text, entry.Path.data(), static_cast<DWORD>(entry.Path.size()));
    ASSERT_EQ(result, ERROR_SUCCESS) << entry.Path;
  }
  std::u16string path = Wide(dir.File("uninstall.kel"));
  ASSERT_EQ(WriteRecordFile(path.c_str(), text), ERROR_SUCCESS);
  RecordRelease(&text);
  RecordRelease(&text);  // twice is harmless

  const std::string start =
      "KEL-INSTALLED 1\nproduct\t{6B0E2C1A-55D3-4F1E-9A77-0C4B1E2D3F40}\nfile\t0\t0x0000000000000000\tempty.txt\n";
  EXPECT_EQ(ReadText(dir / "uninstall.kel").substr(0, start.size()), start);
  RecordText read;
  ASSERT_EQ(ReadRecordFile(path.c_str(), &read), ERROR_SUCCESS);
  std::vector<Seen> seen;
  std::u16string code;
  ASSERT_EQ(ParseText(std::string(reinterpret_cast<char*>(read.Data), read.Size), &seen, &code), ERROR_SUCCESS);
  RecordRelease(&read);
  EXPECT_EQ(code, kCode);
  ASSERT_EQ(seen.size(), entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(seen[i].Kind, entries[i].Kind) << i;
    EXPECT_EQ(seen[i].Size, entries[i].Size) << i;
    EXPECT_EQ(seen[i].Time, entries[i].Time) << i;
    EXPECT_EQ(seen[i].Path, entries[i].Path) << i;
  }

  std::u16string missing = Wide(dir.File("none.kel"));
  EXPECT_EQ(ReadRecordFile(missing.c_str(), &read), ERROR_FILE_NOT_FOUND);
}

TEST(InstallRecord, WriterRefusesPathsOutsideTheTarget) {
  RecordText text;
  ASSERT_EQ(RecordBegin(&text, kCode), ERROR_SUCCESS);
  for (const std::string path : {"../up.txt", "/root.txt", "a\\b.txt", "C:x.txt", "", "a//b"}) {
    EXPECT_EQ(RecordAddFile(&text, path.data(), static_cast<DWORD>(path.size()), 1, 1), ERROR_INVALID_DATA) << path;
    EXPECT_EQ(RecordAddFolder(&text, path.data(), static_cast<DWORD>(path.size())), ERROR_INVALID_DATA) << path;
  }
  EXPECT_EQ(text.Size, 16u + 8u + 39u);  // the header and product lines only
  RecordRelease(&text);
}

TEST(InstallRecord, MalformedListsAreRefusedWhole) {
  const std::string head = "KEL-INSTALLED 1\nproduct\t{6B0E2C1A-55D3-4F1E-9A77-0C4B1E2D3F40}\n";
  const std::string good = "file\t1\t0x0000000000000001\tok.txt\n";
  struct Case {
    const char* Name;
    std::string Text;
  } cases[] = {
      {"empty", ""},
      {"another header", "KEL-INSTALLED 2\nproduct\t{6B0E2C1A-55D3-4F1E-9A77-0C4B1E2D3F40}\n"},
      {"no product line", "KEL-INSTALLED 1\n" + good},
      {"short product code", "KEL-INSTALLED 1\nproduct\t{6B0E2C1A}\n"},
      {"unknown kind", head + good + "link\tx\n"},
      {"missing time", head + "file\t1\tok.txt\n"},
      {"size not decimal", head + "file\t0x1\t0x0000000000000001\tok.txt\n"},
      {"size past 64 bits", head + "file\t18446744073709551616\t0x0000000000000001\tok.txt\n"},
      {"short time", head + "file\t1\t0x1\tok.txt\n"},
      {"time not hex", head + "file\t1\t0x000000000000000g\tok.txt\n"},
      {"path above the target", head + good + "file\t1\t0x0000000000000001\t../../Windows/x.dll\n"},
      {"absolute path", head + good + "folder\t/etc\n"},
      {"drive path", head + good + "folder\tC:\n"},
      {"backslash", head + good + "file\t1\t0x0000000000000001\tdir\\x\n"},
      {"empty path", head + good + "folder\t\n"},
      {"last line without line feed", head + good + "folder\tdir"},
  };
  for (const Case& c : cases) {
    std::vector<Seen> seen;
    EXPECT_EQ(ParseText(c.Text, &seen), ERROR_INVALID_DATA) << c.Name;
    EXPECT_TRUE(seen.empty()) << c.Name << ": visited before the whole list was checked";
  }
  std::vector<Seen> seen;
  EXPECT_EQ(ParseText(head, &seen), ERROR_SUCCESS) << "a list of nothing";
}

TEST(InstallRecord, OnlyAFileAsRecordedIsUnchanged) {
  keltest::TempDir dir("check");
  std::u16string path = Wide(dir.File("file.txt"));
  struct Case {
    const char* Name;
    void (*Change)(const fs::path& file);
    int64_t SizeOffset;  // added to the recorded size
    int64_t TimeOffset;  // added to the recorded time
    RecordedState Expected;
  } cases[] = {
      {"as recorded", nullptr, 0, 0, RecordedState::Unchanged},
      {"another size", nullptr, 1, 0, RecordedState::Changed},
      {"another time, 100 ns off", nullptr, 0, 1, RecordedState::Changed},
      {"rewritten with the same size", [](const fs::path& f) { WriteText(f, "TWELVE BYTES"); }, 0, 0,
       RecordedState::Changed},
      {"deleted", [](const fs::path& f) { fs::remove(f); }, 0, 0, RecordedState::Missing},
      {"its folder deleted", [](const fs::path& f) { fs::remove_all(f.parent_path()); }, 0, 0, RecordedState::Missing},
      {"a folder in its place",
       [](const fs::path& f) {
         fs::remove(f);
         fs::create_directory(f);
       },
       0, 0, RecordedState::Changed},
  };
  for (const Case& c : cases) {
    fs::path file = dir / "sub" / "file.txt";
    fs::remove_all(dir / "sub");
    WriteText(file, "twelve bytes");
    std::u16string wide = Wide(file.string());
    // A time the rewrite cannot match by chance.
    FILETIME stamp = {0x12345670u, 0x01DA0000u};
    HANDLE handle = CreateFileW(wide.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(SetFileTime(handle, nullptr, nullptr, &stamp));
    CloseHandle(handle);
    uint64_t size = 0, time = 0;
    ASSERT_EQ(ReadFileStamp(wide.c_str(), &size, &time), ERROR_SUCCESS);
    EXPECT_EQ(size, 12u);
    EXPECT_EQ(time, 0x01DA000012345670ull);
    if (c.Change != nullptr) c.Change(file);
    EXPECT_EQ(CheckRecordedFile(wide.c_str(), size + c.SizeOffset, time + c.TimeOffset), c.Expected) << c.Name;
  }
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
    for (const std::string& name : {std::string("empty"), std::string("sub/deep")}) {
      fs::create_directories(target_ / name);
      ASSERT_EQ(RecordAddFolder(&text, name.data(), static_cast<DWORD>(name.size())), ERROR_SUCCESS);
    }
    std::u16string list = Wide((target_ / "uninstall.kel").string());
    ASSERT_EQ(WriteRecordFile(list.c_str(), text), ERROR_SUCCESS);
    RecordRelease(&text);
    // What the user did since.
    WriteText(target_ / "changed.txt", "the user's own text, longer");
    WriteText(target_ / "sub" / "user.txt", "a file the user made");
  }
  void TearDown() override { KelFaultReset(); }

  std::vector<std::string> Left() const {
    std::vector<std::string> left;
    if (!fs::exists(target_)) return left;
    for (const auto& entry : fs::recursive_directory_iterator(target_)) {
      left.push_back(fs::relative(entry.path(), target_).generic_string());
    }
    std::sort(left.begin(), left.end());
    return left;
  }

  DWORD Remove(const char16_t* code = kCode) {
    std::u16string location = Wide(target_.string());
    std::u16string logPath = Wide((dir_ / "log.txt").string());
    EngineLog log = {CreateFileW(logPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, nullptr),
                     ERROR_SUCCESS, {0}};
    DWORD result = RemoveRecordedFiles(location.c_str(), code, &log);
    CloseHandle(log.File);
    log_ = ReadText(dir_ / "log.txt");
    return result;
  }

  keltest::TempDir dir_{"removal"};
  fs::path target_;
  std::string log_;
};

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

TEST_F(Removal, AnotherProductsListRemovesNothing) {
  std::vector<std::string> before = Left();
  EXPECT_EQ(Remove(u"{00000000-0000-0000-0000-000000000001}"), ERROR_INVALID_DATA);
  EXPECT_EQ(Left(), before);
  EXPECT_NE(log_.find("refused: the list at"), std::string::npos) << log_;
}

TEST_F(Removal, AFileThatCannotBeDeletedKeepsTheList) {
  KelFaultFail(KelOp::DeleteFile, 2, ERROR_SHARING_VIOLATION);
  EXPECT_EQ(Remove(), ERROR_SHARING_VIOLATION);
  // The rest went; the list stays, so that a later run finishes the work.
  EXPECT_EQ(Left(), (std::vector<std::string>{"changed.txt", "sub", "sub/b.txt", "sub/user.txt", "uninstall.kel"}));
  EXPECT_NE(log_.find("failed: removing " + (target_ / "sub" / "b.txt").string() + ": error 32"), std::string::npos)
      << log_;
  KelFaultReset();
  EXPECT_EQ(Remove(), ERROR_SUCCESS) << log_;
  EXPECT_EQ(Left(), (std::vector<std::string>{"changed.txt", "sub", "sub/user.txt"}));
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

std::vector<uint8_t> ImagePart(uint32_t securityOffset, std::vector<uint8_t>* whole);

// An update of the installation that Removal's fixture made: the new version
// has a.txt only. The host has no registry, so the registration, the last
// step, fails (120) and everything before it is undone, as after any failure.
class Update : public Removal {
 protected:
  DWORD Run() {
    std::string manifest = "KEL-MANIFEST 1\n0x0000000000000100\t15\t0x00000000\ta.txt\n";
    std::vector<uint8_t> whole;
    std::vector<uint8_t> image = ImagePart(0, &whole);
    ProductInfo product = {};
    std::copy(std::begin(kCode), std::end(kCode), product.Code);
    auto work = std::make_unique<ProductInstall>();
    std::u16string logPath = Wide((dir_ / "log.txt").string());
    EngineLog log = {CreateFileW(logPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, nullptr),
                     ERROR_SUCCESS, {0}};
    work->Product = &product;
    work->Log = &log;
    work->Registered = true;
    work->Active = true;
    std::u16string target = Wide(target_.string());
    const BYTE* text = reinterpret_cast<const BYTE*>(manifest.data());
    DWORD size = static_cast<DWORD>(manifest.size());
    DWORD result = PrepareProductInstall(work.get(), target.c_str(), text, size, image.data(),
                                         static_cast<DWORD>(image.size()));
    if (result == ERROR_SUCCESS) {
      result = FinishProductInstall(work.get(), text, size, image.data(), static_cast<DWORD>(image.size()));
    }
    EndProductInstall(work.get());
    CloseHandle(log.File);
    log_ = ReadText(dir_ / "log.txt");
    return result;
  }
  std::vector<std::string> Beside() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_.Root())) {
      std::string name = entry.path().filename().string();
      if (name.rfind("app.", 0) == 0) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
  }
};

// A junction planted at <target>.kel-removed would have received the earlier
// files, and the clean-up would have deleted whatever stood at their names
// in the folder it leads to.
TEST_F(Update, AFolderPlantedAtTheAsideNameIsNeitherUsedNorCleared) {
  const fs::path elsewhere = dir_ / "elsewhere";
  WriteText(elsewhere / "sub" / "b.txt", "another folder's");
  fs::create_directory_symlink(elsewhere, target_.string() + ".kel-removed");
  std::vector<std::string> before = Left();
  EXPECT_EQ(Run(), ERROR_CALL_NOT_IMPLEMENTED) << log_;
  EXPECT_EQ(Left(), before);
  EXPECT_EQ(ReadText(elsewhere / "sub" / "b.txt"), "another folder's");
  EXPECT_EQ(std::distance(fs::recursive_directory_iterator(elsewhere), {}), 2);
  EXPECT_NE(log_.find("removed: " + (target_ / "sub" / "b.txt").string() + " (not in this version)\n"),
            std::string::npos)
      << log_;
  EXPECT_NE(log_.find("put back: " + (target_ / "sub" / "b.txt").string() + "\n"), std::string::npos) << log_;
  EXPECT_EQ(Beside(), (std::vector<std::string>{"app.kel-removed"})) << "this run's own folder stays";
}

std::string g_plant;

// When an earlier file cannot be put back, the aside folder holds its only
// copy: it stays as it is, and the log names it.
TEST_F(Update, AnUndoThatCannotPutAFileBackKeepsTheAsideFolder) {
  g_plant = (target_ / "sub" / "b.txt").string();
  // The undo's first step deletes the new uninstaller; before it, a file
  // takes the place of one that was moved aside.
  KelFaultCallBefore(KelOp::DeleteFile, 1, [] { WriteText(g_plant, "planted"); });
  EXPECT_EQ(Run(), ERROR_CALL_NOT_IMPLEMENTED) << log_;
  const std::string aside = target_.string() + ".kel-removed";
  EXPECT_EQ(ReadText(aside + "/sub/b.txt"), "content of sub/b.txt");
  EXPECT_EQ(ReadText(target_ / "sub" / "deep" / "c.txt"), "content of sub/deep/c.txt") << "the others are back";
  EXPECT_NE(log_.find("failed: restoring " + g_plant), std::string::npos) << log_;
  EXPECT_NE(log_.find("kept: " + aside + " (it holds what could not be put back)\n"), std::string::npos) << log_;
}

// The uninstaller's copy is held from its write until it has started: nobody
// can change, replace or move it meanwhile, and a change made before the
// hold is caught.
TEST(HeldFile, CannotBeChangedWhileHeld) {
  keltest::TempDir dir("held");
  std::u16string path = Wide(dir.File("copy.exe")), other = Wide(dir.File("other.exe"));
  WriteText(dir / "other.exe", "other");
  const std::string bytes(100000, 'u');
  HANDLE held = INVALID_HANDLE_VALUE;
  ASSERT_EQ(WriteHeldFile(path.c_str(), reinterpret_cast<const BYTE*>(bytes.data()), static_cast<DWORD>(bytes.size()),
                          &held),
            ERROR_SUCCESS);
  struct Attempt {
    const char* Name;
    BOOL Done;
  } attempts[] = {
      {"open for writing", CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE |
                                       FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0, nullptr) != INVALID_HANDLE_VALUE},
      {"delete", DeleteFileW(path.c_str())},
      {"move away", MoveFileExW(path.c_str(), other.c_str(), MOVEFILE_REPLACE_EXISTING)},
      {"move another onto it", MoveFileExW(other.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING)},
  };
  for (const Attempt& attempt : attempts) EXPECT_FALSE(attempt.Done) << attempt.Name;
  HANDLE reader = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(reader, INVALID_HANDLE_VALUE) << "it can still be read, so run";
  CloseHandle(reader);
  CloseHandle(held);
  EXPECT_EQ(ReadText(dir / "copy.exe"), bytes);
}

std::string g_change;
std::string g_changed;

TEST(HeldFile, AChangeBeforeTheHoldIsCaught) {
  keltest::TempDir dir("held-change");
  std::u16string path = Wide(dir.File("copy.exe"));
  const std::string bytes = "the uninstaller's bytes";
  g_change = dir.File("copy.exe");
  for (const std::string& changed : {std::string("THE UNINSTALLER'S BYTES"), bytes + "!", bytes.substr(1), std::string()}) {
    SCOPED_TRACE(changed);
    KelFaultReset();
    g_changed = changed;
    // The write opens the file first, the hold second.
    KelFaultCallBefore(KelOp::CreateFile, 2, [] { std::ofstream(g_change, std::ios::binary) << g_changed; });
    KelLiveResources live = KelLive();
    HANDLE held = nullptr;
    EXPECT_EQ(WriteHeldFile(path.c_str(), reinterpret_cast<const BYTE*>(bytes.data()),
                            static_cast<DWORD>(bytes.size()), &held),
              ERROR_FILE_INVALID);
    EXPECT_EQ(held, INVALID_HANDLE_VALUE);
    EXPECT_EQ(KelLive(), live);
    EXPECT_FALSE(fs::exists(dir / "copy.exe"));
  }
  KelFaultReset();
}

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
    ASSERT_EQ(MakeFreshFolder(wideBase.c_str(), u".kel-removed", made, 1024), ERROR_SUCCESS);
    std::string name(made, made + std::char_traits<char16_t>::length(made));
    EXPECT_EQ(name, (dir / c.Expected).string());
    EXPECT_TRUE(fs::is_directory(name) && !fs::is_symlink(name) && fs::is_empty(name));
    EXPECT_TRUE(fs::is_empty(elsewhere));
  }
  // A hundred names taken: refused, not reused.
  for (int i = 13; i <= 100; ++i) fs::create_directories(base.string() + ".kel-removed-" + std::to_string(i));
  WCHAR made[1024] = {};
  EXPECT_EQ(MakeFreshFolder(wideBase.c_str(), u".kel-removed", made, 1024), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(MakeFreshFolder(wideBase.c_str(), u".kel-removed", made, 20), ERROR_FILENAME_EXCED_RANGE);
}

// A setup's image part: headers, .text, .rsrc, then the .kelarch header whose
// data (not part of the bytes) starts where they end.
std::vector<uint8_t> ImagePart(uint32_t securityOffset, std::vector<uint8_t>* whole) {
  keltest::Image layout;
  keltest::Section text{".text", 0x1000, 0, 0, std::vector<uint8_t>(600, 0xC3)};
  keltest::Section rsrc{".rsrc", 0x2000, 0, 0, std::vector<uint8_t>(300, 0x11)};
  keltest::Section arch{".kelarch", 0x3000, 0, 0, std::vector<uint8_t>(700, 0x22)};
  layout.Sections = {text, rsrc, arch};
  layout.SecurityOffset = securityOffset;
  layout.SecuritySize = securityOffset != 0 ? 8 : 0;
  *whole = keltest::BuildImage(layout);
  PeView view = {whole->data(), static_cast<DWORD>(whole->size())};
  PeHeaders headers;
  PeSection section;
  EXPECT_EQ(PeReadHeaders(view, &headers), ERROR_SUCCESS);
  EXPECT_EQ(PeFindSection(view, headers, ".kelarch", &section), ERROR_SUCCESS);
  return std::vector<uint8_t>(whole->begin(), whole->begin() + section.PointerToRawData);
}

TEST(UninstallerImage, IsTheSetupWithoutItsPayload) {
  std::vector<uint8_t> whole;
  std::vector<uint8_t> image = ImagePart(0x1800, &whole);
  ASSERT_EQ(MakeUninstallerImage(image.data(), static_cast<DWORD>(image.size())), ERROR_SUCCESS);
  PeView view = {image.data(), static_cast<DWORD>(image.size())};
  PeHeaders headers;
  ASSERT_EQ(PeReadHeaders(view, &headers), ERROR_SUCCESS);
  EXPECT_EQ(headers.NumberOfSections, 2);
  PeSection section;
  EXPECT_EQ(PeFindSection(view, headers, ".kelarch", &section), ERROR_NOT_FOUND);
  EXPECT_EQ(PeFindSection(view, headers, ".rsrc", &section), ERROR_SUCCESS);
  EXPECT_EQ(headers.SizeOfImage, 0x3000u);
  EXPECT_EQ(headers.DataDirectories[PeDirSecurity].VirtualAddress, 0u);
  EXPECT_EQ(headers.DataDirectories[PeDirSecurity].Size, 0u);
  EXPECT_EQ(headers.CheckSum, PeComputeChecksum(image.data(), static_cast<DWORD>(image.size()), headers.CheckSumOffset));
  EXPECT_NE(headers.CheckSum, 0u);
}

TEST(UninstallerImage, RefusesWhatIsNotASetupsImagePart) {
  std::vector<uint8_t> whole;
  std::vector<uint8_t> image = ImagePart(0, &whole);
  struct Case {
    const char* Name;
    std::vector<uint8_t> Bytes;
  } cases[] = {
      {"the whole file", whole},
      {"one byte short", std::vector<uint8_t>(image.begin(), image.end() - 1)},
      {"headers only", std::vector<uint8_t>(image.begin(), image.begin() + 0x100)},
      {"no .kelarch", keltest::ImageWithSection(".text", std::vector<uint8_t>(16, 0xC3))},
  };
  for (Case& c : cases) {
    std::vector<uint8_t> before = c.Bytes;
    EXPECT_EQ(MakeUninstallerImage(c.Bytes.data(), static_cast<DWORD>(c.Bytes.size())), ERROR_INVALID_DATA) << c.Name;
    EXPECT_EQ(c.Bytes, before) << c.Name << ": changed although refused";
  }
}

}  // namespace
