// The steps of a project file beyond its files: [[shortcut]], [[registry]]
// and [[file-type]] tables and the top-level `path` list, read into the
// package's steps description (kel/package_steps.h), which build stores as
// the package part "steps". Errors name the file, the line and the key, as
// the rest of the project file's do.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "package/build.h"
#include "support/json_output.h"

namespace kelpack {

// The top-level keys these take; the project file's reader of options leaves
// them to ReadProjectSteps.
bool IsProjectStepKey(const std::string& key);

// A payload path a step names, kept with where the file named it, so that
// build can refuse a name the payload lacks at that line.
struct StepFileReference {
  std::string Path;  // '/' separated, as the manifest holds it
  bool Folder = false;  // a PATH entry's folder
  size_t Line = 0;
  std::string What;  // "[[shortcut]] \"target\""
};

struct ProjectSteps {
  std::string Text;  // the description; empty when the project has no step
  std::vector<StepFileReference> Files;
  // The first line of a registry value under HKLM, 0 when none: refused for a
  // per-user package, which cannot write there.
  size_t MachineRegistryLine = 0;
};

// Reads the steps of the project file `path` (its `text`). Throws UsageError
// "PATH:LINE: ..." for a wrong or unknown key, a wrong type or a value the
// description cannot hold.
ProjectSteps ReadProjectSteps(const std::string& text, const std::string& path);

// Refuses what the package's scope cannot do, naming the file and the line:
// an HKLM value in a per-user (asInvoker) package.
void CheckProjectStepsScope(const ProjectSteps& steps, const std::string& path, bool perUser);

// The payload file a file type's open command starts: the path after a
// leading "{app}\" (quoted or not), '/' separated; empty when the command
// starts anything else.
std::string CommandPayloadFile(const std::string& command);

// Refuses a step that names a file (or, for PATH, a folder) the payload
// lacks, compared as Windows compares names (kel/manifest.h): the shortcut's
// target and icon, the file type's icon and program, the PATH folder.
void CheckProjectStepFiles(const ProjectSteps& steps, const std::string& path,
                           const std::vector<PayloadItem>& payload);

// The same check on a built package: the description `text` against its
// `manifest` text, each fault as "line N: shortcut target PATH is no file of
// the payload"; empty when every one is there.
std::vector<std::string> MissingStepFiles(const std::string& text, const std::string& manifest);

// What inspect shows of a step, one line of the description (without its
// line feed): a sentence for the text report, an object for --json
// ({"kind", "line", and the kind's fields}). `line` is the step's line in
// the description, the header being 1.
std::string DescribeStep(const std::string& line);
JsonDocument StepsJson(const std::vector<std::string>& lines);

}  // namespace kelpack
