// Host test helpers: a temporary folder removed afterwards, files written
// from bytes, paths as the platform's wide strings.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kel/platform.h"

namespace keltest {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kel-test-XXXXXX").string();
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back(0);
    path_ = mkdtemp(buffer.data());
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Widens byte by byte: for the ASCII paths and names that tests make. Not
// kel_utf's conversion, which goes through the platform's MultiByteToWideChar
// and so would count towards, and take, the calls a fault plan is aimed at.
inline std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }
inline const WCHAR* W(const std::u16string& s) { return s.c_str(); }

inline void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline std::vector<uint8_t> FromText(const std::string& s) {
  return std::vector<uint8_t>(s.begin(), s.end());
}

}  // namespace keltest
