#include "support/format.h"

#include <algorithm>
#include <cstdio>

#include "kel/archive_writer.h"
#include "kel/common.h"

namespace kelpack {

std::string Hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
  return text;
}

std::string HexBytes(const BYTE* data, size_t size) {
  std::string text(2 * size, '0');
  // In blocks the common routine's count can hold.
  for (size_t done = 0; done < size;) {
    DWORD block = static_cast<DWORD>(std::min<size_t>(size - done, 0x40000000u));
    FormatHexBytes(data + done, block, text.data() + 2 * done);
    done += block;
  }
  return text;
}

std::string FormatEntryId(uint64_t id) {
  char text[24];
  std::snprintf(text, sizeof(text), "0x%016llX", static_cast<unsigned long long>(id));
  return text;
}

namespace {

struct CivilTime {
  long long Year, Month, Day;
  unsigned Hour, Minute, Second;
};

// The civil date and time of a count of seconds since 1970 (proleptic
// Gregorian, earlier times negative), without the C runtime's time zone
// handling.
CivilTime CivilFromSeconds(int64_t seconds) {
  int64_t days = seconds >= 0 ? seconds / 86400 : -((-seconds + 86399) / 86400);
  int64_t secs = seconds - days * 86400;
  int64_t z = days + 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = yoe + era * 400;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int64_t d = doy - (153 * mp + 2) / 5 + 1;
  int64_t m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
  return {y, m, d, static_cast<unsigned>(secs / 3600), static_cast<unsigned>(secs / 60 % 60),
          static_cast<unsigned>(secs % 60)};
}

constexpr uint64_t TicksPerSecond = 10000000ull;

}  // namespace

std::string FormatFileTime(uint64_t fileTime) {
  if (fileTime == 0) return "-";
  if (fileTime < UnixEpochAsFileTime) return "before-1970";
  CivilTime t = CivilFromSeconds(static_cast<int64_t>((fileTime - UnixEpochAsFileTime) / TicksPerSecond));
  char text[40];
  std::snprintf(text, sizeof(text), "%04lld-%02lld-%02lld %02u:%02u:%02u", t.Year, t.Month, t.Day,
                t.Hour, t.Minute, t.Second);
  return text;
}

std::string FormatIsoTime(uint64_t fileTime) {
  if (fileTime == 0) return "";
  int64_t seconds = static_cast<int64_t>(fileTime / TicksPerSecond) -
                    static_cast<int64_t>(UnixEpochAsFileTime / TicksPerSecond);
  unsigned ticks = static_cast<unsigned>(fileTime % TicksPerSecond);
  CivilTime t = CivilFromSeconds(seconds);
  char text[48];
  // A FILETIME reaches the year 60056; past 9999 ISO 8601 wants the
  // expanded form, a sign before the year.
  std::snprintf(text, sizeof(text),
                t.Year > 9999 ? "+%lld-%02lld-%02lldT%02u:%02u:%02u" : "%04lld-%02lld-%02lldT%02u:%02u:%02u",
                t.Year, t.Month, t.Day, t.Hour, t.Minute, t.Second);
  std::string iso = text;
  if (ticks != 0) {
    std::snprintf(text, sizeof(text), ".%07u", ticks);
    std::string fraction = text;
    while (fraction.back() == '0') fraction.pop_back();
    iso += fraction;
  }
  return iso + "Z";
}

std::string FormatVersion(uint64_t version) {
  char text[32];
  std::snprintf(text, sizeof(text), "%u.%u.%u.%u", static_cast<unsigned>(version >> 48),
                static_cast<unsigned>((version >> 32) & 0xFFFF),
                static_cast<unsigned>((version >> 16) & 0xFFFF),
                static_cast<unsigned>(version & 0xFFFF));
  return text;
}

std::string PrintableName(const BYTE* name, size_t size) {
  std::string text;
  for (size_t i = 0; i < size; ++i) {
    text += (name[i] >= 0x20 && name[i] < 0x7F) ? static_cast<char>(name[i]) : '?';
  }
  return text;
}

std::string SectionName(const BYTE name[8]) {
  size_t length = 0;
  while (length < 8 && name[length] != 0) ++length;
  return PrintableName(name, length);
}

}  // namespace kelpack
