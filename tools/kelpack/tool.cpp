/*
 * Turns text, codes, ids, sizes, times and versions into the forms kelpack reads and prints, and
 * draws its progress bar. Parsers end in ParseUnsigned, which only answers yes or no; the callers
 * here turn a no into a UsageError that quotes the user's text. Platform codes pass through Check,
 * which throws a Failure that FormatErrorLine later makes into one line. The progress bar alone
 * keeps state between calls.
 */
#include "tool.h"

#include <cstdio>
#include <ctime>

#include "kel/common.h"

namespace kelpack {

WideString Widen(const std::string& utf8) {
  // MultiByteToWideChar fails for a length of 0, which would be reported below as invalid UTF-8.
  if (utf8.empty()) return WideString();
  if (utf8.size() > 0x7FFFFFFF) throw UsageError("text too long");
  int bytes = static_cast<int>(utf8.size());
  // The first call only measures. MB_ERR_INVALID_CHARS makes a malformed sequence fail instead of
  // becoming a replacement character, and since the length is passed, no terminating null is
  // counted.
  int chars = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), bytes, nullptr, 0);
  if (chars <= 0) throw UsageError("not valid UTF-8: " + utf8);
  WideString wide(static_cast<size_t>(chars), WCHAR(0));
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), bytes, wide.data(), chars);
  return wide;
}

std::string Narrow(const WCHAR* utf16) {
  if (utf16 == nullptr || *utf16 == 0) return std::string();
  // A length of -1 means up to the null, and the result counts that null: "abc" gives 4. The
  // buffer needs room for it, and the resize below drops it again.
  int bytes = WideCharToMultiByte(CP_UTF8, 0, utf16, -1, nullptr, 0, nullptr, nullptr);
  if (bytes <= 1) return std::string();
  std::string text(static_cast<size_t>(bytes), '\0');
  WideCharToMultiByte(CP_UTF8, 0, utf16, -1, text.data(), bytes, nullptr, nullptr);
  text.resize(static_cast<size_t>(bytes - 1));
  return text;
}

std::string Narrow(const WideString& utf16) { return Narrow(utf16.c_str()); }

std::string DescribeCode(DWORD code) {
  std::string text = "error " + std::to_string(code);
  const char* name = ResultName(code);
  if (name != nullptr) text += std::string(" (") + name + ")";
  return text;
}

std::string FormatErrorLine(const Failure& failure) {
  std::string line = "kelpack: ";
  // A failure without a file leaves out that part and its colon.
  if (!failure.File.empty()) line += failure.File + ": ";
  line += failure.What + ": " + DescribeCode(failure.Code);
  return line;
}

void Check(DWORD code, const std::string& file, const std::string& what) {
  if (code != ERROR_SUCCESS) throw Failure(file, what, code);
}

std::string FormatEntryId(uint64_t id) {
  // Holds 0x, 16 digits and the terminating null, 19 characters in all.
  char text[24];
  std::snprintf(text, sizeof(text), "0x%016llX", static_cast<unsigned long long>(id));
  return text;
}

// Leaves *value untouched on failure. Signs, spaces and empty text are refused, and a leading 0
// does not mean octal: 010 is ten. A bare 0x is too short for the prefix test and fails at the x.
bool ParseUnsigned(const std::string& text, uint64_t* value) {
  uint64_t v = 0;
  size_t i = 0;
  unsigned base = 10;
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
    // Tests before multiplying, as v * base + digit would wrap silently. With v at
    // 1844674407370955161 in decimal, a last digit 5 gives exactly UINT64_MAX and passes, while 6
    // is refused.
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

uint64_t ParseByteSize(const std::string& text) {
  static const struct {
    const char* suffix;
    unsigned shift;
  } units[] = {{"KiB", 10}, {"MiB", 20}, {"GiB", 30}, {"K", 10}, {"M", 20}, {"G", 30},
               {"k", 10}, {"m", 20}, {"g", 30}};
  std::string number = text;
  unsigned shift = 0;
  for (const auto& unit : units) {
    std::string s = unit.suffix;
    // The strict comparison leaves at least one character for the number, so a lone K is not
    // stripped and fails as a number.
    if (number.size() > s.size() && number.compare(number.size() - s.size(), s.size(), s) == 0) {
      number.resize(number.size() - s.size());
      shift = unit.shift;
      break;
    }
  }
  uint64_t value = 0;
  // Bounds the value before the shift can push bits out: with G the largest number is 17179869183.
  // For 64KiB, 64 << 10 gives 65536.
  if (!ParseUnsigned(number, &value) || value > (UINT64_MAX >> shift)) {
    throw UsageError("not a size (bytes, or with K, M or G): " + text);
  }
  return value << shift;
}

std::string FormatFileTime(uint64_t fileTime) {
  if (fileTime == 0) return "-";
  // The FILETIME of 1970-01-01, in units of 100 ns since 1601. Earlier times are answered above
  // the subtraction, which would wrap.
  constexpr uint64_t epoch = 116444736000000000ull;
  if (fileTime < epoch) return "before-1970";
  uint64_t seconds = (fileTime - epoch) / 10000000ull;
  // Civil date from days since 1970 (proleptic Gregorian), without the C
  // runtime's time zone handling.
  int64_t days = static_cast<int64_t>(seconds / 86400);
  unsigned secs = static_cast<unsigned>(seconds % 86400);
  // Counts days from 0000-03-01, so that a leap day falls at the end of its year. For 2020-09-13,
  // days is 18518 and z is 737986, giving era 5, doe 7501, yoe 20, doy 196 and mp 6, hence day 13
  // and month 9.
  int64_t z = days + 719468;
  int64_t era = z / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = yoe + era * 400;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int64_t d = doy - (153 * mp + 2) / 5 + 1;
  int64_t m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the year that began the March before, so the calendar year is
  // one more.
  if (m <= 2) ++y;
  char text[40];
  std::snprintf(text, sizeof(text), "%04lld-%02lld-%02lld %02u:%02u:%02u",
                static_cast<long long>(y), static_cast<long long>(m), static_cast<long long>(d),
                secs / 3600, secs / 60 % 60, secs % 60);
  return text;
}

std::string FormatVersion(uint64_t version) {
  char text[32];
  std::snprintf(text, sizeof(text), "%u.%u.%u.%u", static_cast<unsigned>(version >> 48),
                static_cast<unsigned>((version >> 32) & 0xFFFF),
                static_cast<unsigned>((version >> 16) & 0xFFFF),
                static_cast<unsigned>(version & 0xFFFF));
  return text;
}

ProgressBar::ProgressBar(std::string label)
    : label_(std::move(label)), enabled_(StandardErrorIsTerminal()) {}

// Ends the bar's line even when an exception leaves the command before Finish.
ProgressBar::~ProgressBar() { Finish(); }

void ProgressBar::Update(uint64_t done, uint64_t total) {
  if (!enabled_ || finished_) return;
  // Rounds down, so 100 appears only once done reaches total: 999 of 1000 shows 99. An empty job
  // counts as complete.
  int percent = total == 0 ? 100 : static_cast<int>(done >= total ? 100 : done * 100 / total);
  // Redraws only when the percentage changes, which keeps frequent calls cheap. shown_ starts at
  // -1, so 0 is drawn too.
  if (percent == shown_) return;
  shown_ = percent;
  constexpr int width = 40;
  int filled = percent * width / 100;
  std::string bar(static_cast<size_t>(filled), '#');
  bar.append(static_cast<size_t>(width - filled), '.');
  std::fprintf(stderr, "\r%s [%s] %3d%%", label_.c_str(), bar.c_str(), percent);
  std::fflush(stderr);
}

void ProgressBar::Finish() {
  if (!enabled_ || finished_) return;
  finished_ = true;
  // No line break is written if no bar was ever drawn.
  if (shown_ >= 0) {
    std::fputc('\n', stderr);
    std::fflush(stderr);
  }
}

}  // namespace kelpack
