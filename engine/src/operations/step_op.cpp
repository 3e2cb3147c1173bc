// A step's operation of whichever kind: the calls of its kind.
#include "steps.h"

#include "kel/common.h"

StepOp* NewStepOp(StepKind kind) {
  StepOp* step = static_cast<StepOp*>(HeapAllocZero(sizeof(StepOp)));
  if (step != nullptr) step->Kind = kind;
  return step;
}

void FreeStepOp(StepOp* step) {
  if (step == nullptr) return;
  ReleaseRegistryValue(&step->Value);
  ReleaseFileType(&step->Type);
  ReleaseShortcut(&step->Shortcut);
  HeapRelease(step);
}

DWORD PrepareStepOp(StepOp* op) {
  switch (op->Kind) {
    case StepKind::Registry: return PrepareRegistryValue(&op->Value);
    case StepKind::FileType: return PrepareFileType(&op->Type);
    case StepKind::PathEntry: return PreparePathEntry(&op->Path);
    case StepKind::Shortcut: return PrepareShortcut(&op->Shortcut);
  }
  return ERROR_INVALID_DATA;
}

DWORD ApplyStepOp(StepOp* op) {
  switch (op->Kind) {
    case StepKind::Registry: return ApplyRegistryValue(&op->Value);
    case StepKind::FileType: return ApplyFileType(&op->Type);
    case StepKind::PathEntry: return ApplyPathEntry(&op->Path);
    case StepKind::Shortcut: return ApplyShortcut(&op->Shortcut);
  }
  return ERROR_INVALID_DATA;
}

DWORD UndoStepOp(const StepOp& op) {
  switch (op.Kind) {
    case StepKind::Registry: return UndoRegistryValue(op.Value);
    case StepKind::FileType: return UndoFileType(op.Type);
    case StepKind::PathEntry: return UndoPathEntry(op.Path);
    case StepKind::Shortcut: return UndoShortcut(op.Shortcut);
  }
  return ERROR_INVALID_DATA;
}

DWORD RemoveStepOp(const StepOp& op) {
  switch (op.Kind) {
    case StepKind::Registry: return RemoveRegistryValue(op.Value);
    case StepKind::FileType: return RemoveFileType(op.Type);
    case StepKind::PathEntry: return RemovePathEntry(op.Path);
    case StepKind::Shortcut: return RemoveShortcut(op.Shortcut);
  }
  return ERROR_INVALID_DATA;
}

DWORD FormatStepOp(const StepOp& op, StepLine* line) {
  switch (op.Kind) {
    case StepKind::Registry: return FormatRegistryValue(op.Value, line);
    case StepKind::FileType: return FormatFileType(op.Type, line);
    case StepKind::PathEntry: return FormatPathEntry(op.Path, line);
    case StepKind::Shortcut: return FormatShortcut(op.Shortcut, line);
  }
  return ERROR_INVALID_DATA;
}

DWORD ParseStepOp(const char* line, DWORD bytes, StepOp** out) {
  *out = nullptr;
  StepKind kind;
  if (!StepLineKind(line, bytes, &kind)) return ERROR_INVALID_DATA;
  StepOp* op = NewStepOp(kind);
  if (op == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  DWORD result = ERROR_INVALID_DATA;
  switch (kind) {
    case StepKind::Registry: result = ParseRegistryValue(line, bytes, &op->Value); break;
    case StepKind::FileType: result = ParseFileType(line, bytes, &op->Type); break;
    case StepKind::PathEntry: result = ParsePathEntry(line, bytes, &op->Path); break;
    case StepKind::Shortcut: result = ParseShortcut(line, bytes, &op->Shortcut); break;
  }
  if (result != ERROR_SUCCESS) {
    FreeStepOp(op);
    return result;
  }
  *out = op;
  return ERROR_SUCCESS;
}

DWORD PlanStepOp(const PackageStep& step, const StepContext& context, StepOp** out) {
  *out = nullptr;
  StepOp* op = NewStepOp(step.Kind);
  if (op == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  DWORD result = ERROR_INVALID_DATA;
  switch (step.Kind) {
    case StepKind::Registry: result = PlanRegistryValue(step.Registry, context, &op->Value); break;
    case StepKind::FileType: result = PlanFileType(step.FileType, context, &op->Type); break;
    case StepKind::PathEntry: result = PlanPathEntry(step.Path, context, &op->Path); break;
    case StepKind::Shortcut: result = PlanShortcut(step.Shortcut, context, &op->Shortcut); break;
  }
  if (result != ERROR_SUCCESS) {
    FreeStepOp(op);
    return result;
  }
  *out = op;
  return ERROR_SUCCESS;
}
