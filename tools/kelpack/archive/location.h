// Where an archive starts: a file and an offset inside it. Every command that
// reads an archive takes its location through these two functions, so other
// ways of naming it (a section of a setup package) are added in one place.
#pragma once

#include <cstdint>
#include <string>

#include <CLI/CLI.hpp>

#include "kel/platform.h"

namespace kelpack {

struct ArchiveLocationArgs {
  std::string Path;
  std::string Offset;  // as given; empty: 0
  std::string Section; // a setup package's ".kelstub" or ".kelarch"; empty: none
};

struct ArchiveLocation {
  std::string Path;  // UTF-8, as given
  DWORD Offset = 0;  // file position of the ArchiveHeader
};

// Adds the ARCHIVE positional, --offset N and --section NAME to a command.
void AddArchiveLocationOptions(CLI::App* command, ArchiveLocationArgs* args);

// Turns the parsed arguments into a location: UsageError for a malformed or
// out-of-range offset (the reader takes offsets below 2^31).
ArchiveLocation ResolveArchiveLocation(const ArchiveLocationArgs& args);

}  // namespace kelpack
