#include "steps.h"

#include "kel/common.h"
#include "path_list.h"

#if defined(_WIN32)

namespace {

const WCHAR kMachineEnvironment[] = L"SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment";
const WCHAR kUserEnvironment[] = L"Environment";
const WCHAR kPath[] = L"Path";
constexpr DWORD PathChars = StepValueLimit / sizeof(WCHAR);

// Programs read the environment anew from the registry on this; without it
// only those started after the next sign-in see the change.
void EnvironmentChanged() {
  DWORD_PTR answer = 0;
  SendMessageTimeoutW(HWND_BROADCAST, WM_SETTINGCHANGE, 0, reinterpret_cast<LPARAM>(L"Environment"),
                      SMTO_ABORTIFHUNG, 5000, &answer);
}

struct PathValue {
  HKEY Key;
  bool Present;
  WCHAR* Text;  // PathChars + 1
  WCHAR* Edited;
};

void Close(PathValue* value) {
  if (value->Key != nullptr) RegCloseKey(value->Key);
  HeapRelease(value->Text);
  HeapRelease(value->Edited);
}

// The Path value as it stands; a missing one reads as empty.
DWORD Open(const PathEntryOp& op, PathValue* value) {
  *value = {};
  value->Text = static_cast<WCHAR*>(HeapAllocZero((PathChars + 1) * sizeof(WCHAR)));
  value->Edited = static_cast<WCHAR*>(HeapAllocZero((PathChars + 1) * sizeof(WCHAR)));
  if (value->Text == nullptr || value->Edited == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  DWORD result = RegCreateKeyExW(op.Machine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER,
                                 op.Machine ? kMachineEnvironment : kUserEnvironment, 0, nullptr,
                                 REG_OPTION_NON_VOLATILE, KEY_QUERY_VALUE | KEY_SET_VALUE | op.View, nullptr,
                                 &value->Key, nullptr);
  if (result != ERROR_SUCCESS) {
    value->Key = nullptr;
    return result;
  }
  DWORD type = 0;
  DWORD bytes = PathChars * sizeof(WCHAR);
  result = RegQueryValueExW(value->Key, kPath, nullptr, &type, reinterpret_cast<BYTE*>(value->Text), &bytes);
  if (result == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
  if (result == ERROR_MORE_DATA) return ERROR_FILENAME_EXCED_RANGE;
  if (result == ERROR_SUCCESS && type != REG_SZ && type != REG_EXPAND_SZ) result = ERROR_INVALID_DATA;
  if (result != ERROR_SUCCESS) return result;
  value->Text[bytes / sizeof(WCHAR)] = 0;  // a stored string need not hold its terminator
  value->Present = true;
  return ERROR_SUCCESS;
}

// Expandable, whatever it was: a Path holds %SystemRoot% and the like, and a
// plain string would stop them from being expanded.
DWORD Write(const PathValue& value, LPCWSTR text) {
  DWORD chars = static_cast<DWORD>(lstrlenW(text));
  return RegSetValueExW(value.Key, kPath, 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(text),
                        (chars + 1) * sizeof(WCHAR));
}

}  // namespace

DWORD PreparePathEntry(PathEntryOp* op) {
  if (op->Prepared) return ERROR_SUCCESS;
  PathValue value;
  DWORD result = Open(*op, &value);
  if (result == ERROR_SUCCESS) {
    op->Added = !PathListHolds(value.Text, op->Entry);
    op->CreatedValue = op->Added && !value.Present;
    op->Prepared = true;
  }
  Close(&value);
  return result;
}

DWORD ApplyPathEntry(PathEntryOp* op) {
  DWORD result = PreparePathEntry(op);
  if (result != ERROR_SUCCESS || !op->Added) return result;
  PathValue value;
  result = Open(*op, &value);
  bool added = false;
  if (result == ERROR_SUCCESS) result = PathListAdd(value.Text, op->Entry, value.Edited, PathChars, &added);
  if (result == ERROR_SUCCESS && added) result = Write(value, value.Edited);
  Close(&value);
  if (result == ERROR_SUCCESS && added) EnvironmentChanged();
  return result;
}

DWORD UndoPathEntry(const PathEntryOp& op) {
  if (!op.Added) return ERROR_SUCCESS;
  PathValue value;
  DWORD result = Open(op, &value);
  bool removed = false;
  if (result == ERROR_SUCCESS) result = PathListRemove(value.Text, op.Entry, value.Edited, PathChars, &removed);
  if (result == ERROR_SUCCESS && removed) {
    // A Path this made and that holds nothing else now goes with the entry.
    result = op.CreatedValue && value.Edited[0] == 0 ? RegDeleteValueW(value.Key, kPath) : Write(value, value.Edited);
  }
  Close(&value);
  if (result == ERROR_SUCCESS && removed) EnvironmentChanged();
  return result;
}

// The uninstaller takes exactly the entry it added, wherever others' entries
// now stand around it.
DWORD RemovePathEntry(const PathEntryOp& op) { return UndoPathEntry(op); }

#else

DWORD PreparePathEntry(PathEntryOp*) { return ERROR_CALL_NOT_IMPLEMENTED; }
DWORD ApplyPathEntry(PathEntryOp*) { return ERROR_CALL_NOT_IMPLEMENTED; }
DWORD UndoPathEntry(const PathEntryOp&) { return ERROR_CALL_NOT_IMPLEMENTED; }
DWORD RemovePathEntry(const PathEntryOp&) { return ERROR_CALL_NOT_IMPLEMENTED; }

#endif
