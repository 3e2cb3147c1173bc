#include "commands.h"

namespace kelpack {

// The package commands (build, inspect, verify, tag) are added here.
void AddPackageCommands(CLI::App&) {}

}  // namespace kelpack
