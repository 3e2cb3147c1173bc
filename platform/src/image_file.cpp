// The image-file proof; see kel/image_file.h.
#include "kel/image_file.h"

namespace {

// The view that shows which file was opened: one byte, of which the system
// maps the page, and which no file that can be mapped lacks.
constexpr SIZE_T IdentityViewBytes = 1;

}  // namespace

DWORD ProveImageFile(HANDLE file) {
  auto same = BindProc<NtAreMappedFilesTheSameFn>(GetModuleHandleW(KEL_W("ntdll.dll")),
                                                  "NtAreMappedFilesTheSame");
  if (same == nullptr) return ERROR_FILE_INVALID;
  DWORD result = ERROR_SUCCESS;
  HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
  if (mapping == nullptr) result = FailedCallCode(ERROR_FILE_INVALID);
  void* view = nullptr;
  if (result == ERROR_SUCCESS) {
    view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, IdentityViewBytes);
    if (view == nullptr) result = FailedCallCode(ERROR_FILE_INVALID);
  }
  // The image first: the call asks whether its first address is an image
  // of the file mapped at its second.
  if (result == ERROR_SUCCESS && same(GetModuleHandleW(nullptr), view) != STATUS_SUCCESS) {
    result = ERROR_FILE_INVALID;
  }
  if (view != nullptr) UnmapViewOfFile(view);
  if (mapping != nullptr) CloseHandle(mapping);
  return result;
}
