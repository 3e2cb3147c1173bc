/*
 * Turns option texts into checked values and throws UsageError for what it refuses. ParseUnsigned
 * reads the digits for ids and sizes; ParseByteSize adds the unit, and the size parsers on top of
 * it add their range. Compression options are bound as plain text first and converted by
 * ParseCompression after the command line is parsed. The two bool parsers write their result only
 * on success.
 */
#include "cli/options.h"

#include "support/errors.h"
#include "kel/archive_writer.h"

namespace kelpack {

namespace {

// "65536", "64K"/"64KiB", "8M"/"8MiB", "1G"/"1GiB".
uint64_t ParseByteSize(const std::string& option, const std::string& text) {
  static const struct {
    const char* suffix;
    unsigned shift;
  } units[] = {{"KiB", 10}, {"MiB", 20}, {"GiB", 30}, {"K", 10}, {"M", 20}, {"G", 30},
               {"k", 10}, {"m", 20}, {"g", 30}};
  std::string number = text;
  unsigned shift = 0;
  for (const auto& unit : units) {
    std::string s = unit.suffix;
    // The strict comparison leaves at least one character before the suffix, so a bare "K" stays
    // whole and is refused as a number.
    if (number.size() > s.size() && number.compare(number.size() - s.size(), s.size(), s) == 0) {
      number.resize(number.size() - s.size());
      shift = unit.shift;
      break;
    }
  }
  uint64_t value = 0;
  // Tested before shifting, so that no high bits are lost: for G the largest number is
  // 17179869183. Hexadecimal works with a unit too, "0x10K" being 16384.
  if (!ParseUnsigned(number, &value) || value > (UINT64_MAX >> shift)) {
    throw UsageError(option + ": not a size (bytes, or with K, M or G): " + text);
  }
  return value << shift;
}

}  // namespace

bool ParseUnsigned(const std::string& text, uint64_t* value) {
  uint64_t v = 0;
  size_t i = 0;
  unsigned base = 10;
  // Needs a digit after the prefix: a bare "0x" is read as decimal and fails at the x.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    i = 2;
  }
  if (i >= text.size()) return false;
  for (; i < text.size(); ++i) {
    char c = text[i];
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return false;
    }
    // Asks whether v * base + digit would pass 64 bits without computing it. For
    // 18446744073709551615 the last step has v equal to the limit 1844674407370955161 and passes;
    // with a final 6 the limit drops by one and it is refused.
    if (v > (UINT64_MAX - digit) / base) return false;
    v = v * base + digit;
  }
  *value = v;
  return true;
}

uint64_t ParseEntryId(const std::string& text) {
  uint64_t id = 0;
  if (!ParseUnsigned(text, &id)) {
    throw UsageError("not an entry id (0x-prefixed hexadecimal or decimal): " + text);
  }
  return id;
}

DWORD ParseDictionarySize(const std::string& text) {
  uint64_t size = ParseByteSize("--dict", text);
  if (size < MinDictionarySize) {
    throw UsageError("--dict: the dictionary takes 4 KiB to 512 MiB: " + text);
  }
  if (size > MaxDictionarySize) {
    throw UsageError("--dict: the dictionary takes 4 KiB to 512 MiB; a 32-bit setup cannot "
                     "reliably allocate a larger one to decode the package: " + text);
  }
  // Narrowed only after the range check in 64 bits; "5G" cut to 32 bits first would look like 1G.
  return static_cast<DWORD>(size);
}

uint64_t ParseBlockSize(const std::string& text) {
  uint64_t size = ParseByteSize("--block-size", text);
  if (size < MinBlockSize) throw UsageError("--block-size: a block takes at least 64 KiB of input: " + text);
  return size;
}

// The second character can only be e, so "9e" is 9 with ArchivePresetExtreme set, while "10" is
// refused.
DWORD ParsePreset(const std::string& text) {
  if (text.size() >= 1 && text.size() <= 2 && text[0] >= '0' && text[0] <= '9' &&
      (text.size() == 1 || text[1] == 'e')) {
    DWORD preset = static_cast<DWORD>(text[0] - '0');
    return text.size() == 2 ? preset | ArchivePresetExtreme : preset;
  }
  throw UsageError("--preset: a digit 0-9, optionally followed by e: " + text);
}

void AddCompressionOptions(CLI::App* command, CompressionArgs* args) {
  command->add_option("--dict", args->Dictionary,
                      "LZMA1 dictionary size: bytes, or with K, M or G, 4 KiB to 512 MiB "
                      "(default 8M)")
      ->type_name("SIZE")
      ->group("Compression");
  command->add_option("--preset", args->Preset,
                      "LZMA preset 0-9, e for extreme, e.g. 9e (default 6)")
      ->type_name("LEVEL")
      ->group("Compression");
}

CLI::Option* AddRunOptions(CLI::App* command, RunArgs* args) {
  CLI::Option* quiet =
      command->add_flag("-q,--quiet", args->Quiet, "print nothing but errors (no progress bar)")
          ->group("Output");
  command->add_flag("--no-progress", args->NoProgress, "no progress bar")->group("Output");
  return quiet;
}

void ParseCompression(const CompressionArgs& args, DWORD* dictionarySize, DWORD* preset) {
  if (!args.Dictionary.empty()) *dictionarySize = ParseDictionarySize(args.Dictionary);
  if (!args.Preset.empty()) *preset = ParsePreset(args.Preset);
}

bool ParseDottedVersion(const std::string& text, uint64_t* version) {
  uint64_t v = 0;
  int parts = 0;
  size_t i = 0;
  while (parts < 4) {
    size_t start = i;
    uint64_t part = 0;
    // Five digits are enough for 65535. A sixth is left unread and then refused below, because it
    // is neither the end nor a dot.
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 5) {
      part = part * 10 + static_cast<uint64_t>(text[i] - '0');
      ++i;
    }
    if (i == start || part > 0xFFFF) return false;
    // The first part goes to bits 48-63, the next to 32-47 and so on: "1.2" becomes
    // 0x0001000200000000.
    v |= part << (48 - 16 * parts);
    ++parts;
    if (i == text.size()) {
      *version = v;
      return true;
    }
    // A dot must be followed by another number: "1.2." fails on the empty part in the next round,
    // and "1.2.3.4." leaves the loop with four parts and fails after it.
    if (text[i] != '.') return false;
    ++i;
  }
  return false;
}

uint64_t ParseDottedVersion(const std::string& option, const std::string& text) {
  uint64_t version = 0;
  if (!ParseDottedVersion(text, &version)) {
    throw UsageError(option + ": not a version of one to four numbers 0-65535 separated by dots "
                              "(1.2.3 or 1.2.3.4): " + text);
  }
  return version;
}

const char* const ExecutionLevels[3] = {"requireAdministrator", "highestAvailable", "asInvoker"};

// The match is exact, letter case included.
std::string ParseExecutionLevel(const std::string& text) {
  for (const char* level : ExecutionLevels) {
    if (text == level) return text;
  }
  throw UsageError("--execution-level: requireAdministrator, highestAvailable or asInvoker, not " +
                   text);
}

}  // namespace kelpack
