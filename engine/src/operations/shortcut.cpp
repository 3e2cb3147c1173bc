#include "steps.h"

#include "install_record.h"
#include "kel/common.h"

#if defined(_WIN32)

#include <initializer_list>

#include <initguid.h>
#include <knownfolders.h>
#include <objbase.h>
#include <objidl.h>
#include <propkey.h>
#include <propsys.h>
#include <shlobj.h>
#include <shobjidl.h>

namespace {

// An HRESULT as the result of a call: the system's code where it carries
// one, else itself (E_NOINTERFACE and the like keep their meaning).
DWORD FromHresult(HRESULT hr) {
  if (SUCCEEDED(hr)) return ERROR_SUCCESS;
  return HRESULT_FACILITY(hr) == FACILITY_WIN32 ? HRESULT_CODE(hr) : static_cast<DWORD>(hr);
}

// The folder the shortcut goes into: the user's own for a per-user package,
// the one every user sees for a per-machine one.
DWORD KnownFolder(const ShortcutOp& op, WCHAR* out) {
  const GUID* id = nullptr;
  switch (op.Location) {
    case ShortcutLocation::StartMenu: id = op.PerUser ? &FOLDERID_Programs : &FOLDERID_CommonPrograms; break;
    case ShortcutLocation::Desktop: id = op.PerUser ? &FOLDERID_Desktop : &FOLDERID_PublicDesktop; break;
    case ShortcutLocation::Startup: id = op.PerUser ? &FOLDERID_Startup : &FOLDERID_CommonStartup; break;
  }
  PWSTR path = nullptr;
  DWORD result = FromHresult(SHGetKnownFolderPath(*id, KF_FLAG_CREATE, nullptr, &path));
  if (result == ERROR_SUCCESS) result = Concat(out, StepPathChars, path, L"", L"");
  CoTaskMemFree(path);
  return result;
}

DWORD SaveLink(const ShortcutOp& op) {
  IShellLinkW* link = nullptr;
  IPersistFile* file = nullptr;
  DWORD result = FromHresult(
      CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW, reinterpret_cast<void**>(&link)));
  if (result == ERROR_SUCCESS) result = FromHresult(link->SetPath(op.Target));
  if (result == ERROR_SUCCESS) result = FromHresult(link->SetArguments(op.Arguments));
  if (result == ERROR_SUCCESS) result = FromHresult(link->SetWorkingDirectory(op.WorkingFolder));
  if (result == ERROR_SUCCESS) result = FromHresult(link->SetIconLocation(op.Icon, static_cast<int>(op.IconIndex)));
  if (result == ERROR_SUCCESS && op.Description[0] != 0) result = FromHresult(link->SetDescription(op.Description));
  if (result == ERROR_SUCCESS && op.AppId[0] != 0) {
    // The taskbar groups the program's windows and its pinned shortcut by it.
    IPropertyStore* store = nullptr;
    result = FromHresult(link->QueryInterface(IID_IPropertyStore, reinterpret_cast<void**>(&store)));
    PROPVARIANT value;
    ZeroBytes(&value, sizeof value);
    value.vt = VT_LPWSTR;
    value.pwszVal = const_cast<LPWSTR>(op.AppId);
    if (result == ERROR_SUCCESS) result = FromHresult(store->SetValue(PKEY_AppUserModel_ID, value));
    if (result == ERROR_SUCCESS) result = FromHresult(store->Commit());
    if (store != nullptr) store->Release();
  }
  if (result == ERROR_SUCCESS) {
    result = FromHresult(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file)));
  }
  if (result == ERROR_SUCCESS) result = FromHresult(file->Save(op.Path, TRUE));
  if (file != nullptr) file->Release();
  if (link != nullptr) link->Release();
  return result;
}

// COM for the calls of one operation; a thread that has it in another model
// already serves as it is.
struct ComScope {
  bool Owned;
  DWORD Result;
  ComScope() {
    HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    Owned = SUCCEEDED(hr);
    Result = hr == RPC_E_CHANGED_MODE ? ERROR_SUCCESS : FromHresult(hr);
  }
  ~ComScope() {
    if (Owned) CoUninitialize();
  }
};

// The shortcut that stood at the path before, put back; or ours removed.
DWORD PutBack(const ShortcutOp& op) {
  if (op.HadPrevious) return WriteWholeFile(op.Path, op.Previous, op.PreviousSize);
  if (!DeleteFileW(op.Path) && GetLastError() != ERROR_FILE_NOT_FOUND) return FailedCallCode(ERROR_ACCESS_DENIED);
  return ERROR_SUCCESS;
}

// The folder Apply made, when nothing else stands in it now.
DWORD RemoveMadeFolder(const ShortcutOp& op) {
  if (op.Folder[0] == 0 || RemoveDirectoryW(op.Folder)) return ERROR_SUCCESS;
  DWORD code = GetLastError();
  return code == ERROR_DIR_NOT_EMPTY || code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND
             ? ERROR_SUCCESS
             : code;
}

}  // namespace

DWORD PrepareShortcut(ShortcutOp* op) {
  if (op->Prepared) return ERROR_SUCCESS;
  op->Folder[0] = 0;
  op->HadPrevious = false;
  ComScope com;
  WCHAR folder[StepPathChars];
  DWORD result = com.Result;
  if (result == ERROR_SUCCESS) result = KnownFolder(*op, folder);
  if (result == ERROR_SUCCESS && op->FolderName[0] != 0) {
    result = Concat(folder, StepPathChars, folder, L"\\", op->FolderName);
    // A folder that is not there yet is Apply's to make, and the undo's to
    // take away again.
    if (result == ERROR_SUCCESS && GetFileAttributesW(folder) == INVALID_FILE_ATTRIBUTES) {
      result = Concat(op->Folder, StepPathChars, folder, L"", L"");
    }
  }
  if (result == ERROR_SUCCESS) result = Concat(op->Path, StepPathChars, folder, L"\\", op->Name);
  if (result == ERROR_SUCCESS) result = Concat(op->Path, StepPathChars, op->Path, L".lnk", L"");
  if (result == ERROR_SUCCESS) {
    BYTE* previous = nullptr;
    DWORD previousSize = 0;
    DWORD read = ReadWholeFile(op->Path, StepValueLimit, &previous, &previousSize);
    if (read == ERROR_SUCCESS) {
      op->Previous = previous;
      op->PreviousSize = previousSize;
      op->HadPrevious = true;
    } else {
      if (read != ERROR_FILE_NOT_FOUND && read != ERROR_PATH_NOT_FOUND) result = read;
    }
  }
  if (result == ERROR_SUCCESS) op->Prepared = true;
  return result;
}

DWORD ApplyShortcut(ShortcutOp* op) {
  DWORD result = PrepareShortcut(op);
  ComScope com;
  if (result == ERROR_SUCCESS) result = com.Result;
  if (result == ERROR_SUCCESS && op->Folder[0] != 0 && !CreateDirectoryW(op->Folder, nullptr) &&
      GetLastError() != ERROR_ALREADY_EXISTS) {
    result = FailedCallCode(ERROR_PATH_NOT_FOUND);
  }
  bool saved = false;
  if (result == ERROR_SUCCESS) {
    result = SaveLink(*op);
    saved = true;
  }
  if (result == ERROR_SUCCESS) result = ReadFileStamp(op->Path, &op->Size, &op->Time);
  if (result != ERROR_SUCCESS && op->Prepared) {
    if (saved) PutBack(*op);
    RemoveMadeFolder(*op);
  }
  return result;
}

DWORD UndoShortcut(const ShortcutOp& op) {
  DWORD result = PutBack(op);
  KeepFirst(result, RemoveMadeFolder(op));
  return result;
}

DWORD RemoveShortcut(const ShortcutOp& op) {
  // Only the shortcut as it was written goes: one the user changed or another
  // program put at its name since stays. A line that never learnt how it was
  // written (a journal's) takes what stands at its name.
  RecordedState state = RecordedState::Missing;
  DWORD result = ERROR_SUCCESS;
  if (op.Size != 0 || op.Time != 0) {
    result = RemoveRecordedFile(op.Path, op.Size, op.Time, &state);
  } else if (!DeleteFileW(op.Path) && GetLastError() != ERROR_FILE_NOT_FOUND && GetLastError() != ERROR_PATH_NOT_FOUND) {
    result = FailedCallCode(ERROR_ACCESS_DENIED);
  }
  KeepFirst(result, RemoveMadeFolder(op));
  return result;
}

DWORD RetireShortcut(const ShortcutOp& op, LPCWSTR aside) {
  if (GetFileAttributesW(aside) != INVALID_FILE_ATTRIBUTES) return ERROR_SUCCESS;  // moved already
  if (CheckRecordedFile(op.Path, op.Size, op.Time) != RecordedState::Unchanged) return ERROR_SUCCESS;
  if (!MoveFileExW(op.Path, aside, MOVEFILE_WRITE_THROUGH)) return FailedCallCode(ERROR_ACCESS_DENIED);
  return RemoveMadeFolder(op);
}

DWORD ReturnShortcut(const ShortcutOp& op, LPCWSTR aside) {
  if (GetFileAttributesW(aside) == INVALID_FILE_ATTRIBUTES) return ERROR_SUCCESS;
  if (op.Folder[0] != 0 && !CreateDirectoryW(op.Folder, nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
    return FailedCallCode(ERROR_PATH_NOT_FOUND);
  }
  if (!MoveFileExW(aside, op.Path, MOVEFILE_WRITE_THROUGH)) return FailedCallCode(ERROR_ACCESS_DENIED);
  return ERROR_SUCCESS;
}

#else

DWORD RetireShortcut(const ShortcutOp&, LPCWSTR) { return ERROR_CALL_NOT_IMPLEMENTED; }
DWORD ReturnShortcut(const ShortcutOp&, LPCWSTR) { return ERROR_CALL_NOT_IMPLEMENTED; }
DWORD PrepareShortcut(ShortcutOp*) { return ERROR_CALL_NOT_IMPLEMENTED; }
DWORD ApplyShortcut(ShortcutOp*) { return ERROR_CALL_NOT_IMPLEMENTED; }
DWORD UndoShortcut(const ShortcutOp&) { return ERROR_CALL_NOT_IMPLEMENTED; }
DWORD RemoveShortcut(const ShortcutOp&) { return ERROR_CALL_NOT_IMPLEMENTED; }

#endif
