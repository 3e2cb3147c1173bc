#include "archive/location.h"

#include "support/errors.h"
#include "cli/options.h"
#include "package/read.h"

namespace kelpack {

void AddArchiveLocationOptions(CLI::App* command, ArchiveLocationArgs* args) {
  command->add_option("ARCHIVE", args->Path, "archive file (or a file that holds one)")
      ->type_name("FILE")
      ->required();
  command->add_option("--offset", args->Offset,
                      "file position of the archive inside ARCHIVE (decimal or 0x hex; default 0)")
      ->type_name("OFFSET");
  command->add_option("--section", args->Section,
                      "ARCHIVE is a setup package: take the archive of its .kelstub or .kelarch "
                      "section")
      ->type_name("SECTION");
}

ArchiveLocation ResolveArchiveLocation(const ArchiveLocationArgs& args) {
  ArchiveLocation location;
  location.Path = args.Path;
  if (!args.Section.empty()) {
    if (!args.Offset.empty()) throw UsageError("--section and --offset exclude each other");
    location.Offset = ResolvePackageSection(args.Path, args.Section);
    return location;
  }
  if (!args.Offset.empty()) {
    uint64_t offset = 0;
    if (!ParseUnsigned(args.Offset, &offset) || offset >= 0x80000000ull) {
      throw UsageError("--offset: not an offset below 2^31: " + args.Offset);
    }
    location.Offset = static_cast<DWORD>(offset);
  }
  return location;
}

}  // namespace kelpack
