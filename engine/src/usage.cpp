#include "usage.h"

#include "kel/common.h"
#include "kel/engine_options.h"

namespace {

// The options a user types; /exitcode: and /kel-parent: are the engine's
// own plumbing (tests, the uninstaller's copy) and stay out of it.
const WCHAR kOptions[] = KEL_W(
    "  /? or /help\tshow this text; nothing is installed\n"
    "  /quiet or /S\tinstall with no window at all\n"
    "  /passive\tshow the progress only, ask nothing\n"
    "  /target:<folder>\tinstall into <folder>, an absolute path (quote it when it holds spaces)\n"
    "  /D=<folder>\tthe same; it must be the last word: the rest of the line is the folder, spaces included, "
    "no quotation marks needed\n"
    "  /log:<file>\twrite what the setup does to <file>\n"
    "  /uninstall\tremove the installed product\n"
    "  --\tthe words after it are not options; they pass on, as every word that does not start with /\n"
    "\n"
    "Exit codes: 0 done (or this text asked for), 87 a wrong option or value, 1223 cancelled; "
    "any other is the system's error code of what failed.\n");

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
  wsprintfW(head + length, KEL_W("Usage: %.260s [options] [words for other components]\n\n"), name);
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
