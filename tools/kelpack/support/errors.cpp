/*
 * Translates failures between three forms: C library errors, Windows codes and the one line a user
 * reads. CodeOf and CodeOfErrno bring library errors to a Windows code, Check throws that code
 * inside a Failure, and FormatErrorLine prints the Failure with the help of DescribeCode.
 * CauseText sits under both printing functions: whether it has words for a code decides the layout
 * of the line.
 */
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
    // Null is a normal answer here, and callers must test for it before building a string.
    default: return nullptr;
  }
}

DWORD CodeOf(const std::error_code& error) {
  if (!error) return ERROR_SUCCESS;
#if defined(_WIN32)
  // System category values on Windows are already Windows codes, so they pass through unchanged
  // and skip the errno table.
  if (error.category() == std::system_category()) return static_cast<DWORD>(error.value());
#endif
  // CauseText's words, the other way round: each errno comes back as the
  // code whose cause it names.
  static const struct {
    std::errc Errno;
    DWORD Code;
  } table[] = {
      {std::errc::no_such_file_or_directory, ERROR_FILE_NOT_FOUND},
      {std::errc::not_a_directory, ERROR_PATH_NOT_FOUND},
      {std::errc::permission_denied, ERROR_ACCESS_DENIED},
      {std::errc::operation_not_permitted, ERROR_ACCESS_DENIED},
      {std::errc::is_a_directory, ERROR_ACCESS_DENIED},
      {std::errc::filename_too_long, ERROR_FILENAME_EXCED_RANGE},
      {std::errc::too_many_symbolic_link_levels, ERROR_CANT_RESOLVE_FILENAME},
      {std::errc::too_many_files_open, ERROR_TOO_MANY_OPEN_FILES},
      {std::errc::too_many_files_open_in_system, ERROR_TOO_MANY_OPEN_FILES},
      {std::errc::not_enough_memory, ERROR_NOT_ENOUGH_MEMORY},
      {std::errc::no_space_on_device, ERROR_DISK_FULL},
      {std::errc::read_only_file_system, ERROR_WRITE_PROTECT},
      {std::errc::file_exists, ERROR_FILE_EXISTS},
      {std::errc::directory_not_empty, ERROR_DIR_NOT_EMPTY},
      {std::errc::cross_device_link, ERROR_NOT_SAME_DEVICE},
      {std::errc::device_or_resource_busy, ERROR_SHARING_VIOLATION},
      {std::errc::text_file_busy, ERROR_SHARING_VIOLATION},
      {std::errc::invalid_argument, ERROR_INVALID_PARAMETER},
      {std::errc::file_too_large, ERROR_FILE_TOO_LARGE},
      {std::errc::bad_file_descriptor, ERROR_INVALID_HANDLE},
  };
  // Comparing with a std::errc goes through the portable error condition, so on Linux both generic
  // and system category errors match. ETXTBSY, for instance, becomes ERROR_SHARING_VIOLATION and
  // is shown as a file in use by another process.
  for (const auto& entry : table) {
    if (error == entry.Errno) return entry.Code;
  }
  // CauseText has words for this fallback too, so an errno outside the table is reported as
  // "Input/output error".
  return ERROR_GEN_FAILURE;
}

// The generic category keeps an errno from being taken for a Windows code of the same number: 13
// (EACCES) becomes 5, ERROR_ACCESS_DENIED, and not 13, ERROR_INVALID_DATA.
DWORD CodeOfErrno(int error) { return CodeOf(std::error_code(error, std::generic_category())); }

std::string DescribeCode(DWORD code) {
  std::string number = "error " + std::to_string(code);
  const char* name = ResultName(code);
  if (name != nullptr) number += std::string(", ") + name;
  const char* cause = CauseText(code);
  return cause == nullptr ? number : std::string(cause) + " (" + number + ")";
}

std::string FormatErrorLine(const Failure& failure) {
  std::string line = "kelpack: ";
  // A failure that concerns no file has an empty File, and the line then goes straight from the
  // program's name to What.
  if (!failure.File.empty()) line += failure.File + ": ";
  // With a cause, DescribeCode brings its own parentheses around the number, so a colon joins it
  // to What. Without one it returns the bare number and name, and the parentheses are added here:
  // "WHAT (error 13, ERROR_INVALID_DATA)".
  if (CauseText(failure.Code) != nullptr) {
    line += failure.What + ": " + DescribeCode(failure.Code);
  } else {
    line += failure.What + " (" + DescribeCode(failure.Code) + ")";
  }
  return line;
}

// Literal arguments become std::string objects at the call even when the code is 0, which counts
// in tight loops.
void Check(DWORD code, const std::string& file, const std::string& what) {
  if (code != ERROR_SUCCESS) throw Failure(file, what, code);
}

}  // namespace kelpack
