// What the Loader's benchmarks share: Windows programs started under Wine
// from the host, timed from start to exit, interleaved so that Wine's own
// start-up and the machine's load weigh the same on every program measured.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace kelbench {

// Runs the words through the shell (quoted); true when the command ended
// with 0. Its standard output goes to *output, or is discarded without one;
// its standard error is discarded.
bool Run(const std::vector<std::string>& words, std::string* output = nullptr);

// The host path as a Windows program under Wine names it (drive Z:).
std::string WinePath(const std::filesystem::path& path);

// False, with a message, when a file of the Windows build is missing.
bool Require(const std::filesystem::path& path);

double Median(std::vector<double> values);

// A Windows program and its arguments, with the milliseconds of each run
// (and its standard output) measured so far. BeforeEach, when set, runs
// before every run, outside the measured time (removing what the last run
// wrote, say); AfterEach after it, outside the measured time as well
// (checking what it wrote). Finished, when set, is for a program that hands
// its work to another process and returns (an uninstaller that runs from a
// copy of itself): it is polled after the run, inside the measured time,
// until it is true.
struct WineProgram {
  explicit WineProgram(std::vector<std::string> command, std::function<void()> beforeEach = {})
      : Command(std::move(command)), BeforeEach(std::move(beforeEach)) {}
  std::vector<std::string> Command;
  std::function<void()> BeforeEach;
  std::function<void()> AfterEach;
  std::function<bool()> Finished;
  std::vector<double> Times;
  std::vector<std::string> Outputs;
};

// Creates the Wine prefix once, then runs every program `warmUps` times
// unmeasured and `runs` times measured, in turns: one run of each, then the
// next round. Ends the benchmark when a run does not end with 0.
void MeasureInterleaved(std::vector<WineProgram*> programs, int warmUps, int runs);

}  // namespace kelbench
