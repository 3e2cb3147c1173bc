// The Windows build's uninstaller window (see uninstall_window.h): the
// setup's dialog with only the heading, the text, the bar and two buttons.
#include "uninstall_window.h"

#include "kel/common.h"
#include "kel/common_controls.h"
#include "kel/engine_options.h"

#include "setup_window_ids.h"
#include "setup_window_shared.h"

namespace {

// The bar counts in thousandths however many files there are, so Step sets a share of the whole
// and not a file number.
constexpr int BarRange = 1000;
// Characters, terminator included, of the buffers Append fills. It reckons the room left from this
// constant, so a smaller buffer would be overrun.
constexpr int TextRoom = 4096;

enum class Page { Ask, Progress, Finish };

}  // namespace

// The state of one window, which UninstallProc reaches through DWLP_USER and Step through the
// report's Context. It starts zero-filled, so that CloseUninstallWindow can tell by null what was
// never acquired.
struct UninstallWindow {
  const UninstallWindowInput* In;
  HWND Window;
  HMODULE Controls;
  HFONT Bold;
  HICON Big;
  HICON Small;
  // Decides what a command means: on Progress it is swallowed, and Cancel ends Ask with 2 but
  // Finish with 1.
  Page Shown;
  bool Presented;
  int LoopEnd;  // 0 while the page runs; 1 Yes or Finish; 2 No
  // Length of Location, which Step cuts from the front of the paths it shows.
  int RootLength;
};

namespace {

LPCWSTR Text(const UninstallWindow* w, TextId id) { return UiText(*w->In->Config, w->In->Language, id); }

// Pointers for ExpandText, borrowed and not copied: the strings must live as long as the list is
// used. Ten entries are exactly enough, five from InitValues and five more in ShowRemovalResult.
// AddValue checks no bound, so a further value needs a larger List.
struct Values {
  TextValue List[10];
  int Count;
};

void InitValues(const UninstallWindow* w, Values* v) {
  const ProductInfo& product = *w->In->Product;
  v->Count = 0;
  v->List[v->Count++] = {"product", product.Name[0] != 0 ? product.Name : Text(w, TextId::ProductUnnamed)};
  v->List[v->Count++] = {"version", product.Version};
  v->List[v->Count++] = {"publisher", product.Publisher};
  v->List[v->Count++] = {"folder", w->In->Location};
  v->List[v->Count++] = {"log", w->In->LogPath};
}

void AddValue(Values* v, const char* name, LPCWSTR value) { v->List[v->Count++] = {name, value}; }

// Appends the text `id` to `out` (TextRoom characters), after two line
// breaks when `out` holds something already.
void Append(const UninstallWindow* w, TextId id, const Values& v, WCHAR* out) {
  int at = lstrlenW(out);
  // Without room for the breaks the text follows directly. ExpandText still gets at least one
  // character, since a terminated string in `out` ends before TextRoom.
  if (at > 0 && at + 2 < TextRoom) {
    lstrcpyW(out + at, L"\n\n");
    at += 2;
  }
  ExpandText(Text(w, id), v.List, v.Count, out + at, TextRoom - at);
}

void SetText(UninstallWindow* w, int control, TextId id, const Values& v) {
  WCHAR text[TextRoom];
  // Append starts at the end of what the buffer holds, so it must hold a terminated string first.
  text[0] = 0;
  Append(w, id, v, text);
  SetDlgItemTextW(w->Window, control, text);
}

void Show(UninstallWindow* w, int control, bool shown) {
  ShowWindow(GetDlgItem(w->Window, control), shown ? SW_SHOWNA : SW_HIDE);
}

// The controls of the setup's pages that the uninstaller never shows.
BOOL CALLBACK HideAll(HWND control, LPARAM) {
  ShowWindow(control, SW_HIDE);
  return TRUE;
}

// Hides every control and then shows those of `page`, so that nothing depends on which page stood
// before. It sets the buttons' texts but not the heading or the page text: the caller sets those
// afterwards.
void ShowPage(UninstallWindow* w, Page page) {
  w->Shown = page;
  // EnumChildWindows goes on only while HideAll returns TRUE.
  EnumChildWindows(w->Window, HideAll, 0);
  bool full = w->In->Level == UiLevel::Full;
  Show(w, KEL_PROGRESS_HEADING, true);
  Show(w, KEL_SEPARATOR, true);
  Show(w, KEL_PAGE_TEXT, page != Page::Progress);
  Show(w, KEL_PAGE_ICON, page == Page::Ask && w->Big != nullptr);
  Show(w, KEL_PROGRESS_FILE, page == Page::Progress);
  Show(w, KEL_PROGRESS_BAR, page == Page::Progress);
  // Removal is not stopped half-way: during it Cancel stands greyed, as the
  // setup's does once a Cancel has been asked for.
  Show(w, IDOK, full && page != Page::Progress);
  Show(w, IDCANCEL, full && page != Page::Finish);
  // Greyed on Progress, where UninstallProc would ignore it anyway; on Finish it is hidden as
  // well.
  EnableWindow(GetDlgItem(w->Window, IDCANCEL), page == Page::Ask ? TRUE : FALSE);
  // In dialog units, which MapDialogRect turns into pixels for the dialog's font. The text ends at
  // 280 instead of 320 while the icon is shown, and takes the full width when there is none.
  RECT r = {10, 32, page == Page::Ask && w->Big != nullptr ? 280 : 320, 178};
  MapDialogRect(w->Window, &r);
  SetWindowPos(GetDlgItem(w->Window, KEL_PAGE_TEXT), nullptr, r.left, r.top, r.right - r.left, r.bottom - r.top,
               SWP_NOZORDER | SWP_NOACTIVATE);
  SetDlgItemTextW(w->Window, IDOK, Text(w, page == Page::Ask ? TextId::ButtonYes : TextId::ButtonFinish));
  SetDlgItemTextW(w->Window, IDCANCEL, Text(w, page == Page::Ask ? TextId::ButtonNo : TextId::ButtonCancel));
  SendMessageW(w->Window, DM_SETDEFID, IDOK, 0);
  if (IsWindowVisible(GetDlgItem(w->Window, IDOK))) SetFocus(GetDlgItem(w->Window, IDOK));
  InvalidateRect(w->Window, nullptr, TRUE);
}

// Shows the window once, after the first page has been filled; later pages change in place and do
// not take the foreground again. UpdateWindow paints at once, without waiting for a message loop
// to run.
void Present(UninstallWindow* w) {
  if (w->Presented) return;
  w->Presented = true;
  ShowWindow(w->Window, SW_SHOWNORMAL);
  SetForegroundWindow(w->Window);
  UpdateWindow(w->Window);
}

void Pump(UninstallWindow* w) { PumpDialog(w->Window); }

int RunLoop(UninstallWindow* w) {
  // Must be cleared before each loop: the answer to the question would otherwise end the last page
  // at once.
  w->LoopEnd = 0;
  return RunDialog(w->Window, &w->LoopEnd);
}

INT_PTR CALLBACK UninstallProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  UninstallWindow* w = reinterpret_cast<UninstallWindow*>(GetWindowLongPtrW(window, DWLP_USER));
  switch (message) {
    case WM_INITDIALOG:
      // `lParam` is the pointer OpenUninstallWindow gave CreateDialogParamW. Messages that arrive
      // before this find null in DWLP_USER, hence the check under WM_COMMAND.
      SetWindowLongPtrW(window, DWLP_USER, lParam);
      return TRUE;
    case WM_COMMAND:
    case WM_CLOSE: {
      // Returning TRUE marks the message as handled, so that the close box does nothing while
      // files are being removed.
      if (w == nullptr || w->Shown == Page::Progress) return TRUE;
      WORD id = message == WM_CLOSE ? static_cast<WORD>(IDCANCEL) : LOWORD(wParam);
      // Closing the last page is finishing it; on the question it is No.
      if (id == IDOK) w->LoopEnd = 1;
      if (id == IDCANCEL) w->LoopEnd = w->Shown == Page::Finish ? 1 : 2;
      return TRUE;
    }
    default:
      return FALSE;
  }
}

// Called before each file is looked at, on the thread that removes the files. That thread runs no
// message loop meanwhile, so Pump is what keeps the window painted.
void Step(void* context, LPCWSTR path, DWORD done, DWORD total) {
  UninstallWindow* w = static_cast<UninstallWindow*>(context);
  // Skips the location and the separator after it: with "C:\Demo" (7 characters),
  // "C:\Demo\bin\a.exe" is shown from index 8, as "bin\a.exe".
  if (lstrlenW(path) > w->RootLength) SetDlgItemTextW(w->Window, KEL_PROGRESS_FILE, path + w->RootLength + 1);
  // `done` counts the files before this one: the fourth of 8 gives 3 * 1000 / 8 = 375, the last
  // 875. The product is taken in 64 bits, as 32 would overflow from 4294968 files on. An empty
  // list fills the bar.
  int position = total == 0 ? BarRange : static_cast<int>(uint64_t{done} * BarRange / total);
  SendDlgItemMessageW(w->Window, KEL_PROGRESS_BAR, PBM_SETPOS, static_cast<WPARAM>(position), 0);
  Pump(w);
}

}  // namespace

void OpenUninstallWindow(const UninstallWindowInput* input, UninstallWindow** window, WCHAR* about, int room) {
  *window = nullptr;
  if (input->Level == UiLevel::None) {
    lstrcpynW(about, L"none (/quiet)", room);
    return;
  }
  // Windows wants the DPI awareness settled before the process makes its first window.
  BecomeDpiAware();
  DWORD result = ERROR_SUCCESS;
  UninstallWindow* opened = static_cast<UninstallWindow*>(HeapAllocZero(sizeof(UninstallWindow)));
  if (opened == nullptr) result = ERROR_NOT_ENOUGH_MEMORY;
  if (result == ERROR_SUCCESS) {
    opened->In = input;
    opened->RootLength = lstrlenW(input->Location);
    // Before the dialog is created: a template that names a window class not yet registered makes
    // the creation fail.
    opened->Controls = LoadCommonControls(&result);
  }
  if (result == ERROR_SUCCESS) {
    opened->Window = CreateDialogParamW(EngineModule(), MAKEINTRESOURCEW(KEL_SETUP_DIALOG), nullptr, UninstallProc,
                                        reinterpret_cast<LPARAM>(opened));
    if (opened->Window == nullptr) result = FailedCallCode(ERROR_INVALID_WINDOW_HANDLE);
  }
  if (result == ERROR_SUCCESS) {
    Values v;
    InitValues(opened, &v);
    WCHAR title[512];
    ExpandText(Text(opened, input->Product->Name[0] != 0 ? TextId::UninstallTitle : TextId::UninstallTitleUnnamed),
               v.List, v.Count, title, 512);
    SetWindowTextW(opened->Window, title);
    SendDlgItemMessageW(opened->Window, KEL_PROGRESS_BAR, PBM_SETRANGE32, 0, BarRange);
    DressSetupDialog(opened->Window, input->Level == UiLevel::Full, &opened->Bold, &opened->Big, &opened->Small);
    *window = opened;
    // %S takes the narrow string that LanguageKey returns; in the wide wsprintfW, %s would read it
    // as UTF-16.
    wsprintfW(about, L"made, in language %S", LanguageKey(input->Language));
  } else {
    wsprintfW(about, L"none: the window could not be made (error %u)", result);
    // Takes a half-built window, or null when the allocation itself failed, and releases what was
    // acquired so far.
    CloseUninstallWindow(&opened);
  }
}

DWORD AskToRemove(UninstallWindow* w) {
  if (w == nullptr || w->In->Level != UiLevel::Full) return ERROR_SUCCESS;
  Values v;
  InitValues(w, &v);
  ShowPage(w, Page::Ask);
  SetText(w, KEL_PROGRESS_HEADING, TextId::UninstallAskHeading, v);
  SetText(w, KEL_PAGE_TEXT, TextId::UninstallAskText, v);
  Present(w);
  // Anything but 1 counts as No, so that nothing is removed without a clear Yes.
  return RunLoop(w) == 1 ? ERROR_SUCCESS : ERROR_CANCELLED;
}

// Must run before the removal, with the same report that the removal is given. The report then
// holds the window as its Context, so the window must stay open until the removal has returned.
// With a null window the report is left untouched, and a zero-filled one keeps its null Step.
void BeginRemovalPage(UninstallWindow* w, RemovalReport* report) {
  if (w == nullptr) return;
  Values v;
  InitValues(w, &v);
  ShowPage(w, Page::Progress);
  SetText(w, KEL_PROGRESS_HEADING, TextId::UninstallProgressHeading, v);
  SetDlgItemTextW(w->Window, KEL_PROGRESS_FILE, L"");
  SendDlgItemMessageW(w->Window, KEL_PROGRESS_BAR, PBM_SETPOS, 0, 0);
  Present(w);
  Pump(w);
  report->Step = Step;
  report->Context = w;
  report->Why[static_cast<int>(LeftReason::Changed)] = Text(w, TextId::UninstallLeftChanged);
  report->Why[static_cast<int>(LeftReason::LinkOnItsWay)] = Text(w, TextId::UninstallLeftLinkOnWay);
  report->Why[static_cast<int>(LeftReason::LinkAtItsName)] = Text(w, TextId::UninstallLeftLinkAtName);
}

void ShowRemovalResult(UninstallWindow* w, DWORD result, const RemovalReport& report, LPCWSTR what) {
  if (w == nullptr || w->In->Level != UiLevel::Full) return;
  Values v;
  InitValues(w, &v);
  // These buffers are only pointed to by `v`, so they must stay in scope until the last Append.
  WCHAR removed[16];
  WCHAR more[16];
  WCHAR code[16];
  wsprintfW(removed, L"%u", report.Removed);
  // What LeftText had no room to name: with 25 left and 20 named, {count} reads 5.
  wsprintfW(more, L"%u", report.Left - report.LeftNamed);
  wsprintfW(code, L"%u", result);
  WCHAR cause[512];
  SystemMessage(result, cause, 512);
  if (cause[0] == 0) lstrcpyW(cause, L"?");
  AddValue(&v, "removed", removed);
  AddValue(&v, "count", more);
  AddValue(&v, "code", code);
  AddValue(&v, "cause", cause);
  AddValue(&v, "what", what);
  // Must come before the loop: only on Finish do both closing and the button end it with 1, which
  // is why the result is not looked at.
  ShowPage(w, Page::Finish);
  WCHAR* text = static_cast<WCHAR*>(HeapAllocZero(TextRoom * sizeof(WCHAR)));
  if (text == nullptr) return;
  if (result == ERROR_SUCCESS) {
    SetText(w, KEL_PROGRESS_HEADING, TextId::UninstallFinishHeading, v);
    Append(w, TextId::UninstallFinishText, v, text);
  } else {
    SetText(w, KEL_PROGRESS_HEADING, TextId::UninstallFailedHeading, v);
    Append(w, TextId::UninstallFailedText, v, text);
    if (what != nullptr && what[0] != 0) Append(w, TextId::FailedStep, v, text);
  }
  // What stayed, the first of it by name: the user's own changes, which
  // they may want to keep or delete themselves.
  if (report.Left > 0) {
    Append(w, TextId::UninstallLeftText, v, text);
    int at = lstrlenW(text);
    // Room for the line feed and a terminator; lstrcpynW then cuts the list to what remains.
    if (at + 1 < TextRoom) {
      text[at++] = L'\n';
      lstrcpynW(text + at, report.LeftText, TextRoom - at);
    }
    if (report.Left > report.LeftNamed) {
      at = lstrlenW(text);
      if (at + 1 < TextRoom) {
        text[at++] = L'\n';
        ExpandText(Text(w, TextId::UninstallLeftMore), v.List, v.Count, text + at, TextRoom - at);
      }
    }
  }
  if (result != ERROR_SUCCESS) {
    Append(w, w->In->LogPath != nullptr && w->In->LogPath[0] != 0 ? TextId::FailedLog : TextId::FailedNoLog, v,
           text);
  }
  SetDlgItemTextW(w->Window, KEL_PAGE_TEXT, text);
  HeapRelease(text);
  Present(w);
  RunLoop(w);
}

void CloseUninstallWindow(UninstallWindow** window) {
  UninstallWindow* closing = *window;
  *window = nullptr;
  if (closing == nullptr) return;
  // The window goes first, because its controls still use the font, the icons and the classes of
  // the library released after it.
  if (closing->Window != nullptr) DestroyWindow(closing->Window);
  if (closing->Bold != nullptr) DeleteObject(closing->Bold);
  if (closing->Big != nullptr) DestroyIcon(closing->Big);
  if (closing->Small != nullptr) DestroyIcon(closing->Small);
  if (closing->Controls != nullptr) FreeLibrary(closing->Controls);
  HeapRelease(closing);
}
