// The command groups of kelpack; each adds its subcommands to the app.
#pragma once

#include <CLI/CLI.hpp>

namespace kelpack {

// kelpack archive create|list|extract|test
void AddArchiveCommands(CLI::App& app);

// kelpack build|inspect|verify
void AddPackageCommands(CLI::App& app);

// kelpack tag
void AddTagCommand(CLI::App& app);

// kelpack files|extract
void AddPayloadCommands(CLI::App& app);

#if !defined(_WIN32)
// kelpack serve (Linux only)
void AddServeCommand(CLI::App& app);
#endif

}  // namespace kelpack
