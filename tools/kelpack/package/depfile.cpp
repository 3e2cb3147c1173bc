#include "package/depfile.h"

#include <set>

#include "support/errors.h"
#include "support/file_io.h"

namespace kelpack {

namespace {

std::string Escaped(const std::string& name) {
  if (name.find_first_of("\r\n") != std::string::npos) {
    throw Failure(name, "its name has a line break, which a depfile cannot hold", ERROR_INVALID_NAME);
  }
  std::string text;
  for (char c : name) {
    if (c == ' ' || c == '#') text += '\\';
    if (c == '$') text += '$';
    text += c;
  }
  return text;
}

}  // namespace

std::string DepfileText(const std::string& target, const std::vector<std::string>& inputs) {
  std::string text = Escaped(target) + ":";
  std::set<std::string> seen;
  for (const std::string& input : inputs) {
    if (!seen.insert(input).second) continue;
    text += " \\\n  " + Escaped(input);
  }
  return text + "\n";
}

void WriteDepfile(const std::string& path, const std::string& target, const std::vector<std::string>& inputs) {
  const std::string text = DepfileText(target, inputs);
  WriteWholeFile(path, std::vector<BYTE>(text.begin(), text.end()));
}

}  // namespace kelpack
