// The host build's user interface: none. Every run there is a /quiet run,
// which is what the unit tests drive the install through.
#include "progress_ui.h"
#include "setup_pages.h"

TextLanguage ChooseTextLanguage() { return TextLanguage::English; }

void OpenSetupWindow(const SetupPagesInput*, SetupWindow** window, WCHAR* about, int room) {
  *window = nullptr;
  lstrcpynW(about, KEL_W("none on this system"), room);
}

DWORD RunPagesBefore(SetupWindow*, WCHAR*) { return ERROR_SUCCESS; }

void BeginProgressPage(SetupWindow*, uint64_t, LPCWSTR, ArchiveReader*, WCHAR* about, int room) {
  lstrcpynW(about, KEL_W("none on this system"), room);
}

void EndProgressPage(SetupWindow*, ArchiveReader*) {}

bool RunPagesAfter(SetupWindow*, DWORD, LPCWSTR, LPCWSTR, bool) { return false; }

void CloseSetupWindow(SetupWindow** window) { *window = nullptr; }

DWORD StartInstalledProgram(LPCWSTR, LPCWSTR, LPCWSTR, WCHAR* how, int room) {
  lstrcpynW(how, KEL_W("not on this system"), room);
  return ERROR_CALL_NOT_IMPLEMENTED;
}

DWORD WaitInWindow(const ProductInfo&, HANDLE, bool* abandoned) {
  *abandoned = false;
  return ERROR_CALL_NOT_IMPLEMENTED;
}

void ShowUsageWindow(UiLevel, LPCWSTR, bool) {}
