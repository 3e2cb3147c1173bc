// Runs the steps' operations in the prefix, as the engine's plan runs them,
// for tests/e2e/cases/steps.sh to check with tools of their own (lnkinfo,
// reg query):
//   kel-e2e-steps apply STEPS TARGET user|machine 32|64 RECORD
//   kel-e2e-steps undo RECORD
//   kel-e2e-steps remove RECORD
// apply plans every step of the description STEPS for the installation
// folder TARGET and applies them in order, writing each operation's line to
// RECORD before it runs (as a journal does) and again once it ran; a failure
// undoes, in reverse, what it applied and the operation that failed.
// undo and remove run from RECORD alone, last line first, as a recovery and
// the uninstaller do. Exit code 0, or the first failure's code.
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "steps.h"

namespace {

std::string ReadFile(const char* path) {
  std::string text;
  FILE* f = std::fopen(path, "rb");
  if (f == nullptr) return text;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
  std::fclose(f);
  return text;
}

DWORD Run(StepOp* op, bool undo, bool remove) {
  return undo ? UndoStepOp(*op) : remove ? RemoveStepOp(*op) : ApplyStepOp(op);
}

struct Planner {
  StepContext Context;
  std::vector<StepOp*> Plan;
};

DWORD PlanStep(void* context, const PackageStep* step) {
  auto* planner = static_cast<Planner*>(context);
  StepOp* op = nullptr;
  DWORD result = PlanStepOp(*step, planner->Context, &op);
  if (result != ERROR_SUCCESS) {
    std::fprintf(stderr, "kel-e2e-steps: line %lu: plan: error %lu\n", step->Line, result);
    return result;
  }
  planner->Plan.push_back(op);
  return ERROR_SUCCESS;
}

int Apply(char** argv) {
  const std::string steps = ReadFile(argv[2]);
  WCHAR target[MAX_PATH];
  MultiByteToWideChar(CP_ACP, 0, argv[3], -1, target, MAX_PATH);
  Planner planner;
  planner.Context = StepContext{target, {argv[3], "Kel Steps", "1.0", "Kel Test Co"},
                                std::string(argv[4]) == "user", std::string(argv[5]) == "64" ? StepView64 : 0};
  DWORD result = ParsePackageSteps(reinterpret_cast<const BYTE*>(steps.data()), static_cast<DWORD>(steps.size()),
                                   PlanStep, &planner);
  if (result != ERROR_SUCCESS) {
    std::fprintf(stderr, "kel-e2e-steps: %s: error %lu\n", argv[2], result);
    return static_cast<int>(result);
  }
  // Each operation's line stands in the record before it runs, as a
  // journal's does, and again once it ran, with what it made.
  std::vector<std::string> lines;
  auto write = [&](StepOp* op) {
    StepLine line = {};
    DWORD formatted = FormatStepOp(*op, &line);
    if (formatted == ERROR_SUCCESS) lines.back().assign(line.Data, line.Size);
    ReleaseStepLine(&line);
    std::string record;
    for (const std::string& l : lines) record += l + "\n";
    FILE* f = std::fopen(argv[6], "wb");
    if (f != nullptr) {
      std::fwrite(record.data(), 1, record.size(), f);
      std::fclose(f);
    }
    return formatted;
  };
  size_t applied = 0;
  for (; applied < planner.Plan.size(); ++applied) {
    lines.emplace_back();
    result = PrepareStepOp(planner.Plan[applied]);
    if (result == ERROR_SUCCESS) result = write(planner.Plan[applied]);
    if (result == ERROR_SUCCESS) result = Run(planner.Plan[applied], false, false);
    if (result != ERROR_SUCCESS) {
      std::fprintf(stderr, "kel-e2e-steps: step %zu: apply: error %lu\n", applied + 1, result);
      // Its line stays: the undo of a line whose operation did not take
      // place must leave everything as it stands.
      ++applied;
      break;
    }
    result = write(planner.Plan[applied]);
    if (result != ERROR_SUCCESS) break;
  }
  if (result != ERROR_SUCCESS) {
    while (applied-- > 0) Run(planner.Plan[applied], true, false);
  }
  std::printf("applied %zu of %zu\n", result == ERROR_SUCCESS ? planner.Plan.size() : applied,
              planner.Plan.size());
  return static_cast<int>(result);
}

int FromRecord(char** argv, bool undo) {
  const std::string record = ReadFile(argv[2]);
  std::vector<StepOp*> ops;
  for (size_t at = 0; at < record.size();) {
    size_t end = record.find('\n', at);
    if (end == std::string::npos) end = record.size();
    StepOp* op = nullptr;
    const std::string line = record.substr(at, end - at);
    DWORD parsed = ParseStepOp(line.data(), static_cast<DWORD>(line.size()), &op);
    if (parsed != ERROR_SUCCESS) {
      std::fprintf(stderr, "kel-e2e-steps: %s: a line that is no operation\n", argv[2]);
      return static_cast<int>(parsed);
    }
    ops.push_back(op);
    at = end + 1;
  }
  DWORD result = ERROR_SUCCESS;
  for (size_t i = ops.size(); i-- > 0;) {
    DWORD one = Run(ops[i], undo, !undo);
    if (one != ERROR_SUCCESS) std::fprintf(stderr, "kel-e2e-steps: line %zu: error %lu\n", i + 1, one);
    if (result == ERROR_SUCCESS) result = one;
  }
  return static_cast<int>(result);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "apply" && argc == 7) return Apply(argv);
  if ((command == "undo" || command == "remove") && argc == 3) return FromRecord(argv, command == "undo");
  std::fprintf(stderr, "usage: kel-e2e-steps apply STEPS TARGET user|machine 32|64 RECORD | undo RECORD | remove RECORD\n");
  return 2;
}
