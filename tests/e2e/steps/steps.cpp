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

struct Applied {
  StepKind Kind;
  RegistryValueOp Value;
  FileTypeOp Type;
  PathEntryOp Path;
  ShortcutOp Shortcut;
};

DWORD Run(Applied* op, bool undo, bool remove) {
  switch (op->Kind) {
    case StepKind::Registry:
      return undo ? UndoRegistryValue(op->Value) : remove ? RemoveRegistryValue(op->Value) : ApplyRegistryValue(&op->Value);
    case StepKind::FileType:
      return undo ? UndoFileType(op->Type) : remove ? RemoveFileType(op->Type) : ApplyFileType(&op->Type);
    case StepKind::PathEntry:
      return undo ? UndoPathEntry(op->Path) : remove ? RemovePathEntry(op->Path) : ApplyPathEntry(&op->Path);
    case StepKind::Shortcut:
      return undo ? UndoShortcut(op->Shortcut) : remove ? RemoveShortcut(op->Shortcut) : ApplyShortcut(&op->Shortcut);
  }
  return ERROR_INVALID_DATA;
}

DWORD Prepare(Applied* op) {
  switch (op->Kind) {
    case StepKind::Registry: return PrepareRegistryValue(&op->Value);
    case StepKind::FileType: return PrepareFileType(&op->Type);
    case StepKind::PathEntry: return PreparePathEntry(&op->Path);
    case StepKind::Shortcut: return PrepareShortcut(&op->Shortcut);
  }
  return ERROR_INVALID_DATA;
}

DWORD Format(const Applied& op, StepLine* line) {
  switch (op.Kind) {
    case StepKind::Registry: return FormatRegistryValue(op.Value, line);
    case StepKind::FileType: return FormatFileType(op.Type, line);
    case StepKind::PathEntry: return FormatPathEntry(op.Path, line);
    case StepKind::Shortcut: return FormatShortcut(op.Shortcut, line);
  }
  return ERROR_INVALID_DATA;
}

DWORD Parse(const std::string& line, Applied* op) {
  if (!StepLineKind(line.data(), static_cast<DWORD>(line.size()), &op->Kind)) return ERROR_INVALID_DATA;
  const DWORD bytes = static_cast<DWORD>(line.size());
  switch (op->Kind) {
    case StepKind::Registry: return ParseRegistryValue(line.data(), bytes, &op->Value);
    case StepKind::FileType: return ParseFileType(line.data(), bytes, &op->Type);
    case StepKind::PathEntry: return ParsePathEntry(line.data(), bytes, &op->Path);
    case StepKind::Shortcut: return ParseShortcut(line.data(), bytes, &op->Shortcut);
  }
  return ERROR_INVALID_DATA;
}

struct Planner {
  StepContext Context;
  std::vector<Applied*> Plan;
};

DWORD PlanStep(void* context, const PackageStep* step) {
  auto* planner = static_cast<Planner*>(context);
  auto* op = new Applied{};
  op->Kind = step->Kind;
  DWORD result = ERROR_INVALID_DATA;
  switch (step->Kind) {
    case StepKind::Registry: result = PlanRegistryValue(step->Registry, planner->Context, &op->Value); break;
    case StepKind::FileType: result = PlanFileType(step->FileType, planner->Context, &op->Type); break;
    case StepKind::PathEntry: result = PlanPathEntry(step->Path, planner->Context, &op->Path); break;
    case StepKind::Shortcut: result = PlanShortcut(step->Shortcut, planner->Context, &op->Shortcut); break;
  }
  if (result != ERROR_SUCCESS) {
    std::fprintf(stderr, "kel-e2e-steps: line %lu: plan: error %lu\n", step->Line, result);
    delete op;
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
  auto write = [&](Applied* op) {
    StepLine line = {};
    DWORD formatted = Format(*op, &line);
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
    result = Prepare(planner.Plan[applied]);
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
  std::vector<Applied*> ops;
  for (size_t at = 0; at < record.size();) {
    size_t end = record.find('\n', at);
    if (end == std::string::npos) end = record.size();
    auto* op = new Applied{};
    DWORD parsed = Parse(record.substr(at, end - at), op);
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
