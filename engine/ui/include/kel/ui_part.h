// The package's "ui" part: which pages the default engine shows, the kind of
// the license (the "license" part holds its bytes), the program to start
// after the installation, and the packager's own texts. kelpack writes it,
// the engine reads it before it shows anything. UTF-8, one line each, every
// line ended by a line feed:
//
//   kel-ui 1
//   pages<TAB>NAME[ NAME...]          welcome license folder ready progress finish, in that order,
//                                     progress among them; at most once
//   license<TAB>text|rtf              at most once, and only with the license page
//   run<TAB>PATH<TAB>ARGUMENTS        PATH relative to the installation, '/' separated; at most once
//   string<TAB>LANGUAGE<TAB>KEY<TAB>TEXT   a text of kel/ui_text.h for one language;
//                                     in TEXT, \n is a line break, \t a tab, \\ a backslash
//
// Anything else is refused: an engine that does not understand a package's
// description installs nothing rather than something else.
#pragma once

#include "kel/platform.h"
#include "kel/ui_text.h"

#include <stdint.h>

// The pages, as bits.
constexpr DWORD UiPageWelcome = 0x01;
constexpr DWORD UiPageLicense = 0x02;
constexpr DWORD UiPageFolder = 0x04;
constexpr DWORD UiPageReady = 0x08;
constexpr DWORD UiPageProgress = 0x10;
constexpr DWORD UiPageFinish = 0x20;
// A package without a "ui" part: one click, then what was done.
constexpr DWORD UiDefaultPages = UiPageProgress | UiPageFinish;

constexpr int UiPageCount = 6;
// "welcome" for UiPageWelcome...; null for anything but one page's bit.
const char* UiPageName(DWORD page);

enum class UiLicenseKind : uint8_t { None, Text, Rtf };

constexpr DWORD UiPartLimit = 1u << 20;  // a description larger than this is not one kelpack wrote
constexpr int UiRunChars = 1024;

// Zero-filled, then InitUiConfig; ReleaseUiConfig releases it.
struct UiConfig {
  DWORD Pages;
  UiLicenseKind License;
  WCHAR RunProgram[UiRunChars];    // empty: nothing to start; '\' separated
  WCHAR RunArguments[UiRunChars];
  // The packager's texts, heap copies; null where the table's own stands.
  WCHAR* Strings[TextLanguageCount][TextCount];
};

// The default description: UiDefaultPages, no license, nothing to run.
void InitUiConfig(UiConfig* config);

// Parses a "ui" part into an initialised `config`. 0; 13 (ERROR_INVALID_DATA)
// for anything the format above does not allow, `config` then as
// InitUiConfig leaves it; 8 when memory is short. `line` (may be null) gets
// the 1-based number of the refused line.
DWORD ParseUiPart(const BYTE* data, DWORD size, UiConfig* config, DWORD* line);

// Frees the texts; a second call does nothing.
void ReleaseUiConfig(UiConfig* config);

// The text of `id` in `language`: the packager's, else the table's. A
// language the packager gave no text for falls back to the table's own
// language, never to the packager's English: their English is not German.
LPCWSTR UiText(const UiConfig& config, TextLanguage language, TextId id);
