// The Windows build's setup window: the pages, the progress and the usage
// box (see setup_pages.h and progress_ui.h).
#include "setup_pages.h"

#include "kel/common.h"
#include "kel/common_controls.h"
#include "kel/engine_options.h"

#include "progress_ui.h"
#include "setup_window_ids.h"

#include <richedit.h>
#include <shlobj.h>
#include <shobjidl.h>
#include <exdisp.h>
#include <shldisp.h>

constexpr DWORD PageFailed = 0x40;  // in place of the finish page

struct SetupWindow {
  const SetupPagesInput* In;
  HWND Window;
  HMODULE Controls;  // comctl32, for the bar's class; freed after the window
  HMODULE RichEdit;  // the license view's library, loaded with the license page
  HWND License;
  HFONT Bold;
  HICON Big;
  HICON Small;
  bool Shown;
  bool ComReady;
  DWORD Page;
  int LoopEnd;  // 0 while the pages run; 1 go on; 2 the user cancelled
  bool OfferRun;
  WCHAR Target[EnginePathChars];
  // The progress page.
  uint64_t Total;
  uint64_t Done;
  int BarShown;
  int RootLength;
  bool Cancelled;
};

namespace {

constexpr int BarRange = 1000;
constexpr int TextRoom = 2048;

// The reader's callback has no context: the one window of this process.
SetupWindow* g_active = nullptr;

HMODULE OwnModule() {
  HMODULE self = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCWSTR>(&OwnModule), &self);
  return self;
}

LPCWSTR Text(const SetupWindow* w, TextId id) { return UiText(*w->In->Config, w->In->Language, id); }

// "12.3 MB": a size as the folder page shows it.
void FormatSize(uint64_t bytes, WCHAR* text) {
  static const WCHAR* const units[] = {KEL_W("bytes"), KEL_W("KB"), KEL_W("MB"), KEL_W("GB"), KEL_W("TB")};
  int unit = 0;
  uint64_t whole = bytes;
  uint64_t tenths = 0;
  while (whole >= 1024 && unit < 4) {
    tenths = (whole % 1024) * 10 / 1024;
    whole /= 1024;
    ++unit;
  }
  if (unit == 0) {
    wsprintfW(text, L"%u %s", static_cast<DWORD>(whole), units[0]);
  } else {
    wsprintfW(text, L"%u.%u %s", static_cast<DWORD>(whole), static_cast<DWORD>(tenths), units[unit]);
  }
}

// Fills the placeholders the pages use; `extra` adds the failure's.
struct Values {
  WCHAR Needed[32];
  WCHAR Free[32];
  WCHAR Code[16];
  TextValue List[11];
  int Count;
};

void InitValues(const SetupWindow* w, Values* v, LPCWSTR folder) {
  const ProductInfo& product = *w->In->Product;
  FormatSize(w->In->Needed, v->Needed);
  v->Free[0] = 0;
  v->Code[0] = 0;
  v->Count = 0;
  v->List[v->Count++] = {"product", product.Name[0] != 0 ? product.Name : Text(w, TextId::ProductUnnamed)};
  v->List[v->Count++] = {"version", product.Version};
  v->List[v->Count++] = {"publisher", product.Publisher};
  v->List[v->Count++] = {"folder", folder};
  v->List[v->Count++] = {"needed", v->Needed};
  v->List[v->Count++] = {"free", v->Free};
  v->List[v->Count++] = {"log", w->In->LogPath};
}

void AddValue(Values* v, const char* name, LPCWSTR value) { v->List[v->Count++] = {name, value}; }

void Expand(const SetupWindow* w, TextId id, const Values& v, WCHAR* out, int room) {
  ExpandText(Text(w, id), v.List, v.Count, out, room);
}

void SetText(SetupWindow* w, int control, TextId id, const Values& v) {
  WCHAR text[TextRoom];
  Expand(w, id, v, text, TextRoom);
  SetDlgItemTextW(w->Window, control, text);
}

// ---- Pages ----------------------------------------------------------------------

// Which page shows which control; the heading, the buttons and the line
// above them stand on every page.
struct PageControl {
  int Id;
  DWORD Pages;
};
const PageControl kPageControls[] = {
    {KEL_PAGE_TEXT, UiPageWelcome | UiPageLicense | UiPageFolder | UiPageReady | UiPageFinish | PageFailed},
    {KEL_PAGE_ICON, UiPageWelcome},
    {KEL_WELCOME_VERSION, UiPageWelcome},
    {KEL_WELCOME_PUBLISHER, UiPageWelcome},
    {KEL_LICENSE_ACCEPT, UiPageLicense},
    {KEL_LICENSE_DECLINE, UiPageLicense},
    {KEL_FOLDER_EDIT, UiPageFolder},
    {KEL_FOLDER_BROWSE, UiPageFolder},
    {KEL_FOLDER_NEEDED, UiPageFolder},
    {KEL_FOLDER_FREE, UiPageFolder},
    {KEL_FOLDER_PROBLEM, UiPageFolder},
    {KEL_PROGRESS_FILE, UiPageProgress},
    {KEL_PROGRESS_BAR, UiPageProgress},
    {KEL_FINISH_RUN, UiPageFinish},
};

constexpr DWORD PagesBefore = UiPageWelcome | UiPageLicense | UiPageFolder | UiPageReady;

// The page's text reaches down to the first control below it.
int TextBottom(DWORD page) {
  switch (page) {
    case UiPageWelcome: return 116;
    case UiPageLicense: return 60;
    case UiPageFolder: return 64;
    case UiPageFinish: return 162;
    default: return 178;
  }
}

void Place(SetupWindow* w, int control, int top, int bottom) {
  RECT r = {10, top, 320, bottom};
  MapDialogRect(w->Window, &r);
  SetWindowPos(GetDlgItem(w->Window, control), nullptr, r.left, r.top, r.right - r.left, r.bottom - r.top,
               SWP_NOZORDER | SWP_NOACTIVATE);
}

// The page after (or before) `page` among the package's own.
DWORD NextPage(DWORD pages, DWORD page) {
  for (DWORD bit = page << 1; bit <= UiPageFinish; bit <<= 1) {
    if ((pages & bit) != 0) return bit;
  }
  return 0;
}
DWORD PreviousPage(DWORD pages, DWORD page) {
  for (DWORD bit = page >> 1; bit != 0; bit >>= 1) {
    if ((pages & bit) != 0) return bit;
  }
  return 0;
}

void Present(SetupWindow* w) {
  if (w->Shown) return;
  w->Shown = true;
  ShowWindow(w->Window, SW_SHOWNORMAL);
  SetForegroundWindow(w->Window);
  UpdateWindow(w->Window);
}

// The free space of the volume `path` is on, from its nearest folder that
// stands; UINT64_MAX when unknown.
uint64_t FreeSpace(LPCWSTR path) {
  WCHAR at[EnginePathChars];
  lstrcpynW(at, path, EnginePathChars);
  for (int end = lstrlenW(at); end > 0;) {
    ULARGE_INTEGER free;
    if (GetFileAttributesW(at) != INVALID_FILE_ATTRIBUTES && GetDiskFreeSpaceExW(at, &free, nullptr, nullptr)) {
      return free.QuadPart;
    }
    while (end > 0 && at[end - 1] != L'\\') --end;
    while (end > 0 && at[end - 1] == L'\\' && end > 3) --end;
    at[end] = 0;
  }
  return UINT64_MAX;
}

void ReadFolder(SetupWindow* w, WCHAR* path) {
  GetDlgItemTextW(w->Window, KEL_FOLDER_EDIT, path, EnginePathChars);
  // Spaces around a pasted path are not the user's meaning.
  int start = 0;
  while (path[start] == L' ') ++start;
  int end = lstrlenW(path);
  while (end > start && (path[end - 1] == L' ' || (path[end - 1] == L'\\' && end - start > 3))) --end;
  for (int i = 0; i < end - start; ++i) path[i] = path[start + i];
  path[end - start] = 0;
}

void ShowFolderSpace(SetupWindow* w) {
  WCHAR path[EnginePathChars];
  ReadFolder(w, path);
  Values v;
  InitValues(w, &v, path);
  uint64_t free = FreeSpace(path);
  SetText(w, KEL_FOLDER_NEEDED, TextId::FolderNeeded, v);
  if (free == UINT64_MAX) {
    SetText(w, KEL_FOLDER_FREE, TextId::FolderFreeUnknown, v);
  } else {
    FormatSize(free, v.Free);
    SetText(w, KEL_FOLDER_FREE, TextId::FolderFree, v);
  }
}

// True when the folder typed is one to install into; else the page says why.
bool AcceptFolder(SetupWindow* w) {
  WCHAR path[EnginePathChars];
  ReadFolder(w, path);
  DWORD reason = 0;
  TextId problem = CheckInstallFolder(path, w->In->Needed, FreeSpace(path), &reason);
  if (problem == TextId::Count) {
    lstrcpynW(w->Target, path, EnginePathChars);
    SetDlgItemTextW(w->Window, KEL_FOLDER_PROBLEM, L"");
    return true;
  }
  Values v;
  InitValues(w, &v, path);
  WCHAR cause[512];
  cause[0] = 0;
  if (reason != 0) {
    DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, reason, 0,
                                  cause, 512, nullptr);
    while (length > 0 && (cause[length - 1] == L'\r' || cause[length - 1] == L'\n' || cause[length - 1] == L' ')) {
      cause[--length] = 0;
    }
    if (length == 0) wsprintfW(cause, L"error %u", reason);
  }
  AddValue(&v, "reason", cause);
  SetText(w, KEL_FOLDER_PROBLEM, problem, v);
  // Back in the box, the refused text selected, so that typing replaces it.
  HWND edit = GetDlgItem(w->Window, KEL_FOLDER_EDIT);
  SetFocus(edit);
  SendMessageW(edit, EM_SETSEL, 0, -1);
  return false;
}

void UpdateNext(SetupWindow* w) {
  bool enabled = true;
  if (w->Page == UiPageLicense) enabled = IsDlgButtonChecked(w->Window, KEL_LICENSE_ACCEPT) == BST_CHECKED;
  if (w->Page == UiPageProgress) enabled = false;
  EnableWindow(GetDlgItem(w->Window, IDOK), enabled ? TRUE : FALSE);
}

// Streams the license's bytes into the view as they are: RTF as RTF, a
// text file as UTF-8 (a byte-order mark is dropped) or, failing that, in the
// system's code page.
struct LicenseStream {
  const BYTE* Data;
  DWORD Size;
  DWORD At;
};
DWORD CALLBACK ReadLicense(DWORD_PTR cookie, LPBYTE buffer, LONG room, LONG* got) {
  LicenseStream* s = reinterpret_cast<LicenseStream*>(cookie);
  DWORD count = s->Size - s->At;
  if (count > static_cast<DWORD>(room)) count = static_cast<DWORD>(room);
  CopyBytes(buffer, s->Data + s->At, count);
  s->At += count;
  *got = static_cast<LONG>(count);
  return 0;
}

void LoadLicenseView(SetupWindow* w) {
  if (w->License != nullptr || w->In->License == nullptr) return;
  // From the system folder only; the newer library first.
  LPCWSTR viewClass = L"RICHEDIT50W";
  w->RichEdit = LoadLibraryExW(L"msftedit.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (w->RichEdit == nullptr) {
    viewClass = L"RichEdit20W";
    w->RichEdit = LoadLibraryExW(L"riched20.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  }
  RECT r;
  GetWindowRect(GetDlgItem(w->Window, KEL_LICENSE_VIEW), &r);
  MapWindowPoints(nullptr, w->Window, reinterpret_cast<POINT*>(&r), 2);
  w->License = CreateWindowExW(WS_EX_CLIENTEDGE, w->RichEdit != nullptr ? viewClass : L"EDIT", L"",
                               WS_CHILD | WS_VSCROLL | WS_TABSTOP | ES_MULTILINE | ES_READONLY | ES_AUTOVSCROLL,
                               r.left, r.top, r.right - r.left, r.bottom - r.top, w->Window,
                               reinterpret_cast<HMENU>(static_cast<INT_PTR>(KEL_LICENSE_VIEW + 100)),
                               OwnModule(), nullptr);
  if (w->License == nullptr) return;
  SendMessageW(w->License, WM_SETFONT, SendMessageW(w->Window, WM_GETFONT, 0, 0), FALSE);
  SetWindowPos(w->License, GetDlgItem(w->Window, KEL_LICENSE_VIEW), 0, 0, 0, 0,
               SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
  const BYTE* data = w->In->License;
  DWORD size = w->In->LicenseSize;
  if (w->In->Config->License == UiLicenseKind::Rtf && w->RichEdit != nullptr) {
    LicenseStream s = {data, size, 0};
    EDITSTREAM stream = {reinterpret_cast<DWORD_PTR>(&s), 0, ReadLicense};
    SendMessageW(w->License, EM_STREAMIN, SF_RTF, reinterpret_cast<LPARAM>(&stream));
    return;
  }
  if (size >= 3 && data[0] == 0xef && data[1] == 0xbb && data[2] == 0xbf) {
    data += 3;
    size -= 3;
  }
  UINT page = CP_UTF8;
  int chars = MultiByteToWideChar(page, MB_ERR_INVALID_CHARS, reinterpret_cast<LPCSTR>(data),
                                  static_cast<int>(size), nullptr, 0);
  if (chars <= 0 && size > 0) {
    page = CP_ACP;
    chars = MultiByteToWideChar(page, 0, reinterpret_cast<LPCSTR>(data), static_cast<int>(size), nullptr, 0);
  }
  WCHAR* text = static_cast<WCHAR*>(HeapAllocZero((static_cast<SIZE_T>(chars > 0 ? chars : 0) + 1) * sizeof(WCHAR)));
  if (text == nullptr) return;
  if (chars > 0) MultiByteToWideChar(page, 0, reinterpret_cast<LPCSTR>(data), static_cast<int>(size), text, chars);
  SetWindowTextW(w->License, text);
  HeapRelease(text);
}

void ShowPage(SetupWindow* w, DWORD page) {
  w->Page = page;
  const ProductInfo& product = *w->In->Product;
  for (const PageControl& c : kPageControls) {
    bool shown = (c.Pages & page) != 0;
    if (c.Id == KEL_WELCOME_VERSION && product.Version[0] == 0) shown = false;
    if (c.Id == KEL_WELCOME_PUBLISHER && product.Publisher[0] == 0) shown = false;
    if (c.Id == KEL_PAGE_ICON && w->Big == nullptr) shown = false;
    if (c.Id == KEL_FINISH_RUN && !w->OfferRun) shown = false;
    ShowWindow(GetDlgItem(w->Window, c.Id), shown ? SW_SHOWNA : SW_HIDE);
  }
  if (page == UiPageLicense) LoadLicenseView(w);
  if (w->License != nullptr) ShowWindow(w->License, page == UiPageLicense ? SW_SHOWNA : SW_HIDE);
  Place(w, KEL_PAGE_TEXT, 32, TextBottom(page));

  Values v;
  InitValues(w, &v, w->Target);
  TextId heading = TextId::ProgressHeading;
  TextId body = TextId::Count;
  switch (page) {
    case UiPageWelcome:
      heading = TextId::WelcomeHeading;
      body = TextId::WelcomeText;
      SetText(w, KEL_WELCOME_VERSION, TextId::WelcomeVersion, v);
      SetText(w, KEL_WELCOME_PUBLISHER, TextId::WelcomePublisher, v);
      break;
    case UiPageLicense:
      heading = TextId::LicenseHeading;
      body = TextId::LicenseText;
      break;
    case UiPageFolder:
      heading = TextId::FolderHeading;
      body = TextId::FolderText;
      SetDlgItemTextW(w->Window, KEL_FOLDER_EDIT, w->Target);
      SetDlgItemTextW(w->Window, KEL_FOLDER_PROBLEM, L"");
      ShowFolderSpace(w);
      break;
    case UiPageReady:
      heading = TextId::ReadyHeading;
      body = TextId::ReadyText;
      break;
    case UiPageFinish:
      heading = TextId::FinishHeading;
      body = TextId::FinishText;
      break;
    default:
      break;
  }
  if (page != PageFailed) SetText(w, KEL_PROGRESS_HEADING, heading, v);
  if (body != TextId::Count) SetText(w, KEL_PAGE_TEXT, body, v);

  bool before = (page & PagesBefore) != 0;
  bool after = page == UiPageFinish || page == PageFailed;
  DWORD next = NextPage(w->In->Config->Pages, page);
  bool back = before && PreviousPage(w->In->Config->Pages & PagesBefore, page) != 0;
  ShowWindow(GetDlgItem(w->Window, KEL_BUTTON_BACK), before || page == UiPageProgress ? SW_SHOWNA : SW_HIDE);
  EnableWindow(GetDlgItem(w->Window, KEL_BUTTON_BACK), back ? TRUE : FALSE);
  TextId nextText = after ? TextId::ButtonFinish : next == UiPageProgress ? TextId::ButtonInstall
                                                                            : TextId::ButtonNext;
  SetDlgItemTextW(w->Window, IDOK, Text(w, nextText));
  // Progress only: nothing to press.
  bool quietProgress = w->In->Level != UiLevel::Full;
  ShowWindow(GetDlgItem(w->Window, IDOK), quietProgress ? SW_HIDE : SW_SHOWNA);
  if (quietProgress) ShowWindow(GetDlgItem(w->Window, KEL_BUTTON_BACK), SW_HIDE);
  ShowWindow(GetDlgItem(w->Window, IDCANCEL), after || quietProgress ? SW_HIDE : SW_SHOWNA);
  EnableWindow(GetDlgItem(w->Window, IDCANCEL), w->Cancelled ? FALSE : TRUE);
  UpdateNext(w);
  SendMessageW(w->Window, DM_SETDEFID, IDOK, 0);
  if (page == UiPageFolder) {
    HWND edit = GetDlgItem(w->Window, KEL_FOLDER_EDIT);
    SetFocus(edit);
    SendMessageW(edit, EM_SETSEL, 0, -1);
  } else if (IsWindowEnabled(GetDlgItem(w->Window, IDOK))) {
    SetFocus(GetDlgItem(w->Window, IDOK));
  }
  InvalidateRect(w->Window, nullptr, TRUE);
}

// True when the user confirms stopping the setup.
bool AskToStop(SetupWindow* w) {
  Values v;
  InitValues(w, &v, w->Target);
  WCHAR question[TextRoom];
  Expand(w, TextId::CancelQuestion, v, question, TextRoom);
  WCHAR title[512];
  Expand(w, TextId::CancelTitle, v, title, 512);
  return MessageBoxW(w->Window, question, title, MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2) == IDYES;
}

void Cancel(SetupWindow* w) {
  if (w->Page == UiPageFinish || w->Page == PageFailed) {
    w->LoopEnd = 1;  // closing the last page is finishing it
    return;
  }
  // Progress only means nothing to answer, Cancel included.
  if (w->In->Level != UiLevel::Full || w->Cancelled || !AskToStop(w)) return;
  if (w->Page == UiPageProgress) {
    w->Cancelled = true;
    EnableWindow(GetDlgItem(w->Window, IDCANCEL), FALSE);
    Values v;
    InitValues(w, &v, w->Target);
    SetText(w, KEL_PROGRESS_FILE, TextId::ProgressCancelling, v);
  } else {
    w->LoopEnd = 2;
  }
}

void GoNext(SetupWindow* w) {
  if (!IsWindowEnabled(GetDlgItem(w->Window, IDOK))) return;
  if (w->Page == UiPageFinish || w->Page == PageFailed) {
    w->LoopEnd = 1;
    return;
  }
  if (w->Page == UiPageFolder && !AcceptFolder(w)) return;
  DWORD next = NextPage(w->In->Config->Pages, w->Page);
  if (next == UiPageProgress || next == 0) {
    w->LoopEnd = 1;
    return;
  }
  ShowPage(w, next);
}

void GoBack(SetupWindow* w) {
  if (w->Page == UiPageFolder) {
    WCHAR path[EnginePathChars];
    ReadFolder(w, path);
    lstrcpynW(w->Target, path, EnginePathChars);  // kept as typed for a second look
  }
  DWORD previous = PreviousPage(w->In->Config->Pages & PagesBefore, w->Page);
  if (previous != 0) ShowPage(w, previous);
}

// The system's folder picker: the Vista one, or the older tree where it is
// missing.
void Browse(SetupWindow* w) {
  WCHAR path[EnginePathChars];
  ReadFolder(w, path);
  bool chosen = false;
  IFileOpenDialog* dialog = nullptr;
  if (w->ComReady && SUCCEEDED(CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER,
                                                IID_IFileOpenDialog, reinterpret_cast<void**>(&dialog)))) {
    FILEOPENDIALOGOPTIONS options = 0;
    dialog->GetOptions(&options);
    dialog->SetOptions(options | FOS_PICKFOLDERS | FOS_FORCEFILESYSTEM | FOS_PATHMUSTEXIST);
    IShellItem* item = nullptr;
    if (SUCCEEDED(dialog->Show(w->Window)) && SUCCEEDED(dialog->GetResult(&item))) {
      LPWSTR name = nullptr;
      if (SUCCEEDED(item->GetDisplayName(SIGDN_FILESYSPATH, &name))) {
        lstrcpynW(path, name, EnginePathChars);
        CoTaskMemFree(name);
        chosen = true;
      }
      item->Release();
    }
    dialog->Release();
  } else {
    BROWSEINFOW info;
    ZeroBytes(&info, sizeof info);
    info.hwndOwner = w->Window;
    info.ulFlags = BIF_RETURNONLYFSDIRS | BIF_NEWDIALOGSTYLE;
    PIDLIST_ABSOLUTE list = SHBrowseForFolderW(&info);
    if (list != nullptr) {
      chosen = SHGetPathFromIDListW(list, path) != FALSE;
      CoTaskMemFree(list);
    }
  }
  if (!chosen) return;
  // The product's own folder inside the one picked, as the peers do.
  const ProductInfo& product = *w->In->Product;
  int length = lstrlenW(path);
  if (product.Name[0] != 0 && length + 1 + lstrlenW(product.Name) < static_cast<int>(EnginePathChars)) {
    if (length > 0 && path[length - 1] != L'\\') path[length++] = L'\\';
    lstrcpyW(path + length, product.Name);
  }
  SetDlgItemTextW(w->Window, KEL_FOLDER_EDIT, path);
}

void ShowBar(SetupWindow* w) {
  int position = w->Total == 0 ? BarRange : static_cast<int>(w->Done * BarRange / w->Total);
  if (position > BarRange) position = BarRange;
  if (position == w->BarShown) return;
  w->BarShown = position;
  SendDlgItemMessageW(w->Window, KEL_PROGRESS_BAR, PBM_SETPOS, static_cast<WPARAM>(position), 0);
}

INT_PTR CALLBACK SetupProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  SetupWindow* w = reinterpret_cast<SetupWindow*>(GetWindowLongPtrW(window, DWLP_USER));
  switch (message) {
    case WM_INITDIALOG:
      SetWindowLongPtrW(window, DWLP_USER, lParam);
      return TRUE;
    case WM_COMMAND:
      if (w == nullptr) return TRUE;
      switch (LOWORD(wParam)) {
        case IDOK: GoNext(w); break;
        case IDCANCEL: Cancel(w); break;
        case KEL_BUTTON_BACK: GoBack(w); break;
        case KEL_FOLDER_BROWSE: Browse(w); break;
        case KEL_LICENSE_ACCEPT:
        case KEL_LICENSE_DECLINE: UpdateNext(w); break;
        case KEL_FOLDER_EDIT:
          if (HIWORD(wParam) == EN_CHANGE && w->Page == UiPageFolder) ShowFolderSpace(w);
          break;
        default: break;
      }
      return TRUE;
    case WM_CLOSE:
      if (w != nullptr) Cancel(w);
      return TRUE;
    case ProgressMsgName: {
      // Handled inside the reader's call (see progress_ui.h), so the path is
      // still the reader's. Entries skipped are named "---": not a file.
      const WCHAR* path = reinterpret_cast<const WCHAR*>(lParam);
      if (w != nullptr && !w->Cancelled && path != nullptr && lstrlenW(path) > w->RootLength) {
        SetDlgItemTextW(window, KEL_PROGRESS_FILE, path + w->RootLength + 1);
      }
      return TRUE;
    }
    case ProgressMsgChunk:
      if (w != nullptr) {
        w->Done += static_cast<DWORD>(lParam);
        ShowBar(w);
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
void Pump(SetupWindow* w) {
  MSG message;
  while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
    if (w != nullptr && w->Window != nullptr && IsDialogMessageW(w->Window, &message)) continue;
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
}

// Runs the window until a page ends the loop: 1 go on, 2 cancelled.
int RunLoop(SetupWindow* w) {
  w->LoopEnd = 0;
  MSG message;
  while (w->LoopEnd == 0) {
    BOOL got = GetMessageW(&message, nullptr, 0, 0);
    if (got == 0 || got == -1) {
      w->LoopEnd = 2;  // the thread is told to stop
      break;
    }
    if (IsDialogMessageW(w->Window, &message)) continue;
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  return w->LoopEnd;
}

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
void DescribeControls(SetupWindow* w, WCHAR* about, int room) {
  WCHAR bar[MAX_PATH];
  WCHAR button[MAX_PATH];
  HMODULE controls = DrawnBy(GetDlgItem(w->Window, KEL_PROGRESS_BAR), bar);
  DrawnBy(GetDlgItem(w->Window, IDCANCEL), button);
  DLLVERSIONINFO version;
  ZeroBytes(&version, sizeof version);
  version.cbSize = sizeof version;
  DLLGETVERSIONPROC getVersion = BindProc<DLLGETVERSIONPROC>(controls, "DllGetVersion");
  if (getVersion == nullptr || getVersion(&version) != S_OK) version.dwMajorVersion = 0;
  WCHAR line[2 * MAX_PATH + 120];
  wsprintfW(line, L"%s; the bar drawn by %s (version %u.%u), buttons by %s",
            w->In->Level == UiLevel::Full ? L"progress with Cancel" : L"progress only", bar,
            version.dwMajorVersion, version.dwMinorVersion, button);
  lstrcpynW(about, line, room);
}

// Per-monitor awareness, so that the system scales the window itself with
// each monitor's DPI rather than stretching a bitmap of it. Set here, not in
// the Loader's manifest: the Loader's image stays as it is. The call is
// Windows 10's; Vista's system-wide awareness is the fall-back.
void BecomeDpiAware() {
  HMODULE user = GetModuleHandleW(L"user32.dll");
  using SetContext = BOOL(WINAPI*)(HANDLE);
  using SetAware = BOOL(WINAPI*)();
  SetContext setContext = BindProc<SetContext>(user, "SetProcessDpiAwarenessContext");
  // DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2
  if (setContext != nullptr && setContext(reinterpret_cast<HANDLE>(static_cast<INT_PTR>(-4)))) return;
  SetAware setAware = BindProc<SetAware>(user, "SetProcessDPIAware");
  if (setAware != nullptr) setAware();
}

BOOL CALLBACK FirstIcon(HMODULE, LPCWSTR, LPWSTR name, LONG_PTR found) {
  *reinterpret_cast<LPCWSTR*>(found) = name;
  return FALSE;
}

// The setup's own icon, the package's, from the running image (the setup
// EXE): the title bar, the taskbar and the welcome page show it.
void LoadOwnIcons(SetupWindow* w) {
  HMODULE setup = GetModuleHandleW(nullptr);
  LPCWSTR name = nullptr;
  EnumResourceNamesW(setup, MAKEINTRESOURCEW(14) /* RT_GROUP_ICON */, FirstIcon, reinterpret_cast<LONG_PTR>(&name));
  if (name == nullptr) return;
  w->Big = static_cast<HICON>(LoadImageW(setup, name, IMAGE_ICON, GetSystemMetrics(SM_CXICON),
                                         GetSystemMetrics(SM_CYICON), LR_DEFAULTCOLOR));
  w->Small = static_cast<HICON>(LoadImageW(setup, name, IMAGE_ICON, GetSystemMetrics(SM_CXSMICON),
                                           GetSystemMetrics(SM_CYSMICON), LR_DEFAULTCOLOR));
}

void MakeBoldHeading(SetupWindow* w) {
  HFONT font = reinterpret_cast<HFONT>(SendMessageW(w->Window, WM_GETFONT, 0, 0));
  LOGFONTW face;
  if (font == nullptr || GetObjectW(font, sizeof face, &face) == 0) return;
  face.lfWeight = FW_BOLD;
  w->Bold = CreateFontIndirectW(&face);
  if (w->Bold != nullptr) SendDlgItemMessageW(w->Window, KEL_PROGRESS_HEADING, WM_SETFONT,
                                              reinterpret_cast<WPARAM>(w->Bold), FALSE);
}

}  // namespace

TextLanguage ChooseTextLanguage() { return LanguageOfLangId(GetUserDefaultUILanguage()); }

void OpenSetupWindow(const SetupPagesInput* input, SetupWindow** window, WCHAR* about, int room) {
  *window = nullptr;
  if (input->Level == UiLevel::None) {
    lstrcpynW(about, L"none (/quiet)", room);
    return;
  }
  BecomeDpiAware();
  DWORD result = ERROR_SUCCESS;
  SetupWindow* opened = static_cast<SetupWindow*>(HeapAllocZero(sizeof(SetupWindow)));
  if (opened == nullptr) result = ERROR_NOT_ENOUGH_MEMORY;
  if (result == ERROR_SUCCESS) {
    opened->In = input;
    opened->BarShown = -1;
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
    opened->Window = CreateDialogParamW(OwnModule(), MAKEINTRESOURCEW(KEL_SETUP_DIALOG), nullptr, SetupProc,
                                        reinterpret_cast<LPARAM>(opened));
    if (opened->Window == nullptr) result = FailedCallCode(ERROR_INVALID_WINDOW_HANDLE);
  }
  if (result == ERROR_SUCCESS) {
    HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    opened->ComReady = com == S_OK || com == S_FALSE;
    Values v;
    InitValues(opened, &v, L"");
    WCHAR title[512];
    Expand(opened, input->Product->Name[0] != 0 ? TextId::WindowTitle : TextId::WindowTitleUnnamed, v, title,
           512);
    SetWindowTextW(opened->Window, title);
    SetDlgItemTextW(opened->Window, KEL_BUTTON_BACK, Text(opened, TextId::ButtonBack));
    SetDlgItemTextW(opened->Window, IDCANCEL, Text(opened, TextId::ButtonCancel));
    SetDlgItemTextW(opened->Window, KEL_FOLDER_BROWSE, Text(opened, TextId::ButtonBrowse));
    SetDlgItemTextW(opened->Window, KEL_LICENSE_ACCEPT, Text(opened, TextId::LicenseAccept));
    SetDlgItemTextW(opened->Window, KEL_LICENSE_DECLINE, Text(opened, TextId::LicenseDecline));
    CheckRadioButton(opened->Window, KEL_LICENSE_ACCEPT, KEL_LICENSE_DECLINE, KEL_LICENSE_DECLINE);
    SendDlgItemMessageW(opened->Window, KEL_PROGRESS_BAR, PBM_SETRANGE32, 0, BarRange);
    SendDlgItemMessageW(opened->Window, KEL_FOLDER_EDIT, EM_LIMITTEXT, EnginePathChars - 64, 0);
    MakeBoldHeading(opened);
    LoadOwnIcons(opened);
    if (opened->Big != nullptr) {
      SendMessageW(opened->Window, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(opened->Big));
      SendDlgItemMessageW(opened->Window, KEL_PAGE_ICON, STM_SETICON, reinterpret_cast<WPARAM>(opened->Big), 0);
    }
    if (opened->Small != nullptr) {
      SendMessageW(opened->Window, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(opened->Small));
    }
    if (input->Level != UiLevel::Full) {
      // No close box either: there is nothing to answer.
      EnableMenuItem(GetSystemMenu(opened->Window, FALSE), SC_CLOSE, MF_BYCOMMAND | MF_GRAYED);
    }
    g_active = opened;
    *window = opened;
    wsprintfW(about, L"made, in language %S", LanguageKey(input->Language));
  } else {
    wsprintfW(about, L"none: the window could not be made (error %u)", result);
    CloseSetupWindow(&opened);
  }
}

DWORD RunPagesBefore(SetupWindow* w, WCHAR* target) {
  if (w == nullptr || w->In->Level != UiLevel::Full) return ERROR_SUCCESS;
  DWORD pages = w->In->Config->Pages & PagesBefore;
  if (w->In->FolderFixed) pages &= ~UiPageFolder;
  if (pages == 0) return ERROR_SUCCESS;
  // An update's folder is the installed one: the folder page is left out.
  UiConfig* config = const_cast<UiConfig*>(w->In->Config);
  DWORD saved = config->Pages;
  config->Pages = (saved & ~PagesBefore) | pages;
  lstrcpynW(w->Target, target, EnginePathChars);
  ShowPage(w, pages & (~pages + 1));  // the first of them
  Present(w);
  int end = RunLoop(w);
  config->Pages = saved;
  if (end != 1) return ERROR_CANCELLED;
  lstrcpynW(target, w->Target, EnginePathChars);
  return ERROR_SUCCESS;
}

void BeginProgressPage(SetupWindow* w, uint64_t totalBytes, LPCWSTR stagingRoot, ArchiveReader* reader,
                       WCHAR* about, int room) {
  if (w == nullptr) {
    lstrcpynW(about, L"none", room);
    return;
  }
  w->Total = totalBytes;
  w->Done = 0;
  w->RootLength = lstrlenW(stagingRoot);
  ShowPage(w, UiPageProgress);
  SetDlgItemTextW(w->Window, KEL_PROGRESS_FILE, L"");
  ShowBar(w);
  DescribeControls(w, about, room);
  Present(w);
  Pump(w);
  SetArchiveProgress(reader, w->Window, KeepGoing);
}

void EndProgressPage(SetupWindow* w, ArchiveReader* reader) {
  if (w != nullptr) SetArchiveProgress(reader, nullptr, nullptr);
}

bool RunPagesAfter(SetupWindow* w, DWORD result, LPCWSTR target, LPCWSTR what, bool offerRun) {
  if (w == nullptr || w->In->Level != UiLevel::Full || result == ERROR_CANCELLED) return false;
  if (result == ERROR_SUCCESS && (w->In->Config->Pages & UiPageFinish) == 0) return false;
  lstrcpynW(w->Target, target, EnginePathChars);
  Values v;
  InitValues(w, &v, w->Target);
  if (result == ERROR_SUCCESS) {
    w->OfferRun = offerRun;
    if (offerRun) {
      SetText(w, KEL_FINISH_RUN, TextId::FinishRun, v);
      CheckDlgButton(w->Window, KEL_FINISH_RUN, BST_CHECKED);
    }
    ShowPage(w, UiPageFinish);
  } else {
    ShowPage(w, PageFailed);
    WCHAR cause[512];
    DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, result, 0,
                                  cause, 512, nullptr);
    // The system's sentence ends in a line break of its own.
    while (length > 0 && (cause[length - 1] == L'\r' || cause[length - 1] == L'\n' || cause[length - 1] == L' ')) {
      cause[--length] = 0;
    }
    if (length == 0) lstrcpyW(cause, L"?");
    WCHAR code[16];
    wsprintfW(code, L"%u", result);
    AddValue(&v, "cause", cause);
    AddValue(&v, "code", code);
    AddValue(&v, "what", what);
    SetText(w, KEL_PROGRESS_HEADING, TextId::FailedHeading, v);
    WCHAR* text = static_cast<WCHAR*>(HeapAllocZero(3 * TextRoom * sizeof(WCHAR)));
    if (text != nullptr) {
      Expand(w, TextId::FailedText, v, text, TextRoom);
      int at = lstrlenW(text);
      if (what != nullptr && what[0] != 0) {
        lstrcpyW(text + at, L"\n\n");
        Expand(w, TextId::FailedStep, v, text + at + 2, TextRoom);
        at = lstrlenW(text);
      }
      lstrcpyW(text + at, L"\n\n");
      Expand(w, w->In->LogPath != nullptr && w->In->LogPath[0] != 0 ? TextId::FailedLog : TextId::FailedNoLog, v,
             text + at + 2, TextRoom);
      SetDlgItemTextW(w->Window, KEL_PAGE_TEXT, text);
      HeapRelease(text);
    }
  }
  Present(w);
  RunLoop(w);
  return result == ERROR_SUCCESS && offerRun && IsDlgButtonChecked(w->Window, KEL_FINISH_RUN) == BST_CHECKED;
}

void CloseSetupWindow(SetupWindow** window) {
  SetupWindow* closing = *window;
  *window = nullptr;
  if (closing == nullptr) return;
  if (g_active == closing) g_active = nullptr;
  if (closing->Window != nullptr) DestroyWindow(closing->Window);
  if (closing->Bold != nullptr) DeleteObject(closing->Bold);
  if (closing->Big != nullptr) DestroyIcon(closing->Big);
  if (closing->Small != nullptr) DestroyIcon(closing->Small);
  if (closing->RichEdit != nullptr) FreeLibrary(closing->RichEdit);
  if (closing->Controls != nullptr) FreeLibrary(closing->Controls);
  if (closing->ComReady) CoUninitialize();
  HeapRelease(closing);
}

// ---- Run after install ------------------------------------------------------------

namespace {

bool IsElevated() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  TOKEN_ELEVATION elevation = {0};
  DWORD size = 0;
  bool elevated = GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size) &&
                  elevation.TokenIsElevated != 0;
  CloseHandle(token);
  return elevated;
}

// Asks the desktop's shell (explorer, which runs with the user's own rights)
// to start the program: the program then runs as the user, not as the
// elevated setup. 0, or the failing call's code.
DWORD StartThroughDesktop(LPCWSTR file, LPCWSTR arguments, LPCWSTR folder) {
  HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  bool initialised = SUCCEEDED(hr);
  IShellWindows* windows = nullptr;
  IDispatch* desktop = nullptr;
  IServiceProvider* services = nullptr;
  IShellBrowser* browser = nullptr;
  IShellView* view = nullptr;
  IDispatch* background = nullptr;
  IShellFolderViewDual* dual = nullptr;
  IDispatch* application = nullptr;
  IShellDispatch2* shell = nullptr;
  hr = CoCreateInstance(CLSID_ShellWindows, nullptr, CLSCTX_LOCAL_SERVER, IID_IShellWindows,
                        reinterpret_cast<void**>(&windows));
  if (SUCCEEDED(hr)) {
    VARIANT location, root;
    VariantInit(&location);
    VariantInit(&root);
    location.vt = VT_I4;
    location.lVal = CSIDL_DESKTOP;
    long handle = 0;
    hr = windows->FindWindowSW(&location, &root, SWC_DESKTOP, &handle, SWFO_NEEDDISPATCH, &desktop);
    if (hr == S_FALSE || desktop == nullptr) hr = E_FAIL;
  }
  if (SUCCEEDED(hr)) hr = desktop->QueryInterface(IID_IServiceProvider, reinterpret_cast<void**>(&services));
  if (SUCCEEDED(hr)) {
    hr = services->QueryService(SID_STopLevelBrowser, IID_IShellBrowser, reinterpret_cast<void**>(&browser));
  }
  if (SUCCEEDED(hr)) hr = browser->QueryActiveShellView(&view);
  if (SUCCEEDED(hr)) hr = view->GetItemObject(SVGIO_BACKGROUND, IID_IDispatch, reinterpret_cast<void**>(&background));
  if (SUCCEEDED(hr)) hr = background->QueryInterface(IID_IShellFolderViewDual, reinterpret_cast<void**>(&dual));
  if (SUCCEEDED(hr)) hr = dual->get_Application(&application);
  if (SUCCEEDED(hr)) hr = application->QueryInterface(IID_IShellDispatch2, reinterpret_cast<void**>(&shell));
  if (SUCCEEDED(hr)) {
    BSTR fileText = SysAllocString(file);
    VARIANT args, dir, operation, show;
    VariantInit(&args);
    VariantInit(&dir);
    VariantInit(&operation);
    VariantInit(&show);
    args.vt = VT_BSTR;
    args.bstrVal = SysAllocString(arguments);
    dir.vt = VT_BSTR;
    dir.bstrVal = SysAllocString(folder);
    show.vt = VT_I4;
    show.lVal = SW_SHOWNORMAL;
    hr = fileText == nullptr ? E_OUTOFMEMORY : shell->ShellExecute(fileText, args, dir, operation, show);
    SysFreeString(fileText);
    VariantClear(&args);
    VariantClear(&dir);
  }
  if (shell != nullptr) shell->Release();
  if (application != nullptr) application->Release();
  if (dual != nullptr) dual->Release();
  if (background != nullptr) background->Release();
  if (view != nullptr) view->Release();
  if (browser != nullptr) browser->Release();
  if (services != nullptr) services->Release();
  if (desktop != nullptr) desktop->Release();
  if (windows != nullptr) windows->Release();
  if (initialised) CoUninitialize();
  return SUCCEEDED(hr) ? ERROR_SUCCESS : (HRESULT_FACILITY(hr) == FACILITY_WIN32 ? HRESULT_CODE(hr) : hr);
}

}  // namespace

DWORD StartInstalledProgram(LPCWSTR target, LPCWSTR program, LPCWSTR arguments, WCHAR* how, int room) {
  WCHAR* path = static_cast<WCHAR*>(HeapAllocZero(EnginePathChars * sizeof(WCHAR)));
  WCHAR* line = static_cast<WCHAR*>(HeapAllocZero((2 * EnginePathChars + UiRunChars + 8) * sizeof(WCHAR)));
  DWORD result = path == nullptr || line == nullptr ? ERROR_NOT_ENOUGH_MEMORY : ERROR_SUCCESS;
  if (result == ERROR_SUCCESS) {
    if (lstrlenW(target) + 1 + lstrlenW(program) >= static_cast<int>(EnginePathChars)) result = ERROR_FILENAME_EXCED_RANGE;
  }
  if (result == ERROR_SUCCESS) wsprintfW(path, L"%s\\%s", target, program);
  bool started = false;
  if (result == ERROR_SUCCESS && IsElevated()) {
    DWORD desktop = StartThroughDesktop(path, arguments, target);
    started = desktop == ERROR_SUCCESS;
    wsprintfW(line, started ? L"through the desktop's shell, with the user's own rights"
                            : L"directly, with the setup's rights (the desktop's shell could not: error %u)",
              desktop);
    lstrcpynW(how, line, room);
  } else if (result == ERROR_SUCCESS) {
    lstrcpynW(how, L"directly (the setup is not elevated)", room);
  }
  if (result == ERROR_SUCCESS && !started) {
    wsprintfW(line, L"\"%s\" %s", path, arguments);
    STARTUPINFOW startup;
    ZeroBytes(&startup, sizeof startup);
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process;
    // Not inherited, not waited for: the program lives on after the setup.
    if (CreateProcessW(path, line, nullptr, nullptr, FALSE, 0, nullptr, target, &startup, &process)) {
      CloseHandle(process.hThread);
      CloseHandle(process.hProcess);
    } else {
      result = FailedCallCode(ERROR_FILE_NOT_FOUND);
    }
  }
  HeapRelease(line);
  HeapRelease(path);
  return result;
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

// Every control of the setup's dialog but the heading, one line under it and
// Cancel: the waiting window is the setup's own, with nothing to press but
// Cancel.
BOOL CALLBACK HideForWaiting(HWND control, LPARAM) {
  int id = GetDlgCtrlID(control);
  if (id != KEL_PROGRESS_HEADING && id != KEL_PROGRESS_FILE && id != IDCANCEL) ShowWindow(control, SW_HIDE);
  return TRUE;
}

}  // namespace

DWORD WaitInWindow(const ProductInfo& product, HANDLE object, bool* abandoned) {
  *abandoned = false;
  bool cancelled = false;
  HWND window = CreateDialogParamW(OwnModule(), MAKEINTRESOURCEW(KEL_SETUP_DIALOG), nullptr, WaitProc,
                                   reinterpret_cast<LPARAM>(&cancelled));
  if (window != nullptr) {
    WCHAR text[300];
    if (product.Name[0] != 0) {
      wsprintfW(text, L"%.200s Setup", product.Name);
    } else {
      lstrcpyW(text, L"Setup");
    }
    SetWindowTextW(window, text);
    WCHAR name[260];
    if (product.Name[0] == 0) {
      lstrcpyW(name, L"this product");
    } else if (product.Version[0] == 0) {
      wsprintfW(name, L"%.200s", product.Name);
    } else {
      wsprintfW(name, L"%.200s %.50s", product.Name, product.Version);
    }
    wsprintfW(text, L"Another installation of %s is running.", name);
    EnumChildWindows(window, HideForWaiting, 0);
    SetDlgItemTextW(window, KEL_PROGRESS_HEADING, text);
    SetDlgItemTextW(window, KEL_PROGRESS_FILE, L"Setup goes on by itself once it has ended.");
    SetDlgItemTextW(window, IDCANCEL, L"Cancel");
    ShowWindow(window, SW_SHOWNORMAL);
    SetForegroundWindow(window);
    UpdateWindow(window);
  }
  DWORD result = ERROR_SUCCESS;
  for (;;) {
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      if (window != nullptr && IsDialogMessageW(window, &message)) continue;
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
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
  TextLanguage language = ChooseTextLanguage();
  MessageBoxW(nullptr, text, BuiltInText(language, refused ? TextId::UsageRefusedTitle : TextId::UsageTitle),
              MB_OK | (refused ? MB_ICONERROR : MB_ICONINFORMATION) | MB_SETFOREGROUND);
}
