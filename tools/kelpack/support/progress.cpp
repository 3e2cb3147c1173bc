#include "support/progress.h"

#include <cstdio>

namespace kelpack {

ProgressBar::ProgressBar(std::string label)
    : label_(std::move(label)), enabled_(StandardErrorIsTerminal()) {}

ProgressBar::~ProgressBar() { Finish(); }

void ProgressBar::Update(uint64_t done, uint64_t total) {
  if (!enabled_ || finished_) return;
  int percent = total == 0 ? 100 : static_cast<int>(done >= total ? 100 : done * 100 / total);
  if (percent == shown_) return;
  shown_ = percent;
  constexpr int width = 40;
  int filled = percent * width / 100;
  std::string bar(static_cast<size_t>(filled), '#');
  bar.append(static_cast<size_t>(width - filled), '.');
  std::fprintf(stderr, "\r%s [%s] %3d%%", label_.c_str(), bar.c_str(), percent);
  std::fflush(stderr);
}

void ProgressBar::Finish() {
  if (!enabled_ || finished_) return;
  finished_ = true;
  if (shown_ >= 0) {
    std::fputc('\n', stderr);
    std::fflush(stderr);
  }
}

BOOL MoveProgressBar(void* bar, uint64_t consumed, uint64_t total) {
  static_cast<ProgressBar*>(bar)->Update(consumed, total);
  return TRUE;
}

}  // namespace kelpack
