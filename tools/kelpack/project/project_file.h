// kelpack build's project file: a TOML file in place of PAYLOAD_DIR that
// holds what the build command's options hold. Its keys are those options'
// long names, so an option added to the command is a key at once: options of
// a group in ProjectTables sit in that table, the others at the top level
// (the payload folder is the key "payload", as it is the option --payload;
// the positional names the file). Values are
// strings, true/false for a flag; a path is resolved against the file's
// folder. An option given on the command line wins over the file.
#pragma once

#include <string>
#include <vector>

#include <CLI/CLI.hpp>

namespace kelpack {

// The CLI11 groups whose options sit in a table of their own.
struct ProjectTable {
  const char* Group;   // "Version strings"
  const char* Table;   // "version"
  const char* Prefix;  // what the table's keys leave out of the options' names: "run-" for [run] program
};
extern const ProjectTable ProjectTables[];
extern const size_t ProjectTableCount;

// A name ending in ".toml" is a project file, anything else the payload folder.
bool IsProjectFileName(const std::string& path);

// An option of `command` as the project file names it.
struct ProjectKey {
  std::string Table;  // empty: top level
  std::string Key;    // "product-name"
  CLI::Option* Option = nullptr;
};
// The keys of every option of `command` that a project file may hold: all but
// --help and the options that shape only the run (--no-progress, -q, -v,
// --depfile). `payload` is the positional that names the payload folder or
// the project file, and no key.
std::vector<ProjectKey> ProjectKeys(const CLI::App& command, const CLI::Option* payload);

// A value the file gives an option, paths already resolved.
struct ProjectSetting {
  CLI::Option* Option = nullptr;
  std::string Value;
  size_t Line = 0;
};
// Parses `text` (the file `path`) against the keys of `command`. Throws
// UsageError "PATH:LINE: ..." for an unknown key (saying which table it
// belongs in when it is another table's) or a wrong type, and
// "PATH:LINE:COLUMN: ..." for a TOML syntax error.
std::vector<ProjectSetting> ReadProjectFile(const std::string& text, const std::string& path,
                                            const CLI::App& command, const CLI::Option* payload);

// Takes over the required() of `command`'s options, which CLI11 would check
// before a project file is read, and says so in their help; returns them for
// ApplyProjectFile.
std::vector<CLI::Option*> AllowProjectFile(CLI::App* command, const CLI::Option* payload);

// When `payload` names a project file: reads it and gives every option of
// `command` not on the command line its value from the file, through the
// option's own conversion and checks, and clears `payload`. Then refuses a
// `required` option that neither gave, as CLI11 would. Returns the project
// file's path, empty when `payload` named none.
std::string ApplyProjectFile(CLI::App* command, CLI::Option* payload,
                             const std::vector<CLI::Option*>& required);

}  // namespace kelpack
