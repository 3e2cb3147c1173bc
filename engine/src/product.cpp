#include "product.h"

#include "kel/platform_part.h"

#include "kel/common.h"
#include "kel/manifest.h"

namespace {

// Copies a version string's stored characters up to its first NUL (a slot
// holds NULs after the text), as many as fit. Whether the whole text fit.
bool CopyVersionText(const BYTE* block, const VersionString& string, WCHAR* out) {
  DWORD i = 0;
  for (; i < string.StoredLength; ++i) {
    WCHAR c = static_cast<WCHAR>(LoadU16(block + string.ValueOffset + 2 * i));
    if (c == 0) break;
    if (i + 1 == ProductTextChars) {
      out[i] = 0;
      return false;
    }
    out[i] = c;
  }
  out[i] = 0;
  return true;
}

void HexWord(WORD value, WCHAR* out) {
  char digits[4];
  FormatHexDigits(value, 4, digits);
  for (int i = 0; i < 4; ++i) out[i] = static_cast<WCHAR>(digits[i]);
}

// Whether `text` holds `needle` (ASCII) anywhere.
bool Contains(const BYTE* text, DWORD size, const char* needle) {
  DWORD length = 0;
  while (needle[length] != 0) ++length;
  // The length test must come first: with unsigned values, size - length would wrap for a text
  // shorter than the needle.
  for (DWORD i = 0; length <= size && i <= size - length; ++i) {
    if (CompareBytes(text + i, needle, length) == 0) return true;
  }
  return false;
}

// A product name becomes one folder name: nothing that would make it a path
// or a name Windows refuses.
bool IsFolderName(const WCHAR* name) {
  int length = lstrlenW(name);
  // Windows drops a trailing dot or space, so the folder created would not bear this name.
  if (length == 0 || name[length - 1] == u'.' || name[length - 1] == u' ') return false;
  for (const WCHAR* c = name; *c != 0; ++c) {
    if (*c < 0x20 || *c == u'\\' || *c == u'/' || *c == u':' || *c == u'*' || *c == u'?' ||
        *c == u'"' || *c == u'<' || *c == u'>' || *c == u'|') {
      return false;
    }
  }
  return !(length == 2 && name[0] == u'.' && name[1] == u'.');
}

// A ProductCode names a registry key: only the exact GUID form is taken, so
// that no text of the package can make it a path. Hex digits are upper-cased
// so that one product has one key whatever case the packager wrote.
void TakeProductCode(const WCHAR* text, WCHAR* code) {
  code[0] = 0;
  WCHAR form[39];
  bool nil = true;
  for (int i = 0; i < 38; ++i) {
    WCHAR c = text[i];
    bool dash = i == 9 || i == 14 || i == 19 || i == 24;
    if (i == 0 ? c != u'{' : i == 37 ? c != u'}' : dash ? c != u'-' : false) return;
    if (i != 0 && i != 37 && !dash) {
      if (c >= u'a' && c <= u'f') c = static_cast<WCHAR>(c - 32);
      if (!((c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F'))) return;
      nil = nil && c == u'0';
    }
    form[i] = c;
  }
  if (text[38] != 0 || nil) return;
  form[38] = 0;
  lstrcpynW(code, form, 39);
}

}  // namespace

DWORD ReadProductInfo(const PeView& view, ProductInfo* info) {
  info->Name[0] = 0;
  info->Version[0] = 0;
  info->Publisher[0] = 0;
  info->WebSite[0] = 0;
  info->Email[0] = 0;
  info->Comments[0] = 0;
  info->Code[0] = 0;
  info->PerUser = FALSE;
  PeHeaders headers;
  DWORD result = PeReadHeaders(view, &headers);
  if (result != ERROR_SUCCESS) return result;

  PeResourceData manifest;
  if (PeFindResource(view, headers, PeRtManifest, 1, PeAnyId, &manifest) == ERROR_SUCCESS) {
    const BYTE* text = view.Data + manifest.Offset;
    info->PerUser = Contains(text, manifest.Size, "level=\"asInvoker\"") ||
                    Contains(text, manifest.Size, "level='asInvoker'");
  }

  PeResourceData version;
  if (PeFindVersionResource(view, headers, &version) != ERROR_SUCCESS) return ERROR_SUCCESS;
  const BYTE* block = view.Data + version.Offset;
  DWORD translations = 0, bytes = 0;
  result = VersionGetTranslations(block, version.Size, &translations, &bytes);
  if (result == ERROR_RESOURCE_TYPE_NOT_FOUND || (result == ERROR_SUCCESS && bytes < 4)) {
    return ERROR_SUCCESS;
  }
  if (result != ERROR_SUCCESS) return result;
  WCHAR table[9];
  HexWord(LoadU16(block + translations), table);
  HexWord(LoadU16(block + translations + 2), table + 4);
  table[8] = 0;
  VersionString string;
  if (VersionFindString(block, version.Size, table, KEL_W("ProductName"), &string) == ERROR_SUCCESS) {
    CopyVersionText(block, string, info->Name);
  }
  if (VersionFindString(block, version.Size, table, KEL_W("ProductVersion"), &string) ==
      ERROR_SUCCESS) {
    CopyVersionText(block, string, info->Version);
  }
  if (VersionFindString(block, version.Size, table, KEL_W("CompanyName"), &string) == ERROR_SUCCESS) {
    CopyVersionText(block, string, info->Publisher);
  }
  const struct {
    const WCHAR* Key;
    WCHAR* Out;
  } whole[] = {{KEL_W("WebSite"), info->WebSite}, {KEL_W("Email"), info->Email}, {KEL_W("Comments"), info->Comments}};
  for (const auto& text : whole) {
    if (VersionFindString(block, version.Size, table, text.Key, &string) == ERROR_SUCCESS &&
        !CopyVersionText(block, string, text.Out)) {
      text.Out[0] = 0;
    }
  }
  if (VersionFindString(block, version.Size, table, KEL_W("ProductCode"), &string) == ERROR_SUCCESS) {
    WCHAR text[ProductTextChars];
    CopyVersionText(block, string, text);
    TakeProductCode(text, info->Code);
  }
  return ERROR_SUCCESS;
}

DWORD DefaultTarget(const ProductInfo& info, WCHAR* path, DWORD room) {
  if (!IsFolderName(info.Name)) return ERROR_INVALID_PARAMETER;
  // A 32-bit process sees %ProgramFiles% as the x86 folder on 64-bit
  // Windows; %ProgramW6432% names the native one (the known folder of it is
  // not offered to 32-bit processes).
  const WCHAR* variable = info.PerUser                  ? KEL_W("LOCALAPPDATA")
                          : IsMachine64(info.Machine) ? KEL_W("ProgramW6432")
                                                      : KEL_W("ProgramFiles");
  DWORD length = GetEnvironmentVariableW(variable, path, room);
  if (length == 0) return FailedCallCode(ERROR_ENVVAR_NOT_FOUND);
  if (length >= room) return ERROR_FILENAME_EXCED_RANGE;
  while (length > 0 && path[length - 1] == ManifestPathSeparator) --length;
  const WCHAR* programs = KEL_W("Programs");
  DWORD needed = length + 1 + (info.PerUser ? 9 : 0) + static_cast<DWORD>(lstrlenW(info.Name)) + 1;
  if (length == 0 || needed > room) return length == 0 ? ERROR_ENVVAR_NOT_FOUND : ERROR_FILENAME_EXCED_RANGE;
  path[length++] = ManifestPathSeparator;
  if (info.PerUser) {
    for (const WCHAR* c = programs; *c != 0; ++c) path[length++] = *c;
    path[length++] = ManifestPathSeparator;
  }
  for (const WCHAR* c = info.Name; *c != 0; ++c) path[length++] = *c;
  path[length] = 0;
  return ERROR_SUCCESS;
}

namespace {

constexpr int VersionParts = 4;

// Dotted decimal parts of `text` into `parts` (the rest 0). Whether it is one.
bool ParseVersion(LPCWSTR text, DWORD* parts) {
  for (int i = 0; i < VersionParts; ++i) parts[i] = 0;
  int part = 0, digits = 0;
  for (LPCWSTR c = text;; ++c) {
    if (*c >= u'0' && *c <= u'9') {
      if (++digits > 9) return false;
      parts[part] = parts[part] * 10 + static_cast<DWORD>(*c - u'0');
    } else if (*c == u'.' || *c == 0) {
      if (digits == 0) return false;
      if (*c == 0) return true;
      if (++part == VersionParts) return false;
      digits = 0;
    } else {
      return false;
    }
  }
}

}  // namespace

bool CompareVersions(LPCWSTR a, LPCWSTR b, int* order) {
  *order = 0;
  DWORD left[VersionParts], right[VersionParts];
  if (!ParseVersion(a, left) || !ParseVersion(b, right)) return false;
  for (int i = 0; i < VersionParts && *order == 0; ++i) {
    if (left[i] != right[i]) *order = left[i] < right[i] ? -1 : 1;
  }
  return true;
}
