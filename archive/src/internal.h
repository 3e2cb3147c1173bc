// Helpers shared by the archive sources; not part of the interface.
#pragma once

#include "kel/platform.h"

// The code of a failed platform call. A call that fails without setting a
// last error must still surface as a failure, never as success.
inline DWORD FailedCallCode(DWORD fallback) {
  DWORD code = GetLastError();
  return code != ERROR_SUCCESS ? code : fallback;
}
