#include "usage.h"

#include "kel/common.h"
#include "kel/engine_options.h"

namespace {

// The options a user types; /exitcode: and /kel-parent: are the engine's
// own plumbing (tests, the uninstaller's copy) and stay out of it. Each
// option stands over the line that says what it does, because a message box
// wraps long lines where it likes and lays out no columns.
const WCHAR kOptions[] = KEL_W(
    "/? or /help\n"
    "    show this text; nothing is installed\n"
    "/quiet or /S\n"
    "    install with no window at all\n"
    "/passive\n"
    "    show the progress only, ask nothing\n"
    "/target:<folder>\n"
    "    install into <folder>, an absolute path\n"
    "    (in quotation marks when it holds spaces)\n"
    "/D=<folder>\n"
    "    the same, as the last word: the rest of the line\n"
    "    is the folder, spaces and all, no quotation marks\n"
    "/log:<file>\n"
    "    write what the setup does to <file>\n"
    "/force\n"
    "    install even over a newer installed version\n"
    "/run\n"
    "    start the package's program after /quiet or /passive too\n"
    "/uninstall\n"
    "    remove the installed product\n"
    "--\n"
    "    the words after it are not options\n"
    "\n"
    "Words that do not start with / are not options either:\n"
    "they are passed on to other components.\n"
    "\n"
    "Exit codes: 0 done, or this text asked for; 87 a wrong\n"
    "option or value; 1223 cancelled; 1618 another\n"
    "installation of the product is running (/quiet,\n"
    "/passive); 1638 a newer version is installed; any\n"
    "other is the system's error code of what failed.\n");

}  // namespace

void ComposeUsage(LPCWSTR setupPath, LPCWSTR unknown, WCHAR* text, int room) {
  LPCWSTR name = setupPath;
  for (LPCWSTR c = setupPath; *c != 0; ++c) {
    if (*c == EnginePathSeparator || *c == u'/') name = c + 1;
  }
  if (name[0] == 0) name = KEL_W("setup.exe");
  WCHAR head[400];
  int length = 0;
  if (unknown != nullptr && unknown[0] != 0) {
    length = wsprintfW(head, KEL_W("Unknown option: %.63s\n\n"), unknown);
  }
  wsprintfW(head + length, KEL_W("Usage: %.260s [options] [other words]\n\n"), name);
  lstrcpynW(text, head, room);
  length = lstrlenW(text);
  lstrcpynW(text + length, kOptions, room - length);
}

void ShowUsage(UiLevel level, LPCWSTR setupPath, LPCWSTR unknown) {
  WCHAR* text = static_cast<WCHAR*>(HeapAllocZero(UsageChars * sizeof(WCHAR)));
  if (text == nullptr) return;  // the exit code still tells what happened
  ComposeUsage(setupPath, unknown, text, UsageChars);
  OutputDebugStringW(text);
  ShowUsageWindow(level, text, unknown != nullptr && unknown[0] != 0);
  HeapRelease(text);
}
