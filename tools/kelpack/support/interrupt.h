// Temporary files that must not outlive an interrupted kelpack. A command
// writes its output under a temporary name beside the target; when the user
// interrupts it (SIGINT, SIGTERM, SIGHUP on Linux), the handler removes every
// name still registered and the process then dies by the same signal, so its
// exit status says what ended it.
//
// The handler may only make async-signal-safe calls, so names are copied into
// fixed slots when registered and the handler does nothing but unlink them.
#pragma once

#include <string>

namespace kelpack {

// Installs the handlers, once, at the start of main. A signal the process
// was started with ignored (nohup) stays ignored.
void RemoveTemporariesOnInterrupt();

// While it lives, `path` is removed if the process is interrupted. Register
// before the file is created, so that no moment exists in which the file
// stands but the handler does not know it. Throws Failure when the name is
// too long for a slot or every slot is taken.
class InterruptCleanup {
 public:
  explicit InterruptCleanup(const std::string& path);
  ~InterruptCleanup();
  InterruptCleanup(const InterruptCleanup&) = delete;
  InterruptCleanup& operator=(const InterruptCleanup&) = delete;

 private:
  int slot_ = -1;
};

}  // namespace kelpack
