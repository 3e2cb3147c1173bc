/*
 * Compares the point's name with an environment variable and, on an exact match, creates a marker
 * file and polls until it disappears.
 */
#include "test_pause.h"

#include "kel/platform.h"

#if defined(KEL_TEST_PAUSES) && defined(_WIN32)

void TestPause(const char* point) {
  WCHAR wanted[64];
  DWORD length = GetEnvironmentVariableW(L"KEL_TEST_PAUSE", wanted, 64);
  if (length == 0 || length >= 64) return;
  DWORD i = 0;
  for (; point[i] != 0 && i < length; ++i) {
    if (wanted[i] != static_cast<WCHAR>(point[i])) return;
  }
  // Both must end together: a wanted "uninstall" does not stop at "uninstall-copy".
  if (point[i] != 0 || i != length) return;
  WCHAR path[MAX_PATH + 1];
  length = GetEnvironmentVariableW(L"KEL_TEST_PAUSED", path, MAX_PATH + 1);
  if (length == 0 || length > MAX_PATH) return;
  HANDLE file = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  // Opened without sharing, so it must be closed before the test can delete it.
  CloseHandle(file);
  // A test that forgets the run does not leave it for ever.
  for (DWORD waited = 0; waited < 5u * 60u * 1000u && GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES;
       waited += 20) {
    Sleep(20);
  }
}

#else

void TestPause(const char*) {}

#endif
