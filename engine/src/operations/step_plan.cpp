// From a step of the package's description to its operation: the one place
// where placeholders are expanded and payload paths joined to the target.
#include "steps.h"

#include "kel/common.h"
#include "kel/manifest.h"

#include <initializer_list>

namespace {

// The largest expansion of one field: its bytes, with {app} standing for a
// path of StepPathChars characters a few times over.
constexpr DWORD ExpandedLimit = 4 * StepFieldLimit + 8 * StepPathChars;

const WCHAR kClasses[] = KEL_W("Software\\Classes\\");

DWORD Length(LPCWSTR text) {
  DWORD n = 0;
  while (text[n] != 0) ++n;
  return n;
}

DWORD Utf8ToWide(const char* text, DWORD bytes, WCHAR* out, DWORD room) {
  out[0] = 0;
  if (bytes == 0) return ERROR_SUCCESS;
  int chars = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, static_cast<int>(bytes), nullptr, 0);
  if (chars <= 0) return ERROR_INVALID_DATA;
  if (static_cast<DWORD>(chars) >= room) return ERROR_FILENAME_EXCED_RANGE;
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, static_cast<int>(bytes), out, chars);
  out[chars] = 0;
  return ERROR_SUCCESS;
}

// The field with its placeholders expanded, as UTF-8 into a new block of
// ExpandedLimit bytes (the caller releases it).
DWORD ExpandUtf8(StepText text, const StepContext& context, char** out, DWORD* bytes) {
  *out = static_cast<char*>(HeapAllocZero(ExpandedLimit));
  if (*out == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  DWORD result = ExpandStepText(text, &context.Values, *out, ExpandedLimit, bytes);
  if (result == ERROR_INSUFFICIENT_BUFFER) result = ERROR_FILENAME_EXCED_RANGE;
  return result;
}

DWORD Expand(StepText text, const StepContext& context, WCHAR* out, DWORD room) {
  out[0] = 0;
  char* utf8 = nullptr;
  DWORD bytes = 0;
  DWORD result = ExpandUtf8(text, context, &utf8, &bytes);
  if (result == ERROR_SUCCESS) result = Utf8ToWide(utf8, bytes, out, room);
  HeapRelease(utf8);
  return result;
}

DWORD Join(const StepContext& context, StepText path, WCHAR* out, DWORD room) {
  ManifestItem item = {};
  item.Path = path.Data;
  item.PathBytes = path.Bytes;
  return JoinManifestPath(context.Target, &item, out, static_cast<int>(room));
}


DWORD SetBytes(RegistryValueOp* op, DWORD type, const void* data, DWORD size) {
  op->Type = type;
  op->Data = static_cast<BYTE*>(HeapAllocZero(size + 2));
  if (op->Data == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  CopyBytes(op->Data, data, size);
  op->Size = size;
  return ERROR_SUCCESS;
}

DWORD SetText(RegistryValueOp* op, DWORD type, LPCWSTR text) {
  return SetBytes(op, type, text, (Length(text) + 1) * sizeof(WCHAR));
}

DWORD SetMultiString(RegistryValueOp* op, const RegistryStep& step, const StepContext& context) {
  // Each item and its terminator, then the list's own terminator.
  WCHAR* list = static_cast<WCHAR*>(HeapAllocZero(StepValueLimit + 2 * sizeof(WCHAR)));
  WCHAR* item = static_cast<WCHAR*>(HeapAllocZero(ExpandedLimit * sizeof(WCHAR)));
  DWORD result = list == nullptr || item == nullptr ? ERROR_NOT_ENOUGH_MEMORY : ERROR_SUCCESS;
  const DWORD room = StepValueLimit / sizeof(WCHAR);
  DWORD at = 0;
  for (DWORD i = 0; result == ERROR_SUCCESS && i < step.ItemCount; ++i) {
    StepText text = {};
    StepListItem(step.Value, i, &text);
    result = Expand(text, context, item, ExpandedLimit);
    DWORD length = result == ERROR_SUCCESS ? Length(item) : 0;
    if (result == ERROR_SUCCESS && at + length + 2 > room) result = ERROR_FILENAME_EXCED_RANGE;
    if (result == ERROR_SUCCESS) {
      CopyBytes(list + at, item, length * sizeof(WCHAR));
      at += length + 1;
    }
  }
  if (result == ERROR_SUCCESS) result = SetBytes(op, StepTypeMultiString, list, (at + 1) * sizeof(WCHAR));
  HeapRelease(item);
  HeapRelease(list);
  return result;
}

DWORD SetValue(RegistryValueOp* op, const RegistryStep& step, const StepContext& context) {
  switch (step.Type) {
    case StepValueType::Dword: {
      BYTE bytes[4];
      StoreU32(bytes, static_cast<uint32_t>(step.Number));
      return SetBytes(op, StepTypeDword, bytes, 4);
    }
    case StepValueType::Qword: {
      BYTE bytes[8];
      StoreU64(bytes, step.Number);
      return SetBytes(op, StepTypeQword, bytes, 8);
    }
    case StepValueType::Binary: {
      op->Type = StepTypeBinary;
      op->Data = static_cast<BYTE*>(HeapAllocZero(step.Value.Bytes / 2 + 2));
      if (op->Data == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
      return DecodeStepBinary(step.Value, op->Data, step.Value.Bytes / 2, &op->Size);
    }
    case StepValueType::MultiString:
      return SetMultiString(op, step, context);
    default:
      break;
  }
  WCHAR* text = static_cast<WCHAR*>(HeapAllocZero(ExpandedLimit * sizeof(WCHAR)));
  if (text == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  DWORD result = Expand(step.Value, context, text, ExpandedLimit);
  if (result == ERROR_SUCCESS) {
    result = SetText(op, step.Type == StepValueType::ExpandString ? StepTypeExpandString : StepTypeString, text);
  }
  HeapRelease(text);
  return result;
}

// One value of a file type under Software\Classes.
DWORD ClassValue(const StepContext& context, RegistryValueOp* op, LPCWSTR key, LPCWSTR sub, LPCWSTR name,
                 LPCWSTR text, RemoveRule rule) {
  op->Machine = !context.PerUser;
  op->View = context.View;
  op->Rule = rule;
  DWORD result = Concat(op->Key, StepKeyChars, kClasses, key, sub);
  if (result == ERROR_SUCCESS) result = Concat(op->Name, StepNameChars, name, KEL_W(""));
  if (result == ERROR_SUCCESS) result = SetText(op, StepTypeString, text);
  return result;
}

}  // namespace

void ReleaseRegistryValue(RegistryValueOp* op) {
  HeapRelease(op->Data);
  HeapRelease(op->OldData);
  op->Data = nullptr;
  op->OldData = nullptr;
  op->Size = 0;
  op->OldSize = 0;
}

void ReleaseFileType(FileTypeOp* op) {
  for (DWORD i = 0; op->Values != nullptr && i < op->Count; ++i) ReleaseRegistryValue(&op->Values[i]);
  HeapRelease(op->Values);
  op->Values = nullptr;
  op->Count = 0;
}

void ReleaseShortcut(ShortcutOp* op) {
  HeapRelease(op->Previous);
  op->Previous = nullptr;
  op->PreviousSize = 0;
}

DWORD PlanRegistryValue(const RegistryStep& step, const StepContext& context, RegistryValueOp* op) {
  op->Machine = step.Root == StepRoot::LocalMachine;
  op->View = context.View;
  op->Rule = step.RemoveAtUninstall ? RemoveRule::Ours : RemoveRule::Keep;
  DWORD result = Expand(step.Key, context, op->Key, StepKeyChars);
  if (result == ERROR_SUCCESS) result = Expand(step.Name, context, op->Name, StepNameChars);
  if (result == ERROR_SUCCESS) result = SetValue(op, step, context);
  if (result != ERROR_SUCCESS) ReleaseRegistryValue(op);
  return result;
}

DWORD PlanFileType(const FileTypeStep& step, const StepContext& context, FileTypeOp* op) {
  WCHAR* text = static_cast<WCHAR*>(HeapAllocZero(ExpandedLimit * sizeof(WCHAR)));
  WCHAR progId[StepProgIdLimit + 1];
  WCHAR extension[StepExtensionLimit + 2];
  const DWORD count = 1 + (step.Description.Bytes != 0 ? 1 : 0) + (step.Icon.Bytes != 0 ? 1 : 0) +
                      2 * step.ExtensionCount;
  DWORD result = text == nullptr ? ERROR_NOT_ENOUGH_MEMORY : Utf8ToWide(step.ProgId.Data, step.ProgId.Bytes, progId,
                                                                         StepProgIdLimit + 1);
  if (result == ERROR_SUCCESS) {
    op->Values = static_cast<RegistryValueOp*>(HeapAllocZero(SIZE_T{count} * sizeof(RegistryValueOp)));
    if (op->Values == nullptr) result = ERROR_NOT_ENOUGH_MEMORY;
  }
  DWORD n = 0;
  // The ProgID's values first and the extensions' last: an extension never
  // points at a ProgID that is not there yet, and undo takes them in reverse.
  if (result == ERROR_SUCCESS && step.Description.Bytes != 0) {
    result = Expand(step.Description, context, text, ExpandedLimit);
    if (result == ERROR_SUCCESS) result = ClassValue(context, &op->Values[n++], progId, KEL_W(""), KEL_W(""), text, RemoveRule::Ours);
  }
  if (result == ERROR_SUCCESS && step.Icon.Bytes != 0) {
    WCHAR index[8];
    DWORD at = 7;
    index[7] = 0;
    DWORD value = step.IconIndex;
    do {
      index[--at] = static_cast<WCHAR>(KEL_W('0') + value % 10);
      value /= 10;
    } while (value != 0);
    index[--at] = KEL_W(',');
    result = Join(context, step.Icon, text, StepPathChars);
    if (result == ERROR_SUCCESS) result = Concat(text, ExpandedLimit, text, index + at);
    if (result == ERROR_SUCCESS) {
      result = ClassValue(context, &op->Values[n++], progId, KEL_W("\\DefaultIcon"), KEL_W(""), text, RemoveRule::Ours);
    }
  }
  if (result == ERROR_SUCCESS) result = Expand(step.Command, context, text, ExpandedLimit);
  if (result == ERROR_SUCCESS) {
    result = ClassValue(context, &op->Values[n++], progId, KEL_W("\\shell\\open\\command"), KEL_W(""), text, RemoveRule::Ours);
  }
  for (DWORD i = 0; result == ERROR_SUCCESS && i < step.ExtensionCount; ++i) {
    StepText ext = {};
    StepListItem(step.Extensions, i, &ext);
    result = Utf8ToWide(ext.Data, ext.Bytes, extension, StepExtensionLimit + 2);
    if (result == ERROR_SUCCESS) {
      result = ClassValue(context, &op->Values[n++], extension, KEL_W("\\OpenWithProgids"), progId, KEL_W(""), RemoveRule::Ours);
    }
    // Another program's claim on the extension comes back when ours goes.
    if (result == ERROR_SUCCESS) {
      result = ClassValue(context, &op->Values[n++], extension, KEL_W(""), KEL_W(""), progId, RemoveRule::Restore);
    }
  }
  if (result == ERROR_SUCCESS) op->Count = n;
  if (result != ERROR_SUCCESS && op->Values != nullptr) {
    op->Count = count;
    ReleaseFileType(op);
  }
  HeapRelease(text);
  return result;
}

DWORD PlanPathEntry(const PathStep& step, const StepContext& context, PathEntryOp* op) {
  op->Machine = !context.PerUser;
  op->View = context.View;
  if (step.Folder.Bytes == 0) return Concat(op->Entry, StepPathChars, context.Target, KEL_W(""));
  return Join(context, step.Folder, op->Entry, StepPathChars);
}

DWORD PlanShortcut(const ShortcutStep& step, const StepContext& context, ShortcutOp* op) {
  op->Location = step.Location;
  op->PerUser = context.PerUser;
  op->IconIndex = step.IconIndex;
  char* folder = nullptr;
  DWORD bytes = 0;
  DWORD result = ExpandUtf8(step.Folder, context, &folder, &bytes);
  // The product's name may be anything; expanded, the folder must still be
  // one name inside Programs.
  if (result == ERROR_SUCCESS && bytes != 0) {
    for (DWORD i = 0; i < bytes; ++i) {
      if (folder[i] == '/') result = ERROR_INVALID_PARAMETER;
    }
    if (result == ERROR_SUCCESS && !IsSafeManifestPath(folder, bytes)) result = ERROR_INVALID_PARAMETER;
  }
  if (result == ERROR_SUCCESS) result = Utf8ToWide(folder, bytes, op->FolderName, StepNameChars);
  HeapRelease(folder);
  if (result == ERROR_SUCCESS) result = Utf8ToWide(step.Name.Data, step.Name.Bytes, op->Name, StepNameChars);
  if (result == ERROR_SUCCESS) result = Join(context, step.Target, op->Target, StepPathChars);
  if (result == ERROR_SUCCESS) result = Expand(step.Arguments, context, op->Arguments, StepPathChars);
  if (result == ERROR_SUCCESS) result = Expand(step.WorkingFolder, context, op->WorkingFolder, StepPathChars);
  if (result == ERROR_SUCCESS && op->WorkingFolder[0] == 0) {
    // The target's own folder, as Explorer gives a shortcut made by hand.
    DWORD end = 0;
    for (DWORD i = 0; op->Target[i] != 0; ++i) {
      if (op->Target[i] == ManifestPathSeparator) end = i;
    }
    CopyBytes(op->WorkingFolder, op->Target, end * sizeof(WCHAR));
    op->WorkingFolder[end] = 0;
  }
  if (result == ERROR_SUCCESS) {
    result = step.Icon.Bytes == 0 ? Concat(op->Icon, StepPathChars, op->Target, KEL_W(""))
                                  : Join(context, step.Icon, op->Icon, StepPathChars);
  }
  if (result == ERROR_SUCCESS) result = Expand(step.Description, context, op->Description, StepPathChars);
  if (result == ERROR_SUCCESS) result = Expand(step.AppId, context, op->AppId, StepNameChars);
  return result;
}

DWORD Concat(WCHAR* out, DWORD room, LPCWSTR a, LPCWSTR b, LPCWSTR c) {
  DWORD at = 0;
  for (LPCWSTR part : {a, b, c}) {
    for (DWORD i = 0; part[i] != 0; ++i) {
      if (at + 1 >= room) {
        out[0] = 0;
        return ERROR_FILENAME_EXCED_RANGE;
      }
      out[at++] = part[i];
    }
  }
  out[at] = 0;
  return ERROR_SUCCESS;
}
