// How the harness holds an engine at the moment the Loader calls it: two
// named events of the setup's process, "called" (set by the engine) and
// "go" (set by the harness once it has done what it waits for). The harness
// creates them before the process runs; an engine that finds no "called"
// event runs on at once. The process id in the names keeps parallel runs apart.
#pragma once

#include "kel/platform.h"

constexpr DWORD EngineCallGateNameChars = 64;

// Long enough for the harness to try its swap, short of CTest's timeout.
constexpr DWORD EngineCallGateTimeout = 60000;

inline void FormatEngineCalledEventName(WCHAR* name, DWORD processId) {
  wsprintfW(name, L"kel-e2e-engine-called-%lu", processId);
}

inline void FormatEngineGoEventName(WCHAR* name, DWORD processId) {
  wsprintfW(name, L"kel-e2e-engine-go-%lu", processId);
}
