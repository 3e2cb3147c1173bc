#include "support/interrupt.h"

#include <atomic>
#include <cerrno>
#include <cstring>

#include "support/errors.h"

#if !defined(_WIN32)
#include <signal.h>
#include <unistd.h>
#endif

namespace kelpack {

namespace {

// A command has one or two temporary files at a time (extract: the file being
// written), build the output and the blocks waiting to be appended to it
// (package/build.cpp); a few more slots cost nothing.
constexpr int SlotCount = 32;
constexpr size_t SlotBytes = 4096;

struct Slot {
  std::atomic<bool> Taken{false};  // owned by an InterruptCleanup
  std::atomic<bool> Armed{false};  // Path is complete and to be removed
  char Path[SlotBytes];
};

Slot g_slots[SlotCount];

static_assert(std::atomic<bool>::is_always_lock_free, "the handler reads the flags");

#if !defined(_WIN32)
constexpr int Signals[] = {SIGINT, SIGTERM, SIGHUP};

void OnInterrupt(int signal) {
  int saved = errno;
  for (Slot& slot : g_slots) {
    if (slot.Armed.load(std::memory_order_acquire)) unlink(slot.Path);
  }
  errno = saved;
  // SA_RESETHAND has restored the default action: raised again, the signal
  // ends the process once this handler returns.
  raise(signal);
}
#endif

}  // namespace

void RemoveTemporariesOnInterrupt() {
#if !defined(_WIN32)
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = OnInterrupt;
  action.sa_flags = SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  for (int s : Signals) sigaddset(&action.sa_mask, s);
  for (int s : Signals) {
    struct sigaction old;
    if (sigaction(s, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    sigaction(s, &action, nullptr);
  }
#endif
}

InterruptCleanup::InterruptCleanup(const std::string& path) {
  if (path.size() >= SlotBytes) {
    throw Failure(path, "the temporary name is too long", ERROR_FILENAME_EXCED_RANGE);
  }
  for (int i = 0; i < SlotCount; ++i) {
    bool expected = false;
    if (!g_slots[i].Taken.compare_exchange_strong(expected, true)) continue;
    std::memcpy(g_slots[i].Path, path.c_str(), path.size() + 1);
    g_slots[i].Armed.store(true, std::memory_order_release);
    slot_ = i;
    return;
  }
  throw Failure(path, "too many temporary files at once", ERROR_TOO_MANY_OPEN_FILES);
}

InterruptCleanup::~InterruptCleanup() {
  if (slot_ < 0) return;
  g_slots[slot_].Armed.store(false, std::memory_order_release);
  g_slots[slot_].Taken.store(false, std::memory_order_release);
}

}  // namespace kelpack
