// Whole files for the package commands: read at once, and written all or
// nothing, so that a failure never leaves a partial file or spoils the
// target. The functions throw Failure (errors.h) naming the file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kel/platform.h"
#include "text.h"

namespace kelpack {

std::vector<BYTE> ReadWholeFile(const std::string& path);

// The name a file is written under beside `target` until it is complete:
// beside it, so that the final rename stays on one file system.
std::string TemporaryBeside(const std::string& target);

// A new file written beside `target` under a temporary name and renamed onto
// it by Commit(); destroyed uncommitted (any failure), it is deleted.
class OutputFile {
 public:
  explicit OutputFile(std::string target);
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  HANDLE Handle() const { return handle_; }
  const std::string& Target() const { return target_; }
  void Write(const void* data, size_t size);
  void WriteZeros(uint64_t count);
  void Seek(uint64_t offset);
  // Reads `size` bytes at the current position (for the checksum pass).
  size_t Read(void* data, size_t size);
  void Commit();

 private:
  std::string target_;
  std::string temporary_;
  WideString temporaryWide_;
  HANDLE handle_ = INVALID_HANDLE_VALUE;
  bool committed_ = false;
};

// Writes `bytes` to `target` through an OutputFile.
void WriteWholeFile(const std::string& target, const std::vector<BYTE>& bytes);

}  // namespace kelpack
