// kelpack tag: the per-download trailer text at the very end of a package,
// inside the certificate table when the package is signed.
#pragma once

#include <string>

#include "support/errors.h"
#include "kel/pe_writer.h"

namespace kelpack {

struct TagResult {
  bool Signed = false;
  bool Replaced = false;
};
TagResult TagPackage(const std::string& path, const std::string& text, TrailerForm form);

// What TagPackage would do to the file, which stays as it is.
struct PlannedTag {
  PeTrailerPlan Plan;
  TrailerForm Form;
  std::string Text;
};
PlannedTag PlanPackageTag(const std::string& path, const std::string& text, TrailerForm form);

// The form `tag` writes when no option names one: the plain 8-bit form for an
// ASCII text, which every ANSI code page reads alike (and older readers of
// the trailer expect), else the 8-bit form with the UTF-8 mark, so the Loader
// reads exactly the text whatever the system's code page.
TrailerForm DefaultTrailerForm(const std::string& utf8Text);

}  // namespace kelpack
