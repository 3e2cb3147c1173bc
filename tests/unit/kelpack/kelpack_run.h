// Running the kelpack program from a test program, on the host and, against
// kelpack.exe, under Wine: paths as the program takes them, its exit status,
// and files read and written whole.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace kelpacktest {

namespace fs = std::filesystem;

inline std::string NativePath(std::string path) {
#if defined(_WIN32)
  // Wine hands a program its Unix path as given; cmd wants a drive path.
  if (!path.empty() && path[0] == '/') path = "Z:" + path;
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
#endif
  return path;
}

// Runs `program arguments` with standard output and error into `output`;
// returns the exit status.
inline int RunKelpack(const std::string& program, const std::string& arguments,
                      const fs::path& output) {
  std::string command = program + " " + arguments + " > " + NativePath(output.string()) + " 2>&1";
  int status = std::system(command.c_str());
#if defined(_WIN32)
  return status;
#else
  return status >= 256 ? status >> 8 : status;
#endif
}

inline std::string Slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void Spill(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace kelpacktest
