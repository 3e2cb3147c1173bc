#include "registration.h"

#include "journal.h"
#include "operation.h"
#include "target_paths.h"
#include "test_pause.h"

#include "kel/common.h"
#include "kel/package_steps.h"

namespace {

// The values this engine writes; an update keeps every earlier one of them
// until the installation has ended.
enum ValueIndex {
  DisplayName, DisplayVersion, Publisher, InstallLocation, UninstallString, QuietUninstallString,
  DisplayIcon, InstallDate, EstimatedSize, NoModify, NoRepair, URLInfoAbout, HelpLink, Contact, Comments,
  ValueCount
};
const LPCWSTR kValueNames[ValueCount] = {
    KEL_W("DisplayName"), KEL_W("DisplayVersion"), KEL_W("Publisher"), KEL_W("InstallLocation"),
    KEL_W("UninstallString"), KEL_W("QuietUninstallString"), KEL_W("DisplayIcon"), KEL_W("InstallDate"),
    KEL_W("EstimatedSize"), KEL_W("NoModify"), KEL_W("NoRepair"), KEL_W("URLInfoAbout"), KEL_W("HelpLink"),
    KEL_W("Contact"), KEL_W("Comments")};
}  // namespace

#if defined(_WIN32)

#include <initializer_list>

namespace {

// The same names for the journal's lines.
const char* const kValueWords[ValueCount] = {
    "DisplayName", "DisplayVersion", "Publisher", "InstallLocation", "UninstallString",
    "QuietUninstallString", "DisplayIcon", "InstallDate", "EstimatedSize", "NoModify", "NoRepair",
    "URLInfoAbout", "HelpLink", "Contact", "Comments"};


constexpr DWORD KeyPathChars = 128;
constexpr DWORD TextChars = 2200;  // a quoted path of 1,023 characters and its arguments
constexpr DWORD SavedValueLimit = 64u << 10;

const WCHAR kUninstallKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";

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
  char* Hex;  // Data as hexadecimal digits, for the journal's line
};

struct SavedField {
  WCHAR Name[TrailerKeyChars];
  char Utf8[TrailerKeyChars * 3];  // the name for the journal's line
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
    saved->Hex = static_cast<char*>(HeapAllocZero(SIZE_T{size} * 2 + 1));
    if (saved->Hex == nullptr) result = ERROR_NOT_ENOUGH_MEMORY;
  }
  if (result == ERROR_SUCCESS) {
    FormatHexBytes(saved->Data, size, saved->Hex);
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
    if (result == ERROR_SUCCESS &&
        WideCharToMultiByte(CP_UTF8, 0, field.Name, -1, field.Utf8, sizeof field.Utf8, nullptr, nullptr) <= 0) {
      result = FailedCallCode(ERROR_INVALID_DATA);
    }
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
  for (SavedValue& value : undo->Values) {
    HeapRelease(value.Data);
    HeapRelease(value.Hex);
  }
  for (DWORD i = 0; i < undo->FieldCount; ++i) {
    HeapRelease(undo->Fields[i].Value.Data);
    HeapRelease(undo->Fields[i].Value.Hex);
  }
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

DWORD SaveRegistration(const ProductInfo& product, RegistrationUndo** undoOut) {
  *undoOut = nullptr;
  WCHAR path[KeyPathChars];
  DWORD result = KeyPath(product, path);
  RegistrationUndo* undo = nullptr;
  if (result == ERROR_SUCCESS) {
    undo = static_cast<RegistrationUndo*>(HeapAllocZero(sizeof(RegistrationUndo)));
    if (undo == nullptr) result = ERROR_NOT_ENOUGH_MEMORY;
  }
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
  if (result == ERROR_SUCCESS) {
    *undoOut = undo;
  } else {
    EndRegistration(undo);
  }
  return result;
}

DWORD WriteRegistration(const ProductInfo& product, const RegistrationValues& values, RegistrationUndo* undo) {
  WCHAR path[KeyPathChars];
  DWORD result = undo == nullptr ? ERROR_INVALID_PARAMETER : KeyPath(product, path);
  WCHAR* texts = nullptr;
  if (result == ERROR_SUCCESS) {
    texts = static_cast<WCHAR*>(HeapAllocZero(SIZE_T{TextChars} * 4 * sizeof(WCHAR)));
    if (texts == nullptr) result = ERROR_NOT_ENOUGH_MEMORY;
  }
  HKEY key = nullptr;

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
      if (i == DisplayVersion) TestPause("registering");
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

namespace {

const WCHAR kPointerKey[] = L"Software\\Kel-Setup\\Journals";
const WCHAR kPointerParent[] = L"Software\\Kel-Setup";

// Deletes `path` when it holds no value and no key: the last pointer takes
// its keys with it. 0 also when it holds something or is gone.
DWORD DeleteEmptyKey(const ProductInfo& product, LPCWSTR path) {
  HKEY key = nullptr;
  DWORD result = RegOpenKeyExW(Root(product), path, 0, KEY_QUERY_VALUE | View(product), &key);
  if (result == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
  DWORD subkeys = 0, values = 0;
  if (result == ERROR_SUCCESS) {
    result = RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &values, nullptr, nullptr,
                              nullptr, nullptr);
    RegCloseKey(key);
  }
  if (result == ERROR_SUCCESS && subkeys == 0 && values == 0) result = RegDeleteKeyExW(Root(product), path, View(product), 0);
  return result == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : result;
}

}  // namespace

DWORD WriteJournalPointer(const ProductInfo& product, LPCWSTR target) {
  if (product.Code[0] == 0) return ERROR_INVALID_PARAMETER;
  DWORD result = ERROR_KEY_DELETED;
  // Another product's run deletes the key when its last pointer goes: one
  // deleted under this run's handle is made again.
  for (int attempt = 0; attempt < 3 && result == ERROR_KEY_DELETED; ++attempt) {
    HKEY key = nullptr;
    result = RegCreateKeyExW(Root(product), kPointerKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                             KEY_SET_VALUE | View(product), nullptr, &key, nullptr);
    if (result != ERROR_SUCCESS) continue;
    DWORD bytes = static_cast<DWORD>(lstrlenW(target) + 1) * sizeof(WCHAR);
    result = RegSetValueExW(key, product.Code, 0, REG_SZ, reinterpret_cast<const BYTE*>(target), bytes);
    // On the disk before the target is made: a power cut right after must
    // not lose it.
    if (result == ERROR_SUCCESS) result = RegFlushKey(key);
    RegCloseKey(key);
  }
  return result;
}

DWORD ReadJournalPointer(const ProductInfo& product, WCHAR* target, DWORD room) {
  target[0] = 0;
  if (product.Code[0] == 0) return ERROR_FILE_NOT_FOUND;
  HKEY key = nullptr;
  DWORD result = RegOpenKeyExW(Root(product), kPointerKey, 0, KEY_QUERY_VALUE | View(product), &key);
  if (result != ERROR_SUCCESS) return result;
  result = ReadText(key, product.Code, target, room);
  RegCloseKey(key);
  if (result == ERROR_SUCCESS && target[0] == 0) result = ERROR_INVALID_DATA;
  return result;
}

DWORD DeleteJournalPointer(const ProductInfo& product) {
  if (product.Code[0] == 0) return ERROR_SUCCESS;
  HKEY key = nullptr;
  DWORD result = RegOpenKeyExW(Root(product), kPointerKey, 0, KEY_SET_VALUE | View(product), &key);
  if (result == ERROR_SUCCESS) {
    result = RegDeleteValueW(key, product.Code);
    RegCloseKey(key);
  }
  if (result == ERROR_FILE_NOT_FOUND) result = ERROR_SUCCESS;
  if (result == ERROR_SUCCESS) result = DeleteEmptyKey(product, kPointerKey);
  if (result == ERROR_SUCCESS) result = DeleteEmptyKey(product, kPointerParent);
  return result;
}

namespace {

DWORD Bytes(const char* text) {
  DWORD count = 0;
  while (text[count] != 0) ++count;
  return count;
}

// The line of one kept value (EarlierValueOperation); its texts point into
// the undo.
DWORD NoteEarlierValue(Journal* plan, DWORD where, const char* name, const SavedValue& value) {
  Operation op = {};
  op.Kind = &EarlierValueOperation;
  op.Numbers[0] = where;
  op.Numbers[1] = value.Present ? 1 : 0;
  op.Numbers[2] = value.Present ? value.Type : 0;
  op.Texts[0] = name;
  op.TextBytes[0] = Bytes(name);
  op.Texts[1] = value.Hex != nullptr ? value.Hex : "";
  op.TextBytes[1] = value.Hex != nullptr ? value.Size * 2 : 0;
  return JournalNote(plan, op, OperationState::Applied);
}

}  // namespace

DWORD JournalRegistration(Journal* plan, const RegistrationUndo* undo) {
  Operation op = {};
  op.Kind = &RegisterOperation;
  op.Numbers[0] = undo->KeyExisted ? 1 : 0;
  DWORD result = JournalNote(plan, op, OperationState::NotApplied);
  if (!undo->KeyExisted) return result;
  for (DWORD i = 0; result == ERROR_SUCCESS && i < ValueCount; ++i) {
    result = NoteEarlierValue(plan, 0, kValueWords[i], undo->Values[i]);
  }
  for (DWORD i = 0; result == ERROR_SUCCESS && i < undo->FieldCount; ++i) {
    result = NoteEarlierValue(plan, 1, undo->Fields[i].Utf8, undo->Fields[i].Value);
  }
  // Last, so that its undo runs first: the subkey is emptied before the
  // fields' undo writes the earlier ones back.
  Operation trailer = {};
  trailer.Kind = &EarlierTrailerOperation;
  trailer.Numbers[0] = undo->TrailerExisted ? 1 : 0;
  if (result == ERROR_SUCCESS) result = JournalNote(plan, trailer, OperationState::Applied);
  return result;
}

namespace {

// The product's key, or its trailer subkey (made when missing), opened to
// set values. 2 when the product's key is gone: nothing to put back there.
DWORD OpenEntry(const ProductInfo& product, bool trailer, HKEY* out) {
  *out = nullptr;
  WCHAR path[KeyPathChars];
  DWORD result = KeyPath(product, path);
  HKEY key = nullptr;
  if (result == ERROR_SUCCESS) {
    result = RegOpenKeyExW(Root(product), path, 0,
                           KEY_SET_VALUE | KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS | DELETE | View(product), &key);
  }
  if (result != ERROR_SUCCESS || !trailer) {
    *out = key;
    return result;
  }
  HKEY sub = nullptr;
  result = RegCreateKeyExW(key, KEL_TRAILER_SUBKEY, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_SET_VALUE, nullptr, &sub,
                           nullptr);
  RegCloseKey(key);
  if (result == ERROR_SUCCESS) *out = sub;
  return result;
}

// What the kinds below put back, from a journal's line.
DWORD RestoreEarlierValue(const ProductInfo& product, bool trailer, LPCWSTR name, bool present, DWORD type,
                          const BYTE* data, DWORD size) {
  HKEY key = nullptr;
  DWORD result = OpenEntry(product, trailer, &key);
  if (result == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
  if (result == ERROR_SUCCESS) {
    result = present ? RegSetValueExW(key, name, 0, type, data, size) : RegDeleteValueW(key, name);
    if (!present && result == ERROR_FILE_NOT_FOUND) result = ERROR_SUCCESS;
  }
  if (key != nullptr) RegCloseKey(key);
  return result;
}

DWORD ResetTrailerKey(const ProductInfo& product, bool existed) {
  HKEY key = nullptr;
  DWORD result = OpenEntry(product, false, &key);
  if (result == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
  if (result == ERROR_SUCCESS) result = WriteTrailerKey(key, nullptr, nullptr, 0);
  if (result == ERROR_SUCCESS && existed) {
    HKEY sub = nullptr;
    result = RegCreateKeyExW(key, KEL_TRAILER_SUBKEY, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_SET_VALUE, nullptr,
                             &sub, nullptr);
    if (result == ERROR_SUCCESS) RegCloseKey(sub);
  }
  if (key != nullptr) RegCloseKey(key);
  return result;
}

}  // namespace

#else

struct RegistrationUndo {};

bool RegistryAvailable() { return false; }

DWORD FindRegistration(const ProductInfo&, WCHAR* location, DWORD, WCHAR* version) {
  location[0] = 0;
  if (version != nullptr) version[0] = 0;
  return ERROR_CALL_NOT_IMPLEMENTED;
}

DWORD SaveRegistration(const ProductInfo&, RegistrationUndo** undo) {
  *undo = nullptr;
  return ERROR_CALL_NOT_IMPLEMENTED;
}

DWORD WriteRegistration(const ProductInfo&, const RegistrationValues&, RegistrationUndo*) {
  return ERROR_CALL_NOT_IMPLEMENTED;
}

DWORD UndoRegistration(const ProductInfo&, RegistrationUndo*) { return ERROR_CALL_NOT_IMPLEMENTED; }

void EndRegistration(RegistrationUndo*) {}

DWORD DeleteRegistration(const ProductInfo&) { return ERROR_CALL_NOT_IMPLEMENTED; }

DWORD JournalRegistration(Journal*, const RegistrationUndo*) { return ERROR_CALL_NOT_IMPLEMENTED; }

DWORD WriteJournalPointer(const ProductInfo&, LPCWSTR) { return ERROR_CALL_NOT_IMPLEMENTED; }

DWORD ReadJournalPointer(const ProductInfo&, WCHAR* target, DWORD) {
  target[0] = 0;
  return ERROR_CALL_NOT_IMPLEMENTED;
}

DWORD DeleteJournalPointer(const ProductInfo&) { return ERROR_CALL_NOT_IMPLEMENTED; }

namespace {

DWORD RestoreEarlierValue(const ProductInfo&, bool, LPCWSTR, bool, DWORD, const BYTE*, DWORD) {
  return ERROR_CALL_NOT_IMPLEMENTED;
}

DWORD ResetTrailerKey(const ProductInfo&, bool) { return ERROR_CALL_NOT_IMPLEMENTED; }

}  // namespace

#endif

namespace {

// Register: Numbers[0] is 1 when the product's entry stood before this run
// (an update), 0 when this run made it. The run writes the entry itself
// (WriteRegistration) after this line and undoes it with what it kept; a
// recovery removes an entry this run made, and puts an earlier one back as
// the lines after this one (EarlierValue, EarlierTrailer) kept it, so that
// the earlier version is listed, and uninstallable, as it was.
DWORD ApplyRegister(OperationScope*, Operation*) { return ERROR_SUCCESS; }

bool CanRegister(const OperationScope* scope) {
  return scope->Product != nullptr && scope->Product->Code[0] != 0 && RegistryAvailable();
}

DWORD UndoRegister(OperationScope* scope, const Operation* op) {
  // The running installation undoes with what it kept of the earlier entry.
  if (!scope->FromJournal && scope->Context != nullptr && scope->Product != nullptr) {
    RegistrationUndo* undo = *static_cast<RegistrationUndo**>(scope->Context);
    return LogResult(scope->Log, KEL_W("restoring the registration of"), scope->Product->Code,
                     UndoRegistration(*scope->Product, undo));
  }
  if (!scope->FromJournal || !CanRegister(scope)) return ERROR_SUCCESS;
  if (op->Numbers[0] != 0) {
    // Its values went back with the lines after this one, undone first.
    LogLine(scope->Log, KEL_W("recovered: the registration of %s is the earlier version's again\n"),
            scope->Product->Code);
    return ERROR_SUCCESS;
  }
  DWORD result = DeleteRegistration(*scope->Product);
  if (result == ERROR_SUCCESS) {
    LogLine(scope->Log, KEL_W("recovered: removed the registration of %s (made by the interrupted run)\n"),
            scope->Product->Code);
  }
  return LogResult(scope->Log, KEL_W("removing the registration of"), scope->Product->Code, result);
}

// EarlierValue: a value as it stood before the registration replaced it,
// of the product's entry (Numbers[0] 0: one of the names this engine
// writes) or of its trailer subkey (1); Numbers[1] 1 when it stood (else
// it is deleted), Numbers[2] its type, Texts[0] its name, Texts[1] its bytes
// in hexadecimal. The running installation's undo puts it back too (and
// then Register's, from memory, the whole entry): each line marked undone
// must be one whose value stands again, for a recovery after a death in
// the middle of that undo.
DWORD UndoEarlierValue(OperationScope* scope, const Operation* op) {
  if (!CanRegister(scope)) return ERROR_SUCCESS;
  WCHAR name[TrailerKeyChars];
  DWORD result = op->Numbers[0] > 1 || op->Numbers[1] > 1 || op->Numbers[2] > 0xFFFFFFFFu ? ERROR_INVALID_DATA
                                                                                          : ERROR_SUCCESS;
  if (result == ERROR_SUCCESS) result = OperationText(*op, 0, name, TrailerKeyChars);
  if (result == ERROR_SUCCESS && name[0] == 0) result = ERROR_INVALID_DATA;
  // A line of the entry names one of the values this engine writes there,
  // whatever the file beside the target says.
  bool ours = op->Numbers[0] == 1;
  for (DWORD i = 0; result == ERROR_SUCCESS && !ours && i < ValueCount; ++i) ours = SameText(name, kValueNames[i], false);
  if (result == ERROR_SUCCESS && !ours) result = ERROR_INVALID_DATA;
  BYTE* data = nullptr;
  DWORD size = 0;
  if (result == ERROR_SUCCESS) {
    data = static_cast<BYTE*>(HeapAllocZero(SIZE_T{op->TextBytes[1]} / 2 + 1));
    if (data == nullptr) result = ERROR_NOT_ENOUGH_MEMORY;
  }
  if (result == ERROR_SUCCESS && op->TextBytes[1] != 0) {
    result = DecodeStepBinary(StepText{op->Texts[1], op->TextBytes[1]}, data, op->TextBytes[1] / 2, &size);
  }
  if (result == ERROR_SUCCESS) {
    result = RestoreEarlierValue(*scope->Product, op->Numbers[0] == 1, name, op->Numbers[1] == 1,
                                 static_cast<DWORD>(op->Numbers[2]), data, size);
  }
  HeapRelease(data);
  return LogResult(scope->Log, KEL_W("putting back the registration's value"), name, result);
}

// EarlierTrailer: whether the trailer subkey stood (Numbers[0] 1). Written
// after the EarlierValue lines of its fields, so that a recovery empties it
// (or removes the one this run made) before those put the earlier fields back.
DWORD UndoEarlierTrailer(OperationScope* scope, const Operation* op) {
  if (!CanRegister(scope)) return ERROR_SUCCESS;
  return LogResult(scope->Log, KEL_W("putting back the trailer fields of"), scope->Product->Code,
                   ResetTrailerKey(*scope->Product, op->Numbers[0] != 0));
}

DWORD ApplyNothing(OperationScope*, Operation*) { return ERROR_SUCCESS; }

}  // namespace

const OperationKind EarlierValueOperation = {"earlier-value", "dddtt", ApplyNothing, UndoEarlierValue, nullptr};
const OperationKind EarlierTrailerOperation = {"earlier-trailer", "d", ApplyNothing, UndoEarlierTrailer, nullptr};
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
