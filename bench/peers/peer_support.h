// What both comparisons with a peer share: the payloads they give both sides,
// the rounds they measure, and the printing of a pair's ratios.
#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "payload_contents.h"

namespace kelbench {

// A payload both sides are given, by name, written into a new folder.
struct PeerPayload {
  std::string Key;   // what a benchmark's arguments name it by: "real-25m", ...
  std::string Name;  // as printed: "25 MiB of real-like files", ...
  bool Large;        // measured only with KEL_BENCH_LARGE=1
  PayloadSummary (*Write)(const std::filesystem::path& folder);
};

// The payloads of the comparisons: 25 MiB of real-like files, 256 MiB in 64
// files (large), 20,000 files of 1-8 KiB in 220 folders, and 1,000 / 4,000 /
// 8,000 files in one folder.
extern const PeerPayload kRealLike, kLargeParts, kSmallFiles, kOneFolder1000, kOneFolder4000,
    kOneFolder8000;

// The measured rounds (KEL_BENCH_ROUNDS, default 3) and whether the large
// payloads are measured (KEL_BENCH_LARGE=1; off by default: they add about
// 20 minutes to the two benchmarks).
int Rounds();
bool LargeCases();

// The threads kelpack build compresses on, as its --threads (the engine
// decodes on as many as the machine has processors): KEL_BENCH_THREADS,
// default 8.
std::string BuildThreads();

// Whether a benchmark run with these arguments measures `key`: without
// arguments every case but the large ones (unless KEL_BENCH_LARGE=1), else
// the cases named.
bool Selected(int argc, char** argv, const std::string& key, bool large);

// True when `command` is on PATH; otherwise prints that the comparison
// against `peer` is skipped (naming Debian's `package`) and returns false.
bool HavePeer(const char* bench, const char* command, const char* package, const char* peer);

// Ends the benchmark unless `installed` holds exactly the payload's files,
// each byte for byte the same, and besides them only `extras` (relative
// paths with '/').
void CheckSameFiles(const std::filesystem::path& payload, const std::filesystem::path& installed,
                    const std::set<std::string>& extras, const char* who);

// One line per pair and the medians: "what: ours M ms, PEER N ms (medians of
// R); ours / PEER per pair: a b c; median of the pairs' ratios X".
void ReportPairs(const std::string& what, const char* peer, const std::vector<double>& ours,
                 const std::vector<double>& theirs);

[[noreturn]] void Fail(const char* bench, const std::string& what);

}  // namespace kelbench
