/*
 * Turns the shortcut, registry, file-type and path entries of a TOML project file into
 * tab-separated lines, one per step, under a KEL-STEPS header, and reads such lines back for
 * display. ReadProjectSteps wraps each table in a StepTable, whose checks throw UsageError with
 * the file's line, and hands it to the builder for its kind. The builders also record the payload
 * paths they meet and the first HKLM line, which CheckProjectStepFiles and CheckProjectStepsScope
 * test afterwards. MissingStepFiles makes a similar payload check from finished text and a
 * manifest, while DescribeStep and StepsJson parse single lines again into prose or JSON.
 */
#include "project/project_steps.h"

#include <algorithm>
#include <cstdint>
#include <string_view>

#include <toml++/toml.h>

#include "kel/manifest.h"
#include "kel/package_steps.h"
#include "support/errors.h"

namespace kelpack {

namespace {

// The order here is the order of the kinds in the finished text. A key added here also needs a
// branch in ReadProjectSteps, since ReadProjectFile skips whatever IsProjectStepKey accepts and
// would no longer report it as unknown.
const std::string_view StepKeys[] = {"shortcut", "registry", "file-type", "path"};

// What one table may hold, and whether a key is required.
struct KeyRule {
  const char* Key;
  bool Required;
};
// The order of the rules decides only which missing key is reported first; the order of the fields
// in the line is set by Shortcut.
const KeyRule ShortcutKeys[] = {{"name", true},         {"target", true},         {"arguments", false},
                                {"working-folder", false}, {"icon", false},       {"icon-index", false},
                                {"description", false}, {"location", false},      {"start-menu-folder", false},
                                {"app-user-model-id", false}};
// "value" has to stay required: Registry dereferences Find("value") without a null test.
const KeyRule RegistryKeys[] = {{"root", true}, {"key", true},   {"name", false},
                                {"type", false}, {"value", true}, {"remove-on-uninstall", false}};
// "extensions" has to stay required for the same reason: FileType dereferences what Find returns
// for it.
const KeyRule FileTypeKeys[] = {{"extensions", true}, {"prog-id", true},    {"description", false},
                                {"icon", false},      {"icon-index", false}, {"command", true}};

std::string LineOf(const std::string& path, const toml::node& node) {
  return path + ":" + std::to_string(node.source().begin.line) + ": ";
}

// One table of an array of tables, with the file it came from for messages.
class StepTable {
 public:
  StepTable(const std::string& path, const std::string& kind, const toml::table& table)
      : path_(path), kind_(kind), table_(table) {}

  template <size_t N>
  void CheckKeys(const KeyRule (&rules)[N]) const {
    // Unknown keys are refused before missing ones are looked for, so a misspelt required key is
    // reported under the name the user typed and not as absent.
    for (const auto& [name, value] : table_) {
      const std::string key(name.str());
      bool known = std::any_of(std::begin(rules), std::end(rules), [&](const KeyRule& r) { return key == r.Key; });
      if (!known) throw UsageError(LineOf(path_, value) + "unknown key \"" + key + "\" in [[" + kind_ + "]]");
    }
    for (const KeyRule& rule : rules) {
      if (rule.Required && !table_.contains(rule.Key)) {
        // A missing key has no node of its own, so the message points at the table's line.
        throw UsageError(LineOf(path_, table_) + "[[" + kind_ + "]] needs the key \"" + rule.Key + "\"");
      }
    }
  }

  const toml::node* Find(const char* key) const { return table_.get(key); }

  // Falls back to the table's line when the key is absent, so a recorded reference has a line to
  // report either way.
  size_t Line(const char* key) const {
    const toml::node* node = Find(key);
    return (node != nullptr ? node->source() : table_.source()).begin.line;
  }

  // Being [[noreturn]], it can end a function that returns a value, as in Word, and the code after
  // a call may rely on the check having passed. The key may be absent; the table's line is used
  // then.
  [[noreturn]] void Fail(const char* key, const std::string& why) const {
    const toml::node* node = Find(key);
    throw UsageError(LineOf(path_, node != nullptr ? *node : static_cast<const toml::node&>(table_)) + "[[" +
                     kind_ + "]] \"" + key + "\" " + why);
  }

  // A text field of the description: a string that holds no tab, line break
  // or other control character, and no unknown placeholder.
  std::string Text(const char* key, const std::string& fallback = std::string()) const {
    const toml::node* node = Find(key);
    // The fallback is returned as it is, without going through CheckedText, so callers have to
    // pass one that is already fit for a field.
    if (node == nullptr) return fallback;
    const auto* s = node->as_string();
    if (s == nullptr) Fail(key, "takes a string");
    return CheckedText(key, s->get());
  }

  // Separate from Text so that the items of an array, which have no key of their own, pass the
  // same checks. A tab would start a new field in the finished line and a line break a new step,
  // so neither may get through.
  std::string CheckedText(const char* key, const std::string& text) const {
    for (char c : text) {
      // Where char is signed, the bytes of a non-ASCII UTF-8 character are negative and would
      // count as below 0x20: 0xC3, the first byte of "é", would be -61. As unsigned char it is 195
      // and passes.
      const auto b = static_cast<unsigned char>(c);
      if (b < 0x20 || b == 0x7F) Fail(key, "holds a tab, a line break or another control character");
    }
    // The limit counts UTF-8 bytes, not characters. HexValue sizes its buffer by it.
    if (text.size() > StepFieldLimit) Fail(key, "is longer than " + std::to_string(StepFieldLimit) + " bytes");
    // Called only for its result; the expanded text is not wanted here. Whatever failure it
    // returns is reported as an unknown placeholder.
    if (ExpandStepText(StepText{text.data(), static_cast<DWORD>(text.size())}, nullptr, nullptr, 0, nullptr) !=
        ERROR_SUCCESS) {
      Fail(key, "names an unknown placeholder: the known ones are {app}, {product-name}, {product-version} "
                "and {company}");
    }
    return text;
  }

  // A payload file's path, '\' or '/' separated; recorded for the check
  // against the payload.
  std::string PayloadPath(const char* key, std::vector<StepFileReference>* files) const {
    std::string text = Text(key);
    // An absent or empty path gives an empty field and no reference, which is how an optional icon
    // is left out.
    if (text.empty()) return text;
    std::replace(text.begin(), text.end(), '\\', '/');
    // Runs after the separators are replaced, because the manifest's paths use '/': "bin\edit.exe"
    // is checked, recorded and written as "bin/edit.exe".
    if (!IsSafeManifestPath(text.data(), static_cast<DWORD>(text.size()))) {
      Fail(key, "is no path inside the payload: \"" + text + "\"");
    }
    // The false marks a file, not a folder. The key's line and a label are stored now because the
    // check against the payload runs later, without the TOML tree.
    files->push_back({text, false, Line(key), "[[" + kind_ + "]] \"" + key + "\""});
    return text;
  }

  // A name that stands alone as a file or folder name.
  std::string Name(const char* key, const std::string& fallback = std::string()) const {
    std::string text = Text(key, fallback);
    if (text.empty()) return text;
    // Separators are refused in every name. The manifest's path check is left out when the name
    // holds a '{', because its final text is not known before the placeholder is expanded:
    // "{product-name} Help" is accepted here, "Tools/Help" is not.
    if (text.find_first_of("/\\") != std::string::npos ||
        (text.find('{') == std::string::npos && !IsSafeManifestPath(text.data(), static_cast<DWORD>(text.size())))) {
      Fail(key, "is no single file or folder name: \"" + text + "\"");
    }
    return text;
  }

  uint64_t Integer(const char* key, uint64_t limit, uint64_t fallback) const {
    const toml::node* node = Find(key);
    if (node == nullptr) return fallback;
    const auto* i = node->as_integer();
    // TOML integers are signed 64-bit, so the sign is tested before the cast to unsigned. With the
    // dword limit 4294967295 the value 4294967296 is refused; with INT64_MAX as the limit only
    // negative values are.
    if (i == nullptr || i->get() < 0 || static_cast<uint64_t>(i->get()) > limit) {
      Fail(key, "takes an integer from 0 to " + std::to_string(limit));
    }
    return static_cast<uint64_t>(i->get());
  }

  bool Flag(const char* key, bool fallback) const {
    const toml::node* node = Find(key);
    if (node == nullptr) return fallback;
    if (!node->is_boolean()) Fail(key, "takes true or false");
    return node->as_boolean()->get();
  }

  // One of `words`.
  template <size_t N>
  std::string Word(const char* key, const char* const (&words)[N], const char* fallback) const {
    // An absent key takes the fallback, which is then compared like typed text, so a fallback that
    // is none of the words fails. The comparison is exact: "hkcu" does not match "HKCU".
    std::string text = Text(key, fallback);
    for (const char* w : words) {
      if (text == w) return text;
    }
    std::string list;
    // Puts nothing before the first word, " or " before the last and ", " before the others:
    // "start-menu, desktop or startup", or "HKCU or HKLM" for two.
    for (size_t i = 0; i < N; ++i) list += std::string(i == 0 ? "" : i + 1 == N ? " or " : ", ") + words[i];
    Fail(key, "is " + list + ", not \"" + text + "\"");
  }

  const toml::table& Table() const { return table_; }

 private:
  // The path and the table are references, so both must outlive this object. ReadProjectSteps
  // keeps the parsed tree alive while it builds the lines.
  const std::string& path_;
  std::string kind_;
  const toml::table& table_;
};

// The tab goes before the field, so an empty field still holds its place and the ones after it
// keep their positions.
void Field(std::string* line, const std::string& field) {
  *line += '\t';
  *line += field;
}

std::string Shortcut(const StepTable& t, std::vector<StepFileReference>* files) {
  static const char* const locations[] = {"start-menu", "desktop", "startup"};
  t.CheckKeys(ShortcutKeys);
  std::string name = t.Name("name");
  // CheckKeys proves only that the key is there; `name = ""` gets this far.
  if (name.empty()) t.Fail("name", "is empty");
  const std::string location = t.Word("location", locations, "start-menu");
  std::string folder;
  // For the desktop and the startup folder the folder field stays empty. The key is refused there
  // by its presence, so even an empty value is an error and not silently dropped.
  if (location == "start-menu") {
    // Under the package's own folder by default, as most programs stand
    // there; "" puts the shortcut in Programs itself.
    folder = t.Name("start-menu-folder", "{product-name}");
  } else if (t.Find("start-menu-folder") != nullptr) {
    t.Fail("start-menu-folder", "is for a shortcut in the start menu, not on the " + location);
  }
  // The order of the calls below is the format of the line, and absent fields are written empty. A
  // desktop shortcut named Editor begins "shortcut", "desktop", "", "Editor", with the name in the
  // fourth field whether or not there is a folder.
  std::string line = "shortcut";
  Field(&line, location);
  Field(&line, folder);
  Field(&line, name);
  Field(&line, t.PayloadPath("target", files));
  Field(&line, t.Text("arguments"));
  Field(&line, t.Text("working-folder"));
  Field(&line, t.PayloadPath("icon", files));
  Field(&line, std::to_string(t.Integer("icon-index", StepIconIndexLimit, 0)));
  Field(&line, t.Text("description"));
  Field(&line, t.Text("app-user-model-id"));
  return line;
}

std::string HexValue(const StepTable& t) {
  std::string hex = t.Text("value");
  // Spaces are only for the reader of the project file and do not reach the line: "00ff 7a"
  // becomes "00ff7a".
  hex.erase(std::remove(hex.begin(), hex.end(), ' '), hex.end());
  StepText text{hex.data(), static_cast<DWORD>(hex.size())};
  // The decoded bytes are thrown away; decoding only proves that the digits are valid. Text has
  // limited the digits to StepFieldLimit and each byte takes two, so the buffer is larger than
  // needed.
  BYTE scratch[StepFieldLimit];
  DWORD bytes = 0;
  if (DecodeStepBinary(text, scratch, sizeof scratch, &bytes) != ERROR_SUCCESS) {
    t.Fail("value", "of a binary value is pairs of hexadecimal digits, such as \"00ff 7a\"");
  }
  return hex;
}

std::string Registry(const StepTable& t, size_t* machineLine) {
  static const char* const roots[] = {"HKCU", "HKLM"};
  static const char* const types[] = {"string", "expand-string", "dword", "qword", "multi-string", "binary"};
  t.CheckKeys(RegistryKeys);
  const std::string root = t.Word("root", roots, "");
  // Keeps the first HKLM line only. 0 means none, which works because the lines of a file count
  // from 1.
  if (root == "HKLM" && *machineLine == 0) *machineLine = t.Line("root");
  std::string key = t.Text("key");
  // A leading or trailing separator is a slip, not an empty name.
  while (!key.empty() && key.front() == '\\') key.erase(key.begin());
  while (!key.empty() && key.back() == '\\') key.pop_back();
  // After the trimming above, a key of nothing but separators is empty, and a doubled separator
  // inside would mean a key without a name. "\Software\Kel\" has become "Software\Kel" and passes.
  if (key.empty() || key.find("\\\\") != std::string::npos) t.Fail("key", "is no key path such as \"Software\\\\Company\\\\Product\"");
  const std::string type = t.Word("type", types, "string");
  std::string line = "registry";
  Field(&line, root);
  Field(&line, type);
  // Values are removed at uninstall unless the file says otherwise.
  Field(&line, t.Flag("remove-on-uninstall", true) ? "remove" : "keep");
  Field(&line, key);
  Field(&line, t.Text("name"));
  // Find cannot return null here: CheckKeys has refused a table without "value".
  const toml::node& value = *t.Find("value");
  if (type == "dword" || type == "qword") {
    // Written in decimal however the file spells it: 0x10 gives "16".
    Field(&line, std::to_string(t.Integer("value", type == "dword" ? 0xFFFFFFFFull : INT64_MAX, 0)));
  } else if (type == "multi-string") {
    const toml::array* items = value.as_array();
    if (items == nullptr) t.Fail("value", "of a multi-string is an array of strings");
    for (const toml::node& item : *items) {
      if (!item.is_string()) t.Fail("value", "of a multi-string is an array of strings");
      // Each string is a field of its own, so the number of fields varies and the value has to
      // come last in the line. An empty array adds none.
      Field(&line, t.CheckedText("value", item.as_string()->get()));
    }
  } else if (type == "binary") {
    Field(&line, HexValue(t));
  } else {
    Field(&line, t.Text("value"));
  }
  return line;
}

std::string FileType(const StepTable& t, std::vector<StepFileReference>* files) {
  t.CheckKeys(FileTypeKeys);
  const std::string progId = t.Text("prog-id");
  if (!IsStepProgId(StepText{progId.data(), static_cast<DWORD>(progId.size())})) {
    t.Fail("prog-id", "is 1 to 100 letters, digits, '.', '-' or '_', not starting with a digit or '.': \"" +
                          progId + "\"");
  }
  const toml::node& extensions = *t.Find("extensions");
  std::vector<std::string> items;
  // A single string is taken as an array of one. It is not split, so several extensions need an
  // array.
  if (const toml::array* array = extensions.as_array()) {
    for (const toml::node& item : *array) {
      if (!item.is_string()) t.Fail("extensions", "takes an array of strings such as [\".txt\"]");
      items.push_back(t.CheckedText("extensions", item.as_string()->get()));
    }
  } else if (extensions.is_string()) {
    items.push_back(t.Text("extensions"));
  } else {
    t.Fail("extensions", "takes an array of strings such as [\".txt\"]");
  }
  if (items.empty()) t.Fail("extensions", "names no extension");
  for (size_t i = 0; i < items.size(); ++i) {
    std::string& ext = items[i];
    // The dot is added before the check and the search for duplicates, so "txt" and ".txt" are the
    // same extension and naming both is an error.
    if (!ext.empty() && ext[0] != '.') ext.insert(ext.begin(), '.');
    if (!IsStepExtension(StepText{ext.data(), static_cast<DWORD>(ext.size())})) {
      t.Fail("extensions", "holds \"" + ext + "\": an extension is '.' and 1 to 32 letters, digits, '-' or '_'");
    }
    // Looks only at the earlier items, which already have their dot. The comparison is the one
    // used for manifest paths.
    for (size_t j = 0; j < i; ++j) {
      if (ManifestPathsCollide(ext.data(), static_cast<DWORD>(ext.size()), items[j].data(),
                               static_cast<DWORD>(items[j].size()))) {
        t.Fail("extensions", "names \"" + ext + "\" twice");
      }
    }
  }
  const std::string command = t.Text("command");
  if (command.empty()) t.Fail("command", "is empty");
  const std::string program = CommandPayloadFile(command);
  // A command whose program is not under {app} gives an empty name and is not checked against the
  // payload.
  if (!program.empty()) files->push_back({program, false, t.Line("command"), "[[file-type]] \"command\""});
  std::string line = "file-type";
  Field(&line, progId);
  Field(&line, t.Text("description"));
  Field(&line, t.PayloadPath("icon", files));
  Field(&line, std::to_string(t.Integer("icon-index", StepIconIndexLimit, 0)));
  Field(&line, command);
  // The extensions come last because their number varies.
  for (const std::string& ext : items) Field(&line, ext);
  return line;
}

std::string PathEntry(const std::string& path, const toml::node& node, const std::string& folder,
                      std::vector<StepFileReference>* files) {
  std::string text = folder;
  std::replace(text.begin(), text.end(), '\\', '/');
  while (!text.empty() && text.back() == '/') text.pop_back();
  // Runs after trailing separators are dropped, so "." and "./" both become empty, which stands
  // for the installation folder itself, while "bin\tools\" becomes "bin/tools".
  if (text == ".") text.clear();
  if (!text.empty() && !IsSafeManifestPath(text.data(), static_cast<DWORD>(text.size()))) {
    throw UsageError(LineOf(path, node) + "\"path\" names \"" + folder +
                     "\", which is no folder inside the installation");
  }
  // The installation folder is no item of the payload, so an empty path records no reference.
  if (!text.empty()) files->push_back({text, true, node.source().begin.line, "\"path\""});
  return "path\t" + text;
}

bool PayloadHolds(const std::vector<PayloadItem>& payload, const std::string& name, bool folder) {
  return std::any_of(payload.begin(), payload.end(), [&](const PayloadItem& p) {
    // The kind must match as well as the path: a file named "bin" does not satisfy a PATH entry
    // for the folder "bin".
    return p.Folder == folder && ManifestPathsCollide(p.RelativePath.data(), static_cast<DWORD>(p.RelativePath.size()),
                                                      name.data(), static_cast<DWORD>(name.size()));
  });
}

}  // namespace

bool IsProjectStepKey(const std::string& key) {
  return std::find(std::begin(StepKeys), std::end(StepKeys), key) != std::end(StepKeys);
}

ProjectSteps ReadProjectSteps(const std::string& text, const std::string& path) {
  toml::table root;
  try {
    // Parses the text on its own: ReadProjectFile passes over the step keys and hands nothing on,
    // so both have to be given the same text.
    root = toml::parse(text, path);
  } catch (const toml::parse_error& e) {
    throw UsageError(path + ":" + std::to_string(e.source().begin.line) + ": " + std::string(e.description()));
  }
  ProjectSteps steps;
  std::string lines;
  size_t count = 0;
  // Kind by kind, each in the file's order: TOML keeps no order between keys.
  for (std::string_view stepKey : StepKeys) {
    const std::string key(stepKey);
    const toml::node* found = root.get(key);
    if (found == nullptr) continue;
    const toml::node& value = *found;
    // "path" is a plain array of strings; the other kinds are arrays of tables.
    if (key == "path") {
      const toml::array* folders = value.as_array();
      if (folders == nullptr) {
        throw UsageError(LineOf(path, value) + "\"path\" takes an array of folders such as [\"bin\"]");
      }
      for (const toml::node& folder : *folders) {
        if (!folder.is_string()) {
          throw UsageError(LineOf(path, folder) + "\"path\" takes an array of folders such as [\"bin\"]");
        }
        lines += PathEntry(path, folder, folder.as_string()->get(), &steps.Files) + "\n";
        ++count;
      }
      continue;
    }
    const toml::array* tables = value.as_array();
    // Refuses a single [shortcut] table as well as an array of other values. The as_table()
    // dereferenced in the loop below relies on this test.
    if (tables == nullptr || !tables->is_array_of_tables()) {
      throw UsageError(LineOf(path, value) + "\"" + key + "\" is an array of tables: write [[" + key + "]]");
    }
    for (const toml::node& node : *tables) {
      StepTable table(path, key, *node.as_table());
      if (key == "shortcut") lines += Shortcut(table, &steps.Files) + "\n";
      if (key == "registry") lines += Registry(table, &steps.MachineRegistryLine) + "\n";
      if (key == "file-type") lines += FileType(table, &steps.Files) + "\n";
      ++count;
    }
  }
  // The limit is on all kinds together; exactly StepsLimit steps are still accepted.
  if (count > StepsLimit) {
    throw UsageError(path + ": more than " + std::to_string(StepsLimit) + " shortcuts, registry values, file "
                     "types and PATH entries");
  }
  if (count > 0) steps.Text = "KEL-STEPS " + std::to_string(StepsVersion) + "\n" + lines;
  return steps;
}

void CheckProjectStepsScope(const ProjectSteps& steps, const std::string& path, bool perUser) {
  // Only the first HKLM value is named; a user who corrects it sees the next one on the following
  // run.
  if (perUser && steps.MachineRegistryLine != 0) {
    throw UsageError(path + ":" + std::to_string(steps.MachineRegistryLine) +
                     ": [[registry]] \"root\" is HKLM, which a per-user package (asInvoker) cannot write; "
                     "use HKCU, or make the package per-machine");
  }
}

std::string CommandPayloadFile(const std::string& command) {
  const std::string app = "{app}";
  size_t at = 0;
  const bool quoted = !command.empty() && command[0] == '"';
  if (quoted) at = 1;
  // Starting the comparison at 1 is valid even for a command that is a lone quote, since compare
  // accepts a position equal to the length. An empty command starts at 0 and returns an empty
  // name.
  if (command.compare(at, app.size(), app) != 0) return std::string();
  at += app.size();
  if (at >= command.size() || (command[at] != '\\' && command[at] != '/')) return std::string();
  ++at;
  // A quoted program ends at the closing quote, an unquoted one at the first space or the end of
  // the command. For "{app}\bin\edit.exe" in quotes followed by "%1", the name starts at index 7,
  // after the separator, and gives "bin/edit.exe". Unquoted, {app}\my app.exe gives only "my".
  size_t end = quoted ? command.find('"', at) : command.find(' ', at);
  if (quoted && end == std::string::npos) return std::string();
  std::string file = command.substr(at, end == std::string::npos ? std::string::npos : end - at);
  std::replace(file.begin(), file.end(), '\\', '/');
  // Only a path the manifest could hold names a payload file; anything else
  // (placeholders inside it) is the packager's to get right.
  return IsSafeManifestPath(file.data(), static_cast<DWORD>(file.size())) ? file : std::string();
}

void CheckProjectStepFiles(const ProjectSteps& steps, const std::string& path,
                           const std::vector<PayloadItem>& payload) {
  // Stops at the first reference the payload lacks, unlike MissingStepFiles, which collects them
  // all.
  for (const StepFileReference& ref : steps.Files) {
    if (!PayloadHolds(payload, ref.Path, ref.Folder)) {
      throw UsageError(path + ":" + std::to_string(ref.Line) + ": " + ref.What + " names " + ref.Path +
                       ", which is no " + (ref.Folder ? "folder" : "file") + " of the payload");
    }
  }
}

std::vector<std::string> MissingStepFiles(const std::string& text, const std::string& manifest) {
  std::vector<PayloadItem> payload;
  auto collect = [](void* context, const ManifestItem* item) -> DWORD {
    // A part of the package is not a file of the payload, so a step that names one is reported as
    // missing.
    if (item->IsPart) return ERROR_SUCCESS;
    PayloadItem p;
    p.RelativePath.assign(item->Path, item->PathBytes);
    p.Folder = (item->Attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    static_cast<std::vector<PayloadItem>*>(context)->push_back(p);
    return ERROR_SUCCESS;
  };
  std::vector<std::string> missing;
  if (ParseManifest(reinterpret_cast<const BYTE*>(manifest.data()), static_cast<DWORD>(manifest.size()), collect,
                    &payload) != ERROR_SUCCESS) {
    return missing;  // the manifest's own check names that fault
  }
  struct Context {
    const std::vector<PayloadItem>* Payload;
    std::vector<std::string>* Missing;
  } context{&payload, &missing};
  auto visit = [](void* c, const PackageStep* step) -> DWORD {
    auto* ctx = static_cast<Context*>(c);
    auto check = [&](const char* what, const std::string& name, bool folder) {
      // Empty names are passed over: an icon left out, a command that starts no payload file, or
      // the installation folder as PATH entry.
      if (!name.empty() && !PayloadHolds(*ctx->Payload, name, folder)) {
        // The line is the step's in the description text, not one of a project file.
        ctx->Missing->push_back("line " + std::to_string(step->Line) + ": " + what + " " + name +
                                " is no " + (folder ? "folder" : "file") + " of the payload");
      }
    };
    auto str = [](StepText t) { return std::string(t.Data, t.Bytes); };
    // Registry steps name no payload file and so have no branch.
    if (step->Kind == StepKind::Shortcut) {
      check("shortcut target", str(step->Shortcut.Target), false);
      check("shortcut icon", str(step->Shortcut.Icon), false);
    } else if (step->Kind == StepKind::FileType) {
      check("file type icon", str(step->FileType.Icon), false);
      check("file type command", CommandPayloadFile(str(step->FileType.Command)), false);
    } else if (step->Kind == StepKind::PathEntry) {
      check("PATH entry", str(step->Path.Folder), true);
    }
    return ERROR_SUCCESS;
  };
  // The result is not looked at, so an empty list does not show that the text parsed.
  ParsePackageSteps(reinterpret_cast<const BYTE*>(text.data()), static_cast<DWORD>(text.size()), visit, &context);
  return missing;
}

namespace {

// The one step of `line`, parsed as the description's parser reads it.
bool ParseStepLine(const std::string& text, PackageStep* step) {
  // Copies the step out of the callback. Its StepText fields are a pointer and a length and own no
  // characters, so callers keep the parsed text in a variable for as long as they use the step.
  auto keep = [](void* context, const PackageStep* s) -> DWORD {
    *static_cast<PackageStep*>(context) = *s;
    return ERROR_SUCCESS;
  };
  return ParsePackageSteps(reinterpret_cast<const BYTE*>(text.data()), static_cast<DWORD>(text.size()), keep,
                           step) == ERROR_SUCCESS;
}

std::string Str(StepText t) { return std::string(t.Data, t.Bytes); }

std::vector<std::string> List(StepText list, DWORD count) {
  std::vector<std::string> items;
  StepText item{};
  // Ends at the count or at the first item StepListItem does not give, whichever comes first.
  for (DWORD i = 0; i < count && StepListItem(list, i, &item); ++i) items.push_back(Str(item));
  return items;
}

// Numbers stay JSON numbers and a multi-string becomes an array. Every other type is given as its
// text, so a binary value shows as its hexadecimal digits.
JsonDocument ValueJson(const RegistryStep& r) {
  switch (r.Type) {
    case StepValueType::Dword:
    case StepValueType::Qword: return r.Number;
    case StepValueType::MultiString: return List(r.Value, r.ItemCount);
    default: return Str(r.Value);
  }
}

}  // namespace

std::string DescribeStep(const std::string& line) {
  // The parser takes a whole description, so the line gets a header of its own in front.
  const std::string text = "KEL-STEPS 1\n" + line + "\n";
  PackageStep step{};
  // A line that does not parse is shown as it stands, so the caller has something to print either
  // way.
  if (!ParseStepLine(text, &step)) return line;
  switch (step.Kind) {
    case StepKind::Shortcut: {
      const ShortcutStep& s = step.Shortcut;
      // For a shortcut Editor in the folder Kel this gives: shortcut "Editor" in the start menu,
      // folder "Kel": bin/edit.exe, with the arguments after it when there are some.
      std::string where = s.Location == ShortcutLocation::StartMenu
                              ? (s.Folder.Bytes != 0 ? "in the start menu, folder \"" + Str(s.Folder) + "\""
                                                     : std::string("in the start menu"))
                          : s.Location == ShortcutLocation::Desktop ? "on the desktop"
                                                                    : "in the startup folder";
      return "shortcut \"" + Str(s.Name) + "\" " + where + ": " + Str(s.Target) +
             (s.Arguments.Bytes != 0 ? " " + Str(s.Arguments) : std::string());
    }
    case StepKind::Registry: {
      const RegistryStep& r = step.Registry;
      std::string value;
      if (r.Type == StepValueType::Dword || r.Type == StepValueType::Qword) {
        value = std::to_string(r.Number);
      } else if (r.Type == StepValueType::MultiString) {
        for (const std::string& item : List(r.Value, r.ItemCount)) value += (value.empty() ? "" : ", ") + item;
      } else {
        value = Str(r.Value);
      }
      // An empty name is the key's default value in the Windows registry, hence "(default)".
      return "registry " + std::string(StepRootWord(r.Root)) + "\\" + Str(r.Key) + " " +
             (r.Name.Bytes != 0 ? Str(r.Name) : std::string("(default)")) + " = " + value + " (" +
             StepValueTypeWord(r.Type) + (r.RemoveAtUninstall ? ", removed at uninstall)" : ", kept at uninstall)");
    }
    case StepKind::FileType: {
      const FileTypeStep& t = step.FileType;
      std::string extensions;
      for (const std::string& e : List(t.Extensions, t.ExtensionCount)) extensions += (extensions.empty() ? "" : " ") + e;
      return "file type " + Str(t.ProgId) + " (" + extensions + "): " + Str(t.Command);
    }
    case StepKind::PathEntry:
      return "PATH entry " + (step.Path.Folder.Bytes != 0 ? Str(step.Path.Folder) : "the installation folder");
  }
  // Reached only by a kind that has no case above.
  return line;
}

JsonDocument StepsJson(const std::vector<std::string>& lines) {
  JsonDocument steps = JsonDocument::array();
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string text = "KEL-STEPS 1\n" + lines[i] + "\n";
    PackageStep step{};
    if (!ParseStepLine(text, &step)) continue;
    JsonDocument j = {{"kind", StepKindWord(step.Kind)}, {"line", i + 2}};
    switch (step.Kind) {
      case StepKind::Shortcut: {
        const ShortcutStep& s = step.Shortcut;
        j["location"] = ShortcutLocationWord(s.Location);
        j["folder"] = Str(s.Folder);
        j["name"] = Str(s.Name);
        j["target"] = Str(s.Target);
        j["arguments"] = Str(s.Arguments);
        j["workingFolder"] = Str(s.WorkingFolder);
        j["icon"] = Str(s.Icon);
        j["iconIndex"] = s.IconIndex;
        j["description"] = Str(s.Description);
        j["appUserModelId"] = Str(s.AppId);
        break;
      }
      case StepKind::Registry: {
        const RegistryStep& r = step.Registry;
        j["root"] = StepRootWord(r.Root);
        j["key"] = Str(r.Key);
        j["name"] = Str(r.Name);
        j["type"] = StepValueTypeWord(r.Type);
        j["value"] = ValueJson(r);
        j["removeOnUninstall"] = r.RemoveAtUninstall;
        break;
      }
      case StepKind::FileType: {
        const FileTypeStep& t = step.FileType;
        j["progId"] = Str(t.ProgId);
        j["extensions"] = List(t.Extensions, t.ExtensionCount);
        j["description"] = Str(t.Description);
        j["icon"] = Str(t.Icon);
        j["iconIndex"] = t.IconIndex;
        j["command"] = Str(t.Command);
        break;
      }
      case StepKind::PathEntry:
        // Stays an empty string for the installation folder, which DescribeStep puts in words.
        j["folder"] = Str(step.Path.Folder);
        break;
    }
    steps.push_back(j);
  }
  return steps;
}

}  // namespace kelpack
