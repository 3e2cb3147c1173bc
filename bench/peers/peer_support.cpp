/*
 * Holds the peer comparisons' payload table, environment settings, case selection, check of
 * installed trees and ratio printing. Each payload pairs a key with a lambda around one of the
 * generators, so nothing is written until a benchmark calls Write. Errors in the tree check go to
 * Fail, which ends the process, so CheckSameFiles returns only when the trees agree. ReportPairs
 * expects two lists of times in which the same index means the same round.
 */
#include "peer_support.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "wine_runs.h"

namespace kelbench {

namespace fs = std::filesystem;

// 25u << 20 is 26,214,400 bytes, and WriteRealLike trims its last file so that the total comes to
// exactly that.
const PeerPayload kRealLike = {"real-25m", "25 MiB of real-like files", false,
                               [](const fs::path& f) { return WriteRealLike(f, 25u << 20); }};
const PeerPayload kLargeParts = {"parts-256m", "256 MiB in 64 files", true,
                                 [](const fs::path& f) { return WriteLargeParts(f, 64); }};
const PeerPayload kSmallFiles = {"small-20000", "20,000 files of 1-8 KiB in 220 folders", false,
                                 [](const fs::path& f) { return WriteSmallFiles(f, 20000, 220); }};
const PeerPayload kOneFolder1000 = {"folder-1000", "1,000 files in one folder", false,
                                    [](const fs::path& f) { return WriteSmallFiles(f, 1000, 1); }};
const PeerPayload kOneFolder4000 = {"folder-4000", "4,000 files in one folder", false,
                                    [](const fs::path& f) { return WriteSmallFiles(f, 4000, 1); }};
const PeerPayload kOneFolder8000 = {"folder-8000", "8,000 files in one folder", false,
                                    [](const fs::path& f) { return WriteSmallFiles(f, 8000, 1); }};

int Rounds() {
  const char* text = std::getenv("KEL_BENCH_ROUNDS");
  // atoi gives 0 for text that does not start with a number, so unset, "abc", "0" and "-2" all end
  // up at the default, while "5" gives 5.
  int rounds = text != nullptr ? std::atoi(text) : 0;
  return rounds > 0 ? rounds : 3;
}

std::string BuildThreads() {
  const char* text = std::getenv("KEL_BENCH_THREADS");
  int threads = text != nullptr ? std::atoi(text) : 0;
  return std::to_string(threads > 0 ? threads : 8);
}

bool LargeCases() {
  const char* text = std::getenv("KEL_BENCH_LARGE");
  return text != nullptr && std::strcmp(text, "1") == 0;
}

bool Selected(int argc, char** argv, const std::string& key, bool large) {
  if (argc <= 1) return !large || LargeCases();
  for (int i = 1; i < argc; ++i) {
    // A large case named here runs whatever KEL_BENCH_LARGE says, because `large` is only looked
    // at when there are no arguments.
    if (key == argv[i]) return true;
  }
  return false;
}

bool HavePeer(const char* bench, const char* command, const char* package, const char* peer) {
  std::string probe = std::string("command -v ") + command + " >/dev/null 2>&1";
  if (std::system(probe.c_str()) == 0) return true;
  std::printf("%s: no %s on PATH (Debian's package %s, which scripts/bootstrap installs where this "
              "Debian has it): the comparison against %s is skipped\n",
              bench, command, package, peer);
  return false;
}

[[noreturn]] void Fail(const char* bench, const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", bench, what.c_str());
  std::exit(1);
}

namespace {

std::set<std::string> FilesUnder(const fs::path& folder, const char* who) {
  std::set<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    // Only files are recorded, so an empty folder on either side does not affect the comparison.
    if (entry.is_directory()) continue;
    if (!entry.is_regular_file()) {
      Fail(who, entry.path().string() + ": neither a file nor a folder");
    }
    files.insert(fs::relative(entry.path(), folder).generic_string());
  }
  return files;
}

bool SameBytes(const fs::path& a, const fs::path& b) {
  std::error_code error;
  // A failed file_size returns the same maximum value for either path, so if both fail the sizes
  // match and only the error check makes this false.
  if (fs::file_size(a, error) != fs::file_size(b, error) || error) return false;
  std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
  static char one[1 << 16], two[1 << 16];
  for (;;) {
    x.read(one, sizeof one);
    y.read(two, sizeof two);
    if (x.gcount() != y.gcount() || std::memcmp(one, two, static_cast<size_t>(x.gcount())) != 0) {
      return false;
    }
    // A short block means the end of both files, as their sizes are equal. A file of exactly
    // 65,536 bytes takes a second pass, which reads and compares 0 bytes and returns true here.
    if (x.gcount() < static_cast<std::streamsize>(sizeof one)) return true;
  }
}

}  // namespace

void CheckSameFiles(const fs::path& payload, const fs::path& installed, const std::set<std::string>& extras,
                    const char* who) {
  // Checked first because the directory iterator in FilesUnder throws on a folder that does not
  // exist.
  if (!fs::is_directory(installed)) Fail(who, installed.string() + ": no folder installed");
  std::set<std::string> expected = FilesUnder(payload, who), found = FilesUnder(installed, who);
  for (const std::string& name : found) {
    // Extras are permitted, not required: one that was not installed passes unnoticed.
    if (expected.count(name) == 0 && extras.count(name) == 0) {
      Fail(who, (installed / name).string() + ": installed, yet not in the payload");
    }
  }
  for (const std::string& name : expected) {
    if (found.count(name) == 0) Fail(who, (installed / name).string() + ": missing");
    if (!SameBytes(payload / name, installed / name)) {
      Fail(who, (installed / name).string() + ": differs from " + (payload / name).string());
    }
  }
}

void ReportPairs(const std::string& what, const char* peer, const std::vector<double>& ours,
                 const std::vector<double>& theirs) {
  std::vector<double> ratios;
  std::string list;
  for (size_t i = 0; i < ours.size() && i < theirs.size(); ++i) {
    // Below 1 means ours was faster: 800 ms against 1000 ms gives 0.800.
    ratios.push_back(ours[i] / theirs[i]);
    char one[32];
    std::snprintf(one, sizeof one, " %.3f", ratios.back());
    list += one;
  }
  std::printf("%s: ours %.0f ms, %s %.0f ms (medians of %zu)\n", what.c_str(), Median(ours), peer,
              Median(theirs), ours.size());
  // The median of the ratios can differ from the ratio of the medians: 100, 200, 300 against 300,
  // 100, 200 has equal medians, yet the ratios 0.333, 2 and 1.5 have the median 1.5.
  std::printf("  time ours / %s per pair:%s; median %.3f\n", peer, list.c_str(), Median(ratios));
}

}  // namespace kelbench
