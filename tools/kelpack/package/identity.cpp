/*
 * Settles what a package tells the user about itself, writes it into the loader's image and checks
 * it again in a finished package. IdentityStrings turns the options into the full list of version
 * strings; ApplyIdentity takes that list and derives the fixed versions from its texts, so the two
 * cannot drift apart. It writes strings in place where they fit and gathers the other changes in
 * one list of resources, written back once at the end. CheckIdentity works the other way: it needs
 * the headers and strings that ReadPackage has put into the report, and adds findings to it.
 */
#include "package/identity.h"

#include <filesystem>

#include "support/file_io.h"
#include "support/guid.h"
#include "support/format.h"
#include "kel/common.h"
#include "kel/manifest.h"
#include "kel/utf.h"
#include "cli/options.h"
#include "support/text.h"

namespace kelpack {

namespace {

namespace fs = std::filesystem;

// IdentityStrings makes one string per key in this order, and CheckIdentity looks for the same
// keys. A key added here is therefore written into new packages and at once reported as missing in
// packages that lack it.
const char* const IdentityKeys[] = {
    "Comments",     "CompanyName",    "FileDescription", "FileVersion",
    "InternalName", "LegalCopyright", "LegalTrademarks", "OriginalFilename",
    "PrivateBuild", "ProductName",    "ProductVersion",  "SpecialBuild",
    "ProductCode",  "Arguments",      "Email",           "WebSite"};
constexpr const char* ZeroGuid = "{00000000-0000-0000-0000-000000000000}";

std::u16string U16(const std::string& utf8) {
  WideString wide = Widen(utf8);
  return std::u16string(wide.begin(), wide.end());
}

// Takes the last component of the resolved folder, so that "." or a relative path still gives a
// real name. The result can be empty, as for a root folder.
std::string FolderName(const std::string& folder) {
  // The char8_t string marks the bytes as UTF-8; on Windows a plain char string would be read in
  // the system's narrow encoding.
  fs::path path(std::u8string(folder.begin(), folder.end()));
  std::error_code error;
  fs::path full = fs::weakly_canonical(path, error);
  if (error || full.filename().empty()) full = path.lexically_normal();
  std::u8string name = full.filename().u8string();
  // A path that ends in a separator has an empty filename: for "out/app/" the parent path is
  // "out/app" and the name becomes "app".
  if (name.empty() || name == u8"." || name == u8"..")
    name = full.parent_path().filename().u8string();
  return std::string(name.begin(), name.end());
}

// The first string with the key counts. The pointer leads into the vector, so it holds only until
// the vector grows; null means the key is missing.
const std::u16string* Find(const std::vector<VersionStringValue>& strings,
                           const std::u16string& key) {
  for (const VersionStringValue& s : strings) {
    if (s.Key == key) return &s.Text;
  }
  return nullptr;
}

// A missing key is parsed as an empty text, so ParseDottedVersion judges that case too. The
// option's name is passed along for its error.
uint64_t VersionOf(const std::vector<VersionStringValue>& strings, const char16_t* key,
                   const char* option) {
  const std::u16string* text = Find(strings, key);
  return ParseDottedVersion(option, text == nullptr ? std::string() : Utf16ToUtf8(*text));
}

// A resource type can be a name instead of a number, so Id is compared only when the type is not
// named.
bool IsType(const ResourceItem& item, WORD type) {
  return !item.Type.IsNamed && item.Type.Id == type;
}

// The value of the level attribute of requestedExecutionLevel: where it
// starts and how long it is; false when the manifest has none.
bool FindLevel(const std::string& manifest, size_t* at, size_t* length) {
  // A plain text search, not an XML parse: the first unprefixed tag in the text counts.
  size_t tag = manifest.find("<requestedExecutionLevel");
  if (tag == std::string::npos) return false;
  size_t end = manifest.find('>', tag);
  // The leading blank keeps an attribute whose name merely ends in "level" from matching; one
  // found behind the tag's closing bracket belongs to another element.
  size_t attribute = manifest.find(" level=", tag);
  if (end == std::string::npos || attribute == std::string::npos || attribute > end) return false;
  // The searched text is 7 characters long, so this is the opening quote. With level="asInvoker"
  // found at 20, the quote is at 27, the value starts at 28, the closing quote is at 37 and the
  // length is 37 - 27 - 1 = 9.
  size_t quote = attribute + 7;
  if (quote >= end || (manifest[quote] != '"' && manifest[quote] != '\'')) return false;
  size_t close = manifest.find(manifest[quote], quote + 1);
  if (close == std::string::npos || close > end) return false;
  *at = quote + 1;
  *length = close - quote - 1;
  return true;
}

// The strings of a version resource built anew: the loader's keys in their
// order with the new texts, then the keys it lacks.
std::vector<VersionStringValue> Merge(const std::vector<VersionSlot>& slots,
                                      const std::vector<VersionStringValue>& strings) {
  std::vector<VersionStringValue> merged;
  for (const VersionSlot& slot : slots) {
    const std::u16string* text = Find(strings, slot.Key);
    // A loader key without a new text keeps its own, so rebuilding the resource loses none of the
    // loader's strings.
    merged.push_back({slot.Key, text != nullptr ? *text : slot.Text});
  }
  for (const VersionStringValue& s : strings) {
    // Looks in the merged list rather than in the slots, so a key that occurs twice among the new
    // strings is added once, with its first text.
    if (Find(merged, s.Key) == nullptr) merged.push_back(s);
  }
  return merged;
}

}  // namespace

// Changing a byte here gives the same names another ProductCode, so a new package would no longer
// match those built before it.
const uint8_t ProductCodeNamespace[16] = {0x7a, 0xa1, 0x97, 0xd0, 0x5c, 0xd4, 0x47, 0x3f,
                                          0xa2, 0x9d, 0xd8, 0xec, 0xca, 0x36, 0xe8, 0x40};

std::string DerivedProductCode(const std::u16string& company, const std::u16string& product) {
  // NUL separates the two: no version string holds one, so no other pair of
  // names gives the same bytes.
  std::u16string name = company + u'\0' + product;
  // Done before the conversion to UTF-8, because the folding works on UTF-16 units. "Acme" and
  // "ACME" end up as the same bytes and so as the same GUID.
  for (char16_t& unit : name) unit = static_cast<char16_t>(UpcaseNameUnit(unit));
  BYTE guid[16];
  NameBasedGuid(ProductCodeNamespace, Utf16ToUtf8(name), guid);
  return FormatGuid(guid);
}

// Works in two passes: the first gives each key its own text or plain default, the second fills
// the texts that depend on others. FileDescription stands before ProductName in the list, so one
// pass could not do it.
std::vector<VersionStringValue> IdentityStrings(const IdentityOptions& options) {
  std::vector<VersionStringValue> strings;
  // Tells an option given as empty from one not given: the first keeps its empty text, only the
  // second gets a default.
  auto given = [&](const char* key) -> const std::string* {
    for (const auto& [k, text] : options.Strings) {
      if (k == key) return &text;
    }
    return nullptr;
  };
  for (const char* key : IdentityKeys) {
    const std::string* text = given(key);
    std::string value = text != nullptr ? *text : std::string();
    std::string k = key;
    if (text == nullptr) {
      if (k == "ProductName") value = FolderName(options.PayloadDir);
      if (k == "ProductVersion") value = "0.0.0.0";
      if (k == "ProductCode") value = ZeroGuid;  // derived below, from the final names
    }
    strings.push_back({U16(k), U16(value)});
  }
  // The texts that follow others.
  for (VersionStringValue& s : strings) {
    if (s.Key == u"FileDescription" && given("FileDescription") == nullptr) {
      // Find needs no null check here, since the first pass put every key into the list.
      // ProductName "Foo" gives "Foo Setup".
      s.Text = *Find(strings, u"ProductName") + u" Setup";
    }
    if (s.Key == u"FileVersion" && given("FileVersion") == nullptr) {
      s.Text = *Find(strings, u"ProductVersion");
    }
    if (s.Key == u"ProductCode" && given("ProductCode") == nullptr && options.Register) {
      s.Text = U16(DerivedProductCode(*Find(strings, u"CompanyName"), *Find(strings, u"ProductName")));
    }
  }
  // Called for the error alone; the parsed values are dropped. A bad version is refused before the
  // caller gets the list.
  VersionOf(strings, u"ProductVersion", "--product-version");
  VersionOf(strings, u"FileVersion", "--file-version");
  return strings;
}

// Changes the image in place and in several steps. A later step can still throw after the strings
// were written, so the caller must not use the image after a failure.
void ApplyIdentity(std::vector<BYTE>* image, const std::vector<VersionStringValue>& strings,
                   const IdentityOptions& options, const std::string& loader) {
  uint64_t file = VersionOf(strings, u"FileVersion", "--file-version");
  uint64_t product = VersionOf(strings, u"ProductVersion", "--product-version");
  // The first entry of ExecutionLevels is the default, so the order of that array matters.
  std::string level = options.ExecutionLevel.empty() ? ExecutionLevels[0]
                                                     : ParseExecutionLevel(options.ExecutionLevel);
  std::vector<IconImage> icons;
  std::string message;
  if (!options.Icon.empty()) {
    std::vector<BYTE> ico = ReadWholeFile(options.Icon);
    if (IcoRead(ico.data(), ico.size(), &icons, &message) != ERROR_SUCCESS) {
      throw Failure(options.Icon, "not a usable icon file: " + message, ERROR_INVALID_DATA);
    }
  }
  DWORD size = static_cast<DWORD>(image->size());
  VersionFixedInfo fixed{};
  // The loader's own record is read first so that its other fields survive; only the four version
  // fields below are replaced.
  if (!PeReadFixedVersion(image->data(), size, &fixed)) {
    throw Failure(loader, "the loader's version resource has no VS_FIXEDFILEINFO",
                  ERROR_INVALID_DATA);
  }
  fixed.FileVersionMS = static_cast<DWORD>(file >> 32);
  fixed.FileVersionLS = static_cast<DWORD>(file);
  fixed.ProductVersionMS = static_cast<DWORD>(product >> 32);
  fixed.ProductVersionLS = static_cast<DWORD>(product);

  // The slots first; a text that does not fit, or a key the loader lacks,
  // takes a version resource built anew.
  std::vector<BYTE> block;
  DWORD code = PeWriteVersionStrings(image, strings, &message);
  // Only these two codes lead to a rebuilt resource; another failure falls through to the throw
  // below.
  if (code == ERROR_INSUFFICIENT_BUFFER || code == ERROR_NOT_FOUND) {
    std::vector<VersionSlot> slots;
    VersionTranslation translation{};
    code = PeListVersionStrings(image->data(), size, &slots, &message);
    if (code == ERROR_SUCCESS)
      code = PeReadVersionTranslation(image->data(), size, &translation, &message);
    if (code == ERROR_SUCCESS) {
      code = PeBuildVersionBlock(fixed, translation.Language, translation.CodePage,
                                 Merge(slots, strings), &block, &message);
    }
  } else if (code == ERROR_SUCCESS) {
    // The strings went into their slots, so the fixed record is patched in place as well. A
    // rebuilt block already contains it.
    code = PeWriteFixedVersions(image, fixed, &message);
  }
  if (code != ERROR_SUCCESS) throw Failure(loader, message, code);

  std::vector<ResourceItem> items;
  code = PeReadResources(image->data(), static_cast<DWORD>(image->size()), &items, &message);
  if (code != ERROR_SUCCESS) throw Failure(loader, message, code);
  // The resource section is rewritten only if something in it must change; a loader whose strings
  // fit and whose icons and level stay keeps its section as it is.
  bool changed = !block.empty() || !icons.empty();
  bool manifest = false;
  for (ResourceItem& item : items) {
    if (IsType(item, PeRtVersion) && !block.empty()) item.Data = block;
    if (!IsType(item, PeRtManifest) || item.Name.IsNamed || item.Name.Id != 1) continue;
    manifest = true;
    std::string text(item.Data.begin(), item.Data.end());
    size_t at = 0, length = 0;
    if (!FindLevel(text, &at, &length)) {
      throw Failure(loader, "the loader's manifest names no requestedExecutionLevel",
                    ERROR_INVALID_DATA);
    }
    if (text.compare(at, length, level) != 0) {
      // The new level may have another length, as when "asInvoker" (9 characters) becomes
      // "requireAdministrator" (20), so the resource can grow and the section must be written
      // anew.
      text.replace(at, length, level);
      item.Data.assign(text.begin(), text.end());
      changed = true;
    }
  }
  // A loader without a manifest runs as the system decides; asking for a
  // level needs one to write it into.
  if (!manifest && !options.ExecutionLevel.empty()) {
    throw Failure(loader, "the loader has no manifest (RT_MANIFEST 1) to hold the execution level",
                  ERROR_NOT_FOUND);
  }
  if (!icons.empty()) {
    // A failure here is charged to the icon file, not to the loader.
    code = PeSetIconGroup(&items, icons, &message);
    if (code != ERROR_SUCCESS) throw Failure(options.Icon, message, code);
  }
  if (changed) {
    code = PeReplaceResources(image, items, &message);
    if (code != ERROR_SUCCESS) throw Failure(loader, message, code);
  }
}

std::string ManifestExecutionLevel(const std::string& manifest) {
  size_t at = 0, length = 0;
  return FindLevel(manifest, &at, &length) ? manifest.substr(at, length) : std::string();
}

void CheckIdentity(const std::vector<BYTE>& file, PackageReport* report) {
  auto add = [report](const std::string& field, uint64_t offset, const std::string& problem) {
    report->Findings.push_back({field, offset, problem});
  };
  // The cast loses nothing: ReadImage has already refused files of 4 GiB and more.
  DWORD size = static_cast<DWORD>(file.size());
  for (const char* key : IdentityKeys) {
    const VersionSlot* found = nullptr;
    for (const VersionSlot& s : report->Strings) {
      if (s.Key == U16(key)) found = &s;
    }
    if (found == nullptr) {
      // If the strings could not be listed at all, ReadPackage has reported that, and one finding
      // per key would only repeat it.
      if (!report->Strings.empty())
        add(key, 0, "the version resource has no " + std::string(key) + " string");
      continue;
    }
    // The stored length must leave room for the NUL: the text "1.0" has 3 units and needs a stored
    // length of at least 4.
    if (found->Text.size() >= found->StoredLength) {
      add(key, found->ValueOffset, "the text has no terminating NUL within its stored length");
    }
    for (size_t i = 0; i < found->Text.size(); ++i) {
      char16_t c = found->Text[i];
      bool high = c >= 0xD800 && c <= 0xDBFF, low = c >= 0xDC00 && c <= 0xDFFF;
      // A high surrogate is valid only with a low one right behind it. The pair D83D DE00 passes,
      // while DE00 on its own is a finding.
      bool paired = high && i + 1 < found->Text.size() && found->Text[i + 1] >= 0xDC00 &&
                    found->Text[i + 1] <= 0xDFFF;
      if ((high && !paired) || low) {
        // Each unit takes two bytes, so unit 3 lies 6 bytes behind the start of the value. Only
        // the first bad unit of a string is reported.
        add(key, found->ValueOffset + 2 * i, "an unpaired UTF-16 surrogate");
        break;
      }
      // Steps over the low half of a pair, which would otherwise be reported as unpaired.
      if (paired) ++i;
    }
  }
  report->HasFixed = PeReadFixedVersion(file.data(), size, &report->Fixed);
  // Where each resource's data start, for the findings' offsets.
  PeView view{file.data(), size};
  // Gives 0 when the resource is not found, so that a finding can still be made. For the version
  // type the name is not used.
  auto dataAt = [&](DWORD type, DWORD name) -> uint64_t {
    PeResourceData data{};
    if (type == PeRtVersion)
      return PeFindVersionResource(view, report->Headers, &data) == ERROR_SUCCESS ? data.Offset : 0;
    return PeFindResource(view, report->Headers, type, name, PeAnyId, &data) == ERROR_SUCCESS
               ? data.Offset
               : 0;
  };
  for (const char16_t* key : {u"FileVersion", u"ProductVersion"}) {
    for (const VersionSlot& s : report->Strings) {
      if (s.Key != key) continue;
      std::string text = Utf16ToUtf8(s.Text), name = Utf16ToUtf8(s.Key);
      uint64_t version = 0;
      if (!ParseDottedVersion(text, &version)) {
        add(name, s.ValueOffset, "\"" + text + "\" is not a dotted version");
        continue;
      }
      bool isFile = s.Key == u"FileVersion";
      uint64_t stored =
          isFile
              ? (uint64_t{report->Fixed.FileVersionMS} << 32) | report->Fixed.FileVersionLS
              : (uint64_t{report->Fixed.ProductVersionMS} << 32) | report->Fixed.ProductVersionLS;
      // Compares numbers, not texts. Without a fixed record the stored value means nothing, and
      // the finding says "missing" instead.
      if (!report->HasFixed || stored != version) {
        add(std::string("VS_FIXEDFILEINFO ") + (isFile ? "FileVersion" : "ProductVersion"),
            dataAt(PeRtVersion, 1),
            (report->HasFixed ? FormatVersion(stored) : std::string("missing")) +
                ", the version string says " + text);
      }
    }
  }
  std::vector<ResourceItem> items;
  std::string message;
  if (PeReadResources(file.data(), size, &items, &message) != ERROR_SUCCESS) {
    add("resources", report->Headers.DataDirectories[PeDirResource].EntryOffset, message);
    return;
  }
  bool manifest = false, group = false;
  for (const ResourceItem& item : items) {
    // Only the first manifest with number 1 is looked at, even if the resource exists in several
    // languages.
    if (IsType(item, PeRtManifest) && !item.Name.IsNamed && item.Name.Id == 1 && !manifest) {
      manifest = true;
      report->ExecutionLevel =
          ManifestExecutionLevel(std::string(item.Data.begin(), item.Data.end()));
      bool known = false;
      for (const char* level : ExecutionLevels) known = known || report->ExecutionLevel == level;
      if (!known)
        add("RT_MANIFEST 1", dataAt(PeRtManifest, 1),
            "no known requestedExecutionLevel (\"" + report->ExecutionLevel + "\")");
    }
    if (!IsType(item, PeRtGroupIcon) || group) continue;
    group = true;
    const std::vector<BYTE>& g = item.Data;
    // The group starts with 6 bytes, the entry count at offset 4, followed by 14 bytes per entry:
    // 3 entries need 6 + 42 = 48 bytes.
    size_t count = g.size() >= 6 ? LoadU16(g.data() + 4) : 0;
    if (g.size() < 6 || g.size() < 6 + 14 * count) {
      add("RT_GROUP_ICON", dataAt(PeRtGroupIcon, PeAnyId),
          "the icon group is shorter than its entries");
      continue;
    }
    for (size_t i = 0; i < count; ++i) {
      const BYTE* e = g.data() + 6 + 14 * i;
      WORD id = LoadU16(e + 12);
      const ResourceItem* icon = nullptr;
      for (const ResourceItem& other : items) {
        if (IsType(other, PeRtIcon) && !other.Name.IsNamed && other.Name.Id == id) icon = &other;
      }
      // An entry holds the size of its image at offset 8 and the number of its RT_ICON at offset
      // 12; both must match a resource that is there.
      if (icon == nullptr || icon->Data.size() != LoadU32(e + 8)) {
        add("RT_GROUP_ICON", dataAt(PeRtGroupIcon, PeAnyId) + 6 + 14 * i,
            "entry " + std::to_string(i + 1) + " names RT_ICON " + std::to_string(id) +
                (icon == nullptr ? ", which is missing" : " of another size"));
        continue;
      }
      // Width and height are single bytes in which 0 stands for 256. A "P" as the second byte
      // marks PNG data; a bitmap icon starts with its header size, whose second byte is 0.
      report->Icons.push_back(std::to_string(e[0] == 0 ? 256 : e[0]) + "x" +
                              std::to_string(e[1] == 0 ? 256 : e[1]) +
                              (icon->Data.size() >= 4 && icon->Data[1] == 'P' ? " PNG" : ""));
    }
  }
}

}  // namespace kelpack
