// kelpack tag: the per-download trailer text at the very end of a package,
// inside the certificate table when the package is signed.
#pragma once

#include <string>

#include "errors.h"
#include "kel/pe_writer.h"

namespace kelpack {

struct TagResult {
  bool Signed = false;
  bool Replaced = false;
};
TagResult TagPackage(const std::string& path, const std::string& text, TrailerForm form);

}  // namespace kelpack
