// Last error, fault plan, handle registry and the helpers the other pieces share.
#include "internal.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <deque>
#include <map>
#include <set>

namespace {

// Each thread reads and writes its own last error, so a code set on a worker thread stays unseen
// on the thread that started it.
thread_local DWORD t_lastError = ERROR_SUCCESS;

// One plan per operation. FailFrom and CallAt are compared with Calls, so both hold absolute call
// numbers, not distances from the moment the plan was armed. Only a reset sets Calls back.
struct FaultPlan {
  unsigned Calls = 0;
  unsigned FailFrom = 0;  // absolute call number of the first failing call, 0 = none
  unsigned FailTimes = 0;
  DWORD Code = ERROR_SUCCESS;
  DWORD Limit = KelNoLimit;
  unsigned CallAt = 0;  // absolute call number before which Call runs
  void (*Call)() = nullptr;
};

constexpr size_t kOps = static_cast<size_t>(KelOp::Count);
std::array<FaultPlan, kOps> g_plans;
unsigned g_allCalls = 0;
unsigned g_exitAt = 0;  // absolute count of the call before which the process ends

// Never destroyed: a handle that the code under test failed to close stays
// open, and reachable, until the process ends, as the system keeps it.
std::set<const kelposix::Object*>& Objects() {
  static auto* objects = new std::set<const kelposix::Object*>;
  return *objects;
}

using UseCounts = std::map<kelposix::FileKey, unsigned>;

UseCounts& ImageUses() {
  static UseCounts uses;
  return uses;
}

UseCounts& MappedUses() {
  static UseCounts uses;
  return uses;
}

// Erases the entry when its count reaches zero, because InImageUse and InMappedUse test whether
// the key is present and not how large the count is. An unknown key is ignored, so the count
// cannot wrap below zero.
void RemoveUse(UseCounts& uses, const kelposix::FileKey& key) {
  auto it = uses.find(key);
  if (it == uses.end()) return;
  if (--it->second == 0) uses.erase(it);
}

// deque: the copies must not move while tests hold pointers to them.
std::deque<std::u16string>& Copies() {
  static std::deque<std::u16string> copies;
  return copies;
}

}  // namespace

DWORD GetLastError() { return t_lastError; }
void SetLastError(DWORD code) { t_lastError = code; }

void KelFaultFail(KelOp op, unsigned n, DWORD code, unsigned times) {
  if (op >= KelOp::Count) return;
  FaultPlan& plan = g_plans[static_cast<size_t>(op)];
  // n counts from the calls already made: after 3 calls, n = 2 gives FailFrom = 5, and times = 2
  // then fails calls 5 and 6. n = 0 disarms the failure.
  plan.FailFrom = n == 0 ? 0 : plan.Calls + n;
  plan.FailTimes = times;
  plan.Code = code;
}

void KelFaultCallBefore(KelOp op, unsigned n, void (*call)()) {
  if (op >= KelOp::Count) return;
  FaultPlan& plan = g_plans[static_cast<size_t>(op)];
  plan.CallAt = plan.Calls + n;
  // FaultHit tests Call before it compares CallAt, so a null Call is enough to disarm the plan.
  plan.Call = n == 0 ? nullptr : call;
}

void KelFaultLimitTransfer(KelOp op, DWORD maxBytes) {
  if (op >= KelOp::Count) return;
  g_plans[static_cast<size_t>(op)].Limit = maxBytes;
}

unsigned KelFaultCalls(KelOp op) {
  if (op >= KelOp::Count) return 0;
  return g_plans[static_cast<size_t>(op)].Calls;
}

// Counts calls over all operations together: after 10 of them, n = 1 ends the process inside the
// eleventh.
void KelFaultExitAt(unsigned n) { g_exitAt = n == 0 ? 0 : g_allCalls + n; }

unsigned KelFaultAllCalls() { return g_allCalls; }

void KelFaultReset() {
  for (FaultPlan& plan : g_plans) plan = FaultPlan();
  g_allCalls = 0;
  g_exitAt = 0;
  kelposix::ResetRecords();
  kelposix::ResetProcess();
  kelposix::ResetFiles();
  // Pointers handed out by KeepCopy dangle from here on.
  Copies().clear();
}

namespace kelposix {

// Recursive because FaultHit runs a planned callback with the lock held, and that callback may
// enter FaultHit again on the same thread. The mutex is never destroyed, so it can still be locked
// while static objects are torn down.
std::recursive_mutex& PlatformLock() {
  static auto* lock = new std::recursive_mutex;
  return *lock;
}

bool FaultHit(KelOp op) {
  const PlatformGuard serial(PlatformLock());
  FaultPlan& plan = g_plans[static_cast<size_t>(op)];
  // Counted before the tests below, so the first call after a reset is number 1.
  ++plan.Calls;
  // _exit runs no destructors or atexit handlers and flushes no stdio buffers, so the process
  // stops as if cut off at this call.
  if (++g_allCalls == g_exitAt && g_exitAt != 0) _exit(KelDeathExitCode);
  if (plan.Call != nullptr && plan.Calls == plan.CallAt) {
    // Once, and cleared first: the call may use the same op.
    void (*call)() = plan.Call;
    plan.Call = nullptr;
    // Runs before the failure test, so the same call can both trigger the callback and fail. Other
    // threads wait at their own FaultHit until it returns.
    call();
  }
  if (plan.FailFrom == 0 || plan.Calls < plan.FailFrom) return false;
  // Subtracting avoids the overflow that FailFrom + FailTimes could give for a very large
  // FailTimes. With FailFrom = 5 and FailTimes = 2, calls 5 and 6 give 0 and 1 and fail; call 7
  // gives 2 and passes.
  if (plan.Calls - plan.FailFrom >= plan.FailTimes) return false;
  SetLastError(plan.Code);
  return true;
}

DWORD TransferLimit(KelOp op) { return g_plans[static_cast<size_t>(op)].Limit; }

namespace {
// ENOENT names a missing file only when the folder that should hold it exists.
DWORD MissingCode(const char* path) {
  if (path == nullptr) return ERROR_FILE_NOT_FOUND;
  std::string parent(path);
  while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
  size_t slash = parent.rfind('/');
  if (slash == std::string::npos) return ERROR_FILE_NOT_FOUND;
  // "/a/b/" has lost its last slash by now and is cut to "/a"; for "/b" the slash is at 0, and one
  // character is kept so that the parent is the root and not an empty path.
  parent.resize(slash == 0 ? 1 : slash);
  struct stat st;
  if (stat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return ERROR_FILE_NOT_FOUND;
  return ERROR_PATH_NOT_FOUND;
}
}  // namespace

// Takes the error as a value because the stat in MissingCode may overwrite errno. ENOENT is the
// one case that looks at the path; the others map to a fixed code.
DWORD ErrorFromErrno(int error, const char* path) {
  switch (error) {
    case 0:
      return ERROR_SUCCESS;
    case ENOENT:
      return MissingCode(path);
    case ENOTDIR:
      return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR:
    case EROFS:
    case ETXTBSY:
      return ERROR_ACCESS_DENIED;
    case EBUSY:
      return ERROR_SHARING_VIOLATION;
    case ENOSPC:
    case EDQUOT:
      return ERROR_DISK_FULL;
    case EEXIST:
      return ERROR_FILE_EXISTS;
    case ENOTEMPTY:
      return ERROR_DIR_NOT_EMPTY;
    case EMFILE:
    case ENFILE:
      return ERROR_TOO_MANY_OPEN_FILES;
    case ENAMETOOLONG:
      // What Wine reports for a name component the host cannot hold.
      return ERROR_FILE_NOT_FOUND;
    case ENOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    case EBADF:
      return ERROR_INVALID_HANDLE;
    case EINVAL:
      return ERROR_INVALID_PARAMETER;
    case EFBIG:
      return ERROR_DISK_FULL;
    case ESPIPE:
      return ERROR_SEEK;
    case EXDEV:
      return ERROR_NOT_SAME_DEVICE;
    case ELOOP:
      return ERROR_CANT_RESOLVE_FILENAME;
    case EFAULT:
      return ERROR_NOACCESS;
    case ENOTSUP:
      return ERROR_NOT_SUPPORTED;
    case EIO:
    default:
      return ERROR_GEN_FAILURE;
  }
}

bool FailErrno(const char* path) {
  // errno is read here, so nothing that may change it can come between the failed call and this
  // one.
  SetLastError(ErrorFromErrno(errno, path));
  return false;
}

bool Fail(DWORD code) {
  SetLastError(code);
  return false;
}

std::string ToUtf8(const WCHAR* text) {
  std::string out;
  if (text == nullptr) return out;
  size_t n = 0;
  while (text[n] != 0) ++n;
  // Not strict: an unpaired surrogate becomes U+FFFD instead of failing the conversion.
  EncodeUtf8(text, n, false, &out);
  return out;
}

std::u16string FromUtf8(const std::string& text) {
  std::u16string out;
  // A capacity of 0 makes this pass count only; the second fills a string of exactly that size.
  // ConvertToWide is called directly, so the conversion does not count as a MultiByteToWideChar
  // call in the fault plans.
  int n = ConvertToWide(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (n <= 0) return out;
  out.resize(static_cast<size_t>(n));
  ConvertToWide(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

// A null text is kept as an empty string, so the result is never null. It stays valid until
// KelFaultReset.
const WCHAR* KeepCopy(const WCHAR* text) {
  std::u16string copy;
  if (text != nullptr) copy = text;
  Copies().push_back(std::move(copy));
  return Copies().back().c_str();
}

void AddImageUse(const FileKey& key) { ++ImageUses()[key]; }

void RemoveImageUse(const FileKey& key) { RemoveUse(ImageUses(), key); }
bool InImageUse(const FileKey& key) { return ImageUses().count(key) != 0; }

void AddMappedUse(const FileKey& key) { ++MappedUses()[key]; }
void RemoveMappedUse(const FileKey& key) { RemoveUse(MappedUses(), key); }
bool InMappedUse(const FileKey& key) { return MappedUses().count(key) != 0; }

void RegisterObject(Object* object) { const PlatformGuard serial(PlatformLock()); Objects().insert(object); }
void UnregisterObject(Object* object) { const PlatformGuard serial(PlatformLock()); Objects().erase(object); }

// The handle is only compared as an address until it is found in the registry, so a stale or
// foreign value yields null without being dereferenced. The lock covers the lookup alone: the
// caller must see to it that the object is not closed while in use.
Object* FindObject(HANDLE handle, ObjectKind kind) {
  const PlatformGuard serial(PlatformLock());
  auto it = Objects().find(static_cast<const Object*>(handle));
  if (it == Objects().end() || (*it)->Kind != kind) return nullptr;
  return const_cast<Object*>(*it);
}

bool IsObject(HANDLE handle) {
  const PlatformGuard serial(PlatformLock());
  return Objects().count(static_cast<const Object*>(handle)) != 0; }

unsigned LiveObjects() {
  const PlatformGuard serial(PlatformLock());
  return static_cast<unsigned>(Objects().size()); }

}  // namespace kelposix

KelLiveResources KelLive() {
  return {kelposix::LiveHeapBlocks(), kelposix::LiveObjects(), kelposix::LiveViews(),
          kelposix::LoadedLibraries()};
}

bool KelFaultHit(KelOp op) {
  // FaultHit indexes g_plans without a range check, so the check has to be made here.
  if (op >= KelOp::Count) return false;
  return kelposix::FaultHit(op);
}
