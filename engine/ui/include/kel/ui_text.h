// Every text the setup shows, in each language it speaks: one table, so that
// a language is added in one place and a packager's [strings] override names
// a text by the same key everywhere.
//
// A text may hold placeholders: {product}, {version}, {publisher}, {folder},
// {needed}, {free}, {what}, {cause}, {code}, {log}, {reason}. ExpandText
// fills them; one whose value is empty also takes the space before it, so
// "Installing {product} {version}" reads "Installing Demo" without a version.
#pragma once

#include "kel/platform.h"

#include <stdint.h>

enum class TextId : uint8_t {
  WindowTitle,
  WindowTitleUnnamed,
  ProductUnnamed,
  ButtonBack,
  ButtonNext,
  ButtonInstall,
  ButtonFinish,
  ButtonCancel,
  ButtonBrowse,
  WelcomeHeading,
  WelcomeText,
  WelcomeVersion,
  WelcomePublisher,
  LicenseHeading,
  LicenseText,
  LicenseAccept,
  LicenseDecline,
  FolderHeading,
  FolderText,
  FolderNeeded,
  FolderFree,
  FolderFreeUnknown,
  FolderRelative,
  FolderIsFile,
  FolderUnwritable,
  FolderNoRoom,
  FolderInvalid,
  ReadyHeading,
  ReadyText,
  ProgressHeading,
  ProgressCancelling,
  FinishHeading,
  FinishText,
  FinishRun,
  FailedHeading,
  FailedText,
  FailedStep,
  FailedLog,
  FailedNoLog,
  CancelQuestion,
  CancelTitle,
  UsageTitle,
  UsageRefusedTitle,
  Count
};
constexpr int TextCount = static_cast<int>(TextId::Count);

// The languages of the table, English first: the fall-back.
enum class TextLanguage : uint8_t { English, German, French, Spanish, Japanese, Count };
constexpr int TextLanguageCount = static_cast<int>(TextLanguage::Count);

// "welcome-heading" for TextId::WelcomeHeading: the key of [strings].
const char* TextKey(TextId id);
// The id of a key; false for a key the table lacks.
bool FindTextKey(const char* key, DWORD length, TextId* id);

// "en", "de", "fr", "es", "ja": the language's key in [strings].
const char* LanguageKey(TextLanguage language);
bool FindLanguageKey(const char* key, DWORD length, TextLanguage* language);

// The language of a Windows LANGID (GetUserDefaultUILanguage): by its
// primary language, so every German (Austria, Switzerland...) is German;
// English for any language the table lacks.
TextLanguage LanguageOfLangId(uint16_t langId);

// The table's text, never null.
LPCWSTR BuiltInText(TextLanguage language, TextId id);

// One placeholder's value.
struct TextValue {
  const char* Name;  // "product", without braces
  LPCWSTR Value;     // null counts as empty
};

// `text` with its placeholders filled from `values` into `out` (room
// characters, always terminated; a longer result is cut). A placeholder
// without a value, and a brace that starts none, are kept as they stand.
void ExpandText(LPCWSTR text, const TextValue* values, int valueCount, WCHAR* out, int room);
