#include "support/errors.h"

#include "kel/common.h"

namespace kelpack {

const char* CauseText(DWORD code) {
  // The codes the platform's calls fail with, each as glibc's strerror()
  // names the errno that the POSIX layer maps to it (or would).
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return "No such file or directory";
    case ERROR_TOO_MANY_OPEN_FILES: return "Too many open files";
    case ERROR_ACCESS_DENIED: return "Permission denied";
    case ERROR_INVALID_HANDLE: return "Bad file descriptor";
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return "Cannot allocate memory";
    case ERROR_NOT_SAME_DEVICE: return "Invalid cross-device link";
    case ERROR_WRITE_PROTECT: return "Read-only file system";
    // Not ERROR_READ_FAULT: the archive reader gives it for a damaged or
    // exhausted stream, which the message then says in its own words.
    case ERROR_CRC:
    case ERROR_GEN_FAILURE:
    case ERROR_WRITE_FAULT:
      return "Input/output error";
    case ERROR_SEEK:
    case ERROR_NEGATIVE_SEEK:
      return "Illegal seek";
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return "The file is in use by another process";
    case ERROR_HANDLE_EOF: return "Unexpected end of file";
    case ERROR_HANDLE_DISK_FULL:
    case ERROR_DISK_FULL:
      return "No space left on device";
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return "File exists";
    case ERROR_INVALID_PARAMETER: return "Invalid argument";
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
      return "Invalid file name";
    case ERROR_DIR_NOT_EMPTY: return "Directory not empty";
    case ERROR_FILENAME_EXCED_RANGE: return "File name too long";
    case ERROR_FILE_TOO_LARGE: return "File too large";
    case ERROR_NO_UNICODE_TRANSLATION: return "Invalid or incomplete multibyte or wide character";
    case ERROR_CANCELLED: return "Operation canceled";
    default: return nullptr;
  }
}

std::string DescribeCode(DWORD code) {
  std::string number = "error " + std::to_string(code);
  const char* name = ResultName(code);
  if (name != nullptr) number += std::string(", ") + name;
  const char* cause = CauseText(code);
  return cause == nullptr ? number : std::string(cause) + " (" + number + ")";
}

std::string FormatErrorLine(const Failure& failure) {
  std::string line = "kelpack: ";
  if (!failure.File.empty()) line += failure.File + ": ";
  if (CauseText(failure.Code) != nullptr) {
    line += failure.What + ": " + DescribeCode(failure.Code);
  } else {
    line += failure.What + " (" + DescribeCode(failure.Code) + ")";
  }
  return line;
}

void Check(DWORD code, const std::string& file, const std::string& what) {
  if (code != ERROR_SUCCESS) throw Failure(file, what, code);
}

}  // namespace kelpack
