// The package's "ui" part under libFuzzer: any bytes are read or refused,
// a refused part leaves the defaults, and every text it gives is one the
// pages can show (terminated, within the part's size).
#include "kel/ui_part.h"

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > UiPartLimit + 1) return 0;
  UiConfig* config = static_cast<UiConfig*>(calloc(1, sizeof(UiConfig)));
  if (config == nullptr) return 0;
  InitUiConfig(config);
  DWORD line = 0;
  DWORD result = ParseUiPart(data, static_cast<DWORD>(size), config, &line);
  if (result != 0) {
    if (config->Pages != UiDefaultPages || config->RunProgram[0] != 0 || (line == 0) != (size == 0)) abort();
  } else {
    if ((config->Pages & UiPageProgress) == 0 || line != 0) abort();
    if ((config->License != UiLicenseKind::None) != ((config->Pages & UiPageLicense) != 0)) abort();
    for (int language = 0; language < TextLanguageCount; ++language) {
      for (int id = 0; id < TextCount; ++id) {
        LPCWSTR text = UiText(*config, static_cast<TextLanguage>(language), static_cast<TextId>(id));
        size_t length = 0;
        while (text[length] != 0) ++length;
        if (config->Strings[language][id] != nullptr && length > size) abort();
        // Expanding what the packager wrote stays within its room.
        WCHAR out[64];
        TextValue value = {"product", text};
        ExpandText(text, &value, 1, out, 64);
      }
    }
  }
  ReleaseUiConfig(config);
  free(config);
  return 0;
}
