// The package's "platform" part (kel/package_parts.h): the architecture a
// package is built for and the oldest Windows it runs on, which an engine
// checks before it writes anything. kelpack writes it for a package that
// asks for more than the defaults (x86, any Windows); a package without it
// is such a package.
//
// Text, ASCII, each line ending in a line feed:
//   kel-platform 1
//   architecture = x64
//   minimum-windows = 10.0.19041
// The first line names the format's version; a reader refuses a version it
// does not know. Then each key at most once, in this order, either left out
// for its default, spelled exactly so (one space either side of '='): a
// text that one reader takes and another reads otherwise is not signed for.
#pragma once

#include "kel/package_parts.h"
#include "kel/platform.h"

constexpr char PlatformPartName[] = "platform";
constexpr DWORD PlatformPartVersion = 1;

// IMAGE_FILE_MACHINE_* values, as IsWow64Process2 reports the system's.
constexpr WORD MachineX86 = 0x014C;
constexpr WORD MachineX64 = 0x8664;
constexpr WORD MachineArm64 = 0xAA64;

struct WindowsVersion {
  DWORD Major;
  DWORD Minor;
  DWORD Build;
};

struct PlatformRequirements {
  WORD Machine;            // MachineX86 (the default), MachineX64 or MachineArm64
  WindowsVersion Minimum;  // 0.0.0: any Windows
};

// The defaults: x86, any Windows.
PlatformRequirements DefaultPlatform();

// Whether a package for `machine` is a 64-bit program's: its default folder
// is the native Program Files and its registry work the 64-bit view.
bool IsMachine64(WORD machine);

// "x86", "x64", "arm64" for the machines above; null for any other.
const char* ArchitectureName(WORD machine);
// The machine of such a name (exactly, lower case); false for any other.
bool ParseArchitecture(const char* text, DWORD bytes, WORD* machine);

// "10.0" or "10.0.19041": two or three decimal numbers without sign or
// leading zeros, major and minor at most 255, the build at most 999999999.
// False for anything else, *version untouched.
bool ParseWindowsVersion(const char* text, DWORD bytes, WindowsVersion* version);

// Negative, 0 or positive as `a` is older than, the same as or newer than `b`.
int CompareWindowsVersions(const WindowsVersion& a, const WindowsVersion& b);

// The part's text parsed as above. 0; 13 for anything else (nothing set).
DWORD ParsePlatformPart(const BYTE* text, DWORD size, PlatformRequirements* requirements);

// The part's text for `requirements` into `text` (`room` bytes, no
// terminator), *length its length; a key at its default is left out. 0; 87
// for a machine that has no name or a version that would not read back;
// 122 when it does not fit. No text is longer than PlatformPartChars.
constexpr DWORD PlatformPartChars = 96;
DWORD FormatPlatformPart(const PlatformRequirements& requirements, char* text, DWORD room, DWORD* length);

// The package's requirements: its platform part parsed, or the defaults
// when it has none (parts null included). 0 or 13.
DWORD ReadPlatformRequirements(const PackageParts* parts, PlatformRequirements* requirements);

// What the system is: its own (native) machine, and its version as
// RtlGetVersion gives it (0.0.0 when it cannot be had).
struct SystemPlatform {
  WORD NativeMachine;
  WindowsVersion Version;
};

// The running system, asked without the manifest-bound GetVersionEx:
// IsWow64Process2 where kernel32 has it, else IsWow64Process (a 32-bit
// process under WOW64 runs on x64), else x86; ntdll's RtlGetVersion. Each is
// bound at run time since none is everywhere. The host build has none of
// them and stands for 32-bit x86 Windows of unknown version.
SystemPlatform QuerySystemPlatform();

// The build from which Windows on arm64 runs x64 programs (Windows 11).
constexpr DWORD Arm64RunsX64FromBuild = 22000;

// Whether a package of `requirements` runs on `system`: 0; 1633
// (ERROR_INSTALL_PLATFORM_UNSUPPORTED) for an architecture the system cannot
// run (x64 on 32-bit Windows, arm64 anywhere but on arm64, x64 on arm64
// before Windows 11, which brought its emulation); 1150
// (ERROR_OLD_WIN_VERSION) for a system older than the minimum. A version
// that could not be had does not refuse.
DWORD CheckPlatform(const PlatformRequirements& requirements, const SystemPlatform& system);
