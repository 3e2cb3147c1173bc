// The sample engine's reading of its command line.
#pragma once

#include "kel/manifest.h"
#include "kel/platform.h"

// Room for one path option's value, terminator included.
constexpr DWORD EnginePathChars = 1024;

// The separator of the paths the engine joins (kel/manifest.h).
constexpr WCHAR EnginePathSeparator = ManifestPathSeparator;

// The entry point the Loader calls (exported as "_KelRunInstallerW@8").
extern "C" DWORD WINAPI KelRunInstallerW(LPCWSTR commandLine, DWORD reserved);

// Whether `path` is absolute: a drive and a separator, or a UNC path, on
// Windows; a leading '/' on the host.
bool IsAbsolutePath(const WCHAR* path);

struct EngineOptions {
  WCHAR SetupPath[EnginePathChars];  // the last /d:, empty when none
  WCHAR TargetPath[EnginePathChars]; // /target:, without trailing separators
  WCHAR LogPath[EnginePathChars];    // /log:, empty when none
  BOOL HasExitCode;                  // /exitcode: was given
  DWORD ExitCode;
  BOOL Quiet;                        // /quiet: no window at all
  BOOL Passive;                      // /passive: progress only, no message
  BOOL Uninstall;                    // /uninstall: remove the installed product
  // /kel-parent:N, given only by an uninstaller to the copy it starts: the
  // inherited handle of the uninstaller's process, decimal.
  BOOL HasParent;
  DWORD Parent;
};

// Splits the command line at spaces; a double quotation mark starts or ends a
// quoted run, in which spaces belong to the token, and is itself dropped from
// an option's value. Options are recognised case-insensitively by their
// prefix; every other token (another engine's option, a user's word) is
// ignored. A later occurrence replaces an earlier one. The Loader's closing
// ` /d:"<path>"` is taken from the end of the line before anything is split,
// so it names the setup whatever quotation marks the fields before it hold.
// 0, or 87 for an empty or malformed /exitcode: value, a path value that does
// not fit (the value is then left empty), an empty /log: value, or an empty
// or relative /target:. *options is filled as far as it was read.
DWORD ParseEngineOptions(LPCWSTR commandLine, EngineOptions* options);
