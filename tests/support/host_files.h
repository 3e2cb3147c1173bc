// Host test helpers: files written from bytes, paths as the platform's wide
// strings, and the temporary folder (temp_dir.h).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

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

inline std::string ReadText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// One installed payload item as the engine and the SDK leave it: a folder
// stands as a folder; a file holds its bytes, the entry's attributes (a new
// file may carry the archive bit, or read as normal) and its last-write time.
inline void ExpectInstalledItem(const std::filesystem::path& installed, bool folder, const std::string& data,
                                DWORD attributes, FILETIME time) {
  SCOPED_TRACE(installed.string());
  if (folder) {
    EXPECT_TRUE(std::filesystem::is_directory(installed));
    return;
  }
  EXPECT_EQ(ReadText(installed), data);
  std::u16string wide = Wide(installed.string());
  EXPECT_EQ(GetFileAttributesW(W(wide)) & ~(FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NORMAL), attributes);
  HANDLE file = CreateFileW(W(wide), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  FILETIME written = {};
  EXPECT_TRUE(GetFileTime(file, nullptr, nullptr, &written));
  CloseHandle(file);
  EXPECT_EQ(written.dwLowDateTime, time.dwLowDateTime);
  EXPECT_EQ(written.dwHighDateTime, time.dwHighDateTime);
}

}  // namespace keltest
