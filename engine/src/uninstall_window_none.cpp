// The host build's uninstaller: no window (see uninstall_window.h).
#include "uninstall_window.h"

void OpenUninstallWindow(const UninstallWindowInput*, UninstallWindow** window, WCHAR* about, int room) {
  *window = nullptr;
  lstrcpynW(about, KEL_W("none on this system"), room);
}

DWORD AskToRemove(UninstallWindow*) { return ERROR_SUCCESS; }

// Leaves the report as it came: a zero-filled one keeps its null Step, so the removal runs without
// progress calls and gives its reasons in the log's English.
void BeginRemovalPage(UninstallWindow*, RemovalReport*) {}

void ShowRemovalResult(UninstallWindow*, DWORD, const RemovalReport&, LPCWSTR) {}

void CloseUninstallWindow(UninstallWindow** window) { *window = nullptr; }
