// What `kelpack --version` prints: kelpack's version (the project's), the
// commit it was built from when the build knew it, and the liblzma it
// compresses with.
#pragma once

#include <string>

namespace kelpack {

// "kelpack 0.1.0 (commit 1a2b3c4d5e6f)\nliblzma 5.4.1\n"; without a known
// commit the parenthesis is left out.
std::string VersionText();

}  // namespace kelpack
