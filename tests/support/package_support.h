// Shared by the package tests: temporary folders, files, environment, and the
// loader and engine images the packages are built from.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "pe_builder.h"
#include "temp_dir.h"
#include "kel/platform.h"
#include "kel/utf.h"

namespace pkgtest {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

inline std::string U8(const fs::path& p) {
  std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

using keltest::TempDir;

// A UTF-8 text as the wide calls take it.
inline std::u16string Wide(const std::string& utf8) {
  std::u16string wide;
  Utf8ToUtf16(utf8, &wide);
  return wide;
}

inline void WriteBytes(const fs::path& path, const Bytes& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline void WriteText(const fs::path& path, const std::string& text) {
  WriteBytes(path, Bytes(text.begin(), text.end()));
}

inline Bytes ReadBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void SetEnvironment(const char* name, const char* value) {
#if defined(_WIN32)
  _putenv_s(name, value == nullptr ? "" : value);
#else
  if (value == nullptr) unsetenv(name);
  else setenv(name, value, 1);
#endif
}

// Files in a folder whose names say they are left over from a write.
inline std::vector<std::string> Leftovers(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) {
    std::string name = U8(e.path().filename());
    if (name.find(".tmp") != std::string::npos) names.push_back(name);
  }
  return names;
}

// The bits of a path that a package keeps (read-only, hidden, system) and the
// folder bit; INVALID_FILE_ATTRIBUTES when they cannot be read.
inline DWORD KeptAttributes(const fs::path& path) {
  std::u16string wide = path.u16string();
  DWORD attributes = GetFileAttributesW(reinterpret_cast<const WCHAR*>(wide.c_str()));
  return attributes == INVALID_FILE_ATTRIBUTES ? attributes : attributes & 0x17u;
}

inline bool SetAttributes(const fs::path& path, DWORD attributes) {
  std::u16string wide = path.u16string();
  return SetFileAttributesW(reinterpret_cast<const WCHAR*>(wide.c_str()), attributes) != FALSE;
}

// Clears the attributes under `root` (Windows deletes no read-only file),
// then removes it.
inline void RemoveTree(const fs::path& root) {
  std::error_code error;
  for (const auto& e : fs::recursive_directory_iterator(root, error)) {
    SetAttributes(e.path(), FILE_ATTRIBUTE_NORMAL);
  }
  fs::remove_all(root, error);
}

// A 65-character slot: the text, then NULs, stored length 65.
inline Bytes Slot(const std::u16string& key, const std::u16string& text, size_t slot = 65) {
  std::u16string padded = text;
  padded.resize(slot - 1, u'\0');
  return keltest::VersionStringBytes(key, padded, static_cast<int>(slot));
}

// A loader stand-in: a PE32 image whose version resource has the loader's
// slots (neutral language, code page 1200).
inline Bytes SyntheticLoader() {
  std::vector<Bytes> strings = {
      Slot(u"CompanyName", u"KEL"),
      keltest::VersionStringBytes(u"FileVersion", u"1.0.0.0"),
      Slot(u"LegalCopyright", u""),
      Slot(u"ProductName", u"KEL Setup"),
      Slot(u"ProductVersion", u"1.0"),
      Slot(u"SpecialBuild", u""),
      Slot(u"ProductCode", u"{00000000-0000-0000-0000-000000000000}", 39),
      Slot(u"PackageCode", u"{00000000-0000-0000-0000-000000000000}", 39),
      Slot(u"Arguments", u""),
      Slot(u"Email", u""),
      Slot(u"WebSite", u""),
  };
  Bytes block = keltest::VersionBlock({{u"000004b0", strings}},
                                      keltest::TranslationBytes({{0x0000, 0x04B0}}));
  return keltest::ImageWithVersion(block);
}

// The name the Loader calls an engine by (loader/include/kel/launch.h).
constexpr const char* kEngineEntryName = "_KelRunInstallerW@8";

// An engine stand-in: a PE32 DLL that exports kEngineEntryName from its code
// (or what `exports` gives) and has a version resource (file version 1.2.3.4,
// product version 1.2.3.4 from the builder's fixed info).
inline Bytes SyntheticEngine(const keltest::ExportTable& exports = {{keltest::kDllCodeRva},
                                                                    {{kEngineEntryName, 0}}}) {
  Bytes block = keltest::VersionBlock(
      {{u"040904b0", {keltest::VersionStringBytes(u"FileDescription", u"engine")}}},
      keltest::TranslationBytes({{0x0409, 0x04B0}}));
  return keltest::BuildDll(exports, {{16, 1, 0, block}});
}

// The loader the packages of the real flow are built from: the Windows
// build's kel-loader.exe when it exists, else the resource probe, which
// carries the same resources.
inline std::string RealLoader() {
#if defined(KEL_LOADER_CANDIDATES)
  for (const char* candidate : {KEL_LOADER_CANDIDATES}) {
    std::error_code error;
    if (fs::is_regular_file(fs::path(std::u8string(candidate, candidate + std::strlen(candidate))),
                            error)) {
      return candidate;
    }
  }
#endif
  return std::string();
}

// A small PE32 DLL with a version resource and an export table that others
// built; it exports no entry point of ours, so build refuses it.
inline std::string ForeignEngine() {
#if defined(_WIN32)
  const char* path = "C:\\windows\\system32\\version.dll";
#else
  const char* path = KEL_SOURCE_DIR "/build/wineprefix/drive_c/windows/system32/version.dll";
#endif
  std::error_code error;
  return fs::is_regular_file(path, error) ? path : std::string();
}

}  // namespace pkgtest
