#include "project/project_file.h"

#include <algorithm>
#include <cstdint>
#include <string_view>

#include <toml++/toml.h>

#include "project/project_steps.h"
#include "support/errors.h"
#include "support/file_io.h"

namespace kelpack {

const ProjectTable ProjectTables[] = {
    {"Version strings", "version", ""},
    {"Compression", "compression", ""},
    {"Pages", "ui", ""},
    {"Run after install", "run", "run-"},
    // [strings.LANGUAGE] KEY = "TEXT": each a --string LANGUAGE.KEY=TEXT.
    {"Texts", "strings", ""},
};
const size_t ProjectTableCount = sizeof(ProjectTables) / sizeof(ProjectTables[0]);

namespace {

// The keys whose value is a path, resolved against the project file's folder.
const std::string_view PathKeys[] = {"output", "engine", "loader", "payload", "icon", "license"};
// The keys that take a TOML array of strings as well, given to the option as
// one comma-separated list.
const std::string_view ListKeys[] = {"pages"};
// The keys that take a TOML integer as well as a string ("9e", "8M").
const std::string_view NumberKeys[] = {"dict", "preset"};
// The options that shape a run, not the package.
const std::string_view RunOnlyKeys[] = {"help", "no-progress", "quiet", "verbose", "depfile"};

template <size_t N>
bool Among(const std::string_view (&keys)[N], const std::string& key) {
  return std::find(std::begin(keys), std::end(keys), key) != std::end(keys);
}

// A flag takes no value on the command line (CLI11 still converts one, "true"
// or "false", which is what the file gives it).
bool IsFlag(const CLI::Option& option) { return option.get_expected_max() == 0; }

bool IsAbsolute(const std::string& path) {
  if (!path.empty() && (path[0] == '/' || path[0] == '\\')) return true;
  return path.size() >= 2 && path[1] == ':' &&
         ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
}

std::string Where(const std::string& path, const toml::source_region& at) {
  return path + ":" + std::to_string(at.begin.line) + ": ";
}

// "unknown key "x" in [t]", and where the key belongs when it is one of
// another table (or of the top level): the likely slip is the place, not the
// name.
std::string UnknownKey(const std::vector<ProjectKey>& keys, const std::string& table, const std::string& key) {
  std::string text = "unknown key \"" + key + "\"";
  if (!table.empty()) text += " in [" + table + "]";
  auto home = std::find_if(keys.begin(), keys.end(), [&](const ProjectKey& k) { return k.Key == key; });
  if (home != keys.end()) {
    text += home->Table.empty() ? "; it belongs at the top level, before any table"
                                : "; it belongs in [" + home->Table + "]";
  }
  return text;
}

// The text CLI11 takes for `value`, or why it is of the wrong type.
bool ValueText(const ProjectKey& key, const toml::node& value, std::string* text, std::string* want) {
  if (IsFlag(*key.Option)) {
    *want = "true or false";
    if (const auto* b = value.as_boolean()) *text = b->get() ? "true" : "false";
    return value.is_boolean();
  }
  const bool number = Among(NumberKeys, key.Key);
  *want = number ? "a string or an integer" : "a string";
  if (const auto* s = value.as_string()) {
    *text = s->get();
    return true;
  }
  if (const auto* i = value.as_integer(); i != nullptr && number) {
    *text = std::to_string(i->get());
    return true;
  }
  if (const auto* list = value.as_array(); list != nullptr && Among(ListKeys, key.Key)) {
    *want = "a string or an array of strings";
    text->clear();
    for (const toml::node& item : *list) {
      const auto* s = item.as_string();
      if (s == nullptr) return false;
      *text += (text->empty() ? "" : ",") + s->get();
    }
    return true;
  }
  if (Among(ListKeys, key.Key)) *want = "a string or an array of strings";
  return false;
}

}  // namespace

bool IsProjectFileName(const std::string& path) {
  static const std::string suffix = ".toml";
  if (path.size() <= suffix.size()) return false;
  std::string tail = path.substr(path.size() - suffix.size());
  std::transform(tail.begin(), tail.end(), tail.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return tail == suffix;
}

std::vector<ProjectKey> ProjectKeys(const CLI::App& command, const CLI::Option* payload) {
  std::vector<ProjectKey> keys;
  for (const CLI::Option* option : command.get_options()) {
    ProjectKey key;
    key.Option = const_cast<CLI::Option*>(option);
    // The positional names the project file itself; the file's payload is
    // --payload's key.
    if (option == payload || option->get_lnames().empty()) continue;
    key.Key = option->get_lnames().front();
    if (Among(RunOnlyKeys, key.Key)) continue;
    for (size_t i = 0; i < ProjectTableCount; ++i) {
      if (option->get_group() != ProjectTables[i].Group) continue;
      key.Table = ProjectTables[i].Table;
      const std::string prefix = ProjectTables[i].Prefix;
      if (!prefix.empty() && key.Key.rfind(prefix, 0) == 0) key.Key = key.Key.substr(prefix.size());
    }
    keys.push_back(key);
  }
  return keys;
}

std::vector<ProjectSetting> ReadProjectFile(const std::string& text, const std::string& path,
                                            const CLI::App& command, const CLI::Option* payload) {
  toml::table root;
  try {
    root = toml::parse(text, path);
  } catch (const toml::parse_error& e) {
    const toml::source_position& at = e.source().begin;
    throw UsageError(path + ":" + std::to_string(at.line) + ":" + std::to_string(at.column) +
                     ": " + std::string(e.description()));
  }
  const std::vector<ProjectKey> keys = ProjectKeys(command, payload);
  const std::string folder = FolderOf(path);
  std::vector<ProjectSetting> settings;

  auto take = [&](const std::string& table, const toml::key& name, const toml::node& value) {
    const std::string k(name.str());
    auto it = std::find_if(keys.begin(), keys.end(), [&](const ProjectKey& key) {
      return key.Table == table && key.Key == k;
    });
    if (it == keys.end()) throw UsageError(Where(path, name.source()) + UnknownKey(keys, table, k));
    ProjectSetting s;
    std::string want;
    if (!ValueText(*it, value, &s.Value, &want)) {
      throw UsageError(Where(path, value.source()) + "\"" + k + "\" takes " + want);
    }
    if (Among(PathKeys, k) && !s.Value.empty() && !IsAbsolute(s.Value)) s.Value = folder + s.Value;
    s.Option = it->Option;
    s.Line = value.source().begin.line;
    settings.push_back(s);
  };

  for (const auto& [name, value] : root) {
    const std::string k(name.str());
    if (IsProjectStepKey(k)) continue;  // ReadProjectSteps's
    bool isTable = false;
    for (size_t i = 0; i < ProjectTableCount; ++i) isTable = isTable || k == ProjectTables[i].Table;
    if (!isTable) {
      take("", name, value);
      continue;
    }
    const toml::table* table = value.as_table();
    if (table == nullptr) {
      throw UsageError(Where(path, value.source()) + "\"" + k + "\" takes a table");
    }
    if (k == "strings") {
      // A table per language; each of its keys is one --string.
      auto option = std::find_if(keys.begin(), keys.end(), [](const ProjectKey& key) {
        return key.Table == "strings";
      });
      for (const auto& [language, texts] : *table) {
        const toml::table* inner = texts.as_table();
        if (inner == nullptr || option == keys.end()) {
          throw UsageError(Where(path, texts.source()) + "\"strings." + std::string(language.str()) +
                           "\" takes a table of texts, KEY = \"TEXT\"");
        }
        for (const auto& [textKey, textValue] : *inner) {
          const auto* given = textValue.as_string();
          if (given == nullptr) {
            throw UsageError(Where(path, textValue.source()) + "\"" + std::string(textKey.str()) +
                             "\" takes a string");
          }
          ProjectSetting setting;
          setting.Option = option->Option;
          setting.Value = std::string(language.str()) + "." + std::string(textKey.str()) + "=" + given->get();
          setting.Line = textValue.source().begin.line;
          settings.push_back(setting);
        }
      }
      continue;
    }
    for (const auto& [inner, innerValue] : *table) take(k, inner, innerValue);
  }
  return settings;
}

std::vector<CLI::Option*> AllowProjectFile(CLI::App* command, const CLI::Option* payload) {
  std::vector<CLI::Option*> required;
  for (CLI::Option* option : command->get_options()) {
    if (option->get_required()) {
      required.push_back(option);
      option->required(false);
      if (option != payload) {
        option->description(option->get_description() + " (required, unless the project file gives it)");
      }
    }
  }
  return required;
}

std::string ApplyProjectFile(CLI::App* command, CLI::Option* payload,
                             const std::vector<CLI::Option*>& required) {
  std::string path = payload->count() > 0 ? payload->results().front() : std::string();
  if (!IsProjectFileName(path)) path.clear();
  if (!path.empty()) {
    std::vector<BYTE> bytes = ReadWholeFile(path);
    std::vector<ProjectSetting> settings = ReadProjectFile(
        std::string(bytes.begin(), bytes.end()), path, *command, payload);
    payload->clear();
    // The command line wins; an option the file gives several times (each
    // [strings] text is one --string) takes all of them.
    std::vector<const CLI::Option*> given;
    for (const ProjectSetting& s : settings) {
      if (s.Option->count() > 0) given.push_back(s.Option);
    }
    for (const ProjectSetting& s : settings) {
      if (std::find(given.begin(), given.end(), s.Option) != given.end()) continue;
      try {
        s.Option->add_result(s.Value);
        s.Option->run_callback();
      } catch (const CLI::ParseError& e) {
        throw UsageError(path + ":" + std::to_string(s.Line) + ": " + e.what());
      }
    }
  }
  for (const CLI::Option* option : required) {
    if (option->count() == 0) throw CLI::RequiredError(option->get_name());
  }
  return path;
}

}  // namespace kelpack
