// kelpack's JSON documents (inspect --json, files --json) share one form:
// an object whose first member is "schemaVersion", numbers for every
// offset, size, count and bit set, ISO 8601 UTC for every time (null where
// there is none), and line feeds alone on every system. Each document has a
// JSON Schema under tools/kelpack/schema/; its schemaVersion goes up by one
// whenever a change could break a reader of the previous form (a member
// removed, renamed or retyped), and stays for additions a reader may ignore.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace kelpack {

using JsonDocument = nlohmann::ordered_json;

// The schema version of each document.
constexpr int InspectSchemaVersion = 2;  // 1 was the unversioned form with hex strings
constexpr int FilesSchemaVersion = 1;

// A FILETIME as FormatIsoTime gives it; 0, which is no time, is null.
JsonDocument JsonFileTime(uint64_t fileTime);

// The document, two-space indented, as UTF-8 (a byte that is not UTF-8 as
// U+FFFD), ending in a line feed.
std::string DumpJson(const JsonDocument& document);

// Writes DumpJson's text to standard output byte for byte: on Windows
// standard output is switched to binary first, so no line feed becomes CR LF.
void PrintJson(const JsonDocument& document);

}  // namespace kelpack
