// An update's handling of the earlier version and the uninstaller's image
// (product_install.h, earlier_version.h), on the host over the POSIX
// platform layer, where the registration (the last step) is not had.
#include "product_install.h"
#include "uninstall.h"

#include "installation_fixture.h"

#include "kel/common.h"
#include "kel/fault.h"
#include "kel/package_parts.h"
#include "kel/pe.h"
#include "pe_builder.h"
#include "test_manifest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace {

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

// The uninstaller shows the package's own texts: its "ui" part rides along
// as the last section, where the payload's was, and nothing else does.
TEST(UninstallerImage, CarriesThePackagesTextsInASectionOfItsOwn) {
  std::vector<uint8_t> whole;
  std::vector<uint8_t> image = ImagePart(0, &whole);
  ASSERT_EQ(MakeUninstallerImage(image.data(), static_cast<DWORD>(image.size())), ERROR_SUCCESS);
  std::string texts = "kel-ui 1\nstring\tde\tuninstall-ask-heading\tWeg damit?\n";
  std::vector<uint8_t> bytes(texts.begin(), texts.end());
  PackagePart parts[] = {{"license", bytes.data(), 3}, {"ui", bytes.data(), static_cast<DWORD>(bytes.size())}};
  PackageParts withUi = {parts, 2, {0}};
  PackageParts withoutUi = {parts, 1, {0}};

  BYTE* file = nullptr;
  DWORD size = 0;
  ASSERT_EQ(MakeUninstallerFile(image.data(), static_cast<DWORD>(image.size()), &withUi, &file, &size), ERROR_SUCCESS);
  std::vector<uint8_t> made(file, file + size);
  HeapRelease(file);
  EXPECT_EQ(size, image.size() + 0x200);  // one file-aligned block
  PeView view = {made.data(), size};
  PeHeaders headers;
  ASSERT_EQ(PeReadHeaders(view, &headers), ERROR_SUCCESS);
  EXPECT_EQ(headers.NumberOfSections, 3);
  EXPECT_EQ(headers.SizeOfImage, 0x4000u);
  EXPECT_EQ(headers.CheckSum, PeComputeChecksum(made.data(), size, headers.CheckSumOffset));
  PeSection section;
  ASSERT_EQ(PeFindSection(view, headers, ".kelui", &section), ERROR_SUCCESS);
  EXPECT_EQ(section.VirtualAddress, 0x3000u);
  EXPECT_EQ(section.PointerToRawData, image.size());
  const BYTE* found = nullptr;
  DWORD foundSize = 0;
  ASSERT_TRUE(FindUninstallerTexts(made.data(), size, &found, &foundSize));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(found), foundSize), texts);
  // The part cut short is not found whole: a file that ends inside it has none.
  EXPECT_FALSE(FindUninstallerTexts(made.data(), size - 0x100, &found, &foundSize));

  // Without a "ui" part the uninstaller is the image as it was made.
  ASSERT_EQ(MakeUninstallerFile(image.data(), static_cast<DWORD>(image.size()), &withoutUi, &file, &size),
            ERROR_SUCCESS);
  EXPECT_EQ(std::vector<uint8_t>(file, file + size), image);
  EXPECT_FALSE(FindUninstallerTexts(file, size, &found, &foundSize));
  HeapRelease(file);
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

// An update of the installation that Removal's fixture made: the new version
// has a.txt only. The host has no registry, so the registration, the last
// step, fails (120) and everything before it is undone, as after any failure.
class Update : public Removal {
 protected:
  DWORD Run() {
    std::vector<ManifestLine> lines(1);
    lines[0].Id = 0x100;
    lines[0].Size = 15;
    lines[0].Path = "a.txt";
    std::string manifest = keltest::ManifestText(lines, 1);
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

// Before the commit, what the update moves out of the target is probed: the
// earlier uninstaller and list, and the earlier files the new version drops,
// but not a file it keeps (the installation probes those with its items),
// one the user changed or made (neither is removed), nor a file that stands
// nowhere.
TEST_F(Update, TheFilesItWouldMoveOutAreProbedForUse) {
  struct Case {
    const char* Held;
    DWORD Found;
  } cases[] = {
      {"uninstall.exe", 1}, {"uninstall.kel", 1}, {"sub/b.txt", 1},    {"sub/deep/c.txt", 1},
      {"a.txt", 0},         {"changed.txt", 0},   {"sub/user.txt", 0},
  };
  std::vector<ManifestLine> lines(1);
  lines[0].Id = 0x100;
  lines[0].Size = 15;
  lines[0].Path = "a.txt";
  const std::string manifest = keltest::ManifestText(lines, 1);
  const BYTE* text = reinterpret_cast<const BYTE*>(manifest.data());
  std::u16string target = Wide(target_.string());
  ProductInfo product = {};
  std::copy(std::begin(kCode), std::end(kCode), product.Code);
  EngineLog log = {INVALID_HANDLE_VALUE, ERROR_SUCCESS, {0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Held);
    std::vector<uint8_t> whole;
    std::vector<uint8_t> image = ImagePart(0, &whole);  // made into the uninstaller's in place
    auto work = std::make_unique<ProductInstall>();
    work->Product = &product;
    work->Log = &log;
    work->Registered = true;
    work->Active = true;
    ASSERT_EQ(PrepareProductInstall(work.get(), target.c_str(), text, static_cast<DWORD>(manifest.size()),
                                    image.data(), static_cast<DWORD>(image.size())),
              ERROR_SUCCESS);
    std::u16string held = Wide((target_ / c.Held).string());
    HANDLE file = CreateFileW(held.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    InUseCheck check = {};
    ASSERT_EQ(BeginInUseCheck(&check, &log), ERROR_SUCCESS);
    EXPECT_EQ(ProbeProductFiles(work.get(), &check), ERROR_SUCCESS);
    EXPECT_EQ(FinishInUseCheck(&check), ERROR_SUCCESS);
    EXPECT_EQ(check.Files, c.Found);
    if (c.Found != 0) {
      EXPECT_EQ(std::u16string(check.Shown), held);
    }
    EndInUseCheck(&check);
    CloseHandle(file);
    EndProductInstall(work.get());
  }
  EXPECT_EQ(Left(), (std::vector<std::string>{"a.txt", "changed.txt", "empty", "sub", "sub/b.txt", "sub/deep",
                                              "sub/deep/c.txt", "sub/user.txt", "uninstall.exe", "uninstall.kel"}))
      << "a probe moves nothing";
}

// Whether a version may go over the installed one, and what the log and the
// failure window are told: an older one names both versions and is refused
// with 1638 unless forced.
class Downgrade : public Removal {};

TEST_F(Downgrade, AnOlderVersionIsRefusedUnlessForcedOrAllowed) {
  const struct {
    const char16_t* New;
    const char16_t* Installed;
    DowngradeConsent Allowed;
    DWORD Result;
    const char* Logged;
    bool Failure;
  } cases[] = {
      {u"1.0", u"2.0", DowngradeConsent::Refused, ERROR_PRODUCT_VERSION,
       "refused: version 1.0 is older than the installed version 2.0: nothing installed", true},
      {u"1.9", u"1.10", DowngradeConsent::Refused, ERROR_PRODUCT_VERSION,
       "refused: version 1.9 is older than the installed version 1.10", true},
      {u"1.0", u"2.0", DowngradeConsent::Forced, ERROR_SUCCESS, "downgrading from version 2.0 to 1.0 (/force)", false},
      {u"1.0", u"2.0", DowngradeConsent::PackageAllows, ERROR_SUCCESS,
       "downgrading from version 2.0 to 1.0 (the package allows it)", false},
      {u"2.0", u"2.0", DowngradeConsent::Refused, ERROR_SUCCESS, "repairing version 2.0", false},
      {u"2.1", u"2.0", DowngradeConsent::Refused, ERROR_SUCCESS, "", false},
      {u"1.0-beta", u"2.0", DowngradeConsent::Refused, ERROR_SUCCESS, "versions not compared: 1.0-beta over 2.0", false},
      {u"1.0", u"", DowngradeConsent::Refused, ERROR_SUCCESS, "versions not compared", false},
  };
  for (const auto& c : cases) {
    EngineLog log = {CreateFileW(Wide((dir_ / "log.txt").string()).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                 CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr),
                     ERROR_SUCCESS, {0}};
    EXPECT_EQ(CheckDowngrade(reinterpret_cast<LPCWSTR>(c.New), reinterpret_cast<LPCWSTR>(c.Installed), c.Allowed, &log),
              c.Result);
    CloseHandle(log.File);
    std::string text = ReadText(dir_ / "log.txt");
    if (c.Logged[0] != 0) {
      EXPECT_NE(text.find(c.Logged), std::string::npos) << text;
    } else {
      EXPECT_EQ(text, "");
    }
    std::u16string failure(reinterpret_cast<const char16_t*>(log.Failure));
    EXPECT_EQ(failure.find(u"older than the installed version") != std::u16string::npos, c.Failure);
  }
}

}  // namespace
