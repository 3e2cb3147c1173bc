// The sample engine's reading of its command line.
#pragma once

#include "kel/manifest.h"
#include "kel/platform.h"

// Room for one path option's value, terminator included.
constexpr DWORD EnginePathChars = 1024;

// Room for the unknown option that a refusal names, terminator included; a
// longer word is cut.
constexpr DWORD EngineWordChars = 64;

// The separator of the paths the engine joins (kel/manifest.h).
constexpr WCHAR EnginePathSeparator = ManifestPathSeparator;

// The entry point the Loader calls (exported as "_KelRunInstallerW@8").
extern "C" DWORD WINAPI KelRunInstallerW(LPCWSTR commandLine, DWORD reserved);

// Whether `path` is absolute: a drive and a separator, or a UNC path, on
// Windows; a leading '/' on the host.
bool IsAbsolutePath(const WCHAR* path);

struct EngineOptions {
  WCHAR SetupPath[EnginePathChars];  // the last /d:, empty when none
  WCHAR TargetPath[EnginePathChars]; // /target: or /D=, without trailing separators
  WCHAR LogPath[EnginePathChars];    // /log:, empty when none
  BOOL HasExitCode;                  // /exitcode: was given
  DWORD ExitCode;
  BOOL Quiet;                        // /quiet or /S: no window at all
  BOOL Passive;                      // /passive: progress only, no message
  BOOL Uninstall;                    // /uninstall: remove the installed product
  // /kel-parent:N, given only by an uninstaller to the copy it starts: the
  // inherited handle of the uninstaller's process, decimal.
  BOOL HasParent;
  DWORD Parent;
  // /kel-registry64, given only by a 64-bit program's registration to its
  // uninstaller and by that to its copy: the entry is in the registry's
  // 64-bit view.
  BOOL Registry64;
  // The setup has a trailer, and the line does not hold it where the Loader
  // puts it: no word of the line was taken (the result is 87).
  BOOL TrailerMisplaced;
  BOOL Help;                         // /? or /help: the usage, nothing installed
  BOOL Force;                        // /force: an older version may replace a newer one
  BOOL Run;                          // /run: start the package's program after /quiet or /passive too
  // The first word that looks like one of these options (it starts with '/')
  // and is none of them, cut to fit; empty when there is none.
  WCHAR UnknownOption[EngineWordChars];
};

// Splits the command line at spaces; a double quotation mark starts or ends a
// quoted run, in which spaces belong to the token, and is itself dropped from
// an option's value. Options are recognised case-insensitively by their
// prefix, flags (/quiet, /S, /?, ...) as whole words; a later occurrence
// replaces an earlier one. /D=<folder> is /target: as other setups spell it:
// it ends its field (the "Arguments" or the user's words), and its value is
// the rest of that field, spaces included, with no quotation marks needed
// (any are dropped; the word may also be quoted whole, "/D=C:\a b").
// A word `--` ends the options of its field: what follows it is for other
// components. A word that does not start with '/' is ignored (another
// component's, a user's); one that does and is no option of these is noted
// in UnknownOption and otherwise ignored, so that an engine with options of
// its own can read the same line (the sample engine refuses it). The Loader's closing
// ` /d:"<path>"` is taken from the end of the line before anything is split,
// so it names the setup whatever quotation marks the fields before it hold.
//
// The trailer is data, never options: it lies outside the package's
// signature, and anyone on the way can rewrite it. `arguments` and `trailer`
// are the setup's "Arguments" and trailer text as the Loader read them (null:
// none). With a trailer, the line must begin as the Loader composes it,
// `arguments`, a space, `trailer`, a space, and only the "Arguments" field and
// what follows the trailer field (the user's arguments) are read; a line that
// holds the trailer anywhere else gives no options at all (TrailerMisplaced,
// 87). Without a trailer, a line that begins with `arguments` and a space is
// read as that field and the rest; any other line is read whole.
//
// 0, or 87 for an empty or malformed /exitcode: value, a path value that does
// not fit (the value is then left empty), an empty /log: value, an empty or
// relative /target: or /D=, or a misplaced trailer. *options is filled as far as it
// was read.
DWORD ParseEngineOptions(LPCWSTR commandLine, LPCWSTR arguments, LPCWSTR trailer,
                         EngineOptions* options);

// The setup that the line's closing /d:"<path>" names (the Loader's own),
// into `path` (EnginePathChars); empty when the line has none or the path
// does not fit.
void FindLoaderSetupPath(LPCWSTR commandLine, WCHAR* path);

// ParseEngineOptions for a line the Loader composed: the setup that its
// closing /d: names is held (HoldSetupFile) and its "Arguments" and trailer
// are read again by the Loader's own readers, the trailer through the hold.
// When the setup cannot be held (it is not the running image, or no longer
// opens: the installation then refuses in any case), the trailer is read by
// path, as the Loader read it. A line without the Loader's /d: holds no
// trailer and is read whole. *trailer (may be null) receives the trailer
// text for the caller to release (HeapRelease), or null when there is none.
// ParseEngineOptions's result, or 8 when memory is short.
DWORD ReadEngineOptions(LPCWSTR commandLine, EngineOptions* options, WCHAR** trailer);

// ---- The trailer's fields -------------------------------------------------------

// Room for a field's key, terminator included.
constexpr DWORD TrailerKeyChars = 65;

struct TrailerField {
  const WCHAR* Key;
  const WCHAR* Value;
};

// The trailer's `key=value` words, split as the command line is (spaces, and
// quotation marks around runs that hold spaces, dropped). A key is 1 to 64
// ASCII letters, digits, '_', '-' or '.'; any other word is not a field and is
// passed over. A key given again (compared without regard to ASCII case)
// replaces the earlier value in its place. Zero-filled when empty.
struct TrailerFields {
  WCHAR* Text;          // the pool the keys and values point into
  TrailerField* Fields;
  DWORD Count;
};

// 0 or 8; null or empty text gives no fields. The caller releases *fields
// with ReleaseTrailerFields, on every path.
DWORD ParseTrailerFields(LPCWSTR trailer, TrailerFields* fields);
void ReleaseTrailerFields(TrailerFields* fields);

// The value of `key` (ASCII case ignored), or null.
LPCWSTR FindTrailerField(const TrailerFields& fields, LPCWSTR key);
