// The values of kelpack's options, parsed, range-checked and refused in this
// one place, so that an option takes the same forms, the same range and the
// same message in every command. The parsers throw UsageError (exit status 2)
// that names the option and repeats the text given.
#pragma once

#include <cstdint>
#include <string>

#include <CLI/CLI.hpp>

#include "kel/archive.h"
#include "kel/platform.h"

namespace kelpack {

// 0x-prefixed hex or decimal, the full 64 bits, nothing else.
bool ParseUnsigned(const std::string& text, uint64_t* value);

// An entry id (--id) in ParseUnsigned's forms.
uint64_t ParseEntryId(const std::string& text);

// --dict SIZE: bytes, or with K, M or G (KiB, MiB, GiB; binary units), 4 KiB
// to what a 32-bit setup can allocate to decode (ArchiveDictionaryLimit).
constexpr uint64_t MinDictionarySize = 4096;
constexpr uint64_t MaxDictionarySize = ArchiveDictionaryLimit;
DWORD ParseDictionarySize(const std::string& text);

// --block-size SIZE (as --dict takes it, at least 64 KiB): the input of each
// block of a payload in blocks.
constexpr uint64_t MinBlockSize = 64u << 10;
uint64_t ParseBlockSize(const std::string& text);

// --preset N or Ne: LZMA preset 0 to 9, e for extreme; the archive writer's
// Preset value (ArchivePresetExtreme set for e).
DWORD ParsePreset(const std::string& text);

// The compression options of every command that writes an archive.
struct CompressionArgs {
  std::string Dictionary;  // as given; empty: not given
  std::string Preset;
};
void AddCompressionOptions(CLI::App* command, CompressionArgs* args);
// Stores what was given into *dictionarySize and *preset; an option not given
// leaves its value as it is (the writer's default).
void ParseCompression(const CompressionArgs& args, DWORD* dictionarySize, DWORD* preset);

// How a long command talks while it runs, the same on every command that
// draws a progress bar: -q/--quiet leaves only errors (no bar, no summary,
// no listing; the exit status tells), --no-progress only drops the bar.
struct RunArgs {
  bool Quiet = false;
  bool NoProgress = false;
};
// Adds -q/--quiet and --no-progress to `command`; returns -q's option, for
// an option that excludes it (build's -v).
CLI::Option* AddRunOptions(CLI::App* command, RunArgs* args);
inline bool ShowsProgress(const RunArgs& args) { return !args.Quiet && !args.NoProgress; }

// A dotted version: one to four numbers of 0 to 65535 ("1.2", "1.2.3",
// "1.2.3.4"), missing parts 0, as VS_FIXEDFILEINFO holds it (the first part
// in the top 16 bits). The bool form is verify's; the other throws a
// UsageError naming `option`.
bool ParseDottedVersion(const std::string& text, uint64_t* version);
uint64_t ParseDottedVersion(const std::string& option, const std::string& text);

// --execution-level: the manifest's requestedExecutionLevel values.
extern const char* const ExecutionLevels[3];  // requireAdministrator first, the default
std::string ParseExecutionLevel(const std::string& text);

}  // namespace kelpack
