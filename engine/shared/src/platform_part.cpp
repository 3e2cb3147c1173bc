#include "kel/platform_part.h"

#include "kel/common.h"

namespace {

const char Header[] = "kel-platform 1\n";
const char ArchitectureKey[] = "architecture = ";
const char MinimumKey[] = "minimum-windows = ";

struct NamedMachine {
  WORD Machine;
  const char* Name;
};
const NamedMachine Machines[] = {{MachineX86, "x86"}, {MachineX64, "x64"}, {MachineArm64, "arm64"}};

DWORD Length(const char* text) {
  DWORD n = 0;
  while (text[n] != 0) ++n;
  return n;
}

bool StartsWith(const BYTE* text, DWORD size, const char* prefix) {
  DWORD n = Length(prefix);
  return size >= n && CompareBytes(text, prefix, n) == 0;
}

// A decimal number of at most `digits` digits, no sign, no leading zero.
bool ParseNumber(const char* text, DWORD bytes, DWORD digits, DWORD* value) {
  if (bytes == 0 || bytes > digits || (text[0] == '0' && bytes > 1)) return false;
  DWORD v = 0;
  for (DWORD i = 0; i < bytes; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    v = v * 10 + static_cast<DWORD>(text[i] - '0');
  }
  *value = v;
  return true;
}

// Appends `text` at *at: false when it does not fit in `room`.
bool Put(char* out, DWORD room, DWORD* at, const char* text) {
  DWORD n = Length(text);
  if (room - *at < n) return false;
  CopyBytes(out + *at, text, n);
  *at += n;
  return true;
}

bool PutNumber(char* out, DWORD room, DWORD* at, DWORD value) {
  char digits[12];
  int count = 11;
  digits[count] = 0;
  do {
    digits[--count] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  return Put(out, room, at, digits + count);
}

DWORD Dots(const char* text, DWORD bytes) {
  DWORD dots = 0;
  for (DWORD i = 0; i < bytes; ++i) dots += text[i] == '.' ? 1 : 0;
  return dots;
}

bool IsAnyWindows(const WindowsVersion& v) { return v.Major == 0 && v.Minor == 0 && v.Build == 0; }

// The line at `position` (without its line feed) if it starts with `key`:
// its value. False when the text has no such line there.
bool TakeLine(const BYTE* text, DWORD size, DWORD* position, const char* key, const char** value,
              DWORD* bytes) {
  if (!StartsWith(text + *position, size - *position, key)) return false;
  DWORD start = *position + Length(key);
  DWORD end = start;
  while (end < size && text[end] != '\n') ++end;
  if (end == size) return false;
  *value = reinterpret_cast<const char*>(text + start);
  *bytes = end - start;
  *position = end + 1;
  return true;
}

}  // namespace

PlatformRequirements DefaultPlatform() { return PlatformRequirements{MachineX86, {0, 0, 0}}; }

bool IsMachine64(WORD machine) { return machine == MachineX64 || machine == MachineArm64; }

const char* ArchitectureName(WORD machine) {
  for (const NamedMachine& m : Machines) {
    if (m.Machine == machine) return m.Name;
  }
  return nullptr;
}

bool ParseArchitecture(const char* text, DWORD bytes, WORD* machine) {
  for (const NamedMachine& m : Machines) {
    if (Length(m.Name) == bytes && CompareBytes(m.Name, text, bytes) == 0) {
      *machine = m.Machine;
      return true;
    }
  }
  return false;
}

bool ParseWindowsVersion(const char* text, DWORD bytes, WindowsVersion* version) {
  if (text == nullptr) return false;
  DWORD values[3] = {0, 0, 0};
  const DWORD digits[3] = {3, 3, 9};
  DWORD count = 0, start = 0;
  for (DWORD i = 0; i <= bytes; ++i) {
    if (i < bytes && text[i] != '.') continue;
    if (count == 3 || !ParseNumber(text + start, i - start, digits[count], &values[count])) return false;
    ++count;
    start = i + 1;
  }
  if (count < 2 || values[0] > 255 || values[1] > 255) return false;
  *version = WindowsVersion{values[0], values[1], values[2]};
  return true;
}

int CompareWindowsVersions(const WindowsVersion& a, const WindowsVersion& b) {
  if (a.Major != b.Major) return a.Major < b.Major ? -1 : 1;
  if (a.Minor != b.Minor) return a.Minor < b.Minor ? -1 : 1;
  if (a.Build != b.Build) return a.Build < b.Build ? -1 : 1;
  return 0;
}

DWORD ParsePlatformPart(const BYTE* text, DWORD size, PlatformRequirements* requirements) {
  if (text == nullptr || requirements == nullptr || !StartsWith(text, size, Header)) return ERROR_INVALID_DATA;
  PlatformRequirements parsed = DefaultPlatform();
  DWORD position = Length(Header);
  const char* value = nullptr;
  DWORD bytes = 0;
  // The default is said by leaving the key out, as the writer does.
  if (TakeLine(text, size, &position, ArchitectureKey, &value, &bytes) &&
      (!ParseArchitecture(value, bytes, &parsed.Machine) || parsed.Machine == MachineX86)) {
    return ERROR_INVALID_DATA;
  }
  // "0.0" would read as "any Windows" and write as nothing, "10.0.0" as
  // "10.0": not one text for one meaning.
  if (TakeLine(text, size, &position, MinimumKey, &value, &bytes) &&
      (!ParseWindowsVersion(value, bytes, &parsed.Minimum) || IsAnyWindows(parsed.Minimum) ||
       (parsed.Minimum.Build == 0 && bytes > 0 && value[bytes - 1] == '0' && value[bytes - 2] == '.' &&
        Dots(value, bytes) == 2))) {
    return ERROR_INVALID_DATA;
  }
  if (position != size) return ERROR_INVALID_DATA;
  *requirements = parsed;
  return ERROR_SUCCESS;
}

DWORD FormatPlatformPart(const PlatformRequirements& requirements, char* text, DWORD room, DWORD* length) {
  if (text == nullptr || length == nullptr) return ERROR_INVALID_PARAMETER;
  const char* name = ArchitectureName(requirements.Machine);
  const WindowsVersion& v = requirements.Minimum;
  if (name == nullptr || v.Major > 255 || v.Minor > 255 || v.Build > 999999999) return ERROR_INVALID_PARAMETER;
  DWORD at = 0;
  bool fits = Put(text, room, &at, Header);
  if (requirements.Machine != MachineX86) {
    fits = fits && Put(text, room, &at, ArchitectureKey) && Put(text, room, &at, name) && Put(text, room, &at, "\n");
  }
  if (!IsAnyWindows(v)) {
    fits = fits && Put(text, room, &at, MinimumKey) && PutNumber(text, room, &at, v.Major) &&
           Put(text, room, &at, ".") && PutNumber(text, room, &at, v.Minor);
    if (v.Build != 0) fits = fits && Put(text, room, &at, ".") && PutNumber(text, room, &at, v.Build);
    fits = fits && Put(text, room, &at, "\n");
  }
  if (!fits) return ERROR_INSUFFICIENT_BUFFER;
  *length = at;
  return ERROR_SUCCESS;
}

DWORD ReadPlatformRequirements(const PackageParts* parts, PlatformRequirements* requirements) {
  *requirements = DefaultPlatform();
  const BYTE* data = nullptr;
  DWORD size = 0;
  DWORD result = FindPackagePart(parts, PlatformPartName, &data, &size);
  if (result == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
  if (result == ERROR_SUCCESS) result = ParsePlatformPart(data, size, requirements);
  return result;
}

#if defined(_WIN32)
namespace {

typedef BOOL(WINAPI* IsWow64Process2Fn)(HANDLE process, WORD* processMachine, WORD* nativeMachine);
typedef BOOL(WINAPI* IsWow64ProcessFn)(HANDLE process, BOOL* wow64);

// RTL_OSVERSIONINFOW's layout: ntdll fills it whatever the manifest says.
struct OsVersionInfo {
  ULONG Size;
  ULONG Major;
  ULONG Minor;
  ULONG Build;
  ULONG PlatformId;
  WCHAR ServicePack[128];
};
typedef LONG(WINAPI* RtlGetVersionFn)(OsVersionInfo* info);

}  // namespace

SystemPlatform QuerySystemPlatform() {
  SystemPlatform system = {MachineX86, {0, 0, 0}};
  HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
  IsWow64Process2Fn wow64Process2 = BindProc<IsWow64Process2Fn>(kernel32, "IsWow64Process2");
  WORD processMachine = 0, nativeMachine = 0;
  BOOL wow64 = FALSE;
  if (wow64Process2 != nullptr && wow64Process2(GetCurrentProcess(), &processMachine, &nativeMachine)) {
    system.NativeMachine = nativeMachine;
  } else {
    IsWow64ProcessFn wow64Process = BindProc<IsWow64ProcessFn>(kernel32, "IsWow64Process");
    if (wow64Process != nullptr && wow64Process(GetCurrentProcess(), &wow64) && wow64) system.NativeMachine = MachineX64;
  }
  RtlGetVersionFn getVersion = BindProc<RtlGetVersionFn>(GetModuleHandleW(L"ntdll.dll"), "RtlGetVersion");
  OsVersionInfo info = {};
  info.Size = sizeof info;
  if (getVersion != nullptr && getVersion(&info) == 0) system.Version = WindowsVersion{info.Major, info.Minor, info.Build};
  return system;
}
#else
SystemPlatform QuerySystemPlatform() { return SystemPlatform{MachineX86, {0, 0, 0}}; }
#endif

DWORD CheckPlatform(const PlatformRequirements& requirements, const SystemPlatform& system) {
  bool runs = requirements.Machine == MachineX86 || requirements.Machine == system.NativeMachine ||
              (requirements.Machine == MachineX64 && system.NativeMachine == MachineArm64 &&
               CompareWindowsVersions(system.Version, WindowsVersion{10, 0, Arm64RunsX64FromBuild}) >= 0);
  if (!runs) return ERROR_INSTALL_PLATFORM_UNSUPPORTED;
  if (!IsAnyWindows(system.Version) && CompareWindowsVersions(system.Version, requirements.Minimum) < 0) {
    return ERROR_OLD_WIN_VERSION;
  }
  return ERROR_SUCCESS;
}
