// The record lines of the steps' operations: what each kind's Undo and Remove
// need, and nothing a reader could turn into a path of its choosing without
// it being one the operation wrote (the record stands in the installation
// folder, where only an administrator, or the user of a per-user package,
// writes).
#include "steps.h"

#include "kel/common.h"

namespace {

constexpr DWORD RegistryFields = 11;  // a registry value's, after the kind
constexpr DWORD LineFieldsLimit = 4 + 2 * 256 * RegistryFields;
const char* const RuleWords[] = {"keep", "ours", "restore"};

DWORD Append(StepLine* line, const void* bytes, DWORD count) {
  if (count > 0xFFFFFFFFu - line->Size - 1) return ERROR_NOT_ENOUGH_MEMORY;
  if (line->Size + count + 1 > line->Capacity) {
    DWORD capacity = line->Capacity < 256 ? 256 : line->Capacity;
    while (capacity < line->Size + count + 1) capacity *= 2;
    char* grown = static_cast<char*>(HeapAllocZero(capacity));
    if (grown == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    if (line->Data != nullptr) CopyBytes(grown, line->Data, line->Size);
    HeapRelease(line->Data);
    line->Data = grown;
    line->Capacity = capacity;
  }
  CopyBytes(line->Data + line->Size, bytes, count);
  line->Size += count;
  line->Data[line->Size] = 0;
  return ERROR_SUCCESS;
}

DWORD Word(StepLine* line, const char* word) {
  DWORD n = 0;
  while (word[n] != 0) ++n;
  DWORD result = line->Size == 0 ? ERROR_SUCCESS : Append(line, "\t", 1);
  if (result == ERROR_SUCCESS) result = Append(line, word, n);
  return result;
}

DWORD Number(StepLine* line, uint64_t value) {
  char digits[21];
  DWORD count = 0;
  do {
    digits[20 - ++count] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  digits[20] = 0;
  return Word(line, digits + 20 - count);
}

DWORD Text(StepLine* line, LPCWSTR text) {
  DWORD result = Append(line, "\t", 1);
  int bytes = text[0] == 0 ? 0 : WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (result != ERROR_SUCCESS || bytes <= 1) return result;
  char* utf8 = static_cast<char*>(HeapAllocZero(static_cast<SIZE_T>(bytes)));
  if (utf8 == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  if (WideCharToMultiByte(CP_UTF8, 0, text, -1, utf8, bytes, nullptr, nullptr) != bytes) {
    result = FailedCallCode(ERROR_NO_UNICODE_TRANSLATION);
  }
  if (result == ERROR_SUCCESS) result = Append(line, utf8, static_cast<DWORD>(bytes - 1));
  HeapRelease(utf8);
  return result;
}

DWORD Hex(StepLine* line, const BYTE* bytes, DWORD count) {
  DWORD result = Append(line, "\t", 1);
  char pair[2];
  for (DWORD i = 0; result == ERROR_SUCCESS && i < count; ++i) {
    FormatHexBytes(bytes + i, 1, pair);
    result = Append(line, pair, 2);
  }
  return result;
}

struct Fields {
  StepText* Items;
  DWORD Count;
};

DWORD Split(const char* line, DWORD bytes, Fields* fields) {
  DWORD count = 1;
  for (DWORD i = 0; i < bytes; ++i) count += line[i] == '\t' ? 1 : 0;
  if (count > LineFieldsLimit) return ERROR_INVALID_DATA;
  fields->Items = static_cast<StepText*>(HeapAllocZero(SIZE_T{count} * sizeof(StepText)));
  if (fields->Items == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  fields->Count = 0;
  DWORD start = 0;
  for (DWORD i = 0; i <= bytes; ++i) {
    if (i < bytes && line[i] != '\t') continue;
    fields->Items[fields->Count++] = StepText{line + start, i - start};
    start = i + 1;
  }
  return ERROR_SUCCESS;
}

bool Is(StepText field, const char* word) {
  DWORD i = 0;
  for (; word[i] != 0; ++i) {
    if (i >= field.Bytes || field.Data[i] != word[i]) return false;
  }
  return i == field.Bytes;
}

bool ReadDword(StepText field, DWORD* value) {
  uint64_t v = 0;
  if (!StepDecimal(field, 0xFFFFFFFFu, &v)) return false;
  *value = static_cast<DWORD>(v);
  return true;
}

bool ReadFlag(StepText field, bool* value) {
  if (!Is(field, "0") && !Is(field, "1")) return false;
  *value = Is(field, "1");
  return true;
}

bool ReadText(StepText field, WCHAR* out, DWORD room) {
  out[0] = 0;
  if (field.Bytes == 0) return true;
  if (field.Bytes >= 0x7FFFFFFFu) return false;
  int chars = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, field.Data, static_cast<int>(field.Bytes), out,
                                  static_cast<int>(room - 1));
  if (chars <= 0) return false;
  out[chars] = 0;
  return true;
}

// Hexadecimal bytes into a new block (null for none).
bool ReadBytes(StepText field, BYTE** data, DWORD* size) {
  *data = nullptr;
  *size = 0;
  if (field.Bytes == 0) return true;
  if (field.Bytes / 2 > StepValueLimit) return false;
  *data = static_cast<BYTE*>(HeapAllocZero(field.Bytes / 2 + 2));
  return *data != nullptr && DecodeStepBinary(field, *data, field.Bytes / 2, size) == ERROR_SUCCESS;
}

DWORD FormatValueFields(const RegistryValueOp& op, StepLine* line) {
  DWORD result = Number(line, op.Machine ? 1 : 0);
  if (result == ERROR_SUCCESS) result = Number(line, op.View);
  if (result == ERROR_SUCCESS) result = Word(line, RuleWords[static_cast<DWORD>(op.Rule)]);
  if (result == ERROR_SUCCESS) result = Text(line, op.Key);
  if (result == ERROR_SUCCESS) result = Text(line, op.Name);
  if (result == ERROR_SUCCESS) result = Number(line, op.Type);
  if (result == ERROR_SUCCESS) result = Hex(line, op.Data, op.Size);
  if (result == ERROR_SUCCESS) result = Number(line, op.CreatedKeys);
  if (result == ERROR_SUCCESS) result = Number(line, op.Existed ? 1 : 0);
  if (result == ERROR_SUCCESS) result = Number(line, op.OldType);
  if (result == ERROR_SUCCESS) result = Hex(line, op.OldData, op.OldSize);
  return result;
}

bool ParseValueFields(const StepText* f, RegistryValueOp* op) {
  DWORD rule = 0;
  bool ruleFound = false;
  for (DWORD i = 0; i < 3; ++i) {
    if (Is(f[2], RuleWords[i])) {
      rule = i;
      ruleFound = true;
    }
  }
  op->Rule = static_cast<RemoveRule>(rule);
  return ReadFlag(f[0], &op->Machine) && ReadDword(f[1], &op->View) && (op->View == 0 || op->View == StepView64) &&
         ruleFound && ReadText(f[3], op->Key, StepKeyChars) && op->Key[0] != 0 &&
         ReadText(f[4], op->Name, StepNameChars) && ReadDword(f[5], &op->Type) &&
         ReadBytes(f[6], &op->Data, &op->Size) && ReadDword(f[7], &op->CreatedKeys) && ReadFlag(f[8], &op->Existed) &&
         ReadDword(f[9], &op->OldType) && ReadBytes(f[10], &op->OldData, &op->OldSize);
}

}  // namespace

void ReleaseStepLine(StepLine* line) {
  HeapRelease(line->Data);
  line->Data = nullptr;
  line->Size = 0;
  line->Capacity = 0;
}

bool StepLineKind(const char* line, DWORD bytes, StepKind* kind) {
  DWORD end = 0;
  while (end < bytes && line[end] != '\t') ++end;
  const StepKind kinds[] = {StepKind::Shortcut, StepKind::Registry, StepKind::FileType, StepKind::PathEntry};
  for (StepKind k : kinds) {
    if (Is(StepText{line, end}, StepKindWord(k))) {
      *kind = k;
      return true;
    }
  }
  return false;
}

DWORD FormatRegistryValue(const RegistryValueOp& op, StepLine* line) {
  DWORD result = Word(line, StepKindWord(StepKind::Registry));
  if (result == ERROR_SUCCESS) result = FormatValueFields(op, line);
  return result;
}

DWORD FormatFileType(const FileTypeOp& op, StepLine* line) {
  DWORD result = Word(line, StepKindWord(StepKind::FileType));
  if (result == ERROR_SUCCESS) result = Number(line, op.Count);
  for (DWORD i = 0; result == ERROR_SUCCESS && i < op.Count; ++i) result = FormatValueFields(op.Values[i], line);
  return result;
}

DWORD FormatPathEntry(const PathEntryOp& op, StepLine* line) {
  DWORD result = Word(line, StepKindWord(StepKind::PathEntry));
  if (result == ERROR_SUCCESS) result = Number(line, op.Machine ? 1 : 0);
  if (result == ERROR_SUCCESS) result = Number(line, op.View);
  if (result == ERROR_SUCCESS) result = Text(line, op.Entry);
  if (result == ERROR_SUCCESS) result = Number(line, op.Added ? 1 : 0);
  if (result == ERROR_SUCCESS) result = Number(line, op.CreatedValue ? 1 : 0);
  return result;
}

DWORD FormatShortcut(const ShortcutOp& op, StepLine* line) {
  DWORD result = Word(line, StepKindWord(StepKind::Shortcut));
  if (result == ERROR_SUCCESS) result = Text(line, op.Path);
  if (result == ERROR_SUCCESS) result = Text(line, op.Folder);
  if (result == ERROR_SUCCESS) result = Number(line, op.Size);
  if (result == ERROR_SUCCESS) result = Number(line, op.Time);
  if (result == ERROR_SUCCESS) result = Number(line, op.HadPrevious ? 1 : 0);
  if (result == ERROR_SUCCESS) result = Hex(line, op.Previous, op.PreviousSize);
  return result;
}

DWORD ParseRegistryValue(const char* line, DWORD bytes, RegistryValueOp* op) {
  Fields f = {};
  DWORD result = Split(line, bytes, &f);
  if (result == ERROR_SUCCESS && (f.Count != 1 + RegistryFields || !Is(f.Items[0], StepKindWord(StepKind::Registry)) ||
                                  !ParseValueFields(f.Items + 1, op))) {
    result = ERROR_INVALID_DATA;
  }
  HeapRelease(f.Items);
  if (result != ERROR_SUCCESS) ReleaseRegistryValue(op);
  return result;
}

DWORD ParseFileType(const char* line, DWORD bytes, FileTypeOp* op) {
  Fields f = {};
  DWORD result = Split(line, bytes, &f);
  DWORD count = 0;
  if (result == ERROR_SUCCESS && (f.Count < 2 || !Is(f.Items[0], StepKindWord(StepKind::FileType)) ||
                                  !ReadDword(f.Items[1], &count) || count == 0 ||
                                  f.Count != 2 + count * RegistryFields)) {
    result = ERROR_INVALID_DATA;
  }
  if (result == ERROR_SUCCESS) {
    op->Values = static_cast<RegistryValueOp*>(HeapAllocZero(SIZE_T{count} * sizeof(RegistryValueOp)));
    if (op->Values == nullptr) result = ERROR_NOT_ENOUGH_MEMORY;
  }
  if (result == ERROR_SUCCESS) op->Count = count;
  for (DWORD i = 0; result == ERROR_SUCCESS && i < count; ++i) {
    if (!ParseValueFields(f.Items + 2 + i * RegistryFields, &op->Values[i])) result = ERROR_INVALID_DATA;
  }
  HeapRelease(f.Items);
  if (result != ERROR_SUCCESS) ReleaseFileType(op);
  return result;
}

DWORD ParsePathEntry(const char* line, DWORD bytes, PathEntryOp* op) {
  Fields f = {};
  DWORD result = Split(line, bytes, &f);
  if (result == ERROR_SUCCESS &&
      (f.Count != 6 || !Is(f.Items[0], StepKindWord(StepKind::PathEntry)) || !ReadFlag(f.Items[1], &op->Machine) ||
       !ReadDword(f.Items[2], &op->View) || (op->View != 0 && op->View != StepView64) ||
       !ReadText(f.Items[3], op->Entry, StepPathChars) || op->Entry[0] == 0 || !ReadFlag(f.Items[4], &op->Added) ||
       !ReadFlag(f.Items[5], &op->CreatedValue))) {
    result = ERROR_INVALID_DATA;
  }
  HeapRelease(f.Items);
  return result;
}

DWORD ParseShortcut(const char* line, DWORD bytes, ShortcutOp* op) {
  Fields f = {};
  DWORD result = Split(line, bytes, &f);
  if (result == ERROR_SUCCESS &&
      (f.Count != 7 || !Is(f.Items[0], StepKindWord(StepKind::Shortcut)) ||
       !ReadText(f.Items[1], op->Path, StepPathChars) || op->Path[0] == 0 ||
       !ReadText(f.Items[2], op->Folder, StepPathChars) || !StepDecimal(f.Items[3], UINT64_MAX, &op->Size) ||
       !StepDecimal(f.Items[4], UINT64_MAX, &op->Time) || !ReadFlag(f.Items[5], &op->HadPrevious) ||
       !ReadBytes(f.Items[6], &op->Previous, &op->PreviousSize))) {
    result = ERROR_INVALID_DATA;
  }
  HeapRelease(f.Items);
  if (result != ERROR_SUCCESS) ReleaseShortcut(op);
  return result;
}
