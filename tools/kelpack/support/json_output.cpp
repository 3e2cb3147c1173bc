#include "support/json_output.h"

#include <cstdio>
#include <string>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#endif

#include "support/errors.h"
#include "support/format.h"

namespace kelpack {

JsonDocument JsonFileTime(uint64_t fileTime) {
  if (fileTime == 0) return nullptr;
  return FormatIsoTime(fileTime);
}

std::string DumpJson(const JsonDocument& document) {
  return document.dump(2, ' ', false, JsonDocument::error_handler_t::replace) + "\n";
}

void PrintJson(const JsonDocument& document) {
  std::string text = DumpJson(document);
  std::fflush(stdout);
#if defined(_WIN32)
  // The C runtime's text mode would write CR LF for every line feed.
  _setmode(_fileno(stdout), _O_BINARY);
#endif
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
    throw Failure("standard output", "cannot write the JSON document", ERROR_WRITE_FAULT);
  }
}

}  // namespace kelpack
