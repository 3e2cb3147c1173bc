// The test programs' temporary folder, for both builds: the host's (over the
// POSIX platform layer) and the Windows programs that run under Wine.
#pragma once

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "kel/platform.h"

namespace keltest {

// A folder of its own for each instance, removed with everything in it when
// the instance goes. The same test runs at the same moment in more than one
// process (the host builds of both compilers in one CTest run, two checkouts
// testing at once), so the name is never derived from the test alone: it is
// "kel-<stem>-" and a part that the creation itself makes unique. The stem
// (the test's name, say) is there to find the folder while debugging; any
// character that is not a letter, digit, '.', '_' or '-' becomes '_'.
//
// Failing to make the folder throws std::filesystem::filesystem_error, which
// GoogleTest reports as the test's failure.
class TempDir {
 public:
  explicit TempDir(const std::string& stem = "test") : root_(Create(Sanitized(stem))) {}
  ~TempDir() {
    ClearAttributes();
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& Root() const { return root_; }
  std::filesystem::path operator/(const std::string& name) const { return root_ / name; }
  // The same path as text (UTF-8), for the interfaces that take a string.
  std::string File(const std::string& name) const {
    std::u8string text = (root_ / name).u8string();
    return std::string(text.begin(), text.end());
  }

 private:
  static std::string Sanitized(std::string stem) {
    for (char& c : stem) {
      bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                   c == '.' || c == '_' || c == '-';
      if (!plain) c = '_';
    }
    return stem;
  }

#if defined(_WIN32)
  // mingw has no mkdtemp: the process id and a count taken by this process,
  // created with a call that fails when the name exists, so that a folder
  // left by an earlier process of the same id is passed over, not shared.
  static std::filesystem::path Create(const std::string& stem) {
    static unsigned counter = 0;
    const std::filesystem::path base = std::filesystem::temp_directory_path();
    const std::string prefix = "kel-" + stem + "-" + std::to_string(GetCurrentProcessId()) + "-";
    std::error_code error;
    for (int attempt = 0; attempt < 10000; ++attempt) {
      std::filesystem::path candidate = base / (prefix + std::to_string(++counter));
      if (std::filesystem::create_directory(candidate, error)) return candidate;
      if (error) break;
    }
    if (!error) error = std::make_error_code(std::errc::file_exists);
    throw std::filesystem::filesystem_error("temporary folder", base / (prefix + "N"), error);
  }
#else
  static std::filesystem::path Create(const std::string& stem) {
    std::string pattern = (std::filesystem::temp_directory_path() / ("kel-" + stem + "-XXXXXX")).string();
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back(0);
    if (mkdtemp(buffer.data()) == nullptr) {
      throw std::filesystem::filesystem_error("temporary folder", pattern,
                                              std::error_code(errno, std::generic_category()));
    }
    return std::filesystem::path(buffer.data());
  }
#endif

  // Tests leave files with the bits the platform keeps (an extraction sets
  // read-only and system). On Windows read-only refuses deletion; on the host,
  // where a file system refuses extended attributes, the bits sit in an
  // in-process table keyed by device and inode and would pass to the next
  // file that reuses the inode. So the bits go before the files do.
  void ClearAttributes() const {
    std::error_code error;
    for (std::filesystem::recursive_directory_iterator it(root_, error), end; !error && it != end;
         it.increment(error)) {
      std::u16string path = it->path().u16string();
      SetFileAttributesW(std::basic_string<WCHAR>(path.begin(), path.end()).c_str(),
                         FILE_ATTRIBUTE_NORMAL);
    }
  }

  std::filesystem::path root_;
};

}  // namespace keltest
