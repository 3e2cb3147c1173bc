/*
 * Words failures for the user and turns failing codes into exceptions: Check throws a Failure, and
 * FormatErrorLine later joins its file, step and described code into one line.
 */
#include "errors.h"

#include "kel/common.h"

namespace kelpack {

std::string DescribeCode(DWORD code) {
  std::string text = "error " + std::to_string(code);
  // A code without a name is shown as its number alone.
  const char* name = ResultName(code);
  if (name != nullptr) text += std::string(" (") + name + ")";
  return text;
}

std::string FormatErrorLine(const Failure& failure) {
  std::string line = "kelpack: ";
  if (!failure.File.empty()) line += failure.File + ": ";
  line += failure.What + ": " + DescribeCode(failure.Code);
  return line;
}

void Check(DWORD code, const std::string& file, const std::string& what) {
  if (code != ERROR_SUCCESS) throw Failure(file, what, code);
}

}  // namespace kelpack
