// The progress bar of the long commands (build, archive create, list, test).
#pragma once

#include <cstdint>
#include <string>

#include "kel/platform.h"

namespace kelpack {

// A bar on standard error, drawn only when standard error is a terminal.
class ProgressBar {
 public:
  explicit ProgressBar(std::string label);
  ~ProgressBar();
  void Update(uint64_t done, uint64_t total);
  void Finish();

 private:
  std::string label_;
  bool enabled_;
  int shown_ = -1;
  bool finished_ = false;
};

bool StandardErrorIsTerminal();

// The archive writer's progress callback (ArchiveWriterProgress) for a
// context that is a ProgressBar: moves the bar, never stops the writer.
BOOL MoveProgressBar(void* bar, uint64_t consumed, uint64_t total);

}  // namespace kelpack
