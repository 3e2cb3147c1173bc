// The host build's user interface: none. Every run there is a /quiet run,
// which is what the unit tests drive the install through.
#include "progress_ui.h"

void OpenProgressUi(UiLevel, const ProductInfo&, uint64_t, LPCWSTR, ProgressUi** ui, WCHAR* about,
                    int room) {
  *ui = nullptr;
  lstrcpynW(about, KEL_W("none on this system"), room);
}

void AttachProgressUi(ProgressUi*, ArchiveReader*) {}

void CloseProgressUi(ProgressUi** ui) { *ui = nullptr; }

void ShowInstallFailure(UiLevel, const ProductInfo&, LPCWSTR, DWORD) {}

DWORD WaitInWindow(const ProductInfo&, HANDLE, bool* abandoned) {
  *abandoned = false;
  return ERROR_CALL_NOT_IMPLEMENTED;
}

void ShowUsageWindow(UiLevel, LPCWSTR, bool) {}
