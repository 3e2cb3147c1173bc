// kelpack build --depfile: what a build read, as a Make rule without a
// recipe ("setup.exe: package.toml payload payload/readme.txt ..."), the
// form make, ninja and CMake's DEPFILE take, so that a build tool builds the
// package again when one of its inputs changes and knows them without
// reading the project file itself.
#pragma once

#include <string>
#include <vector>

namespace kelpack {

// The rule for `target`, each input once in the order given. A space, '#'
// and '$' are escaped as both tools read them; a name with a line break
// cannot stand in the rule and throws Failure (support/errors.h) naming it.
std::string DepfileText(const std::string& target, const std::vector<std::string>& inputs);

// Writes DepfileText to `path`, all or nothing.
void WriteDepfile(const std::string& path, const std::string& target, const std::vector<std::string>& inputs);

}  // namespace kelpack
