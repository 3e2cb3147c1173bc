#include "run_lock.h"

#include "kel/common.h"

#if defined(_WIN32)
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

constexpr int LockNameChars = 256;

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

DWORD TakeRunLock(const ProductInfo& product, UiLevel level, EngineLog* log, RunLock* lock) {
  lock->Mutex = nullptr;
  // A files-only package names no product: there is nothing of one to guard.
  if (product.Code[0] == 0) return ERROR_SUCCESS;
#if defined(_WIN32)
  WCHAR sid[LockNameChars];
  WCHAR name[LockNameChars];
  DWORD result = product.PerUser ? CurrentUserSid(sid, LockNameChars) : ERROR_SUCCESS;
  if (result == ERROR_SUCCESS) {
    result = FormatRunLockName(product.Code, product.PerUser ? sid : nullptr, name, LockNameChars);
  }
  HANDLE mutex = nullptr;
  if (result == ERROR_SUCCESS) {
    mutex = CreateMutexW(nullptr, FALSE, name);
    if (mutex == nullptr) result = FailedCallCode(ERROR_ACCESS_DENIED);
  }
  DWORD waited = WAIT_FAILED;
  if (result == ERROR_SUCCESS) {
    waited = WaitForSingleObject(mutex, 0);
    if (waited == WAIT_FAILED) result = FailedCallCode(ERROR_INVALID_HANDLE);
  }
  if (result == ERROR_SUCCESS && waited == WAIT_TIMEOUT) {
    LogLine(log, KEL_W("another installation of %s is running (it holds %s)\n"), product.Code, name);
    if (level != UiLevel::Full) {
      // Nobody to wait for: a script learns it at once, by the code the
      // Windows installer gives in this case.
      result = ERROR_INSTALL_ALREADY_RUNNING;
      NoteFailure(log, KEL_W("another installation of this product is running:"), product.Name);
    } else {
      bool abandoned = false;
      result = WaitInWindow(product, mutex, &abandoned);
      waited = abandoned ? WAIT_ABANDONED : WAIT_OBJECT_0;
      if (result == ERROR_CANCELLED) LogLine(log, KEL_W("cancelled while waiting: nothing done\n"));
      if (result == ERROR_SUCCESS) LogLine(log, KEL_W("the other installation has ended: going on\n"));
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
  }
  return result;
#else
  static_cast<void>(level);
  LogLine(log, KEL_W("run lock: none on this system\n"));
  return ERROR_SUCCESS;
#endif
}

void ReleaseRunLock(RunLock* lock) {
  if (lock->Mutex == nullptr) return;
#if defined(_WIN32)
  ReleaseMutex(lock->Mutex);
  CloseHandle(lock->Mutex);
#endif
  lock->Mutex = nullptr;
}
