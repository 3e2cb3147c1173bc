#include "operation.h"

#include "kel/common.h"
#include "kel/manifest.h"

namespace {

// Every kind a journal or a recorded list may name.
const OperationKind* const kKinds[] = {
    &TargetOperation,
    &FoldersOperation,
    &MoveOperation,
    &PlaceOperation,
    &MoveStagingOperation,
    &UndoneOperation,
    &OwnFolderOperation,
    &RegisterOperation,
    &EarlierValueOperation,
    &EarlierTrailerOperation,
    &UnregisterOperation,
    &RemoveRecordedOperation,
    &ShortcutOperation,
    &RegistryValueOperation,
    &FileTypeOperation,
    &PathEntryOperation,
    &RetiredStepOperation,
};

}  // namespace

const OperationKind* FindOperationKind(const char* tag, DWORD count) {
  for (const OperationKind* kind : kKinds) {
    DWORD length = 0;
    while (kind->Tag[length] != 0) ++length;
    if (length == count && CompareBytes(kind->Tag, tag, count) == 0) return kind;
  }
  return nullptr;
}

DWORD OperationText(const Operation& op, DWORD index, WCHAR* out, int room) {
  if (room <= 0) return ERROR_FILENAME_EXCED_RANGE;
  out[0] = 0;
  if (index >= OperationTextLimit) return ERROR_INVALID_DATA;
  int bytes = static_cast<int>(op.TextBytes[index]);
  if (bytes == 0) return ERROR_SUCCESS;
  int chars = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, op.Texts[index], bytes, nullptr, 0);
  if (chars <= 0) return ERROR_INVALID_DATA;
  if (chars >= room) return ERROR_FILENAME_EXCED_RANGE;
  if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, op.Texts[index], bytes, out, room) != chars) {
    return ERROR_INVALID_DATA;
  }
  out[chars] = 0;
  return ERROR_SUCCESS;
}

DWORD OperationPath(const OperationScope& scope, const Operation& op, DWORD index, DWORD folder, WCHAR* out) {
  out[0] = 0;
  if (index >= OperationTextLimit || folder >= OperationFolderCount || scope.Folders[folder] == nullptr ||
      scope.Folders[folder][0] == 0) {
    return ERROR_INVALID_DATA;
  }
  ManifestItem item = {0, 0, FILE_ATTRIBUTE_NORMAL, op.Texts[index], op.TextBytes[index], false, {0}, false};
  return JoinManifestPath(scope.Folders[folder], &item, out, EnginePathChars);
}
