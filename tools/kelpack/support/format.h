// How kelpack prints numbers, ids, times, versions and section names: one
// form for every command, so list, inspect and verify agree.
#pragma once

#include <cstdint>
#include <string>

#include "kel/platform.h"

namespace kelpack {

// "0x1A2B": 0x and upper-case hex digits, no padding.
std::string Hex(uint64_t value);

// Bytes as lowercase hex digits, two per byte, first byte first (digests,
// raw bytes in JSON).
std::string HexBytes(const BYTE* data, size_t size);

// Ids as list prints them: 0x and 16 upper-case hex digits.
std::string FormatEntryId(uint64_t id);

// "2024-05-01 12:34:56" (UTC) for a FILETIME value; "-" for 0.
std::string FormatFileTime(uint64_t fileTime);

// "2024-05-01T12:34:56Z" (UTC, ISO 8601) for a FILETIME value, with the
// fraction of a second when there is one ("...56.5Z"), so that no tick is
// lost; a year past 9999 takes a sign ("+10000-01-01T00:00:00Z"); 0 is no
// time and gives "".
std::string FormatIsoTime(uint64_t fileTime);

// "1.2.3.4" from a version whose MS half is in the high 32 bits.
std::string FormatVersion(uint64_t version);

// Bytes a file names something by, as text: a byte that is not printable
// ASCII shows as '?', so a hostile name cannot drive the terminal.
std::string PrintableName(const BYTE* name, size_t size);

// A section header's 8-byte name up to its first NUL, as PrintableName.
std::string SectionName(const BYTE name[8]);

}  // namespace kelpack
