// Looks at the windows of a running setup, and holds files, for the
// end-to-end tests of the engine's windows under Wine and Xvfb.
//
//   probe.exe window TITLE SECONDS [BAR]
//       waits until a visible top-level window titled TITLE exists (and,
//       with BAR, until its progress bar stands at BAR or beyond), then
//       prints what a user sees of it, one line each, in screen pixels:
//         window X Y WIDTH HEIGHT
//         bar X Y WIDTH HEIGHT POSITION MAXIMUM   (each progress bar)
//         button X Y WIDTH HEIGHT ENABLED TEXT   (each visible button)
//         text TEXT                              (each visible static text)
//         overflow TEXT                          (after a text or button whose words do not
//                                                 fit it in its own font)
//       and exits 0; 1 when the wait timed out.
//   probe.exe run COMMAND-LINE
//       runs COMMAND-LINE (one argument), waits for it and prints "exit N",
//       the whole 32-bit code (a Unix exit status keeps 8 bits of it); 0,
//       or CreateProcessW's error code.
//   probe.exe hold FILE UNTIL
//       opens FILE for reading, sharing reading only (no deleting, no
//       renaming, no writing), prints "held", and keeps it open until the
//       file UNTIL exists; 0, or the open's error code.
//
// Waiting is polling every 50 ms: the windows belong to another process.
#include "kel/platform.h"

#include <stdio.h>
#include <stdlib.h>

namespace {

struct Found {
  LPCWSTR Title;
  HWND Window;
};

BOOL CALLBACK MatchTitle(HWND window, LPARAM context) {
  Found* found = reinterpret_cast<Found*>(context);
  WCHAR title[512];
  if (IsWindowVisible(window) && GetWindowTextW(window, title, 512) > 0 && lstrcmpW(title, found->Title) == 0) {
    found->Window = window;
    return FALSE;
  }
  return TRUE;
}

HWND FindTitled(LPCWSTR title) {
  Found found = {title, nullptr};
  EnumWindows(MatchTitle, reinterpret_cast<LPARAM>(&found));
  return found.Window;
}

// Text as UTF-8 on one line: line breaks become " | ".
void PrintText(LPCWSTR text) {
  WCHAR flat[2048];
  int length = 0;
  for (int i = 0; text[i] != 0 && length < 2040; ++i) {
    if (text[i] == L'\r') continue;
    if (text[i] == L'\n') {
      flat[length++] = L' ';
      flat[length++] = L'|';
      flat[length++] = L' ';
      continue;
    }
    flat[length++] = text[i];
  }
  flat[length] = 0;
  char utf8[8192];
  WideCharToMultiByte(CP_UTF8, 0, flat, -1, utf8, sizeof utf8, nullptr, nullptr);
  fputs(utf8, stdout);
}

bool IsClass(HWND window, LPCWSTR name) {
  WCHAR found[128];
  return GetClassNameW(window, found, 128) > 0 && lstrcmpiW(found, name) == 0;
}

// The bar's position and range, from the messages a progress bar answers.
constexpr UINT BarGetPos = WM_USER + 8;     // PBM_GETPOS
constexpr UINT BarGetRange = WM_USER + 7;   // PBM_GETRANGE

int BarPosition(HWND top) {
  for (HWND child = GetWindow(top, GW_CHILD); child != nullptr; child = GetWindow(child, GW_HWNDNEXT)) {
    if (IsClass(child, L"msctls_progress32")) return static_cast<int>(SendMessageW(child, BarGetPos, 0, 0));
  }
  return -1;
}

void PrintRect(const char* what, HWND window) {
  RECT r;
  GetWindowRect(window, &r);
  printf("%s %ld %ld %ld %ld", what, r.left, r.top, r.right - r.left, r.bottom - r.top);
}

// Whether `text` fits its control as the control's own font draws it: a
// static text wrapped at the control's width within its height (one that
// cuts its text with an ellipsis on purpose always fits), a button's label
// on one line beside its box or within its edges.
bool Fits(HWND control, LPCWSTR text, bool isStatic) {
  RECT client;
  GetClientRect(control, &client);
  LONG style = GetWindowLongW(control, GWL_STYLE);
  if (isStatic && (style & (SS_PATHELLIPSIS | SS_ENDELLIPSIS | SS_WORDELLIPSIS)) != 0) return true;
  HDC dc = GetDC(control);
  HGDIOBJ old = SelectObject(dc, reinterpret_cast<HGDIOBJ>(SendMessageW(control, WM_GETFONT, 0, 0)));
  LONG room = client.right;
  UINT flags = DT_CALCRECT;
  if (isStatic) {
    flags |= DT_WORDBREAK | DT_EXPANDTABS | ((style & SS_NOPREFIX) != 0 ? DT_NOPREFIX : 0);
  } else {
    LONG type = style & BS_TYPEMASK;
    bool box = type == BS_CHECKBOX || type == BS_AUTOCHECKBOX || type == BS_RADIOBUTTON ||
               type == BS_AUTORADIOBUTTON || type == BS_3STATE || type == BS_AUTO3STATE;
    room -= box ? GetSystemMetrics(SM_CXMENUCHECK) + 4 : 6;
    flags |= DT_SINGLELINE;
  }
  RECT need = {0, 0, room, 0};
  DrawTextW(dc, text, -1, &need, flags);
  SelectObject(dc, old);
  ReleaseDC(control, dc);
  return need.right <= room && need.bottom <= client.bottom;
}

void Describe(HWND top) {
  PrintRect("window", top);
  printf("\n");
  for (HWND child = GetWindow(top, GW_CHILD); child != nullptr; child = GetWindow(child, GW_HWNDNEXT)) {
    if (!IsWindowVisible(child)) continue;
    WCHAR text[2048];
    GetWindowTextW(child, text, 2048);
    if (IsClass(child, L"msctls_progress32")) {
      // The bar's inside, without its border: where the fill is drawn.
      RECT client;
      GetClientRect(child, &client);
      POINT origin = {0, 0};
      ClientToScreen(child, &origin);
      printf("bar %ld %ld %ld %ld %d %d\n", origin.x, origin.y, client.right, client.bottom,
             static_cast<int>(SendMessageW(child, BarGetPos, 0, 0)),
             static_cast<int>(SendMessageW(child, BarGetRange, FALSE, 0)));
    } else if (IsClass(child, L"Button")) {
      PrintRect("button", child);
      printf(" %d ", IsWindowEnabled(child) ? 1 : 0);
      PrintText(text);
      printf("\n");
      if (!Fits(child, text, false)) {
        printf("overflow ");
        PrintText(text);
        printf("\n");
      }
    } else if (IsClass(child, L"Static") && text[0] != 0) {
      printf("text ");
      PrintText(text);
      printf("\n");
      if (!Fits(child, text, true)) {
        printf("overflow ");
        PrintText(text);
        printf("\n");
      }
    }
  }
}

int WaitWindow(LPCWSTR title, DWORD seconds, int bar) {
  DWORD start = GetTickCount();
  for (;;) {
    HWND window = FindTitled(title);
    if (window != nullptr && (bar < 0 || BarPosition(window) >= bar)) {
      Describe(window);
      return 0;
    }
    if (GetTickCount() - start > seconds * 1000) return 1;
    Sleep(50);
  }
}

int Hold(LPCWSTR path, LPCWSTR until) {
  HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                            nullptr);
  if (file == INVALID_HANDLE_VALUE) return static_cast<int>(GetLastError());
  printf("held\n");
  fflush(stdout);
  while (GetFileAttributesW(until) == INVALID_FILE_ATTRIBUTES) Sleep(50);
  CloseHandle(file);
  return 0;
}

int Run(LPCWSTR commandLine) {
  WCHAR line[4096];
  lstrcpynW(line, commandLine, 4096);
  STARTUPINFOW startup;
  ZeroMemory(&startup, sizeof startup);
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process;
  if (!CreateProcessW(nullptr, line, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process)) {
    return static_cast<int>(GetLastError());
  }
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  printf("exit %lu\n", code);
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  setvbuf(stdout, nullptr, _IONBF, 0);
  if (argc >= 4 && lstrcmpW(argv[1], L"window") == 0) {
    return WaitWindow(argv[2], static_cast<DWORD>(_wtoi(argv[3])), argc >= 5 ? _wtoi(argv[4]) : -1);
  }
  if (argc == 4 && lstrcmpW(argv[1], L"hold") == 0) return Hold(argv[2], argv[3]);
  if (argc == 3 && lstrcmpW(argv[1], L"run") == 0) return Run(argv[2]);
  fputs("usage: probe.exe window TITLE SECONDS [BAR] | run COMMAND-LINE | hold FILE UNTIL\n",
        stderr);
  return 2;
}
