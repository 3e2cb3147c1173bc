/*
 * Turns raw numbers and bytes into short printable text. Each function is independent and keeps no
 * state. The numeric ones print into a stack buffer sized for the longest result and return a copy
 * as a string.
 */
#include "format.h"

#include <cstdio>

#include "kel/archive_writer.h"

namespace kelpack {

std::string Hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
  return text;
}

// Padded to sixteen digits, so ids line up and leading zeros stay visible: 0x1F gives
// 0x000000000000001F.
std::string FormatEntryId(uint64_t id) {
  char text[24];
  std::snprintf(text, sizeof(text), "0x%016llX", static_cast<unsigned long long>(id));
  return text;
}

std::string FormatFileTime(uint64_t fileTime) {
  if (fileTime == 0) return "-";
  if (fileTime < UnixEpochAsFileTime) return "before-1970";
  // A FILETIME counts 100 ns ticks, ten million to the second; the check above keeps this unsigned
  // subtraction from wrapping.
  uint64_t seconds = (fileTime - UnixEpochAsFileTime) / 10000000ull;
  // Civil date from days since 1970 (proleptic Gregorian), without the C
  // runtime's time zone handling.
  int64_t days = static_cast<int64_t>(seconds / 86400);
  unsigned secs = static_cast<unsigned>(seconds % 86400);
  // Counts from 1 March of year 0, which puts the leap day at the end of each counted year. Day 0
  // gives z 719468, era 4, doe 135080, yoe 369, doy 306, mp 10, hence 1970-01-01.
  int64_t z = days + 719468;
  int64_t era = z / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = yoe + era * 400;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int64_t d = doy - (153 * mp + 2) / 5 + 1;
  int64_t m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the counted year that began the March before.
  if (m <= 2) ++y;
  char text[40];
  std::snprintf(text, sizeof(text), "%04lld-%02lld-%02lld %02u:%02u:%02u",
                static_cast<long long>(y), static_cast<long long>(m), static_cast<long long>(d),
                secs / 3600, secs / 60 % 60, secs % 60);
  return text;
}

// Four 16-bit fields, highest first: 0x0001000200030004 gives 1.2.3.4.
std::string FormatVersion(uint64_t version) {
  char text[32];
  std::snprintf(text, sizeof(text), "%u.%u.%u.%u", static_cast<unsigned>(version >> 48),
                static_cast<unsigned>((version >> 32) & 0xFFFF),
                static_cast<unsigned>((version >> 16) & 0xFFFF),
                static_cast<unsigned>(version & 0xFFFF));
  return text;
}

// A name of eight characters has no terminating zero, hence the bound on i.
std::string SectionName(const BYTE name[8]) {
  std::string text;
  for (int i = 0; i < 8 && name[i] != 0; ++i) {
    text += (name[i] >= 0x20 && name[i] < 0x7F) ? static_cast<char>(name[i]) : '?';
  }
  return text;
}

}  // namespace kelpack
