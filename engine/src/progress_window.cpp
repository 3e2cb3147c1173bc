// The Windows build's progress, failure and usage windows (see progress_ui.h).
#include "progress_ui.h"

#include "kel/common.h"
#include "kel/common_controls.h"

#include "progress_window_ids.h"

struct ProgressUi {
  HWND Window;
  HMODULE Controls;   // comctl32, loaded for the bar's class; freed after the window
  UiLevel Level;
  uint64_t Total;
  uint64_t Done;
  int Shown;          // the bar's position, in thousandths
  int RootLength;     // the staging root's length: file names are shown from there
  bool Cancelled;
};

namespace {

constexpr int BarRange = 1000;

// The reader's callback has no context: the one window of this process.
ProgressUi* g_active = nullptr;

HMODULE OwnModule() {
  HMODULE self = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCWSTR>(&OwnModule), &self);
  return self;
}

// "<name> Setup", or "Setup" for a package without a name.
void FormatTitle(const ProductInfo& product, LPCWSTR suffix, WCHAR* title, int room) {
  if (product.Name[0] != 0) {
    wsprintfW(title, L"%.200s %s", product.Name, suffix);
  } else {
    lstrcpynW(title, suffix, room);
  }
}

// "<name> <version>", without a gap for a missing part; `unnamed` for a
// package without a name.
void FormatProduct(const ProductInfo& product, LPCWSTR unnamed, WCHAR* text) {
  if (product.Name[0] == 0) {
    lstrcpyW(text, unnamed);
  } else if (product.Version[0] == 0) {
    wsprintfW(text, L"%.200s", product.Name);
  } else {
    wsprintfW(text, L"%.200s %.50s", product.Name, product.Version);
  }
}

void ShowBar(ProgressUi* ui) {
  int position = ui->Total == 0 ? BarRange : static_cast<int>(ui->Done * BarRange / ui->Total);
  if (position > BarRange) position = BarRange;
  if (position == ui->Shown) return;
  ui->Shown = position;
  SendDlgItemMessageW(ui->Window, KEL_PROGRESS_BAR, PBM_SETPOS, static_cast<WPARAM>(position), 0);
}

void AskToCancel(ProgressUi* ui) {
  // Progress only means nothing to answer, Cancel included.
  if (ui->Level != UiLevel::Full || ui->Cancelled) return;
  ui->Cancelled = true;
  EnableWindow(GetDlgItem(ui->Window, IDCANCEL), FALSE);
  SetDlgItemTextW(ui->Window, KEL_PROGRESS_FILE, L"Cancelling: removing what was written...");
}

INT_PTR CALLBACK ProgressProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  ProgressUi* ui = reinterpret_cast<ProgressUi*>(GetWindowLongPtrW(window, DWLP_USER));
  switch (message) {
    case WM_INITDIALOG:
      SetWindowLongPtrW(window, DWLP_USER, lParam);
      return TRUE;
    case WM_COMMAND:
      if (ui != nullptr && LOWORD(wParam) == IDCANCEL) AskToCancel(ui);
      return TRUE;
    case WM_CLOSE:
      if (ui != nullptr) AskToCancel(ui);
      return TRUE;
    case ProgressMsgName: {
      // Handled inside the reader's call (see progress_ui.h), so the path is
      // still the reader's. Entries skipped are named "---": not a file.
      const WCHAR* path = reinterpret_cast<const WCHAR*>(lParam);
      if (ui != nullptr && !ui->Cancelled && path != nullptr && lstrlenW(path) > ui->RootLength) {
        SetDlgItemTextW(window, KEL_PROGRESS_FILE, path + ui->RootLength + 1);
      }
      return TRUE;
    }
    case ProgressMsgChunk:
      if (ui != nullptr) {
        ui->Done += static_cast<DWORD>(lParam);
        ShowBar(ui);
      }
      return TRUE;
    case ProgressMsgSize:
    case ProgressMsgDone:
      return TRUE;
    default:
      return FALSE;
  }
}

// Handles everything queued for this thread's windows.
void Pump(HWND dialog) {
  MSG message;
  while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
    if (dialog != nullptr && IsDialogMessageW(dialog, &message)) continue;
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
}

void Pump(ProgressUi* ui) { Pump(ui != nullptr ? ui->Window : nullptr); }

INT CALLBACK KeepGoing() {
  Pump(g_active);
  return g_active != nullptr && g_active->Cancelled ? 0 : 1;
}

// The module whose code draws `control`, found from its window procedure
// (the class's module field names the process under Wine); null when unknown.
HMODULE DrawnBy(HWND control, WCHAR* path) {
  HMODULE owner = nullptr;
  LONG_PTR procedure = GetWindowLongPtrW(control, GWLP_WNDPROC);
  if (procedure == 0 ||
      !GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          reinterpret_cast<LPCWSTR>(procedure), &owner) ||
      GetModuleFileNameW(owner, path, MAX_PATH) == 0) {
    lstrcpyW(path, L"?");
    return nullptr;
  }
  return owner;
}

// Which common controls the window got. The Loader's manifest asks for
// version 6, which lives under winsxs beside the system's version 5; with
// it, even buttons are drawn by comctl32 rather than user32. Wine's two
// copies are one file whose DllGetVersion says 5.81 either way, so the
// files that draw the controls are what tells the versions apart there.
void DescribeControls(ProgressUi* ui, WCHAR* about, int room) {
  WCHAR bar[MAX_PATH];
  WCHAR button[MAX_PATH];
  HMODULE controls = DrawnBy(GetDlgItem(ui->Window, KEL_PROGRESS_BAR), bar);
  DrawnBy(GetDlgItem(ui->Window, IDCANCEL), button);
  DLLVERSIONINFO version;
  ZeroBytes(&version, sizeof version);
  version.cbSize = sizeof version;
  DLLGETVERSIONPROC getVersion = BindProc<DLLGETVERSIONPROC>(controls, "DllGetVersion");
  if (getVersion == nullptr || getVersion(&version) != S_OK) version.dwMajorVersion = 0;
  WCHAR line[2 * MAX_PATH + 120];
  wsprintfW(line, L"%s; the bar drawn by %s (version %u.%u), buttons by %s",
            ui->Level == UiLevel::Full ? L"progress with Cancel" : L"progress only", bar,
            version.dwMajorVersion, version.dwMinorVersion, button);
  lstrcpynW(about, line, room);
}

}  // namespace

void OpenProgressUi(UiLevel level, const ProductInfo& product, uint64_t totalBytes, LPCWSTR stagingRoot,
                    ProgressUi** ui, WCHAR* about, int room) {
  *ui = nullptr;
  if (level == UiLevel::None) {
    lstrcpynW(about, L"none (/quiet)", room);
    return;
  }
  DWORD result = ERROR_SUCCESS;
  ProgressUi* opened = static_cast<ProgressUi*>(HeapAllocZero(sizeof(ProgressUi)));
  if (opened == nullptr) result = ERROR_NOT_ENOUGH_MEMORY;
  if (result == ERROR_SUCCESS) {
    opened->Level = level;
    opened->Total = totalBytes;
    opened->Shown = -1;
    opened->RootLength = lstrlenW(stagingRoot);
    // By name: the process's activation context (the Loader's manifest)
    // decides which comctl32 that is; only the system folder is searched.
    opened->Controls = LoadLibraryExW(L"comctl32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (opened->Controls == nullptr) result = FailedCallCode(ERROR_MOD_NOT_FOUND);
  }
  using InitControls = BOOL(WINAPI*)(const INITCOMMONCONTROLSEX*);
  InitControls init = result == ERROR_SUCCESS ? BindProc<InitControls>(opened->Controls, "InitCommonControlsEx")
                                              : nullptr;
  if (result == ERROR_SUCCESS && init == nullptr) result = FailedCallCode(ERROR_PROC_NOT_FOUND);
  INITCOMMONCONTROLSEX classes = {sizeof(INITCOMMONCONTROLSEX), ICC_PROGRESS_CLASS};
  if (result == ERROR_SUCCESS && !init(&classes)) result = FailedCallCode(ERROR_CLASS_DOES_NOT_EXIST);
  if (result == ERROR_SUCCESS) {
    opened->Window = CreateDialogParamW(OwnModule(), MAKEINTRESOURCEW(KEL_PROGRESS_DIALOG), nullptr,
                                        ProgressProc, reinterpret_cast<LPARAM>(opened));
    if (opened->Window == nullptr) result = FailedCallCode(ERROR_INVALID_WINDOW_HANDLE);
  }
  if (result == ERROR_SUCCESS) {
    WCHAR text[300];
    FormatTitle(product, L"Setup", text, 300);
    SetWindowTextW(opened->Window, text);
    WCHAR name[260];
    FormatProduct(product, L"the product", name);
    wsprintfW(text, L"Installing %s", name);
    SetDlgItemTextW(opened->Window, KEL_PROGRESS_HEADING, text);
    SendDlgItemMessageW(opened->Window, KEL_PROGRESS_BAR, PBM_SETRANGE32, 0, BarRange);
    if (level != UiLevel::Full) {
      ShowWindow(GetDlgItem(opened->Window, IDCANCEL), SW_HIDE);
      // No close box either: there is nothing to answer.
      EnableMenuItem(GetSystemMenu(opened->Window, FALSE), SC_CLOSE, MF_BYCOMMAND | MF_GRAYED);
    }
    ShowBar(opened);
    DescribeControls(opened, about, room);
    ShowWindow(opened->Window, SW_SHOWNORMAL);
    SetForegroundWindow(opened->Window);
    UpdateWindow(opened->Window);
    Pump(opened);
    g_active = opened;
    *ui = opened;
  } else {
    wsprintfW(about, L"none: the window could not be made (error %u)", result);
    CloseProgressUi(&opened);
  }
}

void AttachProgressUi(ProgressUi* ui, ArchiveReader* reader) {
  if (ui != nullptr) SetArchiveProgress(reader, ui->Window, KeepGoing);
}

void CloseProgressUi(ProgressUi** ui) {
  ProgressUi* closing = *ui;
  *ui = nullptr;
  if (closing == nullptr) return;
  if (g_active == closing) g_active = nullptr;
  if (closing->Window != nullptr) DestroyWindow(closing->Window);
  if (closing->Controls != nullptr) FreeLibrary(closing->Controls);
  HeapRelease(closing);
}

void ShowInstallFailure(UiLevel level, const ProductInfo& product, LPCWSTR what, DWORD result) {
  if (level != UiLevel::Full) return;
  WCHAR cause[512];
  DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, result, 0,
                                cause, 512, nullptr);
  // The system's sentence ends in a line break of its own.
  while (length > 0 && (cause[length - 1] == L'\r' || cause[length - 1] == L'\n' || cause[length - 1] == L' ')) {
    cause[--length] = 0;
  }
  if (length == 0) lstrcpyW(cause, L"Unknown error.");
  WCHAR name[260];
  FormatProduct(product, L"The product", name);
  WCHAR text[2048];
  if (what != nullptr && what[0] != 0) {
    wsprintfW(text, L"%s was not installed.\n\nFailed: %.1200s\n%s (error %u)", name, what, cause, result);
  } else {
    wsprintfW(text, L"%s was not installed.\n\n%s (error %u)", name, cause, result);
  }
  WCHAR title[300];
  FormatTitle(product, L"Setup failed", title, 300);
  MessageBoxW(nullptr, text, title, MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
}

namespace {

INT_PTR CALLBACK WaitProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  bool* cancelled = reinterpret_cast<bool*>(GetWindowLongPtrW(window, DWLP_USER));
  switch (message) {
    case WM_INITDIALOG:
      SetWindowLongPtrW(window, DWLP_USER, lParam);
      return TRUE;
    case WM_COMMAND:
      if (cancelled != nullptr && LOWORD(wParam) == IDCANCEL) *cancelled = true;
      return TRUE;
    case WM_CLOSE:
      if (cancelled != nullptr) *cancelled = true;
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

DWORD WaitInWindow(const ProductInfo& product, HANDLE object, bool* abandoned) {
  *abandoned = false;
  bool cancelled = false;
  // The progress window's layout, its bar hidden: nothing moves while waiting.
  HWND window = CreateDialogParamW(OwnModule(), MAKEINTRESOURCEW(KEL_PROGRESS_DIALOG), nullptr, WaitProc,
                                   reinterpret_cast<LPARAM>(&cancelled));
  if (window != nullptr) {
    WCHAR text[300];
    FormatTitle(product, L"Setup", text, 300);
    SetWindowTextW(window, text);
    WCHAR name[260];
    FormatProduct(product, L"this product", name);
    wsprintfW(text, L"Another installation of %s is running.", name);
    SetDlgItemTextW(window, KEL_PROGRESS_HEADING, text);
    SetDlgItemTextW(window, KEL_PROGRESS_FILE, L"Setup goes on by itself once it has ended.");
    ShowWindow(GetDlgItem(window, KEL_PROGRESS_BAR), SW_HIDE);
    ShowWindow(window, SW_SHOWNORMAL);
    SetForegroundWindow(window);
    UpdateWindow(window);
  }
  DWORD result = ERROR_SUCCESS;
  for (;;) {
    Pump(window);
    if (cancelled) {
      result = ERROR_CANCELLED;
      break;
    }
    DWORD waited = MsgWaitForMultipleObjects(1, &object, FALSE, INFINITE, QS_ALLINPUT);
    if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED_0) {
      *abandoned = waited == WAIT_ABANDONED_0;
      break;
    }
    if (waited != WAIT_OBJECT_0 + 1) {
      result = FailedCallCode(ERROR_INVALID_HANDLE);
      break;
    }
  }
  if (window != nullptr) DestroyWindow(window);
  return result;
}

void ShowUsageWindow(UiLevel level, LPCWSTR text, bool refused) {
  if (level != UiLevel::Full) return;
  MessageBoxW(nullptr, text, refused ? L"Setup: unknown option" : L"Setup options",
              MB_OK | (refused ? MB_ICONERROR : MB_ICONINFORMATION) | MB_SETFOREGROUND);
}
