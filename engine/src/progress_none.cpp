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

void ShowUsageWindow(UiLevel, LPCWSTR, bool) {}
