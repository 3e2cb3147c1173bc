// kelpack build's project-file reader over any text, against the real build
// command's options: it either gives settings or throws UsageError.
#include <cstddef>
#include <cstdint>
#include <string>

#include "cli/commands.h"
#include "support/errors.h"
#include "project/project_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1u << 16) return 0;
  static CLI::App* app = [] {
    auto* a = new CLI::App("kelpack");
    kelpack::AddPackageCommands(*a);
    return a;
  }();
  CLI::App* build = app->get_subcommand("build");
  const CLI::Option* payload = build->get_option("PAYLOAD_DIR");
  try {
    std::string text(reinterpret_cast<const char*>(data), size);
    for (const kelpack::ProjectSetting& s :
         kelpack::ReadProjectFile(text, "dir/package.toml", *build, payload)) {
      if (s.Option == nullptr || s.Line == 0) __builtin_trap();
    }
  } catch (const kelpack::UsageError&) {
  }
  return 0;
}
