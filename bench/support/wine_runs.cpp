/*
 * Runs commands through the shell and times programs under Wine. MeasureInterleaved takes the
 * programs in turn and calls TimedRun, which invokes their hooks and leaves quoting and output
 * capture to Run. Times and Outputs grow together, one entry per measured run, and are not
 * cleared, so a second measurement appends to the first.
 */
#include "wine_runs.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace kelbench {

namespace {

// One run under Wine in milliseconds, the shell's share included (the same
// for every program).
double TimedRun(WineProgram* program, std::string* output) {
  std::vector<std::string> words = {KEL_BENCH_WINE_RUN};
  words.insert(words.end(), program->Command.begin(), program->Command.end());
  if (program->BeforeEach) program->BeforeEach();
  auto start = std::chrono::steady_clock::now();
  bool ok = Run(words, output);
  if (!ok) {
    std::fprintf(stderr, "bench: %s did not end with 0 under Wine\n", program->Command[0].c_str());
    std::exit(1);
  }
  if (program->Finished) {
    // Bounded, so that work that never ends fails the benchmark instead of hanging it.
    const auto limit = start + std::chrono::minutes(10);
    while (!program->Finished()) {
      if (std::chrono::steady_clock::now() > limit) {
        std::fprintf(stderr, "bench: %s did not finish its work within 10 minutes\n",
                     program->Command[0].c_str());
        std::exit(1);
      }
      // The polling step limits precision: the measured time can exceed the real end of the work
      // by about 5 ms.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  auto end = std::chrono::steady_clock::now();
  if (program->AfterEach) program->AfterEach();
  return std::chrono::duration<double, std::milli>(end - start).count();
}

}  // namespace

bool Run(const std::vector<std::string>& words, std::string* output) {
  std::string command;
  for (const std::string& w : words) {
    command += '\'';
    // Nothing can be escaped inside single quotes, so a quote closes the string, adds \' and
    // reopens it: it's becomes 'it'\''s'.
    for (char c : w) command += c == '\'' ? std::string("'\\''") : std::string(1, c);
    command += "' ";
  }
  if (output == nullptr) {
    command += ">/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
  }
  command += "2>/dev/null";
  // Callers reuse one string across runs, so the previous run's text must go before anything is
  // appended.
  output->clear();
  std::FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return false;
  char block[4096];
  for (size_t got; (got = std::fread(block, 1, sizeof(block), pipe)) > 0;)
    output->append(block, got);
  return pclose(pipe) == 0;
}

std::string WinePath(const std::filesystem::path& path) {
  // Made absolute first, since the drive prefix needs a path from the root: /tmp/a becomes
  // Z:\tmp\a.
  std::string windows = "Z:" + std::filesystem::absolute(path).string();
  std::replace(windows.begin(), windows.end(), '/', '\\');
  return windows;
}

bool Require(const std::filesystem::path& path) {
  if (std::filesystem::exists(path)) return true;
  std::fprintf(stderr, "bench: missing %s (build the Windows configuration first)\n", path.c_str());
  return false;
}

double Median(std::vector<double> values) {
  // Sorts its own copy, so the caller's times stay in round order.
  std::sort(values.begin(), values.end());
  size_t n = values.size();
  // Needs at least one value, as n / 2 - 1 wraps around for n = 0. Four values average the sorted
  // indices 1 and 2.
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void MeasureInterleaved(std::vector<WineProgram*> programs, int warmUps, int runs) {
  Run({KEL_BENCH_WINE_RUN});
  std::string output;
  for (int i = 0; i < warmUps; ++i) {
    // Warm-ups go through the same hooks and the same exit on failure; only their time and output
    // are dropped.
    for (WineProgram* program : programs) TimedRun(program, &output);
  }
  for (int i = 0; i < runs; ++i) {
    for (WineProgram* program : programs) {
      program->Times.push_back(TimedRun(program, &output));
      program->Outputs.push_back(output);
    }
  }
}

}  // namespace kelbench
