// Threads over std::thread, each a handle that WaitForSingleObject waits on
// and CloseHandle releases while the thread may still run, as on Windows.
#include "internal.h"

#include <condition_variable>
#include <memory>
#include <thread>

namespace {

// What the thread and its handle share: it outlives whichever ends first.
struct ThreadState {
  std::mutex Lock;
  std::condition_variable Ended;
  bool Finished = false;
  DWORD ExitCode = STILL_ACTIVE;
};

// Thread must be joined or detached before the object is deleted, since destroying a joinable
// std::thread terminates the process; CloseThread does one or the other.
struct ThreadObject : kelposix::Object {
  std::shared_ptr<ThreadState> State;
  std::thread Thread;
};

ThreadObject* FindThread(HANDLE handle) {
  return static_cast<ThreadObject*>(kelposix::FindObject(handle, kelposix::ObjectKind::Thread));
}

}  // namespace

HANDLE CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE start, LPVOID parameter, DWORD flags,
                    LPDWORD id) {
  if (kelposix::FaultHit(KelOp::CreateThread)) return nullptr;
  if (start == nullptr || flags != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto* object = new ThreadObject();
  object->Kind = kelposix::ObjectKind::Thread;
  object->State = std::make_shared<ThreadState>();
  try {
    // The lambda copies this share and not the object pointer, because CloseThread may delete the
    // object while the thread still runs.
    std::shared_ptr<ThreadState> state = object->State;
    object->Thread = std::thread([state, start, parameter] {
      DWORD code = start(parameter);
      // Taken only after start has returned, so waiters can time out while it runs. Code and flag
      // change under one lock: whoever sees Finished also sees the final exit code.
      std::lock_guard<std::mutex> hold(state->Lock);
      state->ExitCode = code;
      state->Finished = true;
      state->Ended.notify_all();
    });
  } catch (...) {
    delete object;
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  static std::atomic<DWORD> ids{1};
  // Yields 4, 8, 12 and so on; a number is used up only when the caller asks for one.
  if (id != nullptr) *id = ids++ * 4;
  // Registered last, so a thread that failed to start leaves nothing to unregister.
  kelposix::RegisterObject(object);
  return object;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  ThreadObject* thread = FindThread(handle);
  if (thread == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  }
  ThreadState& state = *thread->State;
  std::unique_lock<std::mutex> hold(state.Lock);
  // Handled apart because INFINITE taken as a number of milliseconds would end the wait after
  // about 49.7 days. The predicate covers spurious wakeups and a thread that finished before the
  // wait began.
  if (milliseconds == INFINITE) {
    state.Ended.wait(hold, [&] { return state.Finished; });
  } else if (!state.Ended.wait_for(hold, std::chrono::milliseconds(milliseconds), [&] { return state.Finished; })) {
    return WAIT_TIMEOUT;
  }
  return WAIT_OBJECT_0;
}

BOOL GetExitCodeThread(HANDLE handle, LPDWORD code) {
  ThreadObject* thread = FindThread(handle);
  if (thread == nullptr || code == nullptr) {
    SetLastError(thread == nullptr ? ERROR_INVALID_HANDLE : ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::lock_guard<std::mutex> hold(thread->State->Lock);
  *code = thread->State->ExitCode;
  return TRUE;
}

void GetSystemInfo(LPSYSTEM_INFO info) {
  if (info == nullptr) return;
  *info = SYSTEM_INFO{};
  unsigned cores = std::thread::hardware_concurrency();
  info->dwNumberOfProcessors = cores == 0 ? 1 : cores;
  info->dwPageSize = 4096;
  info->dwAllocationGranularity = 65536;
}

namespace kelposix {

bool CloseThread(Object* object) {
  auto* thread = static_cast<ThreadObject*>(object);
  // Comes before the delete, so that a later lookup of this handle fails instead of reaching a
  // freed object.
  UnregisterObject(thread);
  bool finished = false;
  {
    // The inner block releases the mutex before the delete below, which may drop the last share of
    // the state and destroy that mutex with it.
    std::lock_guard<std::mutex> hold(thread->State->Lock);
    finished = thread->State->Finished;
  }
  // A thread still running keeps its state alive through its own share.
  if (finished) thread->Thread.join();
  else thread->Thread.detach();
  delete thread;
  return true;
}

}  // namespace kelposix
