// Engines the Loader cannot run: build refuses each, leaving no output;
// verify reports each, in the same words, in a package that another tool
// made (the engine put into a good package's .kelstub afterwards).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "package/build.h"
#include "package/engine.h"
#include "package/read.h"
#include "package_reencode.h"
#include "package_support.h"

namespace {

using kelpack::BuildOptions;
using kelpack::Failure;
using pkgtest::Bytes;
namespace fs = std::filesystem;

constexpr const char* Entry = pkgtest::kEngineEntryName;

uint32_t PeOffsetOf(const Bytes& image) { return image[0x3C] | (image[0x3D] << 8); }

// Where the stand-in engine's export directory lies in memory, and in the
// file.
uint32_t ExportRvaOf(const Bytes& image) {
  PeHeaders h;
  PeReadHeaders(PeView{image.data(), static_cast<DWORD>(image.size())}, &h);
  return h.DataDirectories[PeDirExport].VirtualAddress;
}
uint32_t ExportOffsetOf(const Bytes& image) {
  PeView view{image.data(), static_cast<DWORD>(image.size())};
  PeHeaders h;
  PeReadHeaders(view, &h);
  DWORD offset = 0;
  PeRvaToOffset(view, h, h.DataDirectories[PeDirExport].VirtualAddress, 40, &offset);
  return offset;
}

Bytes EngineExporting(const std::vector<std::pair<std::string, uint16_t>>& names,
                      std::vector<uint32_t> functions = {keltest::kDllCodeRva}) {
  return pkgtest::SyntheticEngine({std::move(functions), names});
}

struct EngineCase {
  const char* What;
  Bytes Image;
  DWORD Code;
  std::string Says;  // the whole problem, as build and verify word it
};

std::vector<EngineCase> BadEngines() {
  const std::string missing = std::string("the engine does not export ") + Entry +
                              ", the name the Loader calls it by";
  const std::string remedy = "link the SDK's kel-engine.def, which exports KelRunInstallerW under "
                             "that name";
  std::vector<EngineCase> cases;
  cases.push_back({"no export directory", pkgtest::SyntheticEngine({}), ERROR_PROC_NOT_FOUND,
                   std::string("the engine exports nothing, so the Loader cannot call it by ") + Entry +
                       "; " + remedy});
  cases.push_back({"an export of another name", EngineExporting({{"Install", 0}}),
                   ERROR_PROC_NOT_FOUND, missing + "; " + remedy});
  cases.push_back({"the name mingw gives a stdcall function", EngineExporting({{"KelRunInstallerW@8", 0}}),
                   ERROR_PROC_NOT_FOUND, missing + ": it exports KelRunInstallerW@8 instead; " + remedy});
  cases.push_back({"the undecorated name", EngineExporting({{"KelRunInstallerW", 0}}),
                   ERROR_PROC_NOT_FOUND, missing + ": it exports KelRunInstallerW instead; " + remedy});
  cases.push_back({"the name in other letters' case", EngineExporting({{"_kelruninstallerw@8", 0}}),
                   ERROR_PROC_NOT_FOUND, missing + "; " + remedy});
  cases.push_back({"by ordinal only", EngineExporting({}), ERROR_PROC_NOT_FOUND,
                   missing + ": it exports functions by ordinal only; " + remedy});
  cases.push_back({"the name out of the table's order",
                   EngineExporting({{Entry, 0}, {"Alpha", 0}, {"Beta", 0}}), ERROR_PROC_NOT_FOUND,
                   std::string("the engine's export table holds ") + Entry +
                       " out of order, where the system's lookup by name does not find it"});
  cases.push_back({"the name without a function", EngineExporting({{Entry, 0}}, {0}),
                   ERROR_PROC_NOT_FOUND,
                   std::string("the engine's export ") + Entry + " leads to no function (its address is 0)"});
  {
    Bytes image = EngineExporting({{Entry, 0}});
    uint32_t forwarder = ExportRvaOf(image) + 40;  // inside the directory's own bytes
    cases.push_back({"the name forwarded to another library", EngineExporting({{Entry, 0}}, {forwarder}),
                     ERROR_PROC_NOT_FOUND,
                     std::string("the engine's export ") + Entry +
                         " is forwarded to another library; the Loader extracts the engine alone, so "
                         "its entry point must be the engine's own code"});
  }
  cases.push_back({"the name leading to data", EngineExporting({{Entry, 0}}, {0x2000}),
                   ERROR_BAD_EXE_FORMAT,
                   std::string("the engine's export ") + Entry + " leads to 0x2000, which is not in a section of code"});
  {
    Bytes image = pkgtest::SyntheticEngine();
    keltest::Put32(image, ExportOffsetOf(image) + 24, 0x00100000);  // NumberOfNames
    cases.push_back({"an export table past the end of the file", image, ERROR_INVALID_DATA,
                     std::string("the engine's export table lies outside the file, so the Loader cannot "
                                 "find ") + Entry + " in it"});
  }
  {
    keltest::Image wide;
    wide.Pe32Plus = true;
    wide.Characteristics = 0x2022;  // executable, large addresses, DLL
    keltest::Section text;
    text.Name = ".text";
    text.VirtualAddress = 0x1000;
    text.Data = Bytes(16, 0xC3);
    text.Characteristics = keltest::kCodeSection;
    wide.Sections = {text};
    cases.push_back({"a 64-bit DLL", keltest::BuildImage(wide), ERROR_BAD_EXE_FORMAT,
                     "the engine is a 64-bit (PE32+) image; the Loader is a 32-bit program and loads "
                     "only a 32-bit (PE32) DLL"});
  }
  {
    Bytes image = pkgtest::SyntheticEngine();
    keltest::Put16(image, PeOffsetOf(image) + 4, 0x01C4);  // 32-bit ARM
    cases.push_back({"a 32-bit DLL for another machine", image, ERROR_BAD_EXE_FORMAT,
                     "the engine is built for machine 0x1C4, not 32-bit x86 (0x14C), which is all the "
                     "Loader loads"});
  }
  {
    Bytes image = pkgtest::SyntheticEngine();
    keltest::Put16(image, PeOffsetOf(image) + 22, 0x0102);  // the DLL flag taken away
    cases.push_back({"an EXE that exports the entry point", image, ERROR_BAD_EXE_FORMAT,
                     "the engine is a program (an EXE), not a DLL: its image does not carry the DLL "
                     "flag; build it as a shared library"});
  }
  std::string text = "MZ but no more";
  cases.push_back({"not a PE image", Bytes(text.begin(), text.end()), ERROR_BAD_EXE_FORMAT,
                   "the engine is not a PE image"});
  return cases;
}

class EngineChecks : public ::testing::Test {
 protected:
  void SetUp() override {
    loader_ = dir_.File("loader.exe");
    pkgtest::WriteBytes(loader_, pkgtest::SyntheticLoader());
    pkgtest::WriteText(dir_ / "payload" / "readme.txt", "read me\n");
  }

  BuildOptions Options(const std::string& engine, const std::string& output) {
    BuildOptions o;
    o.Output = dir_.File(output);
    o.Engine = engine;
    o.Loader = loader_;
    o.PayloadDir = dir_.File("payload");
    o.Progress = false;
    return o;
  }

  // A package that build made with the stand-in engine, then `image` put
  // in its place.
  std::string Swapped(const Bytes& image, const std::string& name) {
    pkgtest::WriteBytes(dir_ / "good.dll", pkgtest::SyntheticEngine());
    std::string good = dir_.File("good.exe");
    if (!fs::exists(fs::path(good))) kelpack::BuildPackage(Options(dir_.File("good.dll"), "good.exe"));
    std::string out = dir_.File(name), error;
    EXPECT_TRUE(keltest::ReplaceEngine(good, out, image, &error)) << error;
    return out;
  }

  pkgtest::TempDir dir_;
  std::string loader_;
};

TEST_F(EngineChecks, BuildRefusesEachEngineTheLoaderCannotRunAndWritesNothing) {
  for (const EngineCase& c : BadEngines()) {
    std::string engine = dir_.File("engine.dll");
    pkgtest::WriteBytes(engine, c.Image);
    BuildOptions o = Options(engine, "out/setup.exe");
    try {
      kelpack::BuildPackage(o);
      ADD_FAILURE() << c.What << ": built";
    } catch (const Failure& f) {
      EXPECT_EQ(f.File, engine) << c.What;
      EXPECT_EQ(f.What, c.Says) << c.What;
      EXPECT_EQ(f.Code, c.Code) << c.What;
    }
    // Refused before the output's folder was even made.
    EXPECT_FALSE(fs::exists(dir_ / "out")) << c.What;
    EXPECT_TRUE(pkgtest::Leftovers(dir_.Root()).empty()) << c.What;
  }
}

TEST_F(EngineChecks, VerifyReportsEachInAPackageAnotherToolMade) {
  int i = 0;
  for (const EngineCase& c : BadEngines()) {
    std::string package = Swapped(c.Image, "swapped-" + std::to_string(i++) + ".exe");
    kelpack::PackageReport r = kelpack::ReadPackage(package);
    ASSERT_EQ(r.Findings.size(), 1u) << c.What << ", first: " << r.Findings.at(0).Field << ": "
                                     << r.Findings.at(0).Problem;
    EXPECT_EQ(r.Findings[0].Field, ".kelstub engine") << c.What;
    EXPECT_EQ(r.Findings[0].Problem, c.Says) << c.What;
    EXPECT_TRUE(r.EngineRead) << c.What;
  }
}

TEST_F(EngineChecks, AnEngineThatExportsTheEntryPointBuildsAndVerifies) {
  Bytes image = pkgtest::SyntheticEngine();
  kelpack::EngineCheck check = kelpack::CheckEngine(image.data(), image.size());
  EXPECT_EQ(check.Problem, "");
  EXPECT_EQ(kelpack::DescribeEngine(check),
            std::string("a 32-bit x86 DLL, exports ") + Entry + " at 0x1000");
  // Among other exports, decorated or not, as mingw's linker leaves them.
  Bytes among = EngineExporting({{"KelRunInstallerW@8", 0}, {"Other", 1}, {Entry, 0}},
                                {keltest::kDllCodeRva, keltest::kDllCodeRva + 8});
  EXPECT_EQ(kelpack::CheckEngine(among.data(), among.size()).Problem, "");
  pkgtest::WriteBytes(dir_ / "among.dll", among);
  kelpack::BuildPackage(Options(dir_.File("among.dll"), "setup.exe"));
  kelpack::PackageReport r = kelpack::ReadPackage(dir_.File("setup.exe"));
  for (const kelpack::Finding& f : r.Findings) ADD_FAILURE() << f.Field << ": " << f.Problem;
  EXPECT_TRUE(r.Engine.EntryFound);
  EXPECT_EQ(r.Engine.EntryRva, keltest::kDllCodeRva);
  // The swap itself leaves a package without findings.
  kelpack::PackageReport same = kelpack::ReadPackage(Swapped(image, "same.exe"));
  for (const kelpack::Finding& f : same.Findings) ADD_FAILURE() << "swapped: " << f.Field << ": " << f.Problem;
}

// A DLL that others built, with an export table of its own but no entry
// point of ours.
TEST_F(EngineChecks, AForeignLibraryIsRefusedForItsMissingEntryPoint) {
  std::string foreign = pkgtest::ForeignEngine();
  if (foreign.empty()) GTEST_SKIP() << "no Wine prefix";
  try {
    kelpack::BuildPackage(Options(foreign, "setup.exe"));
    ADD_FAILURE() << "built";
  } catch (const Failure& f) {
    EXPECT_EQ(f.Code, ERROR_PROC_NOT_FOUND);
    EXPECT_NE(f.What.find(std::string("does not export ") + Entry), std::string::npos) << f.What;
  }
  EXPECT_FALSE(fs::exists(dir_ / "setup.exe"));
}

}  // namespace
