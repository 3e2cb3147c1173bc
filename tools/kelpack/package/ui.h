// The pages of the default engine as build's options give them: the "ui"
// part (kel/ui_part.h) and the "license" part of the package.
#pragma once

#include <string>
#include <vector>

#include "package/build.h"

namespace kelpack {

struct UiOptions {
  std::string Pages;                 // --pages: names, ',' or ' ' between them; empty: the default
  std::string License;               // --license: a .rtf or text file; empty: none
  std::string RunProgram;            // --run-program: a payload path, '/' or '\' separated
  std::string RunArguments;          // --run-arguments
  std::vector<std::string> Strings;  // --string LANGUAGE.KEY=TEXT
};

// Adds the "ui" part (and the "license" part) to `parts` when any option
// asks for more than the default; nothing when none does, so such a package
// is built as before. The pages are put in the order the setup shows them.
// Throws UsageError naming the option and the cause: an unknown or repeated
// page, a page list without "progress", a license without the license page
// or the page without a license, a program the payload (`payloadDir`) does
// not hold as a file, an unknown language or text key.
void AddUiParts(const UiOptions& options, const std::string& payloadDir, std::vector<PackagePart>* parts);

}  // namespace kelpack
