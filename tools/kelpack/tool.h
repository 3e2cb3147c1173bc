// Helpers shared by kelpack's commands: text conversion, the error line, the
// progress bar, and the parsing and printing of ids, sizes and times.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "kel/platform.h"

namespace kelpack {

using WideString = std::basic_string<WCHAR>;

// A failure of a command: printed by main as one line
//   kelpack: FILE: WHAT: error CODE (NAME)
// and exit status 1.
struct Failure : std::runtime_error {
  Failure(std::string file, std::string what, DWORD code)
      : std::runtime_error(what), File(std::move(file)), What(std::move(what)), Code(code) {}
  std::string File;
  std::string What;
  DWORD Code;
};

// A usage error found after parsing (e.g. a malformed id): exit status 2.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// UTF-8 <-> UTF-16 through the platform's conversions. Invalid input throws
// UsageError (command-line text) since it can only come from the user.
WideString Widen(const std::string& utf8);
std::string Narrow(const WCHAR* utf16);
std::string Narrow(const WideString& utf16);

// "error 13 (ERROR_INVALID_DATA)"; unknown codes show as "error N".
std::string DescribeCode(DWORD code);
std::string FormatErrorLine(const Failure& failure);

// Throws Failure(file, what, code) when code is not 0.
void Check(DWORD code, const std::string& file, const std::string& what);

// Ids as list prints them: 0x and 16 upper-case hex digits. Parsing takes
// 0x-prefixed hex or decimal, the full 64 bits, nothing else.
std::string FormatEntryId(uint64_t id);
bool ParseUnsigned(const std::string& text, uint64_t* value);
uint64_t ParseEntryId(const std::string& text);  // UsageError when malformed

// Sizes as "65536", "64K"/"64KiB", "8M"/"8MiB", "1G"/"1GiB" (binary units).
uint64_t ParseByteSize(const std::string& text);  // UsageError when malformed

// "2024-05-01 12:34:56" (UTC) for a FILETIME value; "-" for 0.
std::string FormatFileTime(uint64_t fileTime);

// "1.2.3.4" from a version whose MS half is in the high 32 bits.
std::string FormatVersion(uint64_t version);

// A bar on standard error, drawn only when standard error is a terminal.
class ProgressBar {
 public:
  explicit ProgressBar(std::string label);
  ~ProgressBar();
  void Update(uint64_t done, uint64_t total);
  void Finish();

 private:
  std::string label_;
  bool enabled_;
  int shown_ = -1;
  bool finished_ = false;
};

bool StandardErrorIsTerminal();

}  // namespace kelpack
