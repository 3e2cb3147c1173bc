#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "kel/archive.h"
#include "kel/archive_writer.h"
#include "kel/cmdline.h"
#include "kel/common.h"
#if !defined(_WIN32)
#include <fcntl.h>
#include <unistd.h>

#include "kel/fault.h"
#endif
#include "kel/find_stub.h"
#include "kel/manifest.h"
#include "kel/version_api.h"
#include "cli/options.h"
#include "support/format.h"
#include "package/package.h"
#include "package_reencode.h"
#include "engine_recording.h"
#include "package_support.h"
#include "payload/payload.h"
#include "support/json_output.h"
#include "test_manifest.h"

namespace {

using kelpack::BuildOptions;
using kelpack::BuildPackage;
using kelpack::Failure;
using pkgtest::Bytes;
namespace fs = std::filesystem;

using pkgtest::Wide;

std::u16string TakeText(WCHAR* text) {
  if (text == nullptr) return u"<none>";
  std::u16string s(reinterpret_cast<const char16_t*>(text));
  HeapRelease(text);
  return s;
}

class PackageBuild : public ::testing::Test {
 protected:
  void SetUp() override {
    pkgtest::SetEnvironment("SOURCE_DATE_EPOCH", "1700000000");
    loader_ = dir_.File("loader.exe");
    engine_ = dir_.File("engine.dll");
    pkgtest::WriteBytes(loader_, pkgtest::SyntheticLoader());
    pkgtest::WriteBytes(engine_, pkgtest::SyntheticEngine());
    payload_ = dir_ / "payload";
    pkgtest::WriteText(payload_ / "readme.txt", "read me\n");
    pkgtest::WriteText(payload_ / "bin" / "tool.exe", std::string(300000, 'T'));
    pkgtest::WriteText(payload_ / "bin" / "Zeta.dat", "");
    fs::create_directories(payload_ / "empty");
  }
  void TearDown() override { pkgtest::SetEnvironment("SOURCE_DATE_EPOCH", nullptr); }

  BuildOptions Options(const std::string& output) {
    BuildOptions o;
    o.Output = dir_.File(output);
    o.Engine = engine_;
    o.Loader = loader_;
    o.PayloadDir = pkgtest::U8(payload_);
    o.Progress = false;
    o.DictionarySize = 1 << 20;
    return o;
  }

  pkgtest::TempDir dir_;
  std::string loader_, engine_;
  fs::path payload_;
};

DWORD SectionOffset(const Bytes& package, const char* name) {
  PeView view{package.data(), static_cast<DWORD>(package.size())};
  PeHeaders h;
  PeSection s;
  if (PeReadHeaders(view, &h) != ERROR_SUCCESS || PeFindSection(view, h, name, &s) != ERROR_SUCCESS) {
    return 0;
  }
  return s.PointerToRawData;
}

TEST_F(PackageBuild, ThePackageHoldsTheEngineTheManifestAndThePayload) {
  BuildOptions o = Options("setup.exe");
  o.Strings = {{"ProductName", "Demo Product"}, {"Arguments", "/quiet /log"},
               {"CompanyName", "Example Ltd."}};
  kelpack::BuildSummary summary = BuildPackage(o);
  EXPECT_EQ(summary.Files, 3u);
  EXPECT_EQ(summary.Folders, 2u);
  Bytes package = pkgtest::ReadBytes(o.Output);
  ASSERT_EQ(package.size(), summary.FileSize);

  // The loader's lookup and the reader agree on where .kelstub starts.
  DWORD stub = 0;
  ASSERT_EQ(FindStubSectionInView(package.data(), static_cast<DWORD>(package.size()), &stub),
            StubLookup::Found);
  EXPECT_EQ(stub, SectionOffset(package, ".kelstub"));

  std::u16string setup = Wide(o.Output), out = Wide(dir_.File("engine-out.dll"));
  ASSERT_EQ(ExtractEntry(reinterpret_cast<const WCHAR*>(setup.c_str()), stub, EngineEntryId,
                         reinterpret_cast<const WCHAR*>(out.c_str())),
            ERROR_SUCCESS);
  EXPECT_EQ(pkgtest::ReadBytes(dir_.File("engine-out.dll")), pkgtest::ReadBytes(engine_));
  DWORD attributes = GetFileAttributesW(reinterpret_cast<const WCHAR*>(out.c_str()));
  EXPECT_EQ(attributes & 0x7, FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_SYSTEM);
  SetFileAttributesW(reinterpret_cast<const WCHAR*>(out.c_str()), FILE_ATTRIBUTE_NORMAL);

  // Version strings, through the platform's version-information calls (our
  // own on the host, the system's version.dll on Windows).
  EXPECT_EQ(TakeText(ReadVersionArguments(reinterpret_cast<const WCHAR*>(setup.c_str()))),
            u"/quiet /log");
  VersionApi api{};
  ASSERT_EQ(VersionApiOpen(&api), ERROR_SUCCESS);
  DWORD handle = 0;
  DWORD size = api.GetFileVersionInfoSize(reinterpret_cast<const WCHAR*>(setup.c_str()), &handle);
  ASSERT_GT(size, 0u);
  std::vector<BYTE> block(size);
  ASSERT_TRUE(api.GetFileVersionInfo(reinterpret_cast<const WCHAR*>(setup.c_str()), handle, size,
                                     block.data()));
  auto query = [&](const char16_t* path) {
    LPVOID value = nullptr;
    UINT length = 0;
    if (!api.VerQueryValue(block.data(), reinterpret_cast<LPCWSTR>(path), &value, &length)) {
      return std::u16string(u"<missing>");
    }
    return std::u16string(static_cast<const char16_t*>(value));
  };
  EXPECT_EQ(query(u"\\StringFileInfo\\000004b0\\ProductName"), u"Demo Product");
  EXPECT_EQ(query(u"\\StringFileInfo\\000004b0\\CompanyName"), u"Example Ltd.");
  std::u16string code = query(u"\\StringFileInfo\\000004b0\\PackageCode");
  EXPECT_EQ(code, Wide(summary.PackageCode));
  VersionApiClose(&api);

  // The .kelarch header names the same GUID, in the Windows layout.
  DWORD arch = SectionOffset(package, ".kelarch");
  BYTE guid[16];
  ASSERT_TRUE(kelpack::ParseGuid(summary.PackageCode, guid));
  EXPECT_EQ(CompareBytes(package.data() + arch + 48, guid, 16), 0);
  EXPECT_EQ(CompareBytes(package.data() + stub + 48, std::vector<BYTE>(16, 0).data(), 16), 0);

  // Every payload file comes back by the id the manifest gives it.
  std::u16string manifestOut = Wide(dir_.File("manifest.txt"));
  ASSERT_EQ(ExtractEntry(reinterpret_cast<const WCHAR*>(setup.c_str()), arch, ManifestEntryId,
                         reinterpret_cast<const WCHAR*>(manifestOut.c_str())),
            ERROR_SUCCESS);
  SetFileAttributesW(reinterpret_cast<const WCHAR*>(manifestOut.c_str()), FILE_ATTRIBUTE_NORMAL);
  Bytes manifest = pkgtest::ReadBytes(dir_.File("manifest.txt"));
  EXPECT_EQ(std::string(manifest.begin(), manifest.end()),
            // Each file with the SHA-256 of its bytes (Python's hashlib gives
            // the same digests of "", 300000 x 'T' and "read me\n").
            "KEL-MANIFEST 2\n"
            "0x0000000000000000\t0\t0x00000010\tbin\n"
            "0x0000000000000000\t0\t0x00000010\tempty\n"
            "0x0000000000000001\t0\t0x00000000\t"
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\tbin/Zeta.dat\n"
            "0x0000000000000002\t300000\t0x00000000\t"
            "b80b8325af1b9d5e8d0f6191fdf1171c915a08973b4564ca3b997f41b1379680\tbin/tool.exe\n"
            "0x0000000000000003\t8\t0x00000000\t"
            "65ce01fcc3e22e78b63419ef0f4493b0950daac7cee97329b428f5cafd395cda\treadme.txt\n");
  std::u16string toolOut = Wide(dir_.File("tool-out.exe"));
  ASSERT_EQ(ExtractEntry(reinterpret_cast<const WCHAR*>(setup.c_str()), arch, 2,
                         reinterpret_cast<const WCHAR*>(toolOut.c_str())),
            ERROR_SUCCESS);
  EXPECT_EQ(pkgtest::ReadBytes(dir_.File("tool-out.exe")), pkgtest::ReadBytes(payload_ / "bin" / "tool.exe"));

  // And the whole package passes every check verify makes.
  kelpack::PackageReport report = kelpack::ReadPackage(o.Output);
  for (const kelpack::Finding& f : report.Findings) ADD_FAILURE() << f.Field << ": " << f.Problem;
  ASSERT_EQ(report.Stub.Entries.size(), 1u);
  const EntryHeader& e = report.Stub.Entries[0].Header;
  EXPECT_EQ(LoadU64(e.FixedFileVersion), 0x0001000200030004ull);
  EXPECT_EQ(LoadU64(e.FixedProductVersion), 0x0001000200030004ull);
  EXPECT_EQ(report.Arch.Entries.size(), 4u);
}

TEST_F(PackageBuild, PayloadAttributesReachTheEntriesAndTheManifest) {
  std::u16string path = Wide(pkgtest::U8(payload_ / "readme.txt"));
  ASSERT_TRUE(SetFileAttributesW(reinterpret_cast<const WCHAR*>(path.c_str()),
                                 FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                                     FILE_ATTRIBUTE_ARCHIVE));
  BuildOptions o = Options("setup.exe");
  BuildPackage(o);
  SetFileAttributesW(reinterpret_cast<const WCHAR*>(path.c_str()), FILE_ATTRIBUTE_NORMAL);
  kelpack::PackageReport report = kelpack::ReadPackage(o.Output);
  EXPECT_TRUE(report.Findings.empty());
  ASSERT_EQ(report.Arch.Entries.size(), 4u);
  EXPECT_EQ(GetEntryAttributes(report.Arch.Entries[3].Header),
            FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN);
}

// The attributes the manifest gives each path.
std::map<std::string, DWORD> ManifestAttributes(const kelpack::PackageReport& report) {
  std::map<std::string, DWORD> attributes;
  const std::vector<BYTE>& text = report.Arch.FirstEntryData;
  auto collect = [](void* context, const ManifestItem* item) -> DWORD {
    (*static_cast<std::map<std::string, DWORD>*>(context))[std::string(item->Path, item->PathBytes)] =
        item->Attributes;
    return ERROR_SUCCESS;
  };
  EXPECT_EQ(ParseManifest(text.data(), static_cast<DWORD>(text.size()), collect, &attributes),
            ERROR_SUCCESS);
  return attributes;
}

// The payload's order in the archive: folders first, then the files by the
// kind their extension names (case aside), by path within a kind; the ids
// follow that order, and each entry is the file its manifest line names.
TEST_F(PackageBuild, FilesOfOneKindStandTogetherInTheArchive) {
  pkgtest::RemoveTree(payload_);
  for (const char* name : {"b.txt", "a.dll", "sub/c.TXT", "sub/z.dll", "noext", ".profile", "sub/deeper/x.dll"}) {
    fs::create_directories((payload_ / name).parent_path());
    pkgtest::WriteText(payload_ / name, name);
  }
  BuildOptions o = Options("setup.exe");
  BuildPackage(o);
  kelpack::PackageReport report = kelpack::ReadPackage(o.Output);
  EXPECT_TRUE(report.Findings.empty());
  struct Seen {
    std::vector<std::string> Paths;
    std::vector<uint64_t> Ids;
  } seen;
  const std::vector<BYTE>& text = report.Arch.FirstEntryData;
  auto collect = [](void* context, const ManifestItem* item) -> DWORD {
    Seen* s = static_cast<Seen*>(context);
    s->Paths.emplace_back(item->Path, item->PathBytes);
    s->Ids.push_back(item->Id);
    return ERROR_SUCCESS;
  };
  ASSERT_EQ(ParseManifest(text.data(), static_cast<DWORD>(text.size()), collect, &seen), ERROR_SUCCESS);
  EXPECT_EQ(seen.Paths, (std::vector<std::string>{"sub", "sub/deeper", ".profile", "noext", "a.dll",
                                                  "sub/deeper/x.dll", "sub/z.dll", "b.txt", "sub/c.TXT"}));
  EXPECT_EQ(seen.Ids, (std::vector<uint64_t>{0, 0, 1, 2, 3, 4, 5, 6, 7}));
  // Each entry in that order, its bytes those its line's hash names (the
  // report's findings would say otherwise).
  ASSERT_EQ(report.Arch.Entries.size(), 8u);
  for (size_t i = 1; i < report.Arch.Entries.size(); ++i) EXPECT_EQ(GetEntryId(report.Arch.Entries[i].Header), i);
}

// A file without any write bit is read-only on both builds (under Wine the
// Windows build sees the mode bits as Windows attributes); the platform's
// bits add hidden and system; a folder stores no read-only bit at all.
TEST_F(PackageBuild, AFileWithoutWriteBitsIsReadOnlyAndAFolderNever) {
  using fs::perms;
  const perms noWrite = perms::owner_read | perms::group_read | perms::others_read;
  struct Case {
    const char* Path;
    perms Mode;        // perms::unknown: left as it is
    DWORD PlatformBits;  // 0: none set
    DWORD Expected;
  } cases[] = {
      {"readme.txt", noWrite, 0, FILE_ATTRIBUTE_READONLY},
      {"readme.txt", noWrite, FILE_ATTRIBUTE_HIDDEN, FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN},
#if !defined(_WIN32)
      // One write bit left: Wine calls it writable, and so does the host.
      // (Windows' C runtime knows only the owner's bit.)
      {"readme.txt", noWrite | perms::group_write, 0, 0},
#endif
      {"bin/Zeta.dat", perms::unknown, FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE, FILE_ATTRIBUTE_SYSTEM},
      {"empty", noWrite | perms::owner_exec | perms::group_exec | perms::others_exec, 0,
       FILE_ATTRIBUTE_DIRECTORY},
      {"empty", perms::unknown, FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN,
       FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_HIDDEN},
  };
  for (const Case& c : cases) {
    fs::path path = payload_ / c.Path;
    std::u16string wide = Wide(pkgtest::U8(path));
    const perms before = fs::status(path).permissions();
    // The bits first: on Windows they replace every attribute, read-only
    // included, while the mode change keeps the others.
    if (c.PlatformBits != 0) {
      ASSERT_TRUE(SetFileAttributesW(reinterpret_cast<const WCHAR*>(wide.c_str()), c.PlatformBits));
    }
    if (c.Mode != perms::unknown) fs::permissions(path, c.Mode);
    BuildOptions o = Options("setup.exe");
    BuildPackage(o);
    SetFileAttributesW(reinterpret_cast<const WCHAR*>(wide.c_str()), FILE_ATTRIBUTE_NORMAL);
    fs::permissions(path, before);
    kelpack::PackageReport report = kelpack::ReadPackage(o.Output);
    for (const kelpack::Finding& f : report.Findings) ADD_FAILURE() << f.Field << ": " << f.Problem;
    std::map<std::string, DWORD> attributes = ManifestAttributes(report);
    EXPECT_EQ(attributes[c.Path], c.Expected) << c.Path << " mode " << static_cast<unsigned>(c.Mode);
    // Nothing else picked up a bit.
    for (const auto& [other, bits] : attributes) {
      if (other != c.Path) {
        EXPECT_EQ(bits & ~FILE_ATTRIBUTE_DIRECTORY, 0u) << other;
      }
    }
  }
}

TEST_F(PackageBuild, TheSameInputsGiveTheSameBytes) {
  BuildOptions a = Options("a.exe"), b = Options("b.exe");
  kelpack::BuildSummary first = BuildPackage(a);
  // A new checkout: every time later than SOURCE_DATE_EPOCH, which clamps it.
  fs::last_write_time(payload_ / "readme.txt", fs::file_time_type::clock::now());
  kelpack::BuildSummary second = BuildPackage(b);
  EXPECT_EQ(first.PackageCode, second.PackageCode);
  EXPECT_EQ(pkgtest::ReadBytes(a.Output), pkgtest::ReadBytes(b.Output));

  // Other content, other package code.
  pkgtest::WriteText(payload_ / "readme.txt", "READ ME\n");
  EXPECT_NE(BuildPackage(Options("c.exe")).PackageCode, first.PackageCode);
  BuildOptions given = Options("d.exe");
  given.PackageCode = "{0123abcd-4567-89ab-cdef-0123456789AB}";
  EXPECT_EQ(BuildPackage(given).PackageCode, "{0123ABCD-4567-89AB-CDEF-0123456789AB}");
}

// A UUID's version is the high nibble of Data3, its variant the top bits of
// the fourth group: "{........-....-V...-v...-............}".
char GuidVersion(const std::string& code) { return code.at(15); }
char GuidVariant(const std::string& code) { return code.at(20); }

TEST_F(PackageBuild, DerivedPackageCodeIsAHashOfEveryInputRandomOneVersion4) {
  const std::string base = BuildPackage(Options("base.exe")).PackageCode;
  EXPECT_EQ(GuidVersion(base), '8') << base;
  EXPECT_NE(std::string("89AB").find(GuidVariant(base)), std::string::npos) << base;

  // Each input that counts, changed alone, gives another code.
  struct Change {
    const char* What;
    std::function<void(BuildOptions&)> Apply;
    std::function<void()> Undo;
  };
  const std::string loader = loader_, engine = engine_;
  const std::vector<Change> changes = {
      {"the loader", [&](BuildOptions& o) {
         Bytes image = pkgtest::SyntheticLoader();
         image.push_back(0);
         o.Loader = dir_.File("other-loader.exe");
         pkgtest::WriteBytes(o.Loader, image);
       }, [] {}},
      {"the engine", [&](BuildOptions& o) {
         Bytes image = pkgtest::SyntheticEngine();
         image.push_back(0);
         o.Engine = dir_.File("other-engine.dll");
         pkgtest::WriteBytes(o.Engine, image);
       }, [] {}},
      {"a version string", [](BuildOptions& o) { o.Strings.push_back({"ProductName", "Other"}); }, [] {}},
      {"a file's bytes", [&](BuildOptions&) { pkgtest::WriteText(payload_ / "bin" / "Zeta.dat", "z"); },
       [&] { pkgtest::WriteText(payload_ / "bin" / "Zeta.dat", ""); }},
      {"a file's name", [&](BuildOptions&) { fs::rename(payload_ / "readme.txt", payload_ / "readme2.txt"); },
       [&] { fs::rename(payload_ / "readme2.txt", payload_ / "readme.txt"); }},
      {"SOURCE_DATE_EPOCH", [](BuildOptions&) { pkgtest::SetEnvironment("SOURCE_DATE_EPOCH", "1700000001"); },
       [] { pkgtest::SetEnvironment("SOURCE_DATE_EPOCH", "1700000000"); }},
  };
  for (const Change& c : changes) {
    BuildOptions o = Options("changed.exe");
    c.Apply(o);
    EXPECT_NE(BuildPackage(o).PackageCode, base) << c.What;
    c.Undo();
  }
  EXPECT_EQ(BuildPackage(Options("again.exe")).PackageCode, base);

  // Without SOURCE_DATE_EPOCH: random, version 4, another each time.
  pkgtest::SetEnvironment("SOURCE_DATE_EPOCH", nullptr);
  const std::string one = BuildPackage(Options("r1.exe")).PackageCode;
  const std::string two = BuildPackage(Options("r2.exe")).PackageCode;
  EXPECT_EQ(GuidVersion(one), '4') << one;
  EXPECT_NE(std::string("89AB").find(GuidVariant(one)), std::string::npos) << one;
  EXPECT_NE(one, two);
}

// A failed build says what failed in one line and leaves the target as it was.
void ExpectRefused(const BuildOptions& o, DWORD code, const std::string& says) {
  pkgtest::WriteText(o.Output, "previous package");
  try {
    BuildPackage(o);
    ADD_FAILURE() << "built although " << says;
  } catch (const Failure& f) {
    EXPECT_EQ(f.Code, code) << kelpack::FormatErrorLine(f);
    std::string line = kelpack::FormatErrorLine(f);
    EXPECT_NE(line.find(says), std::string::npos) << line;
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
  }
  Bytes kept = pkgtest::ReadBytes(o.Output);
  EXPECT_TRUE(std::string(kept.begin(), kept.end()) == "previous package")
      << says << ": the target was replaced";
  EXPECT_TRUE(pkgtest::Leftovers(fs::path(o.Output).parent_path()).empty()) << says;
}

// A payload of several blocks: the same bytes whatever the threads, every
// reader of kelpack takes the files back across the blocks, and a source
// that fails in a later block is named, with nothing left behind.
TEST_F(PackageBuild, APayloadInBlocksIsTheSameOnEveryThreadCount) {
  pkgtest::WriteBytes(engine_, pkgtest::EngineRecording(ManifestOldestVersion, ManifestNewestVersion));
  for (int i = 0; i < 6; ++i) {
    std::string bytes;
    for (int k = 0; k < 9000 + i * 1000; ++k) bytes += std::to_string(k * (i + 3)) + " ";
    pkgtest::WriteText(payload_ / "data" / ("part" + std::to_string(i) + ".txt"), bytes);
  }
  std::vector<Bytes> packages;
  for (unsigned threads : {1u, 2u, 7u}) {
    BuildOptions o = Options("blocks" + std::to_string(threads) + ".exe");
    o.BlockInput = 64u << 10;
    o.Threads = threads;
    kelpack::BuildSummary s = BuildPackage(o);
    EXPECT_GE(s.Blocks, 4u) << threads;
    packages.push_back(pkgtest::ReadBytes(o.Output));
  }
  EXPECT_EQ(packages[0], packages[1]);
  EXPECT_EQ(packages[0], packages[2]);

  const std::string setup = dir_.File("blocks1.exe");
  kelpack::PackageReport report = kelpack::ReadPackage(setup);
  EXPECT_TRUE(report.Findings.empty()) << report.Findings.front().Field << ": " << report.Findings.front().Problem;
  EXPECT_GE(report.Arch.BlockStarts.size(), 3u);
  kelpack::ExtractRequest request;
  request.Setup = setup;
  request.Folder = dir_.File("out");
  kelpack::ExtractPayload(request);
  for (const auto& e : fs::recursive_directory_iterator(payload_)) {
    if (!e.is_regular_file()) continue;
    EXPECT_EQ(pkgtest::ReadBytes(pkgtest::U8(fs::path(request.Folder) / fs::relative(e.path(), payload_))),
              pkgtest::ReadBytes(pkgtest::U8(e.path())))
        << e.path();
  }

  // A file of the last block is gone by the time it is packed.
  BuildOptions o = Options("setup.exe");
  o.BlockInput = 64u << 10;
  o.CheckPayload = [this](const std::vector<kelpack::PayloadItem>&) { fs::remove(payload_ / "data" / "part5.txt"); };
  ExpectRefused(o, ERROR_FILE_NOT_FOUND, "part5.txt");
}

// More blocks than temporary files may wait at once: each is appended as
// soon as its turn comes, and the workers wait for it.
TEST_F(PackageBuild, MoreBlocksThanMayWaitAtOnceAreAppendedInTurn) {
  pkgtest::WriteBytes(engine_, pkgtest::EngineRecording(ManifestOldestVersion, ManifestNewestVersion));
  for (int i = 0; i < 40; ++i) {
    pkgtest::WriteText(payload_ / "many" / ("f" + std::to_string(100 + i)), std::string(70000, static_cast<char>('a' + i % 26)));
  }
  BuildOptions o = Options("many.exe");
  o.BlockInput = 64u << 10;
  o.Threads = 3;
  kelpack::BuildSummary s = BuildPackage(o);
  EXPECT_GE(s.Blocks, 40u);
  kelpack::PackageReport report = kelpack::ReadPackage(o.Output);
  EXPECT_TRUE(report.Findings.empty()) << report.Findings.front().Field << ": " << report.Findings.front().Problem;
  EXPECT_EQ(pkgtest::Leftovers(fs::path(o.Output).parent_path()), std::vector<std::string>{});
}

// The parts come first in a version-3 manifest, the payload's lines and ids
// as without them; every reader of the package shows them as parts and none
// takes one for a file.
TEST_F(PackageBuild, PartsGoBeforeThePayloadAndAreNeverFiles) {
  // An engine that reads version 3, as the default engine does.
  pkgtest::WriteBytes(engine_, pkgtest::EngineRecording(ManifestOldestVersion, ManifestNewestVersion));
  BuildOptions o = Options("parts.exe");
  o.Parts = {{"notes", {'a', 'b', 'c'}}, {"empty", {}}};
  kelpack::BuildSummary s = BuildPackage(o);
  EXPECT_EQ(s.ManifestVersion, 3u);
  EXPECT_EQ(s.Parts, 2u);
  EXPECT_EQ(s.Files, 3u);
  BuildOptions plain = Options("plain.exe");
  EXPECT_EQ(BuildPackage(plain).ManifestVersion, 2u);

  kelpack::PackageReport r = kelpack::ReadPackage(o.Output);
  for (const kelpack::Finding& f : r.Findings) ADD_FAILURE() << f.Field << ": " << f.Problem;
  const std::vector<BYTE>& text = r.Arch.FirstEntryData;
  std::string manifest(text.begin(), text.end());
  const std::string plainManifest = [&] {
    const std::vector<BYTE>& t = kelpack::ReadPackage(plain.Output).Arch.FirstEntryData;
    return std::string(t.begin(), t.end());
  }();
  // SHA-256 of "abc" and of nothing.
  EXPECT_EQ(manifest,
            "KEL-MANIFEST 3\n"
            "0x0000000000000004\t3\t0x00000000\t"
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\t:notes\n"
            "0x0000000000000005\t0\t0x00000000\t"
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\t:empty\n" +
                plainManifest.substr(plainManifest.find('\n') + 1));
  EXPECT_EQ(r.ManifestVersion, 3u);
  ASSERT_EQ(r.Parts.size(), 2u);
  EXPECT_EQ(r.Parts[0].Name, "notes");
  EXPECT_EQ(r.Parts[0].Size, 3u);
  EXPECT_EQ(r.Parts[1].Name, "empty");
  EXPECT_EQ(r.Arch.Entries.size(), 6u);  // the manifest, two parts, three files

  std::vector<kelpack::PayloadEntry> listed = kelpack::ListPayload(o.Output);
  ASSERT_EQ(listed.size(), 7u);
  EXPECT_TRUE(listed[0].Part);
  EXPECT_EQ(listed[0].Path, "notes");
  EXPECT_FALSE(listed[2].Part);
  kelpack::JsonDocument json = kelpack::PayloadJson(listed);
  EXPECT_EQ(json["files"].size(), 5u);
  ASSERT_EQ(json["parts"].size(), 2u);
  EXPECT_EQ(json["parts"][0]["name"], "notes");
  EXPECT_EQ(json["parts"][0]["size"], 3u);
  EXPECT_EQ(json["parts"][0]["id"], "0x0000000000000004");

  kelpack::ExtractRequest request;
  request.Setup = o.Output;
  request.Folder = dir_.File("out");
  kelpack::ExtractSummary extracted = kelpack::ExtractPayload(request);
  EXPECT_EQ(extracted.Files, 3u);
  EXPECT_FALSE(fs::exists(dir_ / "out" / "notes"));
  EXPECT_FALSE(fs::exists(dir_ / "out" / ":notes"));
  EXPECT_TRUE(fs::exists(dir_ / "out" / "readme.txt"));
  // A part is not a path of the payload.
  request.Folder = dir_.File("named");
  request.Paths = {"notes"};
  EXPECT_THROW(kelpack::ExtractPayload(request), Failure);

  // Its bytes are checked as a file's are.
  std::string damaged = dir_.File("damaged.exe"), error;
  ASSERT_TRUE(keltest::ReencodePackage(o.Output, damaged, {":notes", false}, &error)) << error;
  kelpack::PackageReport bad = kelpack::ReadPackage(damaged);
  bool named = false;
  for (const kelpack::Finding& f : bad.Findings) {
    named = named || (f.Problem.find("part notes (entry 0x0000000000000004): its bytes' SHA-256 is ") == 0 &&
                      f.Problem.find("the package is damaged") != std::string::npos);
  }
  EXPECT_TRUE(named);
}

// The platform part as inspect and files show it, and a malformed one as the
// finding the engine's refusal would be.
TEST_F(PackageBuild, ThePlatformPartIsShownAndCheckedAsTheEngineReadsIt) {
  pkgtest::WriteBytes(engine_, pkgtest::EngineRecording(ManifestOldestVersion, ManifestNewestVersion));
  const std::string x64 = "kel-platform 1\narchitecture = x64\nminimum-windows = 10.0.19041\n";
  const struct {
    std::string Part;  // empty: none
    const char* Json;  // the "platform" member; empty: a finding
  } cases[] = {
      {"", R"({"architecture":"x86","minimumWindows":null})"},
      {x64, R"({"architecture":"x64","minimumWindows":"10.0.19041"})"},
      {"kel-platform 1\nminimum-windows = 6.3\n", R"({"architecture":"x86","minimumWindows":"6.3"})"},
      {"kel-platform 1\narchitecture = x64 \n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Part);
    BuildOptions o = Options("platform.exe");
    if (!c.Part.empty()) o.Parts = {{"platform", std::vector<uint8_t>(c.Part.begin(), c.Part.end())}};
    BuildPackage(o);
    kelpack::PackageReport r = kelpack::ReadPackage(o.Output);
    kelpack::JsonDocument files = kelpack::PayloadJson(kelpack::ListPayload(o.Output));
    if (c.Json[0] == 0) {
      ASSERT_EQ(r.Findings.size(), 1u);
      EXPECT_EQ(r.Findings[0].Field, ".kelarch part platform");
      EXPECT_NE(r.Findings[0].Problem.find("the engine refuses the package"), std::string::npos);
      EXPECT_TRUE(files["platform"].is_null());
      continue;
    }
    for (const kelpack::Finding& f : r.Findings) ADD_FAILURE() << f.Field << ": " << f.Problem;
    ASSERT_TRUE(r.PlatformRead);
    EXPECT_EQ(kelpack::PlatformJson(r.Platform).dump(), c.Json);
    EXPECT_EQ(files["platform"].dump(), c.Json);
  }
}

TEST_F(PackageBuild, PartsThatBreakTheManifestsRulesAreRefused) {
  std::vector<kelpack::PackagePart> tooMany;
  for (DWORD i = 0; i <= ManifestPartLimit; ++i) tooMany.push_back({"p" + std::to_string(i), {}});
  const struct {
    const char* Why;
    std::vector<kelpack::PackagePart> Parts;
    DWORD Code;
    std::string Says;
  } cases[] = {
      {"a bad name", {{"Platform", {}}}, ERROR_INVALID_NAME,
       "package part \"Platform\": a part's name is 1 to 32 characters of a-z, 0-9 and '-'"},
      {"an empty name", {{"", {}}}, ERROR_INVALID_NAME, "package part \"\": a part's name"},
      {"a name twice", {{"platform", {}}, {"platform", {'x'}}}, ERROR_ALREADY_EXISTS,
       "package part \"platform\" is given twice"},
      {"too large", {{"big", std::vector<uint8_t>(ManifestPartSizeLimit + 1)}}, ERROR_FILE_TOO_LARGE,
       "package part \"big\" is 16777217 bytes; a part holds at most 16777216"},
      {"too many", tooMany, ERROR_INVALID_DATA, "65 package parts; a package holds at most 64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Why);
    BuildOptions o = Options("setup.exe");
    o.Parts = c.Parts;
    ExpectRefused(o, c.Code, c.Says);
  }
}

TEST_F(PackageBuild, BadInputsAreRefusedWithoutOutput) {
  {
    BuildOptions o = Options("setup.exe");
    o.Loader = pkgtest::U8(payload_ / "readme.txt");
    ExpectRefused(o, ERROR_BAD_EXE_FORMAT, "not a PE image");
  }
  {
    keltest::Image wide;
    wide.Pe32Plus = true;
    wide.Sections = {{".text", 0x1000, 0x100, 0, Bytes(0x100, 0xCC), false}};
    pkgtest::WriteBytes(dir_ / "loader64.exe", keltest::BuildImage(wide));
    BuildOptions o = Options("setup.exe");
    o.Loader = dir_.File("loader64.exe");
    ExpectRefused(o, ERROR_BAD_EXE_FORMAT, "64-bit");
  }
  {
    BuildOptions o = Options("setup.exe");
    o.Engine = loader_;  // an executable, not a DLL
    ExpectRefused(o, ERROR_BAD_EXE_FORMAT, "DLL");
  }
  {
    // Past its slot a text takes a version resource built anew; only what
    // no version resource can hold is refused.
    BuildOptions o = Options("setup.exe");
    for (const char* key : {"Comments", "CompanyName", "LegalCopyright", "LegalTrademarks"}) {
      o.Strings.emplace_back(key, std::string(9000, 'p'));
    }
    ExpectRefused(o, ERROR_INSUFFICIENT_BUFFER, "too long: a version resource holds at most 65,535 bytes");
  }
  {
    BuildOptions o = Options("setup.exe");
    pkgtest::WriteText(dir_ / "bad.ico", std::string("\0\0\2\0\1\0", 6));
    o.Icon = dir_.File("bad.ico");
    ExpectRefused(o, ERROR_INVALID_DATA, "bad.ico: not a usable icon file: not an icon file");
  }
  {
    BuildOptions o = Options("setup.exe");
    o.PayloadDir = dir_.File("no-such-folder");
    ExpectRefused(o, ERROR_PATH_NOT_FOUND, "not a folder");
  }
  {
    // A file another program holds open without sharing cannot be read.
    std::u16string locked = Wide(pkgtest::U8(payload_ / "bin" / "tool.exe"));
    HANDLE held = CreateFileW(reinterpret_cast<const WCHAR*>(locked.c_str()), GENERIC_READ, 0,
                              nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    ExpectRefused(Options("setup.exe"), ERROR_SHARING_VIOLATION, "tool.exe: cannot open");
    CloseHandle(held);
  }
#if !defined(_WIN32)
  {
    // Only where names are case-sensitive can the folder hold both.
    // Windows upper-cases by UTF-16 unit, beyond ASCII as well.
    const std::pair<const char*, const char*> twins[] = {
        {"bin/TOOL.exe", "bin/tool.exe"},
        {"\xC3\x84.txt", "\xC3\xA4.txt"},  // Ä, ä
        {"\xCE\xA3.txt", "\xCF\x83.txt"},  // Σ, σ
    };
    for (const auto& [one, other] : twins) {
      pkgtest::WriteText(payload_ / fs::u8path(one), "x");
      pkgtest::WriteText(payload_ / fs::u8path(other), "y");
      ExpectRefused(Options("setup.exe"), ERROR_ALREADY_EXISTS,
                    std::string("differ only in case, and Windows would install them as one file: ") +
                        one + " and " + other);
      fs::remove(payload_ / fs::u8path(one));
    }
    fs::remove(payload_ / fs::u8path("\xC3\xA4.txt"));
    fs::remove(payload_ / fs::u8path("\xCF\x83.txt"));
    // German sharp s has no upper case of one unit: these are two files.
    pkgtest::WriteText(payload_ / fs::u8path("\xC3\x9F.txt"), "x");
    pkgtest::WriteText(payload_ / "SS.txt", "y");
    EXPECT_NO_THROW(BuildPackage(Options("sharp.exe")));
    fs::remove(payload_ / fs::u8path("\xC3\x9F.txt"));
    fs::remove(payload_ / "SS.txt");
    pkgtest::WriteText(payload_ / "a:b.txt", "x");
    ExpectRefused(Options("setup.exe"), ERROR_INVALID_NAME, "a:b.txt");
    fs::remove(payload_ / "a:b.txt");
    fs::create_symlink("readme.txt", payload_ / "link.txt");
    ExpectRefused(Options("setup.exe"), ERROR_NOT_SUPPORTED, "symbolic link");
    fs::remove(payload_ / "link.txt");
  }
#endif
}

#if !defined(_WIN32)
// Once the output file exists, a failing write (the image's, one inside the
// archives, the checksum's) or a payload file that cannot be opened again for
// compressing still leaves no temporary file and the old target as it was.
TEST_F(PackageBuild, AFailureAfterTheOutputExistsLeavesTheOldTarget) {
  KelFaultReset();
  BuildPackage(Options("counted.exe"));
  const unsigned writes = KelFaultCalls(KelOp::WriteFile);
  const unsigned opens = KelFaultCalls(KelOp::CreateFile);
  ASSERT_GE(writes, 3u);
  struct Case {
    KelOp Op;
    unsigned Call;
    DWORD Code;
    const char* Says;
  } cases[] = {
      {KelOp::WriteFile, 1, ERROR_DISK_FULL, "setup.exe: cannot write"},
      {KelOp::WriteFile, writes / 2, ERROR_DISK_FULL, "setup.exe: cannot write"},
      {KelOp::WriteFile, writes, ERROR_DISK_FULL, "setup.exe: cannot write"},
      // The last open of a good build is the compressor's of readme.txt.
      {KelOp::CreateFile, opens, ERROR_ACCESS_DENIED, "readme.txt: cannot read the payload file"},
  };
  for (const Case& c : cases) {
    KelFaultReset();
    KelFaultFail(c.Op, c.Call, c.Code);
    ExpectRefused(Options("setup.exe"), c.Code, c.Says);
    EXPECT_EQ(KelFaultCalls(c.Op), c.Call) << c.Says << ": the build went on after the failure";
  }
  KelFaultReset();
}

// What a file's writer does to it while kelpack packs it, at a moment the
// test picks (a hook of the platform's fault plan, so nothing is timed).
fs::path g_changed;
std::string ReadText(const fs::path& path) {
  Bytes bytes = pkgtest::ReadBytes(path);
  return std::string(bytes.begin(), bytes.end());
}
void Grow() { pkgtest::WriteText(g_changed, ReadText(g_changed) + "more"); }
void Rewrite() {
  std::string text = ReadText(g_changed);
  text[0] = static_cast<char>(text[0] ^ 1);
  pkgtest::WriteText(g_changed, text);
}
void Shrink() { pkgtest::WriteText(g_changed, ""); }
// From inside the writer's open: the file grows after its first block is read.
void GrowAtTheNextRead() { KelFaultCallBefore(KelOp::ReadFile, 2, Grow); }

// The manifest comes from kelpack's first read of each file, its entry from
// the archive writer's, which opens each file twice (for the sizes, then to
// pack it): a file that changes after the first read fails the build naming
// it, whenever it changes, and leaves nothing.
TEST_F(PackageBuild, AFileThatChangesWhileItIsPackedFailsTheBuild) {
  KelFaultReset();
  BuildPackage(Options("counted.exe"));
  // The writer's six opens end a good build: the three files in manifest
  // order for their sizes, then again to pack them.
  const unsigned opens = KelFaultCalls(KelOp::CreateFile);
  ASSERT_GE(opens, 9u);
  struct Case {
    const char* What;
    const char* File;
    unsigned Open;
    void (*Change)();
  } cases[] = {
      {"grown before the writer takes the sizes", "readme.txt", opens - 3, Grow},
      {"emptied before the writer takes the sizes", "readme.txt", opens - 3, Shrink},
      {"grown between the writer's two opens", "readme.txt", opens, Grow},
      {"rewritten at its size before it is packed", "readme.txt", opens, Rewrite},
      {"grown while it is packed", "bin/tool.exe", opens - 1, GrowAtTheNextRead},
  };
  for (const Case& c : cases) {
    g_changed = payload_ / c.File;
    const std::string before = ReadText(g_changed);
    KelFaultReset();
    KelFaultCallBefore(KelOp::CreateFile, c.Open, c.Change);
    ExpectRefused(Options("setup.exe"), ERROR_INVALID_DATA,
                  std::string(c.File) +
                      ": changed while it was packed: its size or bytes are no longer those first read");
    EXPECT_NE(ReadText(g_changed), before) << c.What << ": the hook did not run";
    pkgtest::WriteText(g_changed, before);
  }
  KelFaultReset();
}

// A payload deeper than the host's longest path (4,096 bytes on Linux) cannot
// be walked: the build says so in the system's words, not as a denied
// permission.
TEST_F(PackageBuild, APathTooLongForTheHostIsReportedAsSuch) {
  const std::string name(250, 'd');
  // Made and removed through descriptors, level by level: by its whole path
  // the tree is out of reach of the file system's calls. `step` makes or
  // renames the next level and says what it is called then.
  auto eachLevel = [&](const std::function<std::string(int)>& step) {
    int fd = open((payload_ / "bin").c_str(), O_RDONLY | O_DIRECTORY);
    for (int level = 0; level < 17 && fd >= 0; ++level) {
      int next = openat(fd, step(fd).c_str(), O_RDONLY | O_DIRECTORY);
      close(fd);
      fd = next;
    }
    if (fd >= 0) close(fd);
    return fd >= 0;
  };
  ASSERT_TRUE(eachLevel([&](int fd) {
    mkdirat(fd, name.c_str(), 0755);
    return name;
  }));
  ExpectRefused(Options("setup.exe"), ERROR_FILENAME_EXCED_RANGE,
                ": File name too long (error 206, ERROR_FILENAME_EXCED_RANGE)");
  // Each level renamed short leaves a tree that its whole path reaches.
  EXPECT_TRUE(eachLevel([&](int fd) {
    renameat(fd, name.c_str(), fd, "d");
    return std::string("d");
  }));
  fs::remove_all(payload_ / "bin" / "d");
}
#endif

// --product-code and --package-code take a GUID in braces and nothing else;
// the refusal is a usage error that names the option, before any output.
TEST_F(PackageBuild, ACodeThatIsNoGuidIsAUsageErrorNamingTheOption) {
  const std::string good = "{0123abcd-4567-89AB-cdef-0123456789ab}";
  const std::string bad[] = {
      "nope",
      "",
      "0123abcd-4567-89AB-cdef-0123456789ab",      // no braces
      "{0123abcd-4567-89AB-cdef-0123456789a}",     // a digit short
      "{0123abcd-4567-89AB-cdef-0123456789abc}",   // a digit more
      "{0123abcd+4567-89AB-cdef-0123456789ab}",    // another separator
      "{0123abcg-4567-89AB-cdef-0123456789ab}",    // not hex
      "{0123abcd-4567-89AB-cdef-0123456789\xC3\xA9}",  // not ASCII
      "{0123abcd-4567-89AB-cdef-0123456789ab} ",
  };
  for (const char* option : {"--product-code", "--package-code"}) {
    for (const std::string& text : bad) {
      const bool product = std::string(option) == "--product-code";
      if (!product && text.empty()) continue;  // no PackageCode given: generated
      BuildOptions o = Options("setup.exe");
      if (product) o.Strings = {{"ProductCode", text}};
      else o.PackageCode = text;
      try {
        BuildPackage(o);
        ADD_FAILURE() << option << " " << text << " was accepted";
      } catch (const kelpack::UsageError& e) {
        EXPECT_EQ(std::string(e.what()).rfind(std::string(option) + ": not a GUID", 0), 0u) << e.what();
      }
      EXPECT_FALSE(fs::exists(o.Output)) << option << " " << text;
    }
  }
  BuildOptions o = Options("setup.exe");
  o.Strings = {{"ProductCode", good}};
  o.PackageCode = good;
  BuildPackage(o);
  EXPECT_TRUE(kelpack::ReadPackage(o.Output).Findings.empty());
}

// kelpack looks for its own files beside its binary, then in ../share/kel
// (an installed prefix), and nowhere else: not under the current folder, not
// in a source tree known when it was built.
TEST(DataFiles, BesideKelpackThenInShareKelAndNowhereElse) {
  pkgtest::TempDir dir;
  const fs::path bin = dir / "prefix" / "bin";
  const std::vector<std::string> folders = kelpack::DataFolders(pkgtest::U8(bin));
  ASSERT_EQ(folders.size(), 2u);
  EXPECT_EQ(fs::path(Wide(folders[0])), bin);
  EXPECT_EQ(fs::path(Wide(folders[1])), dir / "prefix" / "share" / "kel");

  const fs::path beside = bin / "kel-loader.exe";
  const fs::path shared = dir / "prefix" / "share" / "kel" / "kel-loader.exe";
  auto found = [&] { return fs::path(Wide(kelpack::FindDataFile(folders, "kel-loader.exe", "--loader"))); };
  auto refusal = [&](const std::vector<std::string>& where) {
    try {
      kelpack::FindDataFile(where, "kel-loader.exe", "--loader");
    } catch (const Failure& e) {
      EXPECT_EQ(e.File, "kel-loader.exe");
      EXPECT_EQ(e.Code, static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
      return e.What;
    }
    ADD_FAILURE() << "found a loader";
    return std::string();
  };
  // Nothing yet: the message names both folders and the option.
  std::string what = refusal(folders);
  EXPECT_NE(what.find(folders[0]), std::string::npos) << what;
  EXPECT_NE(what.find(folders[1]), std::string::npos) << what;
  EXPECT_NE(what.find("--loader"), std::string::npos) << what;
  EXPECT_NE(refusal({}).find("--loader"), std::string::npos);

  pkgtest::WriteText(shared, "MZ");
  EXPECT_EQ(found(), shared);
  pkgtest::WriteText(beside, "MZ");
  EXPECT_EQ(found(), beside);
  // A folder by the file's name is passed over.
  fs::remove(beside);
  fs::create_directories(beside);
  EXPECT_EQ(found(), shared);

#if !defined(_WIN32)
  // The running program's folders; a link to the file counts as the file (the
  // build tree links the Windows build's files beside kelpack).
  fs::remove(shared);
  fs::remove(beside);
  pkgtest::WriteText(dir / "elsewhere" / "kel-loader.exe", "MZ");
  fs::create_symlink(dir / "elsewhere" / "kel-loader.exe", beside);
  pkgtest::WriteText(bin / "kelpack", "");
  std::u16string program = Wide(pkgtest::U8(bin / "kelpack"));
  KelSetModuleImage(reinterpret_cast<const WCHAR*>(program.c_str()));
  EXPECT_EQ(kelpack::ProgramDataFolders(), folders);
  EXPECT_EQ(found(), beside);
  KelFaultReset();
#endif
}

#if !defined(_WIN32)
// Without --loader and --engine, build takes both from kelpack's own
// folders; a missing one stops it before any output, naming where it looked.
TEST_F(PackageBuild, TakesTheLoaderAndTheDefaultEngineFromKelpacksOwnFolders) {
  const fs::path bin = dir_ / "prefix" / "bin";
  const fs::path share = dir_ / "prefix" / "share" / "kel";
  pkgtest::WriteText(bin / "kelpack", "");
  std::u16string program = Wide(pkgtest::U8(bin / "kelpack"));
  KelSetModuleImage(reinterpret_cast<const WCHAR*>(program.c_str()));
  BuildOptions o = Options("setup.exe");
  o.Loader.clear();
  o.Engine.clear();
  pkgtest::WriteBytes(share / "kel-loader.exe", pkgtest::SyntheticLoader());
  try {
    BuildPackage(o);
    ADD_FAILURE() << "built without an engine";
  } catch (const Failure& e) {
    EXPECT_EQ(e.File, "sample-engine.dll");
    EXPECT_NE(e.What.find(pkgtest::U8(share)), std::string::npos) << e.What;
    EXPECT_NE(e.What.find("--engine"), std::string::npos) << e.What;
  }
  EXPECT_FALSE(fs::exists(o.Output));

  pkgtest::WriteBytes(share / "sample-engine.dll", pkgtest::SyntheticEngine());
  kelpack::BuildSummary s = BuildPackage(o);
  EXPECT_EQ(fs::path(Wide(s.Loader)), share / "kel-loader.exe");
  EXPECT_EQ(fs::path(Wide(s.Engine)), share / "sample-engine.dll");
  EXPECT_TRUE(kelpack::ReadPackage(o.Output).Findings.empty());
  // The same bytes as with both named.
  BuildOptions named = Options("named.exe");
  named.Loader = pkgtest::U8(share / "kel-loader.exe");
  named.Engine = pkgtest::U8(share / "sample-engine.dll");
  BuildPackage(named);
  EXPECT_EQ(pkgtest::ReadBytes(o.Output), pkgtest::ReadBytes(named.Output));
  KelFaultReset();
}
#endif

// Without an option, tag writes what the Loader reads as exactly the text:
// an ASCII text in the plain 8-bit form, byte for byte as before, any other
// with the UTF-8 mark. The Loader's own reader checks it (under Wine against
// the system's conversions).
TEST_F(PackageBuild, TagWithoutAnOptionGivesTheLoaderExactlyTheText) {
  BuildOptions o = Options("setup.exe");
  BuildPackage(o);
  const Bytes untagged = pkgtest::ReadBytes(o.Output);
  std::u16string path = Wide(o.Output);
  struct Case {
    std::string Text;
    TrailerForm Form;
  } cases[] = {
      {"/campaign:7", TrailerForm::Ansi},
      {"", TrailerForm::Ansi},
      {"d\xC3\xA9", TrailerForm::Utf8},
      {"/lang:\xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80", TrailerForm::Utf8},
  };
  for (const Case& c : cases) {
    pkgtest::WriteBytes(o.Output, untagged);
    TrailerForm form = kelpack::DefaultTrailerForm(c.Text);
    EXPECT_EQ(form, c.Form) << c.Text;
    kelpack::TagPackage(o.Output, c.Text, form);
    EXPECT_EQ(TakeText(ReadTrailerText(reinterpret_cast<const WCHAR*>(path.c_str()))), Wide(c.Text));
    kelpack::PackageReport report = kelpack::ReadPackage(o.Output);
    EXPECT_EQ(report.TrailerText, c.Text);
    EXPECT_TRUE(report.Findings.empty()) << c.Text;
  }
  // The plain form's bytes are "<|" TEXT "|>" at the end, nothing else.
  pkgtest::WriteBytes(o.Output, untagged);
  kelpack::TagPackage(o.Output, "/campaign:7", kelpack::DefaultTrailerForm("/campaign:7"));
  const Bytes tagged = pkgtest::ReadBytes(o.Output);
  const std::string tail = "<|/campaign:7|>";
  EXPECT_TRUE(std::equal(tail.begin(), tail.end(), tagged.end() - static_cast<std::ptrdiff_t>(tail.size())));
  EXPECT_NE(tagged[tagged.size() - tail.size() - 1], 0xBF);
}

// A damage done to a good package, and the finding it must bring: the
// field it breaks, at that field's file offset.
struct BrokenField {
  const char* Field;
  uint64_t Offset;
  std::function<void(Bytes&)> Break;
};

// Each damage done to `good` alone, read back from `dir`: its field is
// among the findings, at its offset.
void ExpectEachFindingNamed(const Bytes& good, const pkgtest::TempDir& dir, const std::vector<BrokenField>& cases) {
  for (const BrokenField& c : cases) {
    Bytes broken = good;
    c.Break(broken);
    pkgtest::WriteBytes(dir / "broken.exe", broken);
    kelpack::PackageReport r = kelpack::ReadPackage(dir.File("broken.exe"));
    bool named = false;
    std::string all;
    for (const kelpack::Finding& f : r.Findings) {
      named = named || (f.Field == c.Field && f.Offset == c.Offset);
      all += "\n  " + f.Field + " at " + std::to_string(f.Offset) + ": " + f.Problem;
    }
    EXPECT_TRUE(named) << c.Field << " at " << c.Offset << " not among the findings:" << all;
  }
}

// Each broken rule is a finding that names the field and the file offset.
TEST_F(PackageBuild, VerifyNamesTheFieldAndOffsetOfEachBrokenRule) {
  BuildOptions o = Options("setup.exe");
  BuildPackage(o);
  const Bytes good = pkgtest::ReadBytes(o.Output);
  kelpack::PackageReport clean = kelpack::ReadPackage(o.Output);
  ASSERT_TRUE(clean.Findings.empty());
  const PeSection stub = clean.Stub.Section, arch = clean.Arch.Section;
  const uint64_t archEnd = arch.PointerToRawData + clean.Arch.ArchiveLength;
  auto valueOf = [&](const std::u16string& key) -> uint64_t {
    for (const VersionSlot& slot : clean.Strings) {
      if (slot.Key == key) return slot.ValueOffset;
    }
    ADD_FAILURE() << "no version string " << std::string(key.begin(), key.end());
    return 0;
  };
  const uint64_t productCode = valueOf(u"ProductCode"), packageCode = valueOf(u"PackageCode"),
                 fileVersion = valueOf(u"FileVersion"), productName = valueOf(u"ProductName");
  // A UTF-16 character of a version string.
  auto setUnit = [](Bytes& b, uint64_t at, char16_t c) {
    b[at] = static_cast<BYTE>(c);
    b[at + 1] = static_cast<BYTE>(c >> 8);
  };
  // The key's last letter, so the table has no such key any more.
  auto rename = [](const std::u16string& key) {
    return [key](Bytes& b) {
      const BYTE* k = reinterpret_cast<const BYTE*>(key.data());
      auto at = std::search(b.begin(), b.end(), k, k + 2 * key.size());
      ASSERT_NE(at, b.end());
      at[2 * key.size() - 2] = 'x';
    };
  };

  const std::vector<BrokenField> cases = {
      {".kelstub Characteristics", stub.HeaderOffset + 36u, [&](Bytes& b) { b[stub.HeaderOffset + 36] ^= 0x80; }},
      {".kelstub VirtualSize", stub.HeaderOffset + 8u, [&](Bytes& b) { b[stub.HeaderOffset + 8] ^= 1; }},
      {".kelarch padding", archEnd + 3, [&](Bytes& b) { b[archEnd + 3] = 1; }},
      {".kelarch PackageCode", arch.PointerToRawData + 48u, [&](Bytes& b) { b[arch.PointerToRawData + 50] ^= 1; }},
      {".kelarch ArchiveLength", arch.PointerToRawData + 32u, [&](Bytes& b) { b[arch.PointerToRawData + 32] ^= 2; }},
      {".kelstub CheckBlock", stub.PointerToRawData + 64u, [&](Bytes& b) { b[stub.PointerToRawData + 64] ^= 1; }},
      {"CheckSum", clean.Headers.CheckSumOffset, [&](Bytes& b) { b[clean.Headers.CheckSumOffset] ^= 1; }},
      {".kelarch SizeOfRawData", arch.HeaderOffset + 16u, [&](Bytes& b) { b.push_back('\n'); }},
      {"ProductCode", productCode, [&](Bytes& b) { setUnit(b, productCode + 2, u'g'); }},
      // Narrowed unit by unit, U+0130 would read as the digit 0.
      {"ProductCode", productCode, [&](Bytes& b) { setUnit(b, productCode + 2, u'\u0130'); }},
      {"ProductCode", 0, rename(u"ProductCode")},
      {"PackageCode", packageCode, [&](Bytes& b) { setUnit(b, packageCode + 20, u'-'); }},
      {"PackageCode", 0, rename(u"PackageCode")},
      {"Email", 0, rename(u"Email")},
      {"FileVersion", fileVersion, [&](Bytes& b) { setUnit(b, fileVersion, u'x'); }},
      {"ProductName", productName, [&](Bytes& b) { setUnit(b, productName, 0xD800); }},
  };
  ExpectEachFindingNamed(good, dir_, cases);
}

// The payload is read from the file, so the image maps one page of
// .kelarch; a package of the earlier form, which maps all of its raw data,
// is as valid. Any other VirtualSize is neither and is named.
TEST_F(PackageBuild, PayloadMappedOnePageOrWholeVerifiesAndNothingElse) {
  Bytes noise(40000);
  uint32_t x = 12345;
  for (BYTE& b : noise) b = static_cast<BYTE>((x = x * 1103515245u + 12345u) >> 24);
  pkgtest::WriteBytes(payload_ / "bin" / "noise.bin", noise);
  BuildOptions o = Options("setup.exe");
  BuildPackage(o);
  const Bytes built = pkgtest::ReadBytes(o.Output);
  kelpack::PackageReport r = kelpack::ReadPackage(o.Output);
  for (const kelpack::Finding& f : r.Findings) ADD_FAILURE() << f.Field << ": " << f.Problem;
  const PeSection arch = r.Arch.Section;
  ASSERT_GT(arch.SizeOfRawData, 0x8000u);
  EXPECT_EQ(arch.VirtualSize, 0x1000u);
  EXPECT_EQ(r.Headers.SizeOfImage, arch.VirtualAddress + 0x1000u);

  Bytes earlier = built;
  std::string error;
  ASSERT_TRUE(keltest::MapWholePayload(&earlier, &error)) << error;
  pkgtest::WriteBytes(dir_ / "earlier.exe", earlier);
  kelpack::PackageReport e = kelpack::ReadPackage(dir_.File("earlier.exe"));
  for (const kelpack::Finding& f : e.Findings) ADD_FAILURE() << "earlier form: " << f.Field << ": " << f.Problem;
  EXPECT_EQ(e.Arch.Section.VirtualSize, arch.SizeOfRawData);

  const uint64_t field = arch.HeaderOffset + 8u;
  auto virtualSize = [field](DWORD value) { return [field, value](Bytes& b) { StoreU32(b.data() + field, value); }; };
  const std::vector<BrokenField> cases = {
      {".kelarch VirtualSize", field, virtualSize(0)},  // the image loader would map SizeOfRawData
      {".kelarch VirtualSize", field, virtualSize(0x800)},
      {".kelarch VirtualSize", field, virtualSize(0x2000)},
      {".kelarch VirtualSize", field, virtualSize(arch.SizeOfRawData - 0x200)},
      {".kelarch VirtualSize", field, virtualSize(arch.SizeOfRawData + 0x1000)},
  };
  ExpectEachFindingNamed(built, dir_, cases);
}

// A package kelpack built from the real loader (tests/data/setup) with its
// section table damaged as Windows would refuse to map it: each mutation is
// reported at the field it breaks, and the package as built gives none.
TEST(SectionTable, VerifyReportsEveryBrokenRuleOfTheImageLayout) {
  const Bytes good = pkgtest::ReadBytes(fs::path(KEL_TEST_DATA) / "setup" / "small-setup.exe");
  ASSERT_FALSE(good.empty());
  pkgtest::TempDir dir;
  pkgtest::WriteBytes(dir / "setup.exe", good);
  kelpack::PackageReport clean = kelpack::ReadPackage(dir.File("setup.exe"));
  for (const kelpack::Finding& f : clean.Findings) ADD_FAILURE() << f.Field << ": " << f.Problem;
  const PeHeaders h = clean.Headers;
  auto header = [&](const char* name) -> DWORD {
    for (const PeSection& s : clean.Sections) {
      if (kelpack::SectionName(s.Name) == name) return s.HeaderOffset;
    }
    ADD_FAILURE() << "no section " << name;
    return 0;
  };
  auto field = [](Bytes& b, uint64_t at) -> uint32_t { return LoadU32(b.data() + at); };
  auto set = [](Bytes& b, uint64_t at, uint32_t value) { StoreU32(b.data() + at, value); };
  const DWORD text = header(".text"), rdata = header(".rdata"), rsrc = header(".rsrc"),
              reloc = header(".reloc"), arch = header(".kelarch");
  const DWORD sizeOfHeaders = h.OptionalHeaderOffset + 60, fileAlignment = h.OptionalHeaderOffset + 36;

  const std::vector<BrokenField> cases = {
      // Not section-aligned.
      {".rdata VirtualAddress", rdata + 12u, [&](Bytes& b) { set(b, rdata + 12, field(b, rdata + 12) + 2); }},
      // .text's raw data run on into .data's.
      {".text SizeOfRawData", text + 16u, [&](Bytes& b) { set(b, text + 16, field(b, text + 16) + 0x200); }},
      // Out of order: .reloc placed before .rsrc, which comes first in the table.
      {".reloc VirtualAddress", reloc + 12u, [&](Bytes& b) { set(b, reloc + 12, field(b, rsrc + 12)); }},
      // .text reaching over the next section's first page in memory.
      {".data VirtualAddress", text + 40u + 12u, [&](Bytes& b) { set(b, text + 8, field(b, text + 8) + 0x1000); }},
      // A gap: the last section one page further on.
      {".kelarch VirtualAddress", arch + 12u, [&](Bytes& b) { set(b, arch + 12, field(b, arch + 12) + 0x1000); }},
      {"SizeOfImage", h.SizeOfImageOffset, [&](Bytes& b) { set(b, h.SizeOfImageOffset, h.SizeOfImage + 0x1000); }},
      {".rsrc PointerToRawData", rsrc + 20u, [&](Bytes& b) { set(b, rsrc + 20, field(b, rsrc + 20) + 0x10); }},
      {".reloc SizeOfRawData", reloc + 16u, [&](Bytes& b) { set(b, reloc + 16, field(b, reloc + 16) - 0x50); }},
      // The headers end inside the section table.
      {"SizeOfHeaders", sizeOfHeaders, [&](Bytes& b) { set(b, sizeOfHeaders, 0x200); }},
      // The headers claim the first section's raw data.
      {".text PointerToRawData", text + 20u, [&](Bytes& b) { set(b, sizeOfHeaders, field(b, text + 20) + 0x200); }},
      {"FileAlignment", fileAlignment, [&](Bytes& b) { set(b, fileAlignment, 0x300); }},
      // Cut short: the last raw data reach past the end of the file.
      {".kelarch SizeOfRawData", arch + 16u, [&](Bytes& b) { b.erase(b.end() - 0x100, b.end()); }},
  };
  ExpectEachFindingNamed(good, dir, cases);
}

// Dictionaries up to the one a 32-bit setup can allocate are taken; verify
// reports either archive's dictionary beyond it.
TEST_F(PackageBuild, DictionariesAboveTheLimitAreRefusedAndReported) {
  const struct {
    const char* Text;
    uint64_t Size;
    bool Taken;
  } sizes[] = {
      {"512M", 512u << 20, true},
      {"536870912", 536870912, true},
      {"536870913", 536870913, false},
      {"513M", 513u << 20, false},
      {"1G", 1u << 30, false},
      {"1536M", 1536u << 20, false},
  };
  BuildOptions o = Options("setup.exe");
  BuildPackage(o);
  const Bytes good = pkgtest::ReadBytes(o.Output);
  kelpack::PackageReport clean = kelpack::ReadPackage(o.Output);
  ASSERT_TRUE(clean.Findings.empty());
  for (const auto& size : sizes) {
    SCOPED_TRACE(size.Text);
    if (size.Taken) {
      EXPECT_EQ(kelpack::ParseDictionarySize(size.Text), size.Size);
    } else {
      EXPECT_THROW(kelpack::ParseDictionarySize(size.Text), kelpack::UsageError);
    }
    // The archives were written with a small dictionary, which any larger one
    // decodes: only the field is at stake.
    for (const PeSection& section : {clean.Stub.Section, clean.Arch.Section}) {
      const uint64_t at = section.PointerToRawData + sizeof(ArchiveHeader) + sizeof(CheckBlock) + 1;
      Bytes changed = good;
      StoreU32(changed.data() + at, static_cast<uint32_t>(size.Size));
      pkgtest::WriteBytes(dir_ / "dict.exe", changed);
      kelpack::PackageReport r = kelpack::ReadPackage(dir_.File("dict.exe"));
      bool reported = false;
      for (const kelpack::Finding& f : r.Findings) {
        if (f.Field.find("DictionarySize") == std::string::npos) continue;
        reported = true;
        EXPECT_EQ(f.Offset, at);
        EXPECT_EQ(f.Field, std::string(section.Name[4] == 's' ? ".kelstub" : ".kelarch") + " DictionarySize");
      }
      EXPECT_EQ(reported, !size.Taken);
    }
  }
}

// Manifests kelpack refuses to build, so the test writes each archive itself
// into a built package's .kelarch section (the new archive is much the
// smaller): two names that differ only in case, a name longer than Windows
// creates (a file's, a folder's; 256 UTF-16 units, 128 of them pairs).
TEST_F(PackageBuild, VerifyReportsPayloadNamesWindowsCannotInstall) {
  BuildOptions o = Options("setup.exe");
  BuildPackage(o);
  kelpack::PackageReport clean = kelpack::ReadPackage(o.Output);
  ASSERT_TRUE(clean.Findings.empty());
  const PeSection arch = clean.Arch.Section;
  std::string smiles;
  for (int i = 0; i < 128; ++i) smiles += "\xF0\x9F\x98\x80";
  const std::string tooLong = "a name in the path is longer than 255 UTF-16 units; Windows cannot create it";
  struct Case {
    std::vector<ManifestLine> Lines;
    std::string Problem;
  } cases[] = {
      {{keltest::FileLine(1, "docs/\xC3\x84.txt", "1"), keltest::FileLine(2, "docs/\xC3\xA4.txt", "2")},
       "docs/\xC3\x84.txt and docs/\xC3\xA4.txt differ only in case; Windows would install them as one file"},
      {{keltest::FileLine(1, "docs/" + std::string(256, 'n'), "1"), keltest::FileLine(2, "b", "2")},
       "docs/" + std::string(256, 'n') + ": " + tooLong},
      {{keltest::FolderLine(smiles), keltest::FileLine(1, smiles + "/a", "1"), keltest::FileLine(2, "b", "2")},
       smiles + ": " + tooLong},
  };
  for (const Case& c : cases) {
    const std::string manifest = keltest::ManifestText(c.Lines);
    std::vector<ArchiveWriterEntry> entries(3);
    entries[0].Id = ManifestEntryId;
    entries[0].Data = manifest.data();
    entries[0].DataSize = manifest.size();
    entries[1].Id = 1;
    entries[1].Data = "1";
    entries[1].DataSize = 1;
    entries[2].Id = 2;
    entries[2].Data = "2";
    entries[2].DataSize = 1;
    ArchiveWriterOptions options;
    InitArchiveWriterOptions(&options);
    options.DictionarySize = 1 << 16;
    std::u16string archive = Wide(dir_.File("forced.kla"));
    ASSERT_EQ(WriteArchiveFile(reinterpret_cast<const WCHAR*>(archive.c_str()), entries.data(), 3,
                               &options, nullptr),
              ERROR_SUCCESS);
    const Bytes forced = pkgtest::ReadBytes(dir_ / "forced.kla");
    ASSERT_LE(forced.size(), arch.SizeOfRawData);
    Bytes package = pkgtest::ReadBytes(o.Output);
    std::fill(package.begin() + arch.PointerToRawData,
              package.begin() + arch.PointerToRawData + arch.SizeOfRawData, 0);
    std::copy(forced.begin(), forced.end(), package.begin() + arch.PointerToRawData);
    pkgtest::WriteBytes(dir_ / "forced.exe", package);

    kelpack::PackageReport r = kelpack::ReadPackage(dir_.File("forced.exe"));
    bool named = false;
    for (const kelpack::Finding& f : r.Findings) {
      named = named || (f.Field == ".kelarch manifest" && f.Problem == c.Problem);
    }
    EXPECT_TRUE(named) << c.Problem.substr(0, 60) << ": " << r.Findings.size() << " findings"
                       << (r.Findings.empty() ? "" : ", first: " + r.Findings[0].Problem);
  }
}

// The package of the real flow: the Windows build's loader (or its resource
// probe) with the stand-in engine.
TEST(RealLoader, BuildsAPackageTheLoadersReadersAccept) {
  std::string loader = pkgtest::RealLoader();
  if (loader.empty()) GTEST_SKIP() << "no Windows build";
  pkgtest::TempDir dir;
  std::string engine = dir.File("stand-in.dll");
  pkgtest::WriteBytes(engine, pkgtest::SyntheticEngine());
  pkgtest::WriteText(dir / "payload" / "hello.txt", "hello\n");
  BuildOptions o;
  o.Output = dir.File("setup.exe");
  o.Engine = engine;
  o.Loader = loader;
  o.PayloadDir = dir.File("payload");
  o.Progress = false;
  o.Strings = {{"Arguments", std::string(64, 'a')}, {"ProductName", "Real"}};
  BuildPackage(o);
  std::u16string setup = Wide(o.Output);
  EXPECT_EQ(TakeText(ReadVersionArguments(reinterpret_cast<const WCHAR*>(setup.c_str()))),
            std::u16string(64, u'a'));
  kelpack::PackageReport report = kelpack::ReadPackage(o.Output);
  for (const kelpack::Finding& f : report.Findings) ADD_FAILURE() << f.Field << ": " << f.Problem;
  Bytes package = pkgtest::ReadBytes(o.Output);
  DWORD stub = 0;
  ASSERT_EQ(FindStubSectionInView(package.data(), static_cast<DWORD>(package.size()), &stub),
            StubLookup::Found);
  std::u16string out = Wide(dir.File("engine.dll"));
  ASSERT_EQ(ExtractEntry(reinterpret_cast<const WCHAR*>(setup.c_str()), stub, EngineEntryId,
                         reinterpret_cast<const WCHAR*>(out.c_str())),
            ERROR_SUCCESS);
  SetFileAttributesW(reinterpret_cast<const WCHAR*>(out.c_str()), FILE_ATTRIBUTE_NORMAL);
  EXPECT_EQ(pkgtest::ReadBytes(dir / "engine.dll"), pkgtest::ReadBytes(engine));
  VersionFixedInfo fixed{};
  Bytes engineBytes = pkgtest::ReadBytes(engine);
  ASSERT_TRUE(PeReadFixedVersion(engineBytes.data(), static_cast<DWORD>(engineBytes.size()), &fixed));
  EXPECT_EQ(LoadU64(report.Stub.Entries.at(0).Header.FixedFileVersion),
            (uint64_t{fixed.FileVersionMS} << 32) | fixed.FileVersionLS);
}

#if !defined(_WIN32)
// Signing happens after building; tagging afterwards keeps the signature.
TEST(Signing, ATaggedSignedPackageStillVerifies) {
  if (std::system("command -v osslsigncode >/dev/null && command -v openssl >/dev/null") != 0) {
    GTEST_SKIP() << "osslsigncode or openssl missing";
  }
  pkgtest::TempDir dir;
  std::string loader = pkgtest::RealLoader();
  if (loader.empty()) {
    loader = dir.File("loader.exe");
    pkgtest::WriteBytes(loader, pkgtest::SyntheticLoader());
  }
  pkgtest::WriteBytes(dir / "engine.dll", pkgtest::SyntheticEngine());
  pkgtest::WriteText(dir / "payload" / "a.txt", std::string(100000, 'a'));
  BuildOptions o;
  o.Output = dir.File("setup.exe");
  o.Engine = dir.File("engine.dll");
  o.Loader = loader;
  o.PayloadDir = dir.File("payload");
  o.Progress = false;
  BuildPackage(o);

  std::string d = dir.File("");
  auto run = [&](const std::string& command) {
    return std::system(("cd '" + d + "' && " + command + " >>log.txt 2>&1").c_str());
  };
  ASSERT_EQ(run("openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem -out cert.pem "
                "-days 2 -subj /CN=kel-test"),
            0);
  ASSERT_EQ(run("osslsigncode sign -certs cert.pem -key key.pem -in setup.exe -out signed.exe"), 0);
  ASSERT_EQ(run("osslsigncode verify -CAfile cert.pem signed.exe"), 0);

  std::u16string path = Wide(dir.File("signed.exe"));
  struct Step {
    TrailerForm Form;
    std::string Text;
    std::u16string Expected;
  } steps[] = {{TrailerForm::Ansi, "/campaign:42", u"/campaign:42"},
               {TrailerForm::Utf16, "caf\xC3\xA9 x", u"caf\u00E9 x"},
               {TrailerForm::Utf8, "\xC3\xA9t\xC3\xA9", u"\u00E9t\u00E9"}};
  for (const Step& step : steps) {
    kelpack::TagResult r = kelpack::TagPackage(dir.File("signed.exe"), step.Text, step.Form);
    EXPECT_TRUE(r.Signed);
    EXPECT_EQ(run("osslsigncode verify -CAfile cert.pem signed.exe"), 0) << step.Text;
    EXPECT_EQ(TakeText(ReadTrailerText(reinterpret_cast<const WCHAR*>(path.c_str()))), step.Expected);
    kelpack::PackageReport report = kelpack::ReadPackage(dir.File("signed.exe"));
    EXPECT_TRUE(report.Signed);
    for (const kelpack::Finding& f : report.Findings) ADD_FAILURE() << f.Field << ": " << f.Problem;
    EXPECT_EQ(report.Certificates.Size % 8, 0u);
    EXPECT_EQ(report.Certificates.Offset + report.Certificates.Size, report.FileSize);
  }
}
#endif

}  // namespace
