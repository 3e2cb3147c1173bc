// The package's steps beyond its files: shortcuts, registry values, file
// types and folders added to PATH. `kelpack build` writes them from the
// project file as the package part named "steps"; an engine reads the part
// before it installs anything and plans one operation per step. The part lies
// inside the signed image as the manifest does, but a reader still trusts
// none of it: every field is checked here, once, for kelpack's `verify` and
// `inspect` and for every engine alike.
//
// Layout: UTF-8 text, lines ending in a single line feed, fields separated by
// one tab; no other control character anywhere.
//   line 1:  KEL-STEPS 1
//   then one line per step (kelpack writes them kind by kind, each kind in
//   the project file's order):
//     shortcut\t<location>\t<folder>\t<name>\t<target>\t<arguments>\t<working-folder>\t<icon>\t<icon-index>\t<description>\t<app-id>
//     registry\t<root>\t<type>\t<uninstall>\t<key>\t<name>\t<value>...
//     file-type\t<prog-id>\t<description>\t<icon>\t<icon-index>\t<command>\t<extension>...
//     path\t<folder>
//   <location>      start-menu | desktop | startup
//   <folder>        the folder under the start menu's Programs, a single safe
//                   name or placeholders that expand to one ("{product-name}");
//                   empty: the shortcut stands in Programs itself (and always
//                   for the desktop and startup)
//   <name>          the shortcut's file name without ".lnk", a single safe name
//   <target>, <icon> (shortcut and file type): a payload path as the manifest
//                   holds it (kel/manifest.h); the icon may be empty: the
//                   shortcut's target's own, a file type's none
//   <icon-index>    decimal, 0 to 65535
//   <arguments>, <working-folder>, <description>, <app-id>, <command>, <key>,
//   a string value: text with placeholders (below); <working-folder> empty:
//                   the target's folder; <app-id> empty: none
//   <root>          HKCU | HKLM, the package's scope deciding which an engine
//                   may write (kelpack refuses HKLM for a per-user package)
//   <type>          string | expand-string | dword | qword | multi-string | binary
//   <uninstall>     remove | keep: whether the uninstaller takes the value
//   <key>           a key below the root: names separated by '\', none empty
//   <name>          the value's name; empty: the key's default value
//   <value>         exactly one field, except for multi-string, whose items
//                   are one field each (none or more): a number decimal
//                   (dword below 2^32), binary as pairs of hexadecimal digits
//                   (none or more)
//   <prog-id>       letters, digits, '.', '-' and '_', 1 to 100 characters,
//                   not starting with a digit or '.'
//   <extension>     one or more, each '.' and 1 to 32 letters, digits, '-' or '_'
//   <folder> (path) a payload folder's path, or empty for the installation
//                   folder itself
// Placeholders: "{app}" the installation folder, "{product-name}",
// "{product-version}", "{company}". A brace group of only lower-case letters
// and hyphens must be one of these; any other brace text (a GUID, "%1") is
// kept as it stands, so a registry value may hold a class id literally.
// At most StepsLimit steps, each field at most StepFieldLimit bytes.
#pragma once

#include "kel/common.h"
#include "kel/platform.h"

#include <stdint.h>

// The name of the package part that holds the text.
#define KEL_STEPS_PART "steps"

constexpr DWORD StepsVersion = 1;
constexpr DWORD StepsLimit = 1024;
constexpr DWORD StepFieldLimit = 2048;
constexpr DWORD StepIconIndexLimit = 65535;
constexpr DWORD StepProgIdLimit = 100;
constexpr DWORD StepExtensionLimit = 32;

// A field of the text; points into it, not NUL-terminated. A list (a
// multi-string's items, a file type's extensions) is its fields with the
// tabs between them.
struct StepText {
  const char* Data;
  DWORD Bytes;
};

// A decimal without sign or leading zeros, at most `limit`: the one form of
// a number in a steps description and in the record lines made from it.
bool StepDecimal(StepText field, uint64_t limit, uint64_t* value);

enum class StepKind : DWORD { Shortcut, Registry, FileType, PathEntry };
enum class ShortcutLocation : DWORD { StartMenu, Desktop, Startup };
enum class StepRoot : DWORD { CurrentUser, LocalMachine };
enum class StepValueType : DWORD { String, ExpandString, Dword, Qword, MultiString, Binary };

struct ShortcutStep {
  ShortcutLocation Location;
  StepText Folder;
  StepText Name;
  StepText Target;
  StepText Arguments;
  StepText WorkingFolder;
  StepText Icon;
  DWORD IconIndex;
  StepText Description;
  StepText AppId;
};

struct RegistryStep {
  StepRoot Root;
  StepValueType Type;
  bool RemoveAtUninstall;
  StepText Key;
  StepText Name;
  StepText Value;      // the list of items for multi-string
  DWORD ItemCount;     // multi-string: its items; else 1
  uint64_t Number;     // dword, qword
};

struct FileTypeStep {
  StepText ProgId;
  StepText Description;
  StepText Icon;
  DWORD IconIndex;
  StepText Command;
  StepText Extensions;  // the list
  DWORD ExtensionCount;
};

struct PathStep {
  StepText Folder;
};

struct PackageStep {
  StepKind Kind;
  DWORD Line;  // 1-based, the header being line 1
  ShortcutStep Shortcut;
  RegistryStep Registry;
  FileTypeStep FileType;
  PathStep Path;
};

// The words of the text, for writers and for messages.
const char* StepKindWord(StepKind kind);
const char* ShortcutLocationWord(ShortcutLocation location);
const char* StepRootWord(StepRoot root);
const char* StepValueTypeWord(StepValueType type);

// Called once per step, in order; a non-zero result stops the walk and
// becomes ParsePackageSteps's result.
typedef DWORD (*StepVisitor)(void* context, const PackageStep* step);

// Checks the whole text first (header, every line's kind and fields, every
// path, name and placeholder), then visits the steps. 0; ERROR_INVALID_DATA
// for a text that breaks any rule above (nothing is visited then), with the
// 1-based line at fault in *badLine when it is not null (0 when the whole
// text is at fault: too many steps); 87 for a null text with a non-zero size
// or a null visitor; or the visitor's first non-zero result.
DWORD ParsePackageSteps(const BYTE* text, DWORD size, StepVisitor visitor, void* context,
                        DWORD* badLine = nullptr);

// The rules of a file type's ProgID and of each of its extensions, as the
// parser applies them.
bool IsStepProgId(StepText text);
bool IsStepExtension(StepText text);

// The `index`-th field of a list (0-based) into *item. False past the end.
// An empty list reads as one empty item: a list's count (ItemCount,
// ExtensionCount) says how many there are.
bool StepListItem(StepText list, DWORD index, StepText* item);

// The bytes of a binary value's hexadecimal text into `out` (`room` bytes);
// *bytes their count. 0; 13 for text that is not pairs of hexadecimal digits;
// 122 when they do not fit.
DWORD DecodeStepBinary(StepText hex, BYTE* out, DWORD room, DWORD* bytes);

// What the placeholders stand for, as NUL-terminated UTF-8; a null member
// stands for an empty text.
struct StepPlaceholders {
  const char* App;
  const char* ProductName;
  const char* ProductVersion;
  const char* Company;
};

// `text` with every placeholder replaced, into `out` (`room` bytes, the
// terminator included); *length (may be null) the bytes written without it.
// A null `values` only checks the text (out, room and length are then
// unused). 0; 13 for an unknown placeholder; 122 when the result does not
// fit (out then holds an empty text).
DWORD ExpandStepText(StepText text, const StepPlaceholders* values, char* out, DWORD room, DWORD* length);
