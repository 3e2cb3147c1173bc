// The steps' description (kel/package_steps.h), which an engine reads from
// any package: every field the parser hands out lies inside the input, and
// every text it passed expands (it checked the placeholders once, so an
// engine never meets a refusal half-way through its plan).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>

#include "kel/package_steps.h"

namespace {

struct Input {
  const char* Begin;
  const char* End;
};

void Check(const Input& in, StepText text, bool expands) {
  if (text.Bytes != 0 && (text.Data < in.Begin || text.Data + text.Bytes > in.End)) std::abort();
  if (!expands) return;
  static char out[StepFieldLimit * 8 + 1];
  StepPlaceholders values{"C:\\Program Files\\Kel", "Kel", "1.0", "Kel Co"};
  DWORD length = 0;
  DWORD result = ExpandStepText(text, &values, out, sizeof(out), &length);
  if (result != ERROR_SUCCESS) std::abort();
}

void CheckList(const Input& in, StepText list, DWORD count) {
  Check(in, list, false);
  StepText item{};
  for (DWORD i = 0; i < count; ++i) {
    if (!StepListItem(list, i, &item)) std::abort();
    Check(in, item, true);
  }
}

DWORD Visit(void* context, const PackageStep* step) {
  const Input& in = *static_cast<const Input*>(context);
  switch (step->Kind) {
    case StepKind::Shortcut: {
      const ShortcutStep& s = step->Shortcut;
      for (StepText t : {s.Folder, s.Name, s.Target, s.Icon}) Check(in, t, false);
      for (StepText t : {s.Arguments, s.WorkingFolder, s.Description, s.AppId}) Check(in, t, true);
      break;
    }
    case StepKind::Registry: {
      const RegistryStep& r = step->Registry;
      Check(in, r.Key, true);
      Check(in, r.Name, true);
      if (r.Type == StepValueType::MultiString) {
        CheckList(in, r.Value, r.ItemCount);
      } else if (r.Type == StepValueType::Binary) {
        static BYTE bytes[StepFieldLimit];
        DWORD count = 0;
        if (DecodeStepBinary(r.Value, bytes, sizeof(bytes), &count) != ERROR_SUCCESS) std::abort();
      } else if (r.Type == StepValueType::String || r.Type == StepValueType::ExpandString) {
        Check(in, r.Value, true);
      }
      break;
    }
    case StepKind::FileType: {
      const FileTypeStep& t = step->FileType;
      Check(in, t.ProgId, false);
      Check(in, t.Icon, false);
      Check(in, t.Description, true);
      Check(in, t.Command, true);
      CheckList(in, t.Extensions, t.ExtensionCount);
      break;
    }
    case StepKind::PathEntry:
      Check(in, step->Path.Folder, false);
      break;
  }
  return ERROR_SUCCESS;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1u << 20) return 0;
  Input in{reinterpret_cast<const char*>(data), reinterpret_cast<const char*>(data) + size};
  DWORD line = 0;
  ParsePackageSteps(data, static_cast<DWORD>(size), Visit, &in, &line);
  ExpandStepText(StepText{in.Begin, static_cast<DWORD>(size)}, nullptr, nullptr, 0, nullptr);
  return 0;
}
