// How kelpack's commands fail: a Failure names the file, what failed and the
// Windows code (exit status 1); a UsageError is a bad argument found after
// parsing (exit status 2). main prints either as one line.
#pragma once

#include <stdexcept>
#include <string>
#include <system_error>

#include "kel/platform.h"

namespace kelpack {

// A failure of a command: printed by main as one line
//   kelpack: FILE: WHAT: CAUSE (error CODE, NAME)
// and exit status 1. WHAT says what kelpack was doing or found, in words that
// tell the user what to do; CAUSE is the code in the words a C library uses
// for it (left out for codes that only restate WHAT).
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

// The cause of a failed call in the words strerror() gives a Linux user
// ("No such file or directory"); null for a code without such words, which
// kelpack's own checks use with a WHAT that says the cause.
const char* CauseText(DWORD code);

// "No such file or directory (error 2, ERROR_FILE_NOT_FOUND)"; without
// CauseText "error 13, ERROR_INVALID_DATA"; an unnamed code "error N".
std::string DescribeCode(DWORD code);
std::string FormatErrorLine(const Failure& failure);

// The Windows code for what a C library call or std::filesystem failed with,
// so that its cause reaches the user in its own words (ENAMETOOLONG as "File
// name too long", not as a denied permission). On Windows a code of the
// system category is the failed call's own; an errno without a Windows
// counterpart becomes 31 (ERROR_GEN_FAILURE).
DWORD CodeOf(const std::error_code& error);
DWORD CodeOfErrno(int error);

// Throws Failure(file, what, code) when code is not 0.
void Check(DWORD code, const std::string& file, const std::string& what);

}  // namespace kelpack
