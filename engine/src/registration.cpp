#include "registration.h"

#include "operation.h"

#include "kel/common.h"

#if defined(_WIN32)

#include <initializer_list>

namespace {

constexpr DWORD KeyPathChars = 128;
constexpr DWORD TextChars = 2200;  // a quoted path of 1,023 characters and its arguments
constexpr DWORD SavedValueLimit = 64u << 10;

const WCHAR kUninstallKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";

// The values this engine writes; an update keeps every earlier one of them
// until the installation has ended.
enum ValueIndex {
  DisplayName, DisplayVersion, Publisher, InstallLocation, UninstallString, QuietUninstallString,
  DisplayIcon, InstallDate, EstimatedSize, NoModify, NoRepair, URLInfoAbout, HelpLink, Contact, Comments,
  ValueCount
};
const LPCWSTR kValueNames[ValueCount] = {
    L"DisplayName", L"DisplayVersion", L"Publisher", L"InstallLocation", L"UninstallString",
    L"QuietUninstallString", L"DisplayIcon", L"InstallDate", L"EstimatedSize", L"NoModify", L"NoRepair",
    L"URLInfoAbout", L"HelpLink", L"Contact", L"Comments"};
// The values that stand only when the package has a text for them: an update
// from a version that had one and to one that has none takes it away.
constexpr DWORD FirstOptionalValue = URLInfoAbout;

HKEY Root(const ProductInfo& product) { return product.PerUser ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE; }

// The one place the registry's view is chosen: a 64-bit program's entry is
// in the 64-bit view, where a 32-bit setup's writes would otherwise not go
// (WOW6432Node). Every key of the entry is opened from the product's key
// itself, so each open below it stays in that view.
REGSAM View(const ProductInfo& product) { return product.Registry64 ? KEY_WOW64_64KEY : 0; }

// `parts` one after the other into `out` (`room` characters with the
// terminator). 206 when they do not fit: a cut string would lose its closing
// quotation mark or its arguments.
DWORD Compose(WCHAR* out, DWORD room, std::initializer_list<LPCWSTR> parts) {
  DWORD length = 0;
  for (LPCWSTR part : parts) {
    for (LPCWSTR c = part; *c != 0; ++c) {
      if (length + 1 >= room) {
        out[0] = 0;
        return ERROR_FILENAME_EXCED_RANGE;
      }
      out[length++] = *c;
    }
  }
  out[length] = 0;
  return ERROR_SUCCESS;
}

DWORD KeyPath(const ProductInfo& product, WCHAR* path) {
  if (product.Code[0] == 0) return ERROR_INVALID_PARAMETER;
  lstrcpynW(path, kUninstallKey, KeyPathChars);
  int length = lstrlenW(path);
  lstrcpynW(path + length, product.Code, KeyPathChars - length);
  return ERROR_SUCCESS;
}

}  // namespace

struct SavedValue {
  bool Present;
  DWORD Type;
  DWORD Size;
  BYTE* Data;
};

struct SavedField {
  WCHAR Name[TrailerKeyChars];
  SavedValue Value;
};

struct RegistrationUndo {
  bool KeyExisted;
  SavedValue Values[ValueCount];
  bool TrailerExisted;
  SavedField* Fields;  // the earlier trailer subkey's values
  DWORD FieldCount;
};

namespace {

// What is recorded of a trailer: its first fields whose values are not
// longer than this (a trailer is unsigned and may be long).
constexpr DWORD RecordedFieldLimit = 256;
constexpr DWORD RecordedFieldChars = 1024;
// An earlier subkey holds what this engine wrote there: names of keys, and
// no more values than it records.
constexpr DWORD SavedFieldLimit = 4096;

// The value `name` of `key` into *saved; none leaves it not Present.
DWORD SaveValue(HKEY key, LPCWSTR name, SavedValue* saved) {
  DWORD type = 0, size = 0;
  DWORD result = RegQueryValueExW(key, name, nullptr, &type, nullptr, &size);
  if (result == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
  if (result == ERROR_SUCCESS && size > SavedValueLimit) result = ERROR_INVALID_DATA;
  if (result == ERROR_SUCCESS) {
    saved->Data = static_cast<BYTE*>(HeapAllocZero(SIZE_T{size} + 1));
    if (saved->Data == nullptr) result = ERROR_NOT_ENOUGH_MEMORY;
  }
  if (result == ERROR_SUCCESS) result = RegQueryValueExW(key, name, nullptr, &type, saved->Data, &size);
  if (result == ERROR_SUCCESS) {
    saved->Present = true;
    saved->Type = type;
    saved->Size = size;
  }
  return result;
}

DWORD SaveTrailerKey(HKEY key, RegistrationUndo* undo) {
  HKEY sub = nullptr;
  DWORD result = RegOpenKeyExW(key, KEL_TRAILER_SUBKEY, 0, KEY_QUERY_VALUE, &sub);
  if (result == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
  if (result != ERROR_SUCCESS) return result;
  undo->TrailerExisted = true;
  DWORD count = 0;
  result = RegQueryInfoKeyW(sub, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &count, nullptr, nullptr,
                            nullptr, nullptr);
  if (result == ERROR_SUCCESS && count > SavedFieldLimit) result = ERROR_INVALID_DATA;
  if (result == ERROR_SUCCESS && count > 0) {
    undo->Fields = static_cast<SavedField*>(HeapAllocZero(SIZE_T{count} * sizeof(SavedField)));
    if (undo->Fields == nullptr) result = ERROR_NOT_ENOUGH_MEMORY;
    if (undo->Fields != nullptr) undo->FieldCount = count;
  }
  for (DWORD i = 0; result == ERROR_SUCCESS && i < count; ++i) {
    SavedField& field = undo->Fields[i];
    DWORD nameChars = TrailerKeyChars;
    result = RegEnumValueW(sub, i, field.Name, &nameChars, nullptr, nullptr, nullptr, nullptr);
    if (result == ERROR_SUCCESS) result = SaveValue(sub, field.Name, &field.Value);
  }
  RegCloseKey(sub);
  return result;
}

// The subkey anew with `count` values: the new fields, or the saved ones.
DWORD WriteTrailerKey(HKEY key, const TrailerFields* fields, const SavedField* saved, DWORD count) {
  DWORD result = RegDeleteTreeW(key, KEL_TRAILER_SUBKEY);
  if (result == ERROR_FILE_NOT_FOUND) result = ERROR_SUCCESS;
  if (result != ERROR_SUCCESS || count == 0) return result;
  HKEY sub = nullptr;
  result = RegCreateKeyExW(key, KEL_TRAILER_SUBKEY, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_SET_VALUE, nullptr,
                           &sub, nullptr);
  if (result != ERROR_SUCCESS) return result;
  DWORD recorded = 0;
  for (DWORD i = 0; result == ERROR_SUCCESS && i < count; ++i) {
    if (fields != nullptr) {
      // Bounded, so that whatever a download said, the next update can keep
      // the subkey for its undo.
      const TrailerField& field = fields->Fields[i];
      DWORD chars = static_cast<DWORD>(lstrlenW(field.Value));
      if (chars > RecordedFieldChars || recorded == RecordedFieldLimit) continue;
      ++recorded;
      DWORD bytes = (chars + 1) * sizeof(WCHAR);
      result = RegSetValueExW(sub, field.Key, 0, REG_SZ, reinterpret_cast<const BYTE*>(field.Value), bytes);
    } else if (saved[i].Value.Present) {
      result = RegSetValueExW(sub, saved[i].Name, 0, saved[i].Value.Type, saved[i].Value.Data, saved[i].Value.Size);
    }
  }
  RegCloseKey(sub);
  return result;
}

}  // namespace

bool RegistryAvailable() { return true; }

namespace {

// The string value `name` of `key` into `out` (`room` characters). 0; the
// registry's code; 13 for a value that is not a string or does not fit.
DWORD ReadText(HKEY key, LPCWSTR name, WCHAR* out, DWORD room) {
  DWORD type = 0;
  DWORD bytes = (room - 1) * sizeof(WCHAR);
  DWORD result = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(out), &bytes);
  if (result == ERROR_MORE_DATA || (result == ERROR_SUCCESS && type != REG_SZ)) result = ERROR_INVALID_DATA;
  if (result != ERROR_SUCCESS) {
    out[0] = 0;
    return result;
  }
  // A stored string need not hold its terminator.
  out[bytes / sizeof(WCHAR)] = 0;
  return ERROR_SUCCESS;
}

}  // namespace

DWORD FindRegistration(const ProductInfo& product, WCHAR* location, DWORD room, WCHAR* version) {
  location[0] = 0;
  if (version != nullptr) version[0] = 0;
  WCHAR path[KeyPathChars];
  DWORD result = KeyPath(product, path);
  if (result != ERROR_SUCCESS) return ERROR_FILE_NOT_FOUND;
  HKEY key = nullptr;
  result = RegOpenKeyExW(Root(product), path, 0, KEY_QUERY_VALUE | View(product), &key);
  if (result != ERROR_SUCCESS) return result;
  result = ReadText(key, kValueNames[InstallLocation], location, room);
  // A version the entry lacks, or one that is not a text, is no version to
  // compare with: left empty.
  if (result == ERROR_SUCCESS && version != nullptr &&
      ReadText(key, kValueNames[DisplayVersion], version, ProductTextChars) != ERROR_SUCCESS) {
    version[0] = 0;
  }
  RegCloseKey(key);
  if (result != ERROR_SUCCESS) return result;
  return location[0] == 0 ? ERROR_FILE_NOT_FOUND : ERROR_SUCCESS;
}

void EndRegistration(RegistrationUndo* undo) {
  if (undo == nullptr) return;
  for (SavedValue& value : undo->Values) HeapRelease(value.Data);
  for (DWORD i = 0; i < undo->FieldCount; ++i) HeapRelease(undo->Fields[i].Value.Data);
  HeapRelease(undo->Fields);
  HeapRelease(undo);
}

DWORD UndoRegistration(const ProductInfo& product, RegistrationUndo* undo) {
  if (undo == nullptr) return ERROR_SUCCESS;
  WCHAR path[KeyPathChars];
  DWORD result = KeyPath(product, path);
  if (result != ERROR_SUCCESS) return result;
  if (!undo->KeyExisted) return DeleteRegistration(product);
  HKEY key = nullptr;
  result = RegOpenKeyExW(Root(product), path, 0,
                         KEY_SET_VALUE | KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS | DELETE | View(product), &key);
  if (result != ERROR_SUCCESS) return result;
  result = WriteTrailerKey(key, nullptr, undo->Fields, undo->TrailerExisted ? undo->FieldCount : 0);
  if (undo->TrailerExisted && undo->FieldCount == 0) {
    // An empty subkey stood: it stands again.
    HKEY sub = nullptr;
    DWORD made = RegCreateKeyExW(key, KEL_TRAILER_SUBKEY, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_SET_VALUE, nullptr,
                                 &sub, nullptr);
    if (made == ERROR_SUCCESS) RegCloseKey(sub);
    KeepFirst(result, made);
  }
  for (DWORD i = 0; i < ValueCount; ++i) {
    const SavedValue& value = undo->Values[i];
    DWORD step = value.Present
                     ? RegSetValueExW(key, kValueNames[i], 0, value.Type, value.Data, value.Size)
                     : RegDeleteValueW(key, kValueNames[i]);
    if (!value.Present && step == ERROR_FILE_NOT_FOUND) step = ERROR_SUCCESS;
    KeepFirst(result, step);
  }
  RegCloseKey(key);
  return result;
}

DWORD WriteRegistration(const ProductInfo& product, const RegistrationValues& values,
                        RegistrationUndo** undoOut) {
  *undoOut = nullptr;
  WCHAR path[KeyPathChars];
  DWORD result = KeyPath(product, path);
  RegistrationUndo* undo = nullptr;
  WCHAR* texts = nullptr;
  if (result == ERROR_SUCCESS) {
    undo = static_cast<RegistrationUndo*>(HeapAllocZero(sizeof(RegistrationUndo)));
    texts = static_cast<WCHAR*>(HeapAllocZero(SIZE_T{TextChars} * 4 * sizeof(WCHAR)));
    if (undo == nullptr || texts == nullptr) result = ERROR_NOT_ENOUGH_MEMORY;
  }

  // The earlier values first: nothing is written before all of them are kept.
  HKEY key = nullptr;
  if (result == ERROR_SUCCESS) {
    DWORD opened = RegOpenKeyExW(Root(product), path, 0, KEY_QUERY_VALUE | View(product), &key);
    undo->KeyExisted = opened == ERROR_SUCCESS;
    if (opened != ERROR_SUCCESS && opened != ERROR_FILE_NOT_FOUND) result = opened;
  }
  for (DWORD i = 0; result == ERROR_SUCCESS && undo->KeyExisted && i < ValueCount; ++i) {
    result = SaveValue(key, kValueNames[i], &undo->Values[i]);
  }
  if (result == ERROR_SUCCESS && undo->KeyExisted) result = SaveTrailerKey(key, undo);
  if (key != nullptr) RegCloseKey(key);
  key = nullptr;

  WCHAR* uninstall = texts;
  WCHAR* quiet = texts + TextChars;
  WCHAR* icon = texts + 2 * TextChars;
  WCHAR* date = texts + 3 * TextChars;
  // Quoted: the path may hold spaces, and whoever runs the string must not
  // find a program in its first word. Built by bounded copies (wsprintfW
  // stops at 1,024 characters, whatever the buffer).
  // The uninstaller has no package parts: the view it must look in is said.
  LPCWSTR view = product.Registry64 ? L" /kel-registry64" : L"";
  if (result == ERROR_SUCCESS) {
    result = Compose(uninstall, TextChars, {L"\"", values.Uninstaller, L"\" /uninstall", view});
  }
  if (result == ERROR_SUCCESS) {
    result = Compose(quiet, TextChars, {L"\"", values.Uninstaller, L"\" /uninstall /quiet", view});
  }
  if (result == ERROR_SUCCESS) result = Compose(icon, TextChars, {values.Uninstaller, L",0"});
  if (result == ERROR_SUCCESS) {
    SYSTEMTIME now;
    GetLocalTime(&now);
    wsprintfW(date, L"%04u%02u%02u", now.wYear, now.wMonth, now.wDay);
  }
  if (result == ERROR_SUCCESS) {
    result = RegCreateKeyExW(Root(product), path, 0, nullptr, REG_OPTION_NON_VOLATILE,
                             KEY_SET_VALUE | KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS | DELETE | View(product),
                             nullptr, &key, nullptr);
    if (result != ERROR_SUCCESS) key = nullptr;
  }
  // The package has one address besides its e-mail: it is where to read
  // about the product and where to find help. The engine has no modify or
  // repair mode, so the list offers neither.
  const LPCWSTR strings[ValueCount] = {
      product.Name[0] != 0 ? product.Name : product.Code, product.Version, product.Publisher, values.Location,
      uninstall, quiet, icon, date, nullptr, nullptr, nullptr, product.WebSite, product.WebSite, product.Email,
      product.Comments};
  const DWORD numbers[ValueCount] = {0, 0, 0, 0, 0, 0, 0, 0, values.EstimatedKiB, 1, 1, 0, 0, 0, 0};
  for (DWORD i = 0; result == ERROR_SUCCESS && i < ValueCount; ++i) {
    if (i >= FirstOptionalValue && strings[i][0] == 0) {
      result = RegDeleteValueW(key, kValueNames[i]);
      if (result == ERROR_FILE_NOT_FOUND) result = ERROR_SUCCESS;
    } else if (strings[i] != nullptr) {
      DWORD bytes = static_cast<DWORD>(lstrlenW(strings[i]) + 1) * sizeof(WCHAR);
      result = RegSetValueExW(key, kValueNames[i], 0, REG_SZ, reinterpret_cast<const BYTE*>(strings[i]), bytes);
    } else {
      result = RegSetValueExW(key, kValueNames[i], 0, REG_DWORD, reinterpret_cast<const BYTE*>(&numbers[i]),
                              sizeof(DWORD));
    }
  }
  // The fields of the package now installed: an earlier download's go.
  if (result == ERROR_SUCCESS) {
    result = WriteTrailerKey(key, values.Trailer, nullptr, values.Trailer != nullptr ? values.Trailer->Count : 0);
  }
  if (key != nullptr) RegCloseKey(key);
  // Nothing half-registered: the values written so far go back.
  if (result != ERROR_SUCCESS && undo != nullptr && key != nullptr) UndoRegistration(product, undo);
  HeapRelease(texts);
  if (result == ERROR_SUCCESS) {
    *undoOut = undo;
  } else {
    EndRegistration(undo);
  }
  return result;
}

DWORD DeleteRegistration(const ProductInfo& product) {
  WCHAR path[KeyPathChars];
  DWORD result = KeyPath(product, path);
  if (result != ERROR_SUCCESS) return result;
  // RegDeleteTreeW names no view: the key is opened in the product's, emptied
  // through that handle, and then deleted in the same view.
  HKEY key = nullptr;
  result = RegOpenKeyExW(Root(product), path, 0,
                         KEY_SET_VALUE | KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS | DELETE | View(product), &key);
  if (result == ERROR_SUCCESS) {
    result = RegDeleteTreeW(key, nullptr);
    RegCloseKey(key);
  }
  if (result == ERROR_SUCCESS) result = RegDeleteKeyExW(Root(product), path, View(product), 0);
  return result == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : result;
}

#else

struct RegistrationUndo {};

bool RegistryAvailable() { return false; }

DWORD FindRegistration(const ProductInfo&, WCHAR* location, DWORD, WCHAR* version) {
  location[0] = 0;
  if (version != nullptr) version[0] = 0;
  return ERROR_CALL_NOT_IMPLEMENTED;
}

DWORD WriteRegistration(const ProductInfo&, const RegistrationValues&, RegistrationUndo** undo) {
  *undo = nullptr;
  return ERROR_CALL_NOT_IMPLEMENTED;
}

DWORD UndoRegistration(const ProductInfo&, RegistrationUndo*) { return ERROR_CALL_NOT_IMPLEMENTED; }

void EndRegistration(RegistrationUndo*) {}

DWORD DeleteRegistration(const ProductInfo&) { return ERROR_CALL_NOT_IMPLEMENTED; }

#endif

namespace {

// Register: Numbers[0] is 1 when the product's entry stood before this run
// (an update), 0 when this run made it. The run writes the entry itself
// (WriteRegistration) after this line and undoes it with what it kept; a
// recovery removes an entry this run made. An update's earlier entry names
// the same location and uninstaller, so a recovery leaves it: the earlier
// version stays uninstallable through it.
DWORD ApplyRegister(OperationScope*, Operation*) { return ERROR_SUCCESS; }

DWORD UndoRegister(OperationScope* scope, const Operation* op) {
  // The running installation undoes with what it kept of the earlier entry.
  if (!scope->FromJournal && scope->Context != nullptr && scope->Product != nullptr) {
    RegistrationUndo* undo = *static_cast<RegistrationUndo**>(scope->Context);
    return LogResult(scope->Log, KEL_W("restoring the registration of"), scope->Product->Code,
                     UndoRegistration(*scope->Product, undo));
  }
  if (op->Numbers[0] != 0 || scope->Product == nullptr || scope->Product->Code[0] == 0 || !RegistryAvailable()) {
    return ERROR_SUCCESS;
  }
  DWORD result = DeleteRegistration(*scope->Product);
  if (result == ERROR_SUCCESS) {
    LogLine(scope->Log, KEL_W("recovered: removed the registration of %s (made by the interrupted run)\n"),
            scope->Product->Code);
  }
  return LogResult(scope->Log, KEL_W("removing the registration of"), scope->Product->Code, result);
}

}  // namespace

const OperationKind RegisterOperation = {"register", "d", ApplyRegister, UndoRegister, nullptr};

namespace {

// Unregister: the product's entry goes (an uninstall's last step). Harmless
// run again: an entry that is gone is removed.
DWORD ApplyUnregister(OperationScope* scope, Operation*) {
  if (scope->Product == nullptr || scope->Product->Code[0] == 0 || !RegistryAvailable()) return ERROR_SUCCESS;
  DWORD result = LogResult(scope->Log, KEL_W("removing the registration of"), scope->Product->Code,
                           DeleteRegistration(*scope->Product));
  if (result == ERROR_SUCCESS) LogLine(scope->Log, KEL_W("unregistered %s\n"), scope->Product->Code);
  return result;
}

DWORD UndoUnregister(OperationScope*, const Operation*) { return ERROR_SUCCESS; }

}  // namespace

const OperationKind UnregisterOperation = {"unregister", "", ApplyUnregister, UndoUnregister, nullptr};
