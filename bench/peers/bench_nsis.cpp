// Our setup against an NSIS installer of the same payload, both under Wine:
// NSIS 3 from Debian's nsis (makensis builds the Windows installer here) with
// `SetCompressor /SOLID lzma`, `SetCompressorDictSize 8` (our 8 MiB
// dictionary) and `SilentInstall silent`. For each payload: the install into
// a new folder (ours: /quiet /target:, the package without a ProductCode, so
// files only; NSIS: /S /D=, files only), after one unmeasured pair
// KEL_BENCH_ROUNDS interleaved pairs (default 3), every install checked
// byte for byte against the payload; each pair's time ratio and their median
// are printed, and the packages' sizes. For the 20,000 small files, also a
// registered product: install with the uninstaller and the registration,
// then the uninstall by the installed uninstaller (ours: uninstall.exe
// /uninstall /quiet; NSIS: the uninstaller its script writes, deleting each
// file it installed, then each folder, deepest first, as ours removes what
// its list names), timed until the target is gone; beside them an NSIS
// uninstaller of the other common form, `RMDir /r` of the folder: all six
// (three installs, three uninstalls) in each round.
//
// The 256 MiB payload is measured with KEL_BENCH_LARGE=1 (off by default).
// Run: scripts/bench peers   (or scripts/bench bench_nsis)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "peer_support.h"
#include "wine_runs.h"

namespace fs = std::filesystem;
using kelbench::WineProgram;

namespace {

constexpr const char* kBench = "bench_nsis";
constexpr const char* kProductCode = "{6B1E0C57-3A0F-4C55-9A1D-2E0B7C4F9D31}";
constexpr const char* kNsisKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\KelBenchNsis";
constexpr int kWarmUps = 1;

struct Builds {
  fs::path Loader, Engine;
};

void Remove(const fs::path& path) {
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

std::string NsisPath(const fs::path& path) {  // a name inside $INSTDIR
  std::string name = path.generic_string();
  std::replace(name.begin(), name.end(), '/', '\\');
  return name;
}

// What the NSIS installer's uninstaller removes, when it writes one.
enum class NsisUninstaller {
  kNone,
  kEachFile,     // each file it installed, then each folder, deepest first
  kWholeFolder,  // RMDir /r of the folder
};

// The script of the NSIS installer; with an uninstaller, the installer
// registers the product under HKLM, as ours does.
void WriteNsisScript(const fs::path& script, const fs::path& payload, const fs::path& output,
                     NsisUninstaller uninstaller) {
  std::ofstream out(script);
  out << "Unicode true\nSetCompressor /SOLID lzma\nSetCompressorDictSize 8\n"
         "SilentInstall silent\nSilentUnInstall silent\nRequestExecutionLevel admin\n"
         "Name \"Kel Bench\"\nOutFile \""
      << output.string() << "\"\nInstallDir \"C:\\kel-bench\"\nSection\n  SetOutPath \"$INSTDIR\"\n"
      << "  File /r \"" << payload.string() << "/*\"\n";
  if (uninstaller != NsisUninstaller::kNone) {
    out << "  WriteUninstaller \"$INSTDIR\\uninstall.exe\"\n"
        << "  WriteRegStr HKLM \"" << kNsisKey << "\" \"DisplayName\" \"Kel Bench\"\n"
        << "  WriteRegStr HKLM \"" << kNsisKey << "\" \"UninstallString\" '\"$INSTDIR\\uninstall.exe\"'\n"
        << "  WriteRegStr HKLM \"" << kNsisKey << "\" \"InstallLocation\" \"$INSTDIR\"\n"
        << "SectionEnd\nSection \"Uninstall\"\n";
  }
  if (uninstaller == NsisUninstaller::kWholeFolder) {
    out << "  DeleteRegKey HKLM \"" << kNsisKey << "\"\n  RMDir /r \"$INSTDIR\"\n";
  }
  if (uninstaller == NsisUninstaller::kEachFile) {
    std::vector<fs::path> folders;
    for (const auto& entry : fs::recursive_directory_iterator(payload)) {
      fs::path relative = fs::relative(entry.path(), payload);
      if (entry.is_directory()) {
        folders.push_back(relative);
      } else {
        out << "  Delete \"$INSTDIR\\" << NsisPath(relative) << "\"\n";
      }
    }
    std::sort(folders.begin(), folders.end(), [](const fs::path& a, const fs::path& b) {
      return a.generic_string().size() > b.generic_string().size();  // a child is longer than its parent
    });
    for (const fs::path& folder : folders) out << "  RMDir \"$INSTDIR\\" << NsisPath(folder) << "\"\n";
    out << "  Delete \"$INSTDIR\\uninstall.exe\"\n  DeleteRegKey HKLM \"" << kNsisKey
        << "\"\n  RMDir \"$INSTDIR\"\n";
  }
  out << "SectionEnd\n";
  if (!out) kelbench::Fail(kBench, script.string() + ": cannot write");
}

// A payload written and both packages of it built, in a new folder.
// With registered, also Whole: the NSIS installer whose uninstaller removes
// the folder with RMDir /r.
struct Case {
  fs::path Folder, Source, Ours, Nsis, Whole, OursTarget, NsisTarget, WholeTarget;
  kelbench::PayloadSummary Summary;
};

Case Prepare(const Builds& builds, const kelbench::PeerPayload& payload, const fs::path& scratch,
             bool registered) {
  Case c;
  c.Folder = scratch / "case";
  c.Source = c.Folder / "payload";
  c.Ours = c.Folder / "ours.exe";
  c.Nsis = c.Folder / "nsis.exe";
  c.Whole = c.Folder / "nsis-whole.exe";
  c.OursTarget = c.Folder / "installed-ours";
  c.NsisTarget = c.Folder / "installed-nsis";
  c.WholeTarget = c.Folder / "installed-nsis-whole";
  Remove(c.Folder);
  c.Summary = payload.Write(c.Source);
  std::vector<std::string> build = {KEL_BENCH_KELPACK, "build", "-o", c.Ours.string(), "--engine",
                                    builds.Engine.string(), "--loader", builds.Loader.string(),
                                    "--no-progress", "--threads", kelbench::BuildThreads()};
  if (registered) {
    build.insert(build.end(), {"--product-code", kProductCode, "--product-name", "Kel Bench",
                               "--product-version", "1.0.0"});
  } else {
    // Files only, as the NSIS script without an uninstaller (every package
    // is a product unless told, and one of the default names' derived code
    // would update whatever package of those names the prefix registered).
    build.push_back("--no-register");
  }
  build.push_back(c.Source.string());
  if (!kelbench::Run(build)) kelbench::Fail(kBench, c.Ours.string() + ": kelpack build failed");
  std::vector<std::pair<fs::path, NsisUninstaller>> nsis = {
      {c.Nsis, registered ? NsisUninstaller::kEachFile : NsisUninstaller::kNone}};
  if (registered) nsis.emplace_back(c.Whole, NsisUninstaller::kWholeFolder);
  for (const auto& [output, uninstaller] : nsis) {
    fs::path script = output;
    script.replace_extension(".nsi");
    WriteNsisScript(script, c.Source, output, uninstaller);
    if (!kelbench::Run({"makensis", "-V1", script.string()})) {
      kelbench::Fail(kBench, script.string() + ": makensis failed");
    }
  }
  return c;
}

void PrintSizes(const fs::path& ours, const fs::path& nsis) {
  uint64_t a = fs::file_size(ours), b = fs::file_size(nsis);
  std::printf("  package size: ours %llu bytes, NSIS %llu bytes; ours / NSIS %.4f\n",
              static_cast<unsigned long long>(a), static_cast<unsigned long long>(b),
              static_cast<double>(a) / static_cast<double>(b));
}

// The installs of files only.
void MeasureInstall(const Builds& builds, const kelbench::PeerPayload& payload, const fs::path& scratch) {
  const Case c = Prepare(builds, payload, scratch, false);
  WineProgram a{{c.Ours.string(), "/quiet", "/target:" + kelbench::WinePath(c.OursTarget)},
                [=] { Remove(c.OursTarget); }};
  a.AfterEach = [=] { kelbench::CheckSameFiles(c.Source, c.OursTarget, {}, kBench); };
  WineProgram b{{c.Nsis.string(), "/S", "/D=" + kelbench::WinePath(c.NsisTarget)},
                [=] { Remove(c.NsisTarget); }};
  b.AfterEach = [=] { kelbench::CheckSameFiles(c.Source, c.NsisTarget, {}, kBench); };
  kelbench::MeasureInterleaved({&a, &b}, kWarmUps, kelbench::Rounds());
  char what[160];
  std::snprintf(what, sizeof what, "install, %s (%d files, %.1f MiB)", payload.Name.c_str(), c.Summary.Files,
                static_cast<double>(c.Summary.Bytes) / (1 << 20));
  kelbench::ReportPairs(what, "NSIS", a.Times, b.Times);
  PrintSizes(c.Ours, c.Nsis);
  Remove(c.Folder);
}

// True when the key is absent from the prefix's registry (reg query fails).
bool KeyAbsent(const std::string& key) {
  return !kelbench::Run({KEL_BENCH_WINE_RUN, "reg", "query", key});
}

// The uninstaller's copy removes the registration after the folder: the next
// install must not find it, or it would be an update.
void WaitKeyAbsent(const std::string& key) {
  for (int i = 0; i < 600; ++i) {
    if (KeyAbsent(key)) return;
  }
  kelbench::Fail(kBench, key + ": still registered after the uninstall");
}

// A registered product: install with the uninstaller, then uninstall.
void MeasureRegistered(const Builds& builds, const kelbench::PeerPayload& payload, const fs::path& scratch) {
  const Case c = Prepare(builds, payload, scratch, true);
  const std::string oursKey =
      std::string("HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\") + kProductCode;
  const std::string nsisKey = std::string("HKLM\\") + kNsisKey;
  // A registration that an interrupted run left would make the first install an update.
  for (const std::string& key : {oursKey, nsisKey}) {
    if (!KeyAbsent(key)) kelbench::Run({KEL_BENCH_WINE_RUN, "reg", "delete", key, "/f"});
  }
  auto gone = [](fs::path target) { return [target] { return !fs::exists(target); }; };
  WineProgram oi{{c.Ours.string(), "/quiet", "/target:" + kelbench::WinePath(c.OursTarget)},
                 [=] { Remove(c.OursTarget); }};
  oi.AfterEach = [=] {
    kelbench::CheckSameFiles(c.Source, c.OursTarget, {"uninstall.exe", "uninstall.kel"}, kBench);
  };
  WineProgram ou{{(c.OursTarget / "uninstall.exe").string(), "/uninstall", "/quiet"}};
  ou.Finished = gone(c.OursTarget);
  ou.AfterEach = [=] { WaitKeyAbsent(oursKey); };
  WineProgram ni{{c.Nsis.string(), "/S", "/D=" + kelbench::WinePath(c.NsisTarget)},
                 [=] { Remove(c.NsisTarget); }};
  ni.AfterEach = [=] { kelbench::CheckSameFiles(c.Source, c.NsisTarget, {"uninstall.exe"}, kBench); };
  WineProgram nu{{(c.NsisTarget / "uninstall.exe").string(), "/S"}};
  nu.Finished = gone(c.NsisTarget);
  nu.AfterEach = [=] { WaitKeyAbsent(nsisKey); };
  WineProgram wi{{c.Whole.string(), "/S", "/D=" + kelbench::WinePath(c.WholeTarget)},
                 [=] { Remove(c.WholeTarget); }};
  wi.AfterEach = [=] { kelbench::CheckSameFiles(c.Source, c.WholeTarget, {"uninstall.exe"}, kBench); };
  WineProgram wu{{(c.WholeTarget / "uninstall.exe").string(), "/S"}};
  wu.Finished = gone(c.WholeTarget);
  wu.AfterEach = [=] { WaitKeyAbsent(nsisKey); };
  kelbench::MeasureInterleaved({&oi, &ou, &ni, &nu, &wi, &wu}, kWarmUps, kelbench::Rounds());
  const std::string what = payload.Name + " (" + std::to_string(c.Summary.Files) + " files)";
  kelbench::ReportPairs("install with the uninstaller and the registration, " + what, "NSIS", oi.Times,
                        ni.Times);
  kelbench::ReportPairs("uninstall by the installed uninstaller, until the target is gone, " + what, "NSIS",
                        ou.Times, nu.Times);
  kelbench::ReportPairs("  the same against NSIS's uninstaller of RMDir /r", "NSIS RMDir /r", ou.Times,
                        wu.Times);
  PrintSizes(c.Ours, c.Nsis);
  Remove(c.Folder);
}

}  // namespace

int main(int argc, char** argv) {
  if (!kelbench::HavePeer(kBench, "makensis", "nsis", "NSIS")) return 0;
  const fs::path windows = KEL_BENCH_WINDOWS_BUILD;
  Builds builds{windows / "loader" / "kel-loader.exe", windows / "engine" / "sample-engine.dll"};
  for (const fs::path& p : {builds.Loader, builds.Engine}) {
    if (!kelbench::Require(p)) return 1;
  }
  const fs::path scratch = KEL_BENCH_SCRATCH;
  Remove(scratch);
  fs::create_directories(scratch);
  std::printf("%s: under Wine, %d interleaved pairs after %d unmeasured, every install checked byte for "
              "byte; NSIS with SetCompressor /SOLID lzma, SetCompressorDictSize 8, SilentInstall silent; "
              "ours --preset 6 (the default), 8 MiB dictionary%s\n",
              kBench, kelbench::Rounds(), kWarmUps,
              kelbench::LargeCases() ? "" : "; the 256 MiB payload with KEL_BENCH_LARGE=1");
  for (const kelbench::PeerPayload* payload :
       {&kelbench::kRealLike, &kelbench::kLargeParts, &kelbench::kSmallFiles, &kelbench::kOneFolder1000,
        &kelbench::kOneFolder4000, &kelbench::kOneFolder8000}) {
    if (!kelbench::Selected(argc, argv, payload->Key, payload->Large)) continue;
    MeasureInstall(builds, *payload, scratch);
    std::fflush(stdout);
  }
  if (kelbench::Selected(argc, argv, "registered-20000", false)) {
    MeasureRegistered(builds, kelbench::kSmallFiles, scratch);
  }
  Remove(scratch);
  return 0;
}
