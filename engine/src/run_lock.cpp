#include "run_lock.h"

#include "kel/common.h"

#include "kel/setup_files.h"

#if defined(_WIN32)
#include <aclapi.h>
#include <sddl.h>
#endif

namespace {

bool IsUpperHex(WCHAR c) { return (c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F'); }

// {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}, upper-case, nothing more.
bool IsCanonicalCode(LPCWSTR code) {
  if (lstrlenW(code) != 38 || code[0] != u'{' || code[37] != u'}') return false;
  for (int i = 1; i < 37; ++i) {
    bool hyphen = i == 9 || i == 14 || i == 19 || i == 24;
    if (hyphen ? code[i] != u'-' : !IsUpperHex(code[i])) return false;
  }
  return true;
}

// "S-1-..." : the letter, then digits and hyphens only.
bool IsSidText(LPCWSTR sid) {
  if (sid[0] != u'S' || sid[1] != u'-' || sid[2] == 0) return false;
  for (int i = 2; sid[i] != 0; ++i) {
    if (!(sid[i] >= u'0' && sid[i] <= u'9') && sid[i] != u'-') return false;
  }
  return true;
}

// Appends `text` at *at of `name` (`room` characters); false when it does
// not fit with the terminator.
bool Append(WCHAR* name, int room, int* at, LPCWSTR text) {
  for (; *text != 0; ++text) {
    if (*at + 1 >= room) return false;
    name[(*at)++] = *text;
  }
  name[*at] = 0;
  return true;
}

#if defined(_WIN32)

constexpr int LockNameChars = RunLockNameChars;

// The text of the SID of the user this process runs as, into `sid` (`room`
// characters).
DWORD CurrentUserSid(WCHAR* sid, int room) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return FailedCallCode(ERROR_ACCESS_DENIED);
  DWORD result = ERROR_SUCCESS;
  // A TOKEN_USER and the SID behind it: a SID is at most 68 bytes.
  alignas(8) BYTE user[sizeof(TOKEN_USER) + 128];
  DWORD size = 0;
  if (!GetTokenInformation(token, TokenUser, user, sizeof user, &size)) result = FailedCallCode(ERROR_ACCESS_DENIED);
  LPWSTR text = nullptr;
  if (result == ERROR_SUCCESS && !ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user)->User.Sid, &text)) {
    result = FailedCallCode(ERROR_INVALID_DATA);
    text = nullptr;
  }
  if (result == ERROR_SUCCESS && lstrlenW(text) >= room) result = ERROR_INSUFFICIENT_BUFFER;
  if (result == ERROR_SUCCESS) lstrcpynW(sid, text, room);
  if (text != nullptr) LocalFree(text);
  CloseHandle(token);
  return result;
}

#endif

}  // namespace

DWORD FormatRunLockName(LPCWSTR code, LPCWSTR userSid, WCHAR* name, int room) {
  if (room > 0) name[0] = 0;
  if (!IsCanonicalCode(code) || (userSid != nullptr && !IsSidText(userSid))) return ERROR_INVALID_PARAMETER;
  int at = 0;
  bool fits = Append(name, room, &at, userSid == nullptr ? KEL_W("Global\\Kel-Setup-") : KEL_W("Local\\Kel-Setup-")) &&
              Append(name, room, &at, code);
  if (fits && userSid != nullptr) fits = Append(name, room, &at, KEL_W("-")) && Append(name, room, &at, userSid);
  if (!fits) {
    if (room > 0) name[0] = 0;
    return ERROR_FILENAME_EXCED_RANGE;
  }
  return ERROR_SUCCESS;
}

#if defined(_WIN32)

namespace {

const WCHAR kHandoverSuffix[] = L"-Handover";

// The access list of the lock and its hand-over mark: the system and the
// administrators for a per-machine product (its setups run elevated), the
// system and the user for a per-user one; nobody else may open them, so
// that no other user's program can hold them or wait on them. The owner
// is the creator's.
DWORD BeginLockSecurity(const ProductInfo& product, LPCWSTR sid, SECURITY_ATTRIBUTES* security) {
  security->nLength = sizeof *security;
  security->lpSecurityDescriptor = nullptr;
  security->bInheritHandle = FALSE;
  WCHAR text[LockNameChars];
  int at = 0;
  bool fits = Append(text, LockNameChars, &at, L"D:P(A;;GA;;;SY)(A;;GA;;;") &&
              Append(text, LockNameChars, &at, product.PerUser ? sid : L"BA") && Append(text, LockNameChars, &at, L")");
  if (!fits) return ERROR_FILENAME_EXCED_RANGE;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(text, SDDL_REVISION_1, &descriptor, nullptr)) {
    return FailedCallCode(ERROR_INVALID_PARAMETER);
  }
  security->lpSecurityDescriptor = descriptor;
  return ERROR_SUCCESS;
}

// Whether the object `handle` names (opened with READ_CONTROL) was made by
// a run of ours: its owner is the system, the administrators, or the user
// this process runs as or the owner its token gives what it makes. Another
// user's program that took the name first owns it under its own name.
bool OwnedByUs(HANDLE handle) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetSecurityInfo(handle, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                      &descriptor) != ERROR_SUCCESS) {
    return false;
  }
  bool ours = owner != nullptr && (IsWellKnownSid(owner, WinLocalSystemSid) ||
                                   IsWellKnownSid(owner, WinBuiltinAdministratorsSid));
  HANDLE token = nullptr;
  if (!ours && owner != nullptr && OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
    // A TOKEN_USER or TOKEN_OWNER and the SID behind it: a SID is at most 68 bytes.
    alignas(8) BYTE buffer[sizeof(TOKEN_USER) + 128];
    DWORD size = 0;
    if (GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size)) {
      ours = EqualSid(owner, reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid) != FALSE;
    }
    if (!ours && GetTokenInformation(token, TokenOwner, buffer, sizeof buffer, &size)) {
      ours = EqualSid(owner, reinterpret_cast<TOKEN_OWNER*>(buffer)->Owner) != FALSE;
    }
    CloseHandle(token);
  }
  LocalFree(descriptor);
  return ours;
}

// <lock name>-Handover into `out` (LockNameChars).
bool HandoverName(LPCWSTR lockName, WCHAR* out) {
  int at = 0;
  out[0] = 0;
  return Append(out, LockNameChars, &at, lockName) && Append(out, LockNameChars, &at, kHandoverSuffix);
}

// Whether an uninstaller is handing the lock to its copy: the mark it made
// stands, made by a run of ours (a mark of that name that this process
// cannot open, or another user's, is none of ours and is passed over).
bool HandoverPending(LPCWSTR lockName, HANDLE* mark) {
  *mark = nullptr;
  WCHAR name[LockNameChars];
  if (!HandoverName(lockName, name)) return false;
  HANDLE event = OpenEventW(SYNCHRONIZE | READ_CONTROL, FALSE, name);
  if (event == nullptr) return false;
  // Set once the copy holds the lock: the hand-over is over.
  if (!OwnedByUs(event) || WaitForSingleObject(event, 0) != WAIT_TIMEOUT) {
    CloseHandle(event);
    return false;
  }
  *mark = event;
  return true;
}

// Another run holds what `object` becomes signaled for. At UiLevel::Full
// the window waits for it (1223 when the user cancels); the other levels
// ask no question: a script learns it at once, by the code the Windows
// installer gives in this case (1618).
DWORD WaitForOtherRun(const ProductInfo& product, UiLevel level, EngineLog* log, HANDLE object, bool* abandoned) {
  *abandoned = false;
  if (level != UiLevel::Full) {
    NoteFailure(log, KEL_W("another installation of this product is running:"), product.Name);
    return ERROR_INSTALL_ALREADY_RUNNING;
  }
  DWORD result = WaitInWindow(product, object, abandoned);
  if (result == ERROR_CANCELLED) LogLine(log, KEL_W("cancelled while waiting: nothing done\n"));
  return result;
}

}  // namespace

#endif

DWORD TakeRunLock(const ProductInfo& product, UiLevel level, EngineLog* log, RunLock* lock, HANDLE heir) {
  lock->Mutex = nullptr;
  lock->Name[0] = 0;
  // A files-only package names no product: there is nothing of one to guard.
  if (product.Code[0] == 0) return ERROR_SUCCESS;
#if defined(_WIN32)
  WCHAR sid[LockNameChars] = {0};
  WCHAR* name = lock->Name;
  DWORD result = product.PerUser ? CurrentUserSid(sid, LockNameChars) : ERROR_SUCCESS;
  if (result == ERROR_SUCCESS) {
    result = FormatRunLockName(product.Code, product.PerUser ? sid : nullptr, name, LockNameChars);
  }
  SECURITY_ATTRIBUTES security = {sizeof security, nullptr, FALSE};
  if (result == ERROR_SUCCESS) result = BeginLockSecurity(product, sid, &security);
  HANDLE mutex = nullptr;
  bool existed = false;
  if (result == ERROR_SUCCESS) {
    mutex = CreateMutexW(&security, FALSE, name);
    existed = GetLastError() == ERROR_ALREADY_EXISTS;
    if (mutex == nullptr) result = FailedCallCode(ERROR_ACCESS_DENIED);
  }
  // The name taken by what this setup cannot open or did not make: no run
  // of ours will ever release it, so waiting would never end.
  bool foreign = mutex != nullptr && existed && !OwnedByUs(mutex);
  if (foreign || (mutex == nullptr && name[0] != 0 && (result == ERROR_ACCESS_DENIED || result == ERROR_INVALID_HANDLE))) {
    if (foreign) result = ERROR_ACCESS_DENIED;
    LogLine(log, KEL_W("refused: another program has taken the name of this product's run lock, %s (error %u): "
                       "nothing done\n"), name, result);
    NoteFailure(log, KEL_W("another program holds the run lock of this product and does not let this setup take it:"),
                name);
  }
  DWORD waited = WAIT_FAILED;
  for (bool again = true; result == ERROR_SUCCESS && again;) {
    again = false;
    waited = WaitForSingleObject(mutex, 0);
    if (waited == WAIT_FAILED) result = FailedCallCode(ERROR_INVALID_HANDLE);
    if (result == ERROR_SUCCESS && waited == WAIT_TIMEOUT) {
      LogLine(log, KEL_W("another installation of %s is running (it holds %s)\n"), product.Code, name);
      bool abandoned = false;
      result = WaitForOtherRun(product, level, log, mutex, &abandoned);
      waited = abandoned ? WAIT_ABANDONED : WAIT_OBJECT_0;
      if (result == ERROR_SUCCESS) LogLine(log, KEL_W("the other installation has ended: going on\n"));
    }
    // Free, but an uninstaller is handing it to its copy, which takes it
    // next: that run is not over. Once the copy holds it, this run waits
    // for the copy as for any other.
    HANDLE mark = nullptr;
    if (result == ERROR_SUCCESS && heir == nullptr && HandoverPending(name, &mark)) {
      ReleaseMutex(mutex);
      LogLine(log, KEL_W("another installation of %s is running (an uninstaller hands %s to its copy)\n"),
              product.Code, name);
      bool abandoned = false;
      result = WaitForOtherRun(product, level, log, mark, &abandoned);
      again = result == ERROR_SUCCESS;
      CloseHandle(mark);
    }
  }
  if (result == ERROR_SUCCESS && heir != nullptr) {
    // The hand-over is over: a run waiting for it goes on to wait for this one.
    if (SetEvent(heir)) {
      CloseHandle(heir);
      LogLine(log, KEL_W("run lock taken over from the uninstaller\n"));
    }
  }
  if (result == ERROR_SUCCESS && waited == WAIT_ABANDONED) {
    LogLine(log, KEL_W("the run before this one ended without finishing (it was killed?)\n"));
  }
  if (result == ERROR_SUCCESS) {
    lock->Mutex = mutex;
    LogLine(log, KEL_W("run lock: %s\n"), name);
  } else {
    if (result != ERROR_INSTALL_ALREADY_RUNNING && result != ERROR_CANCELLED) {
      LogResult(log, KEL_W("taking the run lock of"), product.Code, result);
    }
    if (mutex != nullptr) CloseHandle(mutex);
    name[0] = 0;
  }
  EndFolderSecurity(&security);
  return result;
#else
  static_cast<void>(level);
  static_cast<void>(heir);
  LogLine(log, KEL_W("run lock: none on this system\n"));
  return ERROR_SUCCESS;
#endif
}

DWORD BeginRunLockHandover(const ProductInfo& product, const RunLock& lock, HANDLE* mark) {
  *mark = nullptr;
  if (lock.Mutex == nullptr) return ERROR_SUCCESS;
#if defined(_WIN32)
  WCHAR sid[LockNameChars] = {0};
  WCHAR name[LockNameChars];
  DWORD result = product.PerUser ? CurrentUserSid(sid, LockNameChars) : ERROR_SUCCESS;
  if (result == ERROR_SUCCESS && !HandoverName(lock.Name, name)) result = ERROR_FILENAME_EXCED_RANGE;
  SECURITY_ATTRIBUTES security = {sizeof security, nullptr, FALSE};
  if (result == ERROR_SUCCESS) result = BeginLockSecurity(product, sid, &security);
  if (result == ERROR_SUCCESS) {
    // Inherited by the copy, so that it stands until the copy holds the lock.
    security.bInheritHandle = TRUE;
    *mark = CreateEventW(&security, TRUE, FALSE, name);
    if (*mark == nullptr) result = FailedCallCode(ERROR_ACCESS_DENIED);
  }
  EndFolderSecurity(&security);
  return result;
#else
  static_cast<void>(product);
  return ERROR_CALL_NOT_IMPLEMENTED;
#endif
}

void ReleaseRunLock(RunLock* lock) {
  lock->Name[0] = 0;
  if (lock->Mutex == nullptr) return;
#if defined(_WIN32)
  ReleaseMutex(lock->Mutex);
  CloseHandle(lock->Mutex);
#endif
  lock->Mutex = nullptr;
}
