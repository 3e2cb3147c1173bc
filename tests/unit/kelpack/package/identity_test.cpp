// A package's identity: version strings with neutral defaults, fixed
// versions, long texts in a version resource built anew, the icon and the
// execution level, read back through the system's version calls (version.dll
// under Wine), pe/'s reader and, on the host, icoutils.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "kel/cmdline.h"
#include "kel/common.h"
#include "kel/utf.h"
#include "kel/version_api.h"
#include "cli/options.h"
#include "package/identity.h"
#include "package/package.h"
#include "package_support.h"

namespace {

using kelpack::BuildOptions;
using kelpack::BuildPackage;
using pkgtest::Bytes;
namespace fs = std::filesystem;

using pkgtest::Wide;
// Both character types are 16 bits wide, so the pointer is only relabelled, not converted. It
// points into `s`, which must be a named string that outlives the call, not a temporary passed to
// something that keeps the pointer.
const WCHAR* W(const std::u16string& s) { return reinterpret_cast<const WCHAR*>(s.c_str()); }

// The version strings and fixed versions of a file as the system reads them.
struct SystemVersion {
  // VerQueryValue hands out pointers into this block instead of copies. String and Fixed therefore
  // copy what they return, which lets a caller use a temporary SystemVersion.
  std::vector<BYTE> Block;
  VersionApi Api{};
  // Loads the file's version block once for later queries. A failure is recorded as a test failure
  // but does not stop the test: the queries then answer "<missing>" or zeros.
  explicit SystemVersion(const std::string& path) {
    std::u16string file = Wide(path);
    EXPECT_EQ(VersionApiOpen(&Api), ERROR_SUCCESS);
    DWORD handle = 0;
    DWORD size = Api.GetFileVersionInfoSize(W(file), &handle);
    Block.resize(size);
    // A size of 0 means that the file has no version resource the system can read. The test on
    // `size` comes first so that the second call is not made with an empty block.
    EXPECT_TRUE(size != 0 && Api.GetFileVersionInfo(W(file), handle, size, Block.data()));
  }
  ~SystemVersion() { VersionApiClose(&Api); }
  std::u16string String(const char16_t* key) {
    // The table's name is a language and a code page in hex: 0000 is neutral and 04b0 is 1200,
    // UTF-16. Strings stored under another language would not be found here.
    std::u16string path = std::u16string(u"\\StringFileInfo\\000004b0\\") + key;
    LPVOID value = nullptr;
    UINT length = 0;
    if (Block.empty() || !Api.VerQueryValue(Block.data(), W(path), &value, &length))
      return u"<missing>";
    // A missing key gives "<missing>" and a key with an empty value gives an empty string, so a
    // comparison with u"" also proves that the key exists. With length 0 the pointer is not read.
    return length == 0 ? std::u16string() : std::u16string(static_cast<const char16_t*>(value));
  }
  // Asks for the root block, which holds the binary version numbers. 52 bytes is the whole
  // structure, 13 fields of 4 bytes; a shorter answer is not copied. On failure the result stays
  // zero, so a test that expects version 0 must check Signature as well.
  VersionFixedInfo Fixed() {
    LPVOID value = nullptr;
    UINT length = 0;
    VersionFixedInfo fixed{};
    if (!Block.empty() && Api.VerQueryValue(Block.data(), KEL_W("\\"), &value, &length) &&
        length >= 52) {
      CopyBytes(&fixed, value, sizeof fixed);
    }
    return fixed;
  }
};

// A DIB icon image of `size` pixels, 32 bits, colour bytes from `seed`.
Bytes DibImage(int size, BYTE seed) {
  // Builds the header, the pixels and the mask in the order an icon stores them. For size 16 that
  // is 40 + 16*16*4 + 4*16 = 1128 bytes, the number the IcoReader test expects in a message.
  Bytes b;
  auto put32 = [&](uint32_t v) { keltest::Append32(b, v); };
  put32(40);
  put32(static_cast<uint32_t>(size));
  // An icon's bitmap header counts the colour rows and the mask rows together, hence twice the
  // height. A 16-pixel image says 32 here.
  put32(static_cast<uint32_t>(2 * size));
  keltest::Append16(b, 1);
  keltest::Append16(b, 32);
  // Six zero fields of 4 bytes complete the 40-byte header: the fields above take 4 + 4 + 4 + 2 +
  // 2 = 16. The first of the six is the compression, where 0 means none.
  for (int i = 0; i < 6; ++i) put32(0);
  // The value wraps at 256. Different seeds give images that differ in their bytes as well as
  // their size, so a mix-up between them shows.
  for (int i = 0; i < size * size * 4; ++i) b.push_back(static_cast<BYTE>(seed + i));
  // The mask has one bit a pixel, and each row is padded to 4 bytes. 16 pixels take 4 bytes a row,
  // 48 pixels take (48 + 31) / 32 * 4 = 8.
  int maskRow = (size + 31) / 32 * 4;
  b.resize(b.size() + static_cast<size_t>(maskRow * size), 0);
  return b;
}

// A PNG's signature and IHDR for 256 x 256, then filler bytes.
Bytes PngImage() {
  Bytes b = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13, 'I', 'H', 'D',
             'R',  0,   0,   1,   0,    0,    0,    1,    0, 8, 6, 0,  0,   0};
  // The filler is no valid PNG data. The icon reader accepts the image all the same, so the 29
  // bytes in front are what it goes by.
  for (int i = 0; i < 3000; ++i) b.push_back(static_cast<BYTE>(i * 7));
  return b;
}

// One directory entry and its image. A width or height of 0 stands for 256, which does not fit a
// byte. The size is given apart from the data, so a test can make an entry that contradicts its
// image.
struct IcoEntry {
  BYTE Width, Height;
  Bytes Data;
};

// Writes the header, then all directory entries, then all images in the same order without gaps.
// Patches in the tests rely on this layout: entry n begins at 6 + 16n, and the images begin right
// behind the directory.
Bytes IcoFile(const std::vector<IcoEntry>& entries) {
  Bytes b;
  keltest::Append16(b, 0);
  keltest::Append16(b, 1);
  keltest::Append16(b, static_cast<uint32_t>(entries.size()));
  // The first image starts where the directory ends. For ThreeImages that is 6 + 48 = 54; the
  // 16-pixel image is 1128 bytes, so the second starts at 1182, and with 9640 bytes in that one
  // the third starts at 10822.
  uint32_t offset = static_cast<uint32_t>(6 + 16 * entries.size());
  for (const IcoEntry& e : entries) {
    b.push_back(e.Width);
    b.push_back(e.Height);
    b.push_back(0);
    b.push_back(0);
    keltest::Append16(b, 1);
    keltest::Append16(b, 32);
    keltest::Append32(b, static_cast<uint32_t>(e.Data.size()));
    keltest::Append32(b, offset);
    offset += static_cast<uint32_t>(e.Data.size());
  }
  for (const IcoEntry& e : entries) b.insert(b.end(), e.Data.begin(), e.Data.end());
  return b;
}

// Gives the same bytes on each call, so the tests can call it again for the expected data instead
// of keeping a copy.
std::vector<IcoEntry> ThreeImages() {
  return {{16, 16, DibImage(16, 1)}, {48, 48, DibImage(48, 9)}, {0, 0, PngImage()}};
}

// Holds the inputs for a build and the list of loaders to try. loaders_[0] is the synthetic one; a
// second exists only where a Windows build is at hand. Tests that need real resources therefore
// check the list's size first, and loaders_.back() picks the better one available.
class Identity : public ::testing::Test {
 protected:
  void SetUp() override {
    // Fixes the time a build takes as its own. The variable belongs to the whole process, so
    // TearDown removes it again for the tests that follow.
    pkgtest::SetEnvironment("SOURCE_DATE_EPOCH", "1700000000");
    pkgtest::WriteBytes(dir_ / "loader.exe", pkgtest::SyntheticLoader());
    pkgtest::WriteBytes(dir_ / "engine.dll", pkgtest::SyntheticEngine());
    // The folder's name matters: it is the payload, and a build without a ProductName takes the
    // product's name from it. The space in it is carried into the texts as well.
    pkgtest::WriteText(dir_ / "Acme Tool" / "readme.txt", "read me\n");
    // The synthetic loader carries slots and no manifest; the Windows
    // build's loader (or its probe), when there is one, carries the real
    // resources with .reloc behind them.
    loaders_ = {dir_.File("loader.exe")};
    if (!pkgtest::RealLoader().empty()) loaders_.push_back(pkgtest::RealLoader());
  }
  void TearDown() override { pkgtest::SetEnvironment("SOURCE_DATE_EPOCH", nullptr); }

  BuildOptions Options(const std::string& loader, const std::string& output) {
    BuildOptions o;
    o.Output = dir_.File(output);
    o.Engine = dir_.File("engine.dll");
    o.Loader = loader;
    o.PayloadDir = dir_.File("Acme Tool");
    o.Progress = false;
    o.DictionarySize = 1 << 20;
    return o;
  }

  // Reports each finding of a package as a failure of its own. It does not stop the test, so the
  // checks behind it still run and help to place the fault.
  static void ExpectValid(const std::string& path) {
    kelpack::PackageReport report = kelpack::ReadPackage(path);
    for (const kelpack::Finding& f : report.Findings)
      ADD_FAILURE() << path << ": " << f.Field << ": " << f.Problem;
  }

  pkgtest::TempDir dir_;
  std::vector<std::string> loaders_;
};

TEST_F(Identity, DefaultsAreNeutralAndNameThePayloadFolder) {
  for (const std::string& loader : loaders_) {
    BuildOptions o = Options(loader, "setup.exe");
    BuildPackage(o);
    ExpectValid(o.Output);
    SystemVersion v(o.Output);
    EXPECT_EQ(v.String(u"ProductName"), u"Acme Tool") << loader;
    EXPECT_EQ(v.String(u"FileDescription"), u"Acme Tool Setup");
    EXPECT_EQ(v.String(u"ProductVersion"), u"0.0.0.0");
    EXPECT_EQ(v.String(u"FileVersion"), u"0.0.0.0");
    for (const char16_t* key : {u"CompanyName", u"LegalCopyright", u"InternalName",
                                u"OriginalFilename", u"Comments", u"Arguments"}) {
      // The keys must be there with empty values; a key left out would read "<missing>".
      EXPECT_EQ(v.String(key), u"") << Utf16ToUtf8(key);
    }
    VersionFixedInfo fixed = v.Fixed();
    // Fixed returns zeros when it finds nothing, so the signature is what shows that the zero
    // versions below were really read. The four values are joined with "or", which gives 0 only if
    // each is 0.
    EXPECT_EQ(fixed.Signature, VersionFixedSignature);
    EXPECT_EQ(
        fixed.FileVersionMS | fixed.FileVersionLS | fixed.ProductVersionMS | fixed.ProductVersionLS,
        0u);
    // Nothing of the loader's own name is left in a package's identity.
    kelpack::PackageReport report = kelpack::ReadPackage(o.Output);
    // The names are looked for twice. This loop covers the version strings, which are stored as
    // UTF-16 and would escape the search for 8-bit text in the raw file further down; that one
    // covers the rest, such as a manifest.
    for (const VersionSlot& s : report.Strings) {
      std::string text = Utf16ToUtf8(s.Text);
      for (const char* name : {"KEL", "kel-loader"}) {
        EXPECT_EQ(text.find(name), std::string::npos) << Utf16ToUtf8(s.Key) << ": " << text;
      }
    }
    Bytes package = pkgtest::ReadBytes(o.Output);
    std::string bytes(package.begin(), package.end());
    EXPECT_EQ(bytes.find("KEL setup loader"), std::string::npos);
    EXPECT_EQ(bytes.find("Kel.Setup"), std::string::npos);
  }
}

// The derived ProductCode against an independent computation: each expected
// code is Python's
//   uuid.uuid5(uuid.UUID("7aa197d0-5cd4-473f-a29d-d8ecca36e840"),
//              COMPANY_UPPER + "\0" + PRODUCT_UPPER)
// in braces, upper case, the names upper-cased as the row's comment shows.
TEST(ProductCode, IsANameBasedUuidOfCompanyAndProductWhateverTheirCase) {
  // The first two rows differ in case alone and expect the same code. The third group of each code
  // begins with 5, the mark of a name-based UUID made with SHA-1.
  const struct {
    const char* Name;
    std::u16string Company, Product;
    const char* Code;
  } rows[] = {
      // "EXAMPLE LTD" "HELLO"
      {"as written", u"Example Ltd", u"Hello", "{7EC2905B-834E-5CD7-BB72-C58D33CC19FB}"},
      {"other case", u"EXAMPLE LTD", u"hello", "{7EC2905B-834E-5CD7-BB72-C58D33CC19FB}"},
      // "" "PAYLOAD": no company, the product name alone
      {"no company", u"", u"payload", "{B46A6954-DF75-55E7-981A-67D94EA61F50}"},
      // "ÉCOLE" "CAFÉ ΔΈΛΤΑ": accented and Greek letters fold as Windows folds names
      {"beyond ASCII", u"\u00c9cole", u"Caf\u00e9 \u03b4\u03ad\u03bb\u03c4\u03b1",
       "{FB13F097-7589-5A5A-87E3-06924309918F}"},
      // "STRAßE GMBH" "TOOL": a unit with no one-unit capital stays (not "SS")
      {"sharp s", u"Stra\u00dfe GmbH", u"Tool", "{FEBFD3F2-4E06-546E-8A95-FE80A2BDE1CA}"},
      // "" "😀 APP": a pair of surrogates goes through as its UTF-8
      {"astral", u"", u"\U0001F600 app", "{AC7C798D-90AD-5409-9ACE-86B1D77E8516}"},
      // "A" "BC" and "AB" "C": the separator keeps the two apart
      {"split one way", u"A", u"bc", "{650E8A61-F41A-5AA2-83C7-C2642E683D2C}"},
      {"split the other", u"ab", u"C", "{98B99ECE-74D2-5F32-B371-793004C881CA}"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(kelpack::DerivedProductCode(row.Company, row.Product), row.Code) << row.Name;
  }
}

// A build without --product-code registers: the derived code stands in the
// package and the summary says so; an explicit one wins; --no-register
// leaves the nil GUID, which the engine never registers.
TEST_F(Identity, TheProductCodeIsGivenDerivedOrNone) {
  const std::string given = "{6B0E2C1A-55D3-4F1E-9A77-0C4B1E2D3F40}";
  // Code and Summary are separate because they differ when nothing is registered: the package then
  // holds the nil GUID, while the summary's text is empty. The rows keep pointers into `given`,
  // which lives to the end of the test.
  const struct {
    const char* Name;
    std::vector<std::pair<std::string, std::string>> Strings;
    bool Register;
    const char* Code;     // in the package
    const char* Summary;  // BuildSummary::ProductCode
    bool Derived;
  } rows[] = {
      // "" "ACME TOOL": the payload folder names the product
      {"default name", {}, true, "{DE390BAE-12ED-5DC2-85BF-158967509AA4}",
       "{DE390BAE-12ED-5DC2-85BF-158967509AA4}", true},
      // "ACME" "ACME TOOL"
      {"company and name", {{"CompanyName", "acme"}, {"ProductName", "Acme Tool"}}, true,
       "{15EC9D5D-4B2B-50CE-9649-8C59123113F3}", "{15EC9D5D-4B2B-50CE-9649-8C59123113F3}", true},
      {"given", {{"CompanyName", "acme"}, {"ProductCode", given}}, true, given.c_str(), given.c_str(), false},
      {"files only", {{"CompanyName", "acme"}}, false, "{00000000-0000-0000-0000-000000000000}", "", false},
  };
  for (const auto& row : rows) {
    BuildOptions o = Options(dir_.File("loader.exe"), "setup.exe");
    o.Strings = row.Strings;
    o.Register = row.Register;
    kelpack::BuildSummary summary = BuildPackage(o);
    ExpectValid(o.Output);
    // The reader here is a temporary that closes at the end of the statement. That works because
    // String returns a copy.
    EXPECT_EQ(Utf16ToUtf8(SystemVersion(o.Output).String(u"ProductCode")), row.Code) << row.Name;
    EXPECT_EQ(summary.ProductCode, row.Summary) << row.Name;
    EXPECT_EQ(summary.ProductCodeDerived, row.Derived) << row.Name;
  }
  // Refused: both at once, and the nil GUID, which the engine takes for none.
  const struct {
    const char* Code;
    bool Register;
    const char* Message;
  } refused[] = {
      {given.c_str(), false, "--no-register: a package with a ProductCode"},
      {"{00000000-0000-0000-0000-000000000000}", true, "--product-code: the nil GUID"},
  };
  // The output's name differs from the setup.exe built above. With the same name, the check that
  // no file exists would trip over the earlier package.
  for (const auto& row : refused) {
    BuildOptions o = Options(dir_.File("loader.exe"), "refused.exe");
    o.Strings = {{"ProductCode", row.Code}};
    o.Register = row.Register;
    try {
      BuildPackage(o);
      ADD_FAILURE() << row.Message << ": taken";
    } catch (const kelpack::UsageError& e) {
      // rfind with position 0 matches only at the start, so the message must begin with the
      // option's name; what follows is left open.
      EXPECT_EQ(std::string(e.what()).rfind(row.Message, 0), 0u) << e.what();
    }
    EXPECT_FALSE(fs::exists(o.Output)) << row.Message;
  }
}

// Texts past their slots take a version resource built anew; the system's
// version calls and the Loader's own reader of "Arguments" find every one.
TEST_F(Identity, LongTextsAndVersionsReachTheSystemsVersionCalls) {
  const std::string copyright =
      "Copyright (C) 2019-2026 Example Corporation and the contributors of the Example Tool "
      "project. All rights reserved worldwide.";
  // Guards the premise of the test: if someone shortens the text until it may fit its slot, the
  // test stops here instead of passing without building a new resource.
  ASSERT_GE(copyright.size(), 120u);
  const std::string arguments = "/log:C:\\logs\\install.log " + std::string(150, 'a');
  for (const std::string& loader : loaders_) {
    BuildOptions o = Options(loader, "long.exe");
    // Seven strings at once, long and short, so that the new resource must carry the short ones
    // over too. The Comments text is given as UTF-8 and must come back as one UTF-16 unit, U+00E9.
    o.Strings = {{"LegalCopyright", copyright},         {"Arguments", arguments},
                 {"ProductVersion", "4.5.6.7"},         {"FileVersion", "1.2.3"},
                 {"CompanyName", "Example Corp."},      {"Comments", "caf\xC3\xA9"},
                 {"OriginalFilename", "tool-setup.exe"}};
    BuildPackage(o);
    ExpectValid(o.Output);
    SystemVersion v(o.Output);
    EXPECT_EQ(v.String(u"LegalCopyright"), Wide(copyright)) << loader;
    EXPECT_EQ(v.String(u"Arguments"), Wide(arguments));
    EXPECT_EQ(v.String(u"Comments"), u"caf\u00E9");
    EXPECT_EQ(v.String(u"OriginalFilename"), u"tool-setup.exe");
    // The text stays as the user typed it, with three parts. Only the binary version below is
    // filled up to four.
    EXPECT_EQ(v.String(u"FileVersion"), u"1.2.3");
    VersionFixedInfo fixed = v.Fixed();
    EXPECT_EQ(fixed.FileVersionMS, 0x00010002u);
    EXPECT_EQ(fixed.FileVersionLS, 0x00030000u);
    EXPECT_EQ(fixed.ProductVersionMS, 0x00040005u);
    EXPECT_EQ(fixed.ProductVersionLS, 0x00060007u);
    std::u16string setup = Wide(o.Output);
    // Reads with the routine the Loader itself uses, since a text that only the system's calls can
    // find would never reach the installer. The buffer belongs to the caller, who frees it with
    // HeapRelease.
    WCHAR* read = ReadVersionArguments(W(setup));
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(read)), Wide(arguments));
    HeapRelease(read);
    // The PackageCode reached the resource built anew.
    kelpack::PackageReport report = kelpack::ReadPackage(o.Output);
    bool code = false;
    for (const VersionSlot& s : report.Strings)
      code = code || (s.Key == u"PackageCode" && s.Text[0] == u'{');
    EXPECT_TRUE(code);
  }
}

// The five bad versions are a part that is no number, a part above 65535, a fifth part, an empty
// text and an empty part in the middle. An empty version given outright is an error; the default
// applies only when none is given.
TEST_F(Identity, BadVersionsAndLevelsAreUsageErrorsNamingTheOption) {
  struct Case {
    const char* Key;
    const char* Text;
    const char* Says;
  } cases[] = {
      {"FileVersion", "1.2.x", "--file-version: "},
      {"ProductVersion", "1.70000", "--product-version: "},
      {"ProductVersion", "1.2.3.4.5", "--product-version: "},
      {"FileVersion", "", "--file-version: "},
      {"ProductVersion", "1..2", "--product-version: "},
      {nullptr, "administrator", "--execution-level: "},
  };
  for (const Case& c : cases) {
    BuildOptions o = Options(loaders_[0], "bad.exe");
    // A null Key marks the row that tests the execution level, which has a field of its own in the
    // options and is not one of the strings.
    if (c.Key != nullptr)
      o.Strings = {{c.Key, c.Text}};
    else
      o.ExecutionLevel = c.Text;
    try {
      BuildPackage(o);
      ADD_FAILURE() << c.Text << " was taken";
    } catch (const kelpack::UsageError& e) {
      EXPECT_EQ(std::string(e.what()).rfind(c.Says, 0), 0u) << e.what();
    }
    // bad.exe is shared by all rows, so one package written by mistake would fail the later rows
    // too. The first row reported is the one to look at.
    EXPECT_FALSE(fs::exists(o.Output));
  }
  uint64_t v = 0;
  EXPECT_TRUE(kelpack::ParseDottedVersion("65535.0.1", &v));
  // Four 16-bit parts, the first on top: 65535 is FFFF, then 0000, then 0001, and the part not
  // given counts as 0000.
  EXPECT_EQ(v, 0xFFFF000000010000ull);
}

TEST_F(Identity, TheExecutionLevelRewritesTheManifest) {
  // The level is changed inside an existing manifest, and the synthetic loader has none, so only a
  // real loader will do.
  if (loaders_.size() < 2) GTEST_SKIP() << "no Windows build";
  for (const char* level : {"asInvoker", "highestAvailable", "requireAdministrator"}) {
    BuildOptions o = Options(loaders_[1], "level.exe");
    o.ExecutionLevel = level;
    BuildPackage(o);
    kelpack::PackageReport report = kelpack::ReadPackage(o.Output);
    EXPECT_TRUE(report.Findings.empty()) << level;
    // This also proves that a manifest is there at all. The loop below would pass without a single
    // check if the package had none.
    EXPECT_EQ(report.ExecutionLevel, level);
    Bytes package = pkgtest::ReadBytes(o.Output);
    std::vector<ResourceItem> items;
    ASSERT_EQ(PeReadResources(package.data(), static_cast<DWORD>(package.size()), &items, nullptr),
              ERROR_SUCCESS);
    for (const ResourceItem& item : items) {
      if (item.Type.Id != PeRtManifest) continue;
      std::string manifest(item.Data.begin(), item.Data.end());
      // The level must have changed while the text around it stayed. The second check looks for
      // the dependency on the common controls, which a manifest written from nothing could easily
      // lose.
      EXPECT_NE(manifest.find(std::string("level=\"") + level + "\" uiAccess=\"false\""),
                std::string::npos);
      EXPECT_NE(manifest.find("Microsoft.Windows.Common-Controls"), std::string::npos);
    }
  }
}

TEST_F(Identity, TheIconReplacesTheLoadersGroup) {
  pkgtest::WriteBytes(dir_ / "app.ico", IcoFile(ThreeImages()));
  for (const std::string& loader : loaders_) {
    BuildOptions o = Options(loader, "icon.exe");
    o.Icon = dir_.File("app.ico");
    // The synthetic loader has no manifest to change, so it gets the icon alone. The real one gets
    // both, which tests the two rewrites within one build.
    o.ExecutionLevel = loader == loaders_[0] ? "" : "asInvoker";
    BuildPackage(o);
    ExpectValid(o.Output);
    Bytes package = pkgtest::ReadBytes(o.Output);
    std::vector<ResourceItem> items;
    ASSERT_EQ(PeReadResources(package.data(), static_cast<DWORD>(package.size()), &items, nullptr),
              ERROR_SUCCESS);
    // The resources come in the order of their ids, and the icons are numbered in the order of the
    // .ico file. The images collected here can therefore be compared one by one with the given
    // ones.
    std::vector<Bytes> icons;
    int groups = 0;
    for (const ResourceItem& item : items) {
      if (item.Type.Id == PeRtIcon) icons.push_back(item.Data);
      if (item.Type.Id == PeRtGroupIcon) ++groups;
    }
    EXPECT_EQ(groups, 1);
    // More than three would mean that images of the loader's own icon were left behind. The check
    // is fatal because the loop below indexes three elements.
    ASSERT_EQ(icons.size(), 3u) << loader;
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(icons[i], ThreeImages()[i].Data) << i;
    // The size byte 0 is shown as 256, and the image kept as PNG is marked as such.
    EXPECT_EQ(kelpack::ReadPackage(o.Output).Icons,
              (std::vector<std::string>{"16x16", "48x48", "256x256 PNG"}));
  }
}

// verify reads the identity back: each broken rule is a finding by name.
TEST_F(Identity, VerifyFindsABrokenIdentity) {
  if (loaders_.size() < 2) GTEST_SKIP() << "no Windows build";
  pkgtest::WriteBytes(dir_ / "app.ico", IcoFile(ThreeImages()));
  BuildOptions o = Options(loaders_[1], "setup.exe");
  o.Icon = dir_.File("app.ico");
  o.Strings = {{"LegalCopyright", std::string(120, 'c')}, {"ProductVersion", "1.2.3"}};
  BuildPackage(o);
  const Bytes good = pkgtest::ReadBytes(o.Output);
  // The view and the lambda below refer to `good` without copying it. It is const, so offsets
  // found here stay right for each broken copy, which has the same length.
  PeView view{good.data(), static_cast<DWORD>(good.size())};
  PeHeaders h;
  ASSERT_EQ(PeReadHeaders(view, &h), ERROR_SUCCESS);
  // Returns the offset in the file, not the address in memory, of the first resource of a type,
  // whatever its name and language. The cases use it both to index the bytes and as the offset
  // they expect in the finding.
  auto offsetOf = [&](WORD type) {
    PeResourceData data{};
    EXPECT_EQ(PeFindResource(view, h, type, PeAnyId, PeAnyId, &data), ERROR_SUCCESS);
    return data.Offset;
  };
  // The text runs on to the end of the file, past the manifest. That does no harm, as only the
  // position of the level is wanted, counted from the manifest's start.
  std::string manifest(good.begin() + offsetOf(PeRtManifest), good.end());
  size_t level = manifest.find("requireAdministrator");
  ASSERT_NE(level, std::string::npos);
  struct Case {
    const char* Field;
    uint64_t Offset;
    std::function<void(Bytes&)> Break;
  } cases[] = {
      // The fixed info's ProductVersionLS stands 20 bytes into it, 40 into the block.
      {"VS_FIXEDFILEINFO ProductVersion", offsetOf(PeRtVersion),
       [&](Bytes& b) { b[offsetOf(PeRtVersion) + 40 + 20] ^= 1; }},
      {"RT_MANIFEST 1", offsetOf(PeRtManifest),
       [&](Bytes& b) { b[offsetOf(PeRtManifest) + level] = 'X'; }},
      // The second entry's dwBytesInRes.
      {"RT_GROUP_ICON", offsetOf(PeRtGroupIcon) + 6 + 14,
       [&](Bytes& b) { b[offsetOf(PeRtGroupIcon) + 6 + 14 + 8] ^= 1; }},
  };
  for (const Case& c : cases) {
    Bytes broken = good;
    c.Break(broken);
    // Without a new checksum the changed byte would bring a second finding about the checksum, and
    // the count of one below would fail.
    PeUpdateChecksum(&broken, nullptr);
    pkgtest::WriteBytes(dir_ / "broken.exe", broken);
    kelpack::PackageReport r = kelpack::ReadPackage(dir_.File("broken.exe"));
    ASSERT_EQ(r.Findings.size(), 1u) << c.Field;
    EXPECT_EQ(r.Findings[0].Field, c.Field) << r.Findings[0].Problem;
    EXPECT_EQ(r.Findings[0].Offset, c.Offset) << c.Field;
  }
}

#if !defined(_WIN32)
// icoutils reads the icons back: each RT_ICON raw, and the group as an .ico
// file whose images are the given ones, byte for byte.
TEST_F(Identity, IcoutilsReadsTheIconsBack) {
  // The tool is optional, so a host without it skips the test instead of failing.
  if (std::system("command -v wrestool >/dev/null") != 0) GTEST_SKIP() << "icoutils missing";
  pkgtest::WriteBytes(dir_ / "app.ico", IcoFile(ThreeImages()));
  BuildOptions o = Options(loaders_.back(), "icon.exe");
  o.Icon = dir_.File("app.ico");
  BuildPackage(o);
  std::string d = dir_.File("");
  // The ids 1 to 3 follow the order of the .ico file, so image `id - 1` is the one to compare. -R
  // asks for the raw resource, without an icon file's header around it.
  for (int id = 1; id <= 3; ++id) {
    std::string out = "icon" + std::to_string(id) + ".bin";
    ASSERT_EQ(std::system(("cd '" + d + "' && wrestool -x -R -t 3 -n " + std::to_string(id) +
                           " icon.exe > " + out)
                              .c_str()),
              0);
    EXPECT_EQ(pkgtest::ReadBytes(dir_ / out), ThreeImages()[id - 1].Data) << id;
  }
  ASSERT_EQ(std::system(("cd '" + d + "' && wrestool -x -t 14 icon.exe > group.ico").c_str()), 0);
  // The header, the directory and every image the directory names are the
  // given file's (wrestool writes a few bytes more behind the last image).
  Bytes group = pkgtest::ReadBytes(dir_ / "group.ico");
  Bytes given = IcoFile(ThreeImages());
  // Fatal, because the comparison below takes as many bytes from `group` as `given` has and would
  // read past a shorter file.
  ASSERT_GE(group.size(), given.size());
  EXPECT_EQ(Bytes(group.begin(), group.begin() + static_cast<ptrdiff_t>(given.size())), given);
}
#endif

TEST(IcoReader, AMalformedFileIsRefusedWithWhatIsWrong) {
  // The cases are damaged copies of these three files, each with one thing wrong, so the message
  // can be tied to one check. In `good` the entries start at 6, 22 and 38 and the first image at
  // 54; with a single entry, as in `dib`, the image starts at 22.
  Bytes good = IcoFile(ThreeImages());
  Bytes png = IcoFile({{32, 32, PngImage()}});
  Bytes dib = IcoFile({{16, 16, DibImage(16, 0)}});
  struct Case {
    const char* Name;
    Bytes File;
    const char* Says;
  } cases[] = {
      {"short", Bytes(good.begin(), good.begin() + 5), "shorter than an icon file's 6-byte header"},
      {"cursor",
       [&] {
         Bytes b = good;
         // The type field: 1 is an icon, 2 a cursor. The two formats are otherwise laid out alike,
         // so only this field tells them apart.
         b[2] = 2;
         return b;
       }(),
       "not an icon file"},
      {"no images",
       [&] {
         Bytes b = good;
         // The low byte of the image count, which turns 3 into 0.
         b[4] = 0;
         return b;
       }(),
       "without images"},
      {"directory", Bytes(good.begin(), good.begin() + 30),
       "directory of 3 images reaches past the end"},
      {"image past the end", Bytes(good.begin(), good.end() - 1), "image 3 of 3"},
      {"zero bytes",
       [&] {
         Bytes b = good;
         // The byte count stands 8 bytes into an entry, so this empties the first image. The
         // expected message gives its offset, 54, from the untouched field behind it.
         keltest::Put32(b, 6 + 8, 0);
         return b;
       }(),
       "image 1 of 3 (at offset 54, 0 bytes): has no bytes"},
      {"inside the directory",
       [&] {
         Bytes b = good;
         // The image's offset stands 12 bytes into the entry. 10 falls within the first 54 bytes,
         // where the header and the directory lie.
         keltest::Put32(b, 6 + 12, 10);
         return b;
       }(),
       "starts inside the directory"},
      {"png size", png, "a PNG image of 256 x 256 pixels, but its entry says 32 x 32"},
      {"dib size",
       [&] {
         Bytes b = dib;
         // Only the entry's width changes, from 16 to 32. The height stays, hence "32 x 16" in the
         // message.
         b[6] = 32;
         return b;
       }(),
       "but its entry says 32 x 16"},
      {"dib planes",
       [&] {
         Bytes b = dib;
         // The image starts at 22, and 12 bytes into its header stands the number of planes, which
         // must be 1.
         b[22 + 12] = 2;
         return b;
       }(),
       "2 planes"},
      {"dib depth",
       [&] {
         Bytes b = dib;
         // Bits per pixel, 14 bytes into the bitmap header. 7 is no depth a bitmap can have.
         b[22 + 14] = 7;
         return b;
       }(),
       "7 bits per pixel"},
      {"dib mask", Bytes(dib.begin(), dib.end() - 4), "image 1 of 1"},
      {"dib compressed",
       [&] {
         Bytes b = dib;
         // The compression field, 16 bytes into the header. Any image data behind it would then
         // have a length that the size check cannot work out from the pixels.
         b[22 + 16] = 1;
         return b;
       }(),
       "a compressed bitmap"},
  };
  for (const Case& c : cases) {
    std::vector<IconImage> images;
    std::string message;
    EXPECT_EQ(IcoRead(c.File.data(), c.File.size(), &images, &message), ERROR_INVALID_DATA)
        << c.Name;
    EXPECT_NE(message.find(c.Says), std::string::npos) << c.Name << ": " << message;
  }
  // The last image's mask short by one row is the mask check's, not the file's end.
  Bytes shortMask = dib;
  // The entry's byte count is lowered by 4 and the file is cut by 4 as well, so the image ends
  // exactly at the file's end. Full size is 40 + 1024 + 64 = 1128; one mask row of 4 bytes less is
  // 1124.
  keltest::Put32(shortMask, 6 + 8, static_cast<uint32_t>(DibImage(16, 0).size() - 4));
  std::vector<IconImage> images;
  std::string message;
  EXPECT_EQ(IcoRead(shortMask.data(), shortMask.size() - 4, &images, &message), ERROR_INVALID_DATA);
  EXPECT_NE(message.find("need 1128 bytes, but its entry holds 1124"), std::string::npos)
      << message;
  ASSERT_EQ(IcoRead(good.data(), good.size(), &images, &message), ERROR_SUCCESS);
  ASSERT_EQ(images.size(), 3u);
  // The width is kept as the file has it, so 0 is still 0 here and has to be read as 256 by
  // whoever shows it.
  EXPECT_EQ(images[2].Width, 0);
  EXPECT_EQ(images[2].Data, PngImage());
}

// The resource writer keeps every other resource as it was, and a section it
// builds reads back as the same list.
TEST(ResourceSection, ARewrittenSectionHoldsTheSameResources) {
  // Each row is type, name, language and data. The rows are out of order on purpose, and type 3,
  // name 1 comes in two languages, so sorting and the third level of the tree are both tested.
  std::vector<keltest::Resource> given = {{16, 1, 0, Bytes(100, 1)},
                                          {3, 2, 0x409, Bytes(7, 2)},
                                          {3, 1, 0, Bytes(3000, 3)},
                                          {24, 1, 0, Bytes(50, 4)},
                                          {3, 1, 0x407, Bytes(1, 5)}};
  Bytes image = keltest::BuildImageWithResources(given);
  std::vector<ResourceItem> items;
  ASSERT_EQ(PeReadResources(image.data(), static_cast<DWORD>(image.size()), &items, nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(items.size(), 5u);
  ResourceItem named;
  named.Type.IsNamed = true;
  named.Type.Name = u"CONFIG";
  named.Name.IsNamed = true;
  named.Name.Name = u"MAIN";
  // 70000 bytes make the section grow past 64 KiB, so sizes and offsets kept in 16 bits would be
  // cut off.
  named.Data = Bytes(70000, 9);
  items.push_back(named);
  ASSERT_EQ(PeReplaceResources(&image, items, nullptr), ERROR_SUCCESS);
  std::vector<ResourceItem> back;
  ASSERT_EQ(PeReadResources(image.data(), static_cast<DWORD>(image.size()), &back, nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(back.size(), 6u);
  // Named types first, then ids ascending; languages ascending.
  EXPECT_EQ(back[0].Type.Name, u"CONFIG");
  EXPECT_EQ(back[0].Data, named.Data);
  EXPECT_EQ(back[1].Type.Id, 3);
  EXPECT_EQ(back[1].Language, 0);
  EXPECT_EQ(back[1].Data, Bytes(3000, 3));
  EXPECT_EQ(back[2].Language, 0x407);
  // With CONFIG first, the order is 3/1/0, 3/1/0x407, 3/2/0x409, 16 and 24. Index 3 is therefore
  // name 2 of type 3, and index 5 is type 24.
  EXPECT_EQ(back[3].Name.Id, 2);
  EXPECT_EQ(back[5].Type.Id, 24);
  PeView view{image.data(), static_cast<DWORD>(image.size())};
  PeHeaders h;
  ASSERT_EQ(PeReadHeaders(view, &h), ERROR_SUCCESS);
  PeSection rsrc;
  ASSERT_EQ(PeFindSection(view, h, ".rsrc", &rsrc), ERROR_SUCCESS);
  // The header's fields must follow the new section: the directory covers all of it, its bytes in
  // the file are padded to the file alignment, and the image's size is its end rounded up to a
  // page. An end at 0x14321, for instance, gives 0x15000.
  EXPECT_EQ(h.DataDirectories[PeDirResource].Size, rsrc.VirtualSize);
  EXPECT_EQ(rsrc.SizeOfRawData % keltest::kFileAlignment, 0u);
  EXPECT_EQ(h.SizeOfImage, (rsrc.VirtualAddress + rsrc.VirtualSize + 0xFFFu) & ~0xFFFu);
  // PeReplaceResources renews the checksum itself; nothing here has done so since the call.
  EXPECT_EQ(PeComputeChecksum(image.data(), view.Size, h.CheckSumOffset), h.CheckSum);
  PeResourceData data;
  EXPECT_EQ(PeFindResource(view, h, 3, 1, 0x407, &data), ERROR_SUCCESS);
  EXPECT_EQ(data.Size, 1u);

  // A file alignment no image loader takes is refused before anything grows.
  Bytes huge = image;
  // The optional header lies 24 bytes behind the PE offset: 4 for the signature and 20 for the
  // file header. Within it, 32 is the section alignment and 36 the file alignment.
  const uint32_t optional = LoadU32(huge.data() + 0x3C) + 24;
  // 0x80000000 is a power of two, so a test for that alone would let it through. Rounding sizes up
  // to it could overflow 32 bits or ask for gigabytes.
  StoreU32(huge.data() + optional + 32, 0x80000000u);
  StoreU32(huge.data() + optional + 36, 0x80000000u);
  const Bytes before = huge;
  std::string why;
  EXPECT_EQ(PeReplaceResources(&huge, items, &why), ERROR_INVALID_DATA);
  EXPECT_NE(why.find("alignment"), std::string::npos) << why;
  // A refused rewrite must leave the caller's image as it was, so the checks have to come before
  // the first change.
  EXPECT_EQ(huge, before);

  // Two resources of the same keys cannot stand in one tree.
  items.push_back(items[0]);
  std::string message;
  // The two items agree in type, name and language, and a resource tree has one place for such a
  // set of keys. The writer must refuse instead of dropping one of them.
  EXPECT_EQ(PeReplaceResources(&image, items, &message), ERROR_INVALID_DATA);
  EXPECT_NE(message.find("two resources of type"), std::string::npos) << message;
}

// The real loader's .reloc moves behind the grown resources; code that the
// writer cannot move is refused.
TEST(ResourceSection, OnlyDiscardableDataBehindTheResourcesMoves) {
  std::string loader = pkgtest::RealLoader();
  if (loader.empty()) GTEST_SKIP() << "no Windows build";
  Bytes image = pkgtest::ReadBytes(loader);
  // The view points into `image`, which is not changed from here on. The tests grow and alter
  // copies, so `view` and `before` hold to the end.
  PeView view{image.data(), static_cast<DWORD>(image.size())};
  PeHeaders before;
  ASSERT_EQ(PeReadHeaders(view, &before), ERROR_SUCCESS);
  std::vector<ResourceItem> items;
  ASSERT_EQ(PeReadResources(image.data(), view.Size, &items, nullptr), ERROR_SUCCESS);
  // Large enough to fill the slack at the end of the section and push what lies behind it to new
  // pages.
  ResourceItem big;
  big.Type.Id = 10;
  big.Name.Id = 7;
  big.Data = Bytes(50000, 0xAB);
  items.push_back(big);
  Bytes grown = image;
  ASSERT_EQ(PeReplaceResources(&grown, items, nullptr), ERROR_SUCCESS);
  PeHeaders after;
  ASSERT_EQ(PeReadHeaders(PeView{grown.data(), static_cast<DWORD>(grown.size())}, &after),
            ERROR_SUCCESS);
  const PeDataDirectory& relocBefore = before.DataDirectories[PeDirBaseReloc];
  const PeDataDirectory& relocAfter = after.DataDirectories[PeDirBaseReloc];
  ASSERT_NE(relocBefore.VirtualAddress, 0u);
  // 49152 is 12 pages of 4096 bytes. 50000 more bytes are a little over 12 pages, so whatever
  // slack the section had, its end moves by at least that much.
  EXPECT_GE(relocAfter.VirtualAddress, relocBefore.VirtualAddress + 49152u);
  EXPECT_EQ(relocAfter.Size, relocBefore.Size);
  DWORD a = 0, b = 0;
  // The place in the file is looked up for each image with its own headers, because the section
  // has moved both in the file and in memory.
  ASSERT_EQ(PeRvaToOffset(view, before, relocBefore.VirtualAddress, relocBefore.Size, &a),
            ERROR_SUCCESS);
  ASSERT_EQ(PeRvaToOffset(PeView{grown.data(), static_cast<DWORD>(grown.size())}, after,
                          relocAfter.VirtualAddress, relocAfter.Size, &b),
            ERROR_SUCCESS);
  // The section's bytes must arrive unchanged; only its place is new.
  EXPECT_EQ(CompareBytes(image.data() + a, grown.data() + b, relocBefore.Size), 0);
  // .reloc and the end of the image move by the same distance, so no gap or overlap has come in
  // between.
  EXPECT_EQ(after.SizeOfImage - before.SizeOfImage,
            relocAfter.VirtualAddress - relocBefore.VirtualAddress);
  EXPECT_EQ(PeCheckPayloadHost(grown.data(), static_cast<DWORD>(grown.size()), nullptr),
            ERROR_SUCCESS);

  // A section behind the resources that the program writes cannot move.
  Bytes writable = image;
  // Adds the "writable" flag (0x80000000) to each section behind the resources; the
  // characteristics stand 36 bytes into a section's header. The comparison is strict, so the
  // resource section itself stays as it is. The program refers to writable data by address, and
  // moving it would break those references.
  for (DWORD i = 0; i < before.NumberOfSections; ++i) {
    PeSection s;
    PeGetSection(view, before, i, &s);
    if (s.VirtualAddress > before.DataDirectories[PeDirResource].VirtualAddress) {
      StoreU32(writable.data() + s.HeaderOffset + 36, s.Characteristics | 0x80000000u);
    }
  }
  std::string message;
  // The file is well formed but cannot be handled, so the code is ERROR_NOT_SUPPORTED and not the
  // ERROR_INVALID_DATA that a damaged image or a double resource gives.
  EXPECT_EQ(PeReplaceResources(&writable, items, &message), ERROR_NOT_SUPPORTED);
  EXPECT_NE(message.find("behind the resources holds code or data the program uses"),
            std::string::npos)
      << message;
}

}  // namespace
