#include "steps.h"

#include "kel/common.h"

#if defined(_WIN32)

namespace {

HKEY Root(const RegistryValueOp& op) { return op.Machine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER; }

// The first `names` names of `key` into `out`.
void Prefix(LPCWSTR key, DWORD names, WCHAR* out) {
  DWORD at = 0;
  DWORD seen = 0;
  for (; key[at] != 0; ++at) {
    if (key[at] == L'\\' && ++seen == names) break;
    out[at] = key[at];
  }
  out[at] = 0;
}

DWORD NameCount(LPCWSTR key) {
  DWORD names = key[0] == 0 ? 0 : 1;
  for (DWORD i = 0; key[i] != 0; ++i) names += key[i] == L'\\' ? 1 : 0;
  return names;
}

// How many of the key's last names do not exist yet: those Apply makes.
DWORD MissingNames(const RegistryValueOp& op, DWORD* missing) {
  const DWORD names = NameCount(op.Key);
  WCHAR path[StepKeyChars];
  for (DWORD have = names; have > 0; --have) {
    Prefix(op.Key, have, path);
    HKEY key = nullptr;
    DWORD result = RegOpenKeyExW(Root(op), path, 0, KEY_QUERY_VALUE | op.View, &key);
    if (result == ERROR_SUCCESS) {
      RegCloseKey(key);
      *missing = names - have;
      return ERROR_SUCCESS;
    }
    if (result != ERROR_FILE_NOT_FOUND) return result;
  }
  *missing = names;
  return ERROR_SUCCESS;
}

// The keys Apply made, deepest first, each only while it holds nothing: a
// value or key another program put there since keeps it, and those above it.
DWORD DeleteMadeKeys(const RegistryValueOp& op) {
  const DWORD names = NameCount(op.Key);
  WCHAR path[StepKeyChars];
  for (DWORD i = 0; i < op.CreatedKeys && i < names; ++i) {
    Prefix(op.Key, names - i, path);
    HKEY key = nullptr;
    DWORD result = RegOpenKeyExW(Root(op), path, 0, KEY_QUERY_VALUE | op.View, &key);
    if (result == ERROR_FILE_NOT_FOUND) continue;
    if (result != ERROR_SUCCESS) return result;
    DWORD subkeys = 0, values = 0;
    result = RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &values, nullptr, nullptr,
                              nullptr, nullptr);
    RegCloseKey(key);
    if (result != ERROR_SUCCESS) return result;
    if (subkeys != 0 || values != 0) return ERROR_SUCCESS;
    result = RegDeleteKeyExW(Root(op), path, op.View, 0);
    if (result != ERROR_SUCCESS && result != ERROR_FILE_NOT_FOUND) return result;
  }
  return ERROR_SUCCESS;
}

// The value `name` of `key`, into a new block (the caller releases it).
// *present false when there is none.
DWORD ReadValue(HKEY key, LPCWSTR name, bool* present, DWORD* type, BYTE** data, DWORD* size) {
  *present = false;
  *data = nullptr;
  *size = 0;
  DWORD bytes = 0;
  DWORD result = RegQueryValueExW(key, name, nullptr, type, nullptr, &bytes);
  if (result == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
  if (result == ERROR_SUCCESS && bytes > StepValueLimit) result = ERROR_INVALID_DATA;
  if (result == ERROR_SUCCESS) {
    *data = static_cast<BYTE*>(HeapAllocZero(SIZE_T{bytes} + 2));
    if (*data == nullptr) result = ERROR_NOT_ENOUGH_MEMORY;
  }
  if (result == ERROR_SUCCESS) result = RegQueryValueExW(key, name, nullptr, type, *data, &bytes);
  if (result != ERROR_SUCCESS) {
    HeapRelease(*data);
    *data = nullptr;
    return result;
  }
  *present = true;
  *size = bytes;
  return ERROR_SUCCESS;
}

// True when the value stands as Apply wrote it.
DWORD IsOurs(const RegistryValueOp& op, HKEY key, bool* ours) {
  *ours = false;
  bool present = false;
  DWORD type = 0, size = 0;
  BYTE* data = nullptr;
  DWORD result = ReadValue(key, op.Name, &present, &type, &data, &size);
  if (result == ERROR_SUCCESS && present) {
    *ours = type == op.Type && size == op.Size && (size == 0 || CompareBytes(data, op.Data, size) == 0);
  }
  HeapRelease(data);
  return result;
}

DWORD DeleteValue(HKEY key, LPCWSTR name) {
  DWORD result = RegDeleteValueW(key, name);
  return result == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : result;
}

}  // namespace

DWORD PrepareRegistryValue(RegistryValueOp* op) {
  if (op->Prepared) return ERROR_SUCCESS;
  op->CreatedKeys = 0;
  op->Existed = false;
  DWORD result = MissingNames(*op, &op->CreatedKeys);
  HKEY key = nullptr;
  if (result == ERROR_SUCCESS && op->CreatedKeys == 0) {
    result = RegOpenKeyExW(Root(*op), op->Key, 0, KEY_QUERY_VALUE | op->View, &key);
  }
  if (result == ERROR_SUCCESS && key != nullptr) {
    result = ReadValue(key, op->Name, &op->Existed, &op->OldType, &op->OldData, &op->OldSize);
  }
  if (key != nullptr) RegCloseKey(key);
  if (result == ERROR_SUCCESS) op->Prepared = true;
  return result;
}

DWORD ApplyRegistryValue(RegistryValueOp* op) {
  DWORD result = PrepareRegistryValue(op);
  HKEY key = nullptr;
  if (result == ERROR_SUCCESS) {
    result = RegCreateKeyExW(Root(*op), op->Key, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_SET_VALUE | op->View,
                             nullptr, &key, nullptr);
  }
  if (result == ERROR_SUCCESS) result = RegSetValueExW(key, op->Name, 0, op->Type, op->Data, op->Size);
  if (key != nullptr) RegCloseKey(key);
  // Nothing was written over: only the keys it made can be left.
  if (result != ERROR_SUCCESS && op->Prepared) DeleteMadeKeys(*op);
  return result;
}

DWORD UndoRegistryValue(const RegistryValueOp& op) {
  HKEY key = nullptr;
  DWORD result = RegOpenKeyExW(Root(op), op.Key, 0, KEY_QUERY_VALUE | KEY_SET_VALUE | op.View, &key);
  if (result == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;  // nothing of it is left
  bool ours = false;
  if (result == ERROR_SUCCESS) result = IsOurs(op, key, &ours);
  if (result == ERROR_SUCCESS && ours) {
    result = op.Existed ? RegSetValueExW(key, op.Name, 0, op.OldType, op.OldData, op.OldSize)
                        : DeleteValue(key, op.Name);
  }
  if (key != nullptr) RegCloseKey(key);
  KeepFirst(result, DeleteMadeKeys(op));
  return result;
}

DWORD RemoveRegistryValue(const RegistryValueOp& op) {
  if (op.Rule == RemoveRule::Keep) return ERROR_SUCCESS;
  HKEY key = nullptr;
  DWORD result = RegOpenKeyExW(Root(op), op.Key, 0, KEY_QUERY_VALUE | KEY_SET_VALUE | op.View, &key);
  if (result == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
  bool ours = false;
  if (result == ERROR_SUCCESS) result = IsOurs(op, key, &ours);
  if (result == ERROR_SUCCESS && ours) {
    result = op.Rule == RemoveRule::Restore && op.Existed
                 ? RegSetValueExW(key, op.Name, 0, op.OldType, op.OldData, op.OldSize)
                 : DeleteValue(key, op.Name);
  }
  if (key != nullptr) RegCloseKey(key);
  if (result == ERROR_SUCCESS) result = DeleteMadeKeys(op);
  return result;
}

DWORD RestoreRegistryValue(const RegistryValueOp& op) {
  if (op.Rule == RemoveRule::Keep) return ERROR_SUCCESS;
  HKEY key = nullptr;
  DWORD result = RegCreateKeyExW(Root(op), op.Key, 0, nullptr, REG_OPTION_NON_VOLATILE,
                                 KEY_QUERY_VALUE | KEY_SET_VALUE | op.View, nullptr, &key, nullptr);
  bool present = false;
  DWORD type = 0, size = 0;
  BYTE* data = nullptr;
  if (result == ERROR_SUCCESS) result = ReadValue(key, op.Name, &present, &type, &data, &size);
  // What the removal put back, or nothing: anything else is another
  // program's since.
  bool restored = present && op.Rule == RemoveRule::Restore && op.Existed && type == op.OldType &&
                  size == op.OldSize && (size == 0 || CompareBytes(data, op.OldData, size) == 0);
  if (result == ERROR_SUCCESS && (!present || restored)) {
    result = RegSetValueExW(key, op.Name, 0, op.Type, op.Data, op.Size);
  }
  HeapRelease(data);
  if (key != nullptr) RegCloseKey(key);
  return result;
}

#else

DWORD RestoreRegistryValue(const RegistryValueOp&) { return ERROR_CALL_NOT_IMPLEMENTED; }
DWORD PrepareRegistryValue(RegistryValueOp*) { return ERROR_CALL_NOT_IMPLEMENTED; }
DWORD ApplyRegistryValue(RegistryValueOp*) { return ERROR_CALL_NOT_IMPLEMENTED; }
DWORD UndoRegistryValue(const RegistryValueOp&) { return ERROR_CALL_NOT_IMPLEMENTED; }
DWORD RemoveRegistryValue(const RegistryValueOp&) { return ERROR_CALL_NOT_IMPLEMENTED; }

#endif
