// Engines the Loader cannot run: build refuses each, leaving no output;
// verify reports each, in the same words, in a package that another tool
// made (the engine put into a good package's .kelstub afterwards).
#include <gtest/gtest.h>

#include <tuple>

#include <string>
#include <vector>

#include "package/build.h"
#include "package/engine.h"
#include "package/read.h"
#include "package_reencode.h"
#include "engine_recording.h"
#include "package_support.h"

namespace {

using kelpack::BuildOptions;
using kelpack::Failure;
using pkgtest::Bytes;
namespace fs = std::filesystem;

// The images' export tables and the expected messages both take the name from here, so a renamed
// entry point changes the two sides together.
constexpr const char* Entry = pkgtest::kEngineEntryName;

// Reads only the low 16 bits of the 32-bit header offset stored at 0x3C, so the PE header must
// begin below 64 KiB, as it does in a small synthetic image. Callers add 4 to reach the machine
// field and 22 to reach the characteristics.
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
  // 40 is the size of the fixed part of an export directory, so the offset found has that whole
  // header behind it in the file.
  PeRvaToOffset(view, h, h.DataDirectories[PeDirExport].VirtualAddress, 40, &offset);
  return offset;
}

// Each name is paired with an index into `functions`, a list of addresses in memory. {"Other", 1}
// means the second address. An empty name list still leaves the function, reachable by ordinal
// only. Names go in as listed, unsorted, which lets a case break the table's order.
Bytes EngineExporting(const std::vector<std::pair<std::string, uint16_t>>& names,
                      std::vector<uint32_t> functions = {keltest::kDllCodeRva}) {
  return pkgtest::SyntheticEngine({std::move(functions), names});
}

constexpr const char* Record = pkgtest::kManifestRecordName;

using pkgtest::EngineRecording;

// One refused engine. What only labels a failing check, while Image is the input to both the build
// and the verify test. Code is compared for build alone, since a verify finding is judged by its
// field and its words.
struct EngineCase {
  const char* What;
  Bytes Image;
  DWORD Code;
  std::string Says;  // the whole problem, as build and verify word it
};

// Both tests below walk this one list, so build and verify are held to the same sentence for each
// engine. The images are built anew on each call.
std::vector<EngineCase> BadEngines() {
  const std::string missing = std::string("the engine does not export ") + Entry +
                              ", the name the Loader calls it by";
  const std::string remedy = "link the SDK's kel-engine.def, which exports KelRunInstallerW under "
                             "that name";
  std::vector<EngineCase> cases;
  // The empty argument means an engine without exports. Calling SyntheticEngine() with no argument
  // at all gives the good engine that other cases start from.
  cases.push_back({"no export directory", pkgtest::SyntheticEngine({}), ERROR_PROC_NOT_FOUND,
                   std::string("the engine exports nothing, so the Loader cannot call it by ") + Entry +
                       "; " + remedy});
  cases.push_back({"an export of another name", EngineExporting({{"Install", 0}}),
                   ERROR_PROC_NOT_FOUND, missing + "; " + remedy});
  // A near miss is named in the message, because the right function under the wrong decoration is
  // a linking mistake that the .def file cures. This case and the next one differ from the
  // unrelated name "Install" above, which gets no such hint.
  cases.push_back({"the name mingw gives a stdcall function", EngineExporting({{"KelRunInstallerW@8", 0}}),
                   ERROR_PROC_NOT_FOUND, missing + ": it exports KelRunInstallerW@8 instead; " + remedy});
  cases.push_back({"the undecorated name", EngineExporting({{"KelRunInstallerW", 0}}),
                   ERROR_PROC_NOT_FOUND, missing + ": it exports KelRunInstallerW instead; " + remedy});
  // The lookup by name is case-sensitive, so this does not count as the entry point. It is not
  // offered as a near miss either: the message has no "instead" part.
  cases.push_back({"the name in other letters' case", EngineExporting({{"_kelruninstallerw@8", 0}}),
                   ERROR_PROC_NOT_FOUND, missing + "; " + remedy});
  // No names are given, but the default function stays in the address table. That is what
  // separates this message from "exports nothing".
  cases.push_back({"by ordinal only", EngineExporting({}), ERROR_PROC_NOT_FOUND,
                   missing + ": it exports functions by ordinal only; " + remedy});
  // The system searches the sorted name table by halves. Entry sorts after "Alpha" but stands
  // before it: the search starts at the middle name, Alpha, goes right to Beta, and never looks at
  // index 0. The name is in the file and still cannot be found.
  cases.push_back({"the name out of the table's order",
                   EngineExporting({{Entry, 0}, {"Alpha", 0}, {"Beta", 0}}), ERROR_PROC_NOT_FOUND,
                   std::string("the engine's export table holds ") + Entry +
                       " out of order, where the system's lookup by name does not find it"});
  // The name is found and leads to index 0 of the address table, where the address itself is 0. An
  // address of 0 marks an unused slot, so the case counts as a missing function.
  cases.push_back({"the name without a function", EngineExporting({{Entry, 0}}, {0}),
                   ERROR_PROC_NOT_FOUND,
                   std::string("the engine's export ") + Entry + " leads to no function (its address is 0)"});
  {
    // Built first only to learn where the export directory lies. The image made two lines below
    // has as many names and functions, so its directory stands at the same address.
    Bytes image = EngineExporting({{Entry, 0}});
    // An export whose address falls inside the export directory is a forwarder by the PE format:
    // the loader reads the bytes there as the text "library.function" and not as code. 40 steps
    // over the directory's fixed header and stays within its range.
    uint32_t forwarder = ExportRvaOf(image) + 40;  // inside the directory's own bytes
    cases.push_back({"the name forwarded to another library", EngineExporting({{Entry, 0}}, {forwarder}),
                     ERROR_PROC_NOT_FOUND,
                     std::string("the engine's export ") + Entry +
                         " is forwarded to another library; the Loader extracts the engine alone, so "
                         "its entry point must be the engine's own code"});
  }
  // Here the name resolves, so the code is ERROR_BAD_EXE_FORMAT and not ERROR_PROC_NOT_FOUND. The
  // address is neither 0 nor inside the export directory; it fails only because no code section
  // covers it.
  cases.push_back({"the name leading to data", EngineExporting({{Entry, 0}}, {0x2000}),
                   ERROR_BAD_EXE_FORMAT,
                   std::string("the engine's export ") + Entry + " leads to 0x2000, which is not in a section of code"});
  {
    Bytes image = pkgtest::SyntheticEngine();
    // 0x00100000 names would need a table of 4 MiB at 4 bytes a name, far more than the image has.
    // The check must compare the table's extent with the file before it walks the names.
    keltest::Put32(image, ExportOffsetOf(image) + 24, 0x00100000);  // NumberOfNames
    cases.push_back({"an export table past the end of the file", image, ERROR_INVALID_DATA,
                     std::string("the engine's export table lies outside the file, so the Loader cannot "
                                 "find ") + Entry + " in it"});
  }
  {
    // This image has no export table, yet the message speaks of the 64-bit format. The kind of
    // image is therefore judged before its exports, and the reader learns the first cause.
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
    // The machine field is the first one behind the 4-byte PE signature. The exports remain good,
    // so only the machine can be the reason for the refusal.
    keltest::Put16(image, PeOffsetOf(image) + 4, 0x01C4);  // 32-bit ARM
    cases.push_back({"a 32-bit DLL for another machine", image, ERROR_BAD_EXE_FORMAT,
                     "the engine is built for machine 0x1C4, not 32-bit x86 (0x14C), which is all the "
                     "Loader loads"});
  }
  {
    Bytes image = pkgtest::SyntheticEngine();
    // 22 is the 4-byte signature plus 18 bytes into the file header. 0x0102 keeps the "executable"
    // (0x0002) and "32-bit machine" (0x0100) flags and leaves out 0x2000, which marks a DLL.
    keltest::Put16(image, PeOffsetOf(image) + 22, 0x0102);  // the DLL flag taken away
    cases.push_back({"an EXE that exports the entry point", image, ERROR_BAD_EXE_FORMAT,
                     "the engine is a program (an EXE), not a DLL: its image does not carry the DLL "
                     "flag; build it as a shared library"});
  }
  // Two ways to be no range: an oldest version of 0, and an oldest above the newest. Equal ends
  // are fine; 1 to 1 passes this check in the manifest version test further down.
  for (auto [oldest, newest] : {std::pair<uint32_t, uint32_t>{0, 2}, {2, 1}}) {
    cases.push_back({"a record of manifest versions that is no range", EngineRecording(oldest, newest),
                     ERROR_INVALID_DATA,
                     std::string("the engine's export ") + Record + " says manifest versions " +
                         std::to_string(oldest) + " to " + std::to_string(newest) +
                         ", which is no range of versions"});
  }
  // The third argument sets the address the record's export leads to. The versions 1 to 2 would be
  // good, so the address alone is at fault. The 8 bytes are the two 32-bit versions, oldest and
  // newest.
  cases.push_back({"a record of manifest versions outside the file", EngineRecording(1, 2, 0x9000),
                   ERROR_INVALID_DATA,
                   std::string("the engine's export ") + Record +
                       " (the manifest versions it understands) does not lead to 8 bytes of the file"});
  // These 14 bytes carry the right first two letters but end long before 0x3C, where the offset of
  // the PE header would stand. A reader must check the length before it follows that offset.
  std::string text = "MZ but no more";
  cases.push_back({"not a PE image", Bytes(text.begin(), text.end()), ERROR_BAD_EXE_FORMAT,
                   "the engine is not a PE image"});
  return cases;
}

// Gives each test its own temporary folder with a loader and a payload. Engines are left to the
// tests, since the engine is what varies.
class EngineChecks : public ::testing::Test {
 protected:
  void SetUp() override {
    loader_ = dir_.File("loader.exe");
    pkgtest::WriteBytes(loader_, pkgtest::SyntheticLoader());
    pkgtest::WriteText(dir_ / "payload" / "readme.txt", "read me\n");
  }

  // `output` is a name inside the temporary folder, but `engine` is a full path, so that an engine
  // from elsewhere, such as the foreign library below, can be passed as it is.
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
    // Built once in a test and then reused for each swap. googletest makes a new fixture, with a
    // new folder, for each test, so the package never carries over from one test to another.
    if (!fs::exists(fs::path(good))) kelpack::BuildPackage(Options(dir_.File("good.dll"), "good.exe"));
    std::string out = dir_.File(name), error;
    // An EXPECT, because the fatal ASSERT macros return without a value and do not compile in a
    // function that returns a string.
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
    // The output goes into a folder that does not exist yet. A build that got as far as writing
    // would have to make it, so its absence afterwards shows how early the refusal came.
    BuildOptions o = Options(engine, "out/setup.exe");
    try {
      kelpack::BuildPackage(o);
      ADD_FAILURE() << c.What << ": built";
    } catch (const Failure& f) {
      // The failure must name the engine's file, not the output or the loader, as that is the
      // input the user has to replace.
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
    // Exactly one finding: a bad engine must not set off others about the package around it. The
    // check is fatal because the lines below index the first finding.
    ASSERT_EQ(r.Findings.size(), 1u) << c.What << ", first: " << r.Findings.at(0).Field << ": "
                                     << r.Findings.at(0).Problem;
    EXPECT_EQ(r.Findings[0].Field, ".kelstub engine") << c.What;
    EXPECT_EQ(r.Findings[0].Problem, c.Says) << c.What;
    // The engine's bytes could be taken out of the package; it is their content that is wrong.
    // EngineRead must stay true so that a report can tell the two apart.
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
  // Entry and the decorated name share function 0 while "Other" has function 1. The look-alike
  // "KelRunInstallerW@8" must not disturb the check when the right name is there too.
  EXPECT_EQ(kelpack::CheckEngine(among.data(), among.size()).Problem, "");
  pkgtest::WriteBytes(dir_ / "among.dll", among);
  kelpack::BuildPackage(Options(dir_.File("among.dll"), "setup.exe"));
  kelpack::PackageReport r = kelpack::ReadPackage(dir_.File("setup.exe"));
  for (const kelpack::Finding& f : r.Findings) ADD_FAILURE() << f.Field << ": " << f.Problem;
  EXPECT_TRUE(r.Engine.EntryFound);
  // The address must come through the name's own index. Entry has index 0, hence kDllCodeRva;
  // taking its position in the name table, which is 2, would run past the two functions.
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
    // Only the fixed part of the sentence is compared. What follows it depends on the names the
    // foreign library happens to export.
    EXPECT_NE(f.What.find(std::string("does not export ") + Entry), std::string::npos) << f.What;
  }
  EXPECT_FALSE(fs::exists(dir_ / "setup.exe"));
}

}  // namespace

namespace {

// The manifest versions an engine records: build refuses an engine that
// does not understand the version it writes (2), naming both; verify
// reports the same of a package whose manifest the engine cannot read.
TEST_F(EngineChecks, ManifestVersionsTheEngineRecordsAreCheckedAgainstThePackages) {
  // Followed by the version of the package's manifest, not the engine's: that is the version the
  // replacement engine has to read.
  const std::string remedy = "; link the engine with an SDK that reads version ";
  struct {
    const char* What;
    uint32_t Oldest, Newest;
    std::string Refusal;  // empty: builds
  } cases[] = {
      {"1 to 2", 1, 2, ""},
      {"2 alone", 2, 2, ""},
      {"2 to a later one", 2, 9, ""},
      {"1 alone", 1, 1,
       std::string("the engine understands manifest version 1 (its ") + Record +
           "), but the package's manifest is version 2" + remedy + "2"},
      {"a later one alone", 3, 3,
       std::string("the engine understands manifest version 3 (its ") + Record +
           "), but the package's manifest is version 2" + remedy + "2"},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    // Each case has its own engine and output names. With a shared output, the package left by a
    // case that builds would make the "no output" check of a later refusal fail.
    std::string engine = dir_.File("engine-" + std::to_string(i) + ".dll");
    std::string output = "setup-" + std::to_string(i++) + ".exe";
    Bytes image = EngineRecording(c.Oldest, c.Newest);
    pkgtest::WriteBytes(engine, image);
    kelpack::EngineCheck check = kelpack::CheckEngine(image.data(), image.size());
    // An engine that reads only version 1 or only version 3 has nothing wrong with it by itself.
    // The mismatch shows only when its range is held against a package's manifest version.
    EXPECT_EQ(check.Problem, "");
    EXPECT_TRUE(check.HasManifestRecord);
    if (c.Refusal.empty()) {
      kelpack::BuildPackage(Options(engine, output));
      kelpack::PackageReport r = kelpack::ReadPackage(dir_.File(output));
      for (const kelpack::Finding& f : r.Findings) ADD_FAILURE() << f.Field << ": " << f.Problem;
      continue;
    }
    try {
      kelpack::BuildPackage(Options(engine, output));
      ADD_FAILURE() << "built";
    } catch (const Failure& f) {
      EXPECT_EQ(f.File, engine);
      EXPECT_EQ(f.What, c.Refusal);
      EXPECT_EQ(f.Code, DWORD{ERROR_NOT_SUPPORTED});
    }
    EXPECT_FALSE(fs::exists(dir_ / output));
    kelpack::PackageReport r = kelpack::ReadPackage(Swapped(image, "swapped-" + output));
    ASSERT_EQ(r.Findings.size(), 1u);
    // The finding is filed under the manifest and not under the engine, unlike the ones in
    // BadEngines, since the engine passes its own check.
    EXPECT_EQ(r.Findings[0].Field, ".kelarch manifest");
    EXPECT_EQ(r.Findings[0].Problem, c.Refusal);
  }
  // A package of an older build (manifest version 1) with an engine that
  // reads only version 2: verify names both.
  std::string built = dir_.File("recorded.exe");
  pkgtest::WriteBytes(dir_ / "two.dll", EngineRecording(2, 2));
  kelpack::BuildPackage(Options(dir_.File("two.dll"), "recorded.exe"));
  std::string old = dir_.File("version1.exe"), error;
  // The package has to be built as version 2 first, because build refuses to pair this engine with
  // a version it cannot read. The re-encoding then changes the manifest underneath the engine.
  ASSERT_TRUE(keltest::ReencodePackage(built, old, {"", true}, &error)) << error;
  kelpack::PackageReport r = kelpack::ReadPackage(old);
  // The expected sentence is looked for among the findings without counting them, so others that
  // the re-encoding may bring do not fail the test.
  bool named = false;
  for (const kelpack::Finding& f : r.Findings) {
    named = named || f.Problem == std::string("the engine understands manifest version 2 (its ") + Record +
                                      "), but the package's manifest is version 1" + remedy + "1";
  }
  EXPECT_TRUE(named);
  // A package with parts is written in version 3, which an engine that reads
  // 1 to 2 (an engine without a record included) would install without them.
  const std::string partsRefusal = std::string("the engine understands manifest versions 1 to 2 (its ") + Record +
                                   "), but the package's manifest is version 3 (the package has parts, which a "
                                   "manifest before version 3 cannot carry)" + remedy + "3";
  // The refused case must stay first. The three share the output parts.exe, and the check that it
  // does not exist holds only as long as no earlier case has built it.
  for (const auto& [oldest, newest, refused] :
       {std::tuple{1u, 2u, true}, std::tuple{1u, 3u, false}, std::tuple{3u, 3u, false}}) {
    SCOPED_TRACE(newest);
    std::string engine = dir_.File("parts-" + std::to_string(oldest) + std::to_string(newest) + ".dll");
    pkgtest::WriteBytes(engine, EngineRecording(oldest, newest));
    kelpack::BuildOptions o = Options(engine, "parts.exe");
    // A single part of one byte is enough to raise the manifest to version 3.
    o.Parts = {{"platform", {'x'}}};
    if (!refused) {
      kelpack::BuildPackage(o);
      EXPECT_TRUE(kelpack::ReadPackage(o.Output).Findings.empty());
      continue;
    }
    try {
      kelpack::BuildPackage(o);
      ADD_FAILURE() << "built";
    } catch (const Failure& f) {
      EXPECT_EQ(f.What, partsRefusal);
      EXPECT_EQ(f.Code, DWORD{ERROR_NOT_SUPPORTED});
    }
    EXPECT_FALSE(fs::exists(o.Output));
  }
  // Without a record an engine is taken as reading versions 1 and 2.
  Bytes plain = pkgtest::SyntheticEngine();
  kelpack::EngineCheck none = kelpack::CheckEngine(plain.data(), plain.size());
  EXPECT_FALSE(none.HasManifestRecord);
  // An empty string means that the engine can read the version. Asking for 1, 2 and 3 fixes both
  // ends of the range assumed for an engine without a record.
  EXPECT_EQ(kelpack::ManifestMismatch(none, 1), "");
  EXPECT_EQ(kelpack::ManifestMismatch(none, 2), "");
  EXPECT_NE(kelpack::ManifestMismatch(none, 3), "");
  Bytes recording = EngineRecording(1, 2);
  // The part about manifest versions appears only when the engine has a record; the description of
  // the plain engine, checked in an earlier test, ends at the address.
  EXPECT_EQ(kelpack::DescribeEngine(kelpack::CheckEngine(recording.data(), recording.size())),
            std::string("a 32-bit x86 DLL, exports ") + Entry + " at 0x1000, reads manifest versions 1 to 2");
}

}  // namespace
