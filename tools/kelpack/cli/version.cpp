#include "cli/version.h"

#include <lzma.h>

namespace kelpack {

std::string VersionText() {
  std::string text = "kelpack " KELPACK_VERSION;
  std::string commit = KELPACK_COMMIT;
  if (!commit.empty()) text += " (commit " + commit + ")";
  // The library linked in, not the header built against: the two differ
  // when the host's liblzma is updated under an old kelpack.
  text += std::string("\nliblzma ") + lzma_version_string() + "\n";
  return text;
}

}  // namespace kelpack
