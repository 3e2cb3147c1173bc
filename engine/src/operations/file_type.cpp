#include "steps.h"

#include "kel/common.h"

#if defined(_WIN32)

#include <shlobj.h>

namespace {

// Explorer caches what opens which extension; it reads them anew on this.
void AssociationsChanged() { SHChangeNotify(SHCNE_ASSOCCHANGED, SHCNF_IDLIST, nullptr, nullptr); }

}  // namespace

// Every value is looked at before any is written: what stood there before
// the type, not what its own first values made.
DWORD PrepareFileType(FileTypeOp* op) {
  DWORD result = ERROR_SUCCESS;
  for (DWORD i = 0; result == ERROR_SUCCESS && i < op->Count; ++i) result = PrepareRegistryValue(&op->Values[i]);
  return result;
}

DWORD ApplyFileType(FileTypeOp* op) {
  DWORD result = PrepareFileType(op);
  if (result != ERROR_SUCCESS) return result;
  DWORD applied = 0;
  for (; result == ERROR_SUCCESS && applied < op->Count; ++applied) {
    result = ApplyRegistryValue(&op->Values[applied]);
    if (result != ERROR_SUCCESS) break;
  }
  if (result != ERROR_SUCCESS) {
    while (applied-- > 0) UndoRegistryValue(op->Values[applied]);
  }
  AssociationsChanged();
  return result;
}

DWORD UndoFileType(const FileTypeOp& op) {
  DWORD result = ERROR_SUCCESS;
  for (DWORD i = op.Count; i-- > 0;) KeepFirst(result, UndoRegistryValue(op.Values[i]));
  AssociationsChanged();
  return result;
}

DWORD RemoveFileType(const FileTypeOp& op) {
  DWORD result = ERROR_SUCCESS;
  for (DWORD i = op.Count; i-- > 0;) KeepFirst(result, RemoveRegistryValue(op.Values[i]));
  AssociationsChanged();
  return result;
}

#else

DWORD PrepareFileType(FileTypeOp*) { return ERROR_CALL_NOT_IMPLEMENTED; }
DWORD ApplyFileType(FileTypeOp*) { return ERROR_CALL_NOT_IMPLEMENTED; }
DWORD UndoFileType(const FileTypeOp&) { return ERROR_CALL_NOT_IMPLEMENTED; }
DWORD RemoveFileType(const FileTypeOp&) { return ERROR_CALL_NOT_IMPLEMENTED; }

#endif
