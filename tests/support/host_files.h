// Host test helpers: files written from bytes, paths as the platform's wide
// strings, and the temporary folder (temp_dir.h).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kel/platform.h"
#include "temp_dir.h"

namespace keltest {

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
