// The package manifest: the first entry of a setup package's installation
// archive (.kelarch), written by `kelpack build` and read by engines. It says
// which entry id is which file of the payload, so an engine can install the
// entries that follow it without guessing.
//
// Layout: UTF-8 text, lines ending in a single line feed.
//   line 1:   KEL-MANIFEST <version>, version 1, 2 or 3
//   then one line per payload item, in the order of the archive's entries:
//     version 1:  <id>\t<size>\t<attributes>\t<path>
//     version 2:  <id>\t<size>\t<attributes>\t<sha256>\t<path>  for a file
//                 <id>\t<size>\t<attributes>\t<path>            for a folder
//     version 3:  version 2's lines, after the package's parts: each a line
//                 <id>\t<size>\t0x00000000\t<sha256>\t:<name>
//                 before the first payload item. A part is data for the
//                 engine (a description of the setup), an ordinary entry
//                 checked against its hash as a file is, and never installed.
//                 Its name is 1 to ManifestPartNameChars characters of
//                 [a-z0-9-]; no payload path can start with ':', so no
//                 path can pass for a part. At most ManifestPartLimit parts,
//                 each at most ManifestPartSizeLimit bytes, names unique.
//   <id>          entry id, "0x" and 16 hexadecimal digits
//   <size>        data size in bytes, decimal (0 for a folder)
//   <attributes>  Windows attribute bits, "0x" and 8 hexadecimal digits;
//                 FILE_ATTRIBUTE_DIRECTORY marks a folder, which has no entry
//                 (its id is 0x0000000000000000)
//   <sha256>      the SHA-256 of the file's bytes, 64 lowercase hexadecimal
//                 digits; a reader checks each file against it as it decodes
//   <path>        path relative to the installation folder, components
//                 separated by '/'
// The archive itself carries no checksum of the data; the manifest lies inside
// the signed image, so version 2's hashes carry the signature to every byte.
// Paths come from outside (a package may be hostile): a parser accepts only
// relative paths whose components are non-empty, not "." or "..", and free of
// '\\', ':', control characters and the characters Windows forbids in names.
#pragma once

#include "kel/common.h"
#include "kel/platform.h"

#include <stdint.h>

constexpr uint64_t ManifestEntryId = 0xFFFFFFFFFFFF0001ull;

// A reader takes the manifest whole into memory, so its size is bounded.
constexpr uint64_t ManifestSizeLimit = 16u << 20;

// Windows separates path components with '\'; the host build, which runs
// engines and kelpack over the POSIX platform layer, with '/'.
#if defined(_WIN32)
constexpr WCHAR ManifestPathSeparator = L'\\';
#else
constexpr WCHAR ManifestPathSeparator = u'/';
#endif

struct ManifestItem {
  uint64_t Id;
  uint64_t Size;
  DWORD Attributes;
  const char* Path;  // points into the manifest text; not NUL-terminated
  DWORD PathBytes;
  bool HasSha256;    // a file of a version-2 manifest
  BYTE Sha256[32];   // its bytes' SHA-256 when HasSha256, else zero
  bool IsPart;       // a part of a version-3 manifest: Path is its name, without the ':'
};

// A SHA-256 as a version-2 line holds it: 64 lowercase hexadecimal digits and
// a terminator.
constexpr DWORD ManifestHashChars = 64;
void FormatManifestHash(const BYTE digest[32], char text[ManifestHashChars + 1]);

// The versions this parser reads (and ManifestVersion names); a reader
// records them for the packager's check (KelEngineManifestVersions).
constexpr DWORD ManifestOldestVersion = 1;
constexpr DWORD ManifestNewestVersion = 3;
// The first version that can carry parts; a package without any is written
// in version 2, so that every engine before parts reads it.
constexpr DWORD ManifestPartsVersion = 3;

// Parts are read into memory before anything is installed: bounded.
constexpr DWORD ManifestPartLimit = 64;
constexpr DWORD ManifestPartSizeLimit = 16u << 20;
constexpr DWORD ManifestPartNameChars = 32;

// True when `name` (`bytes` long, without the ':') is a well-formed part name.
bool IsPartName(const char* name, DWORD bytes);

// The version its header line names: 1 to 3, or 0 for a header this reader
// does not know (ParseManifest refuses that text). Null text: 0.
DWORD ManifestVersion(const BYTE* text, DWORD size);

// Called once per item, in order; a non-zero result stops the walk and
// becomes ParseManifest's result.
typedef DWORD (*ManifestVisitor)(void* context, const ManifestItem* item);

// Checks the whole text first (header, every line's fields, every path), then
// visits the items, parts included (IsPart; a visitor that installs files
// passes them over). Returns 0; ERROR_INVALID_DATA for a malformed manifest, an
// unknown version, a version-2 file line without a well-formed hash or a
// folder line with one, or an unsafe path, or in version 3 a part after a
// payload item, a part with a bad or repeated name, attributes, or a size
// past the limit, or more parts than the limit (nothing is visited then); 87 for a null text with a non-zero
// size or a null visitor; or the visitor's first non-zero result.
DWORD ParseManifest(const BYTE* text, DWORD size, ManifestVisitor visitor, void* context);

// True when `path` (UTF-8, `bytes` long) is a safe relative path as above.
bool IsSafeManifestPath(const char* path, DWORD bytes);

// The longest name Windows creates (NTFS, FAT's long names, exFAT, ReFS), in
// UTF-16 units: a character beyond the basic plane counts two.
constexpr DWORD ManifestNameUnitLimit = 255;

// True when every component of a safe path (IsSafeManifestPath) holds at most
// ManifestNameUnitLimit UTF-16 units. Apart from the parser's checks, so
// that kelpack names the path; an engine meets such a name as the system's
// refusal to create it.
bool ManifestNamesFitWindows(const char* path, DWORD bytes);

// Windows compares file names by upper-casing each UTF-16 code unit through
// one table, as its file systems keep it: no locale, no folding of one unit
// into two (German sharp s stays as it is). Ours is the Unicode simple
// upper-case mapping of the basic plane, generated at build time from the
// character database Debian's perl carries (archive/tools/upcase_table.pl).
// Where it maps a little more than Windows (a newer Unicode, dotless i to I),
// a package is refused that Windows would take; the other way round one file
// would overwrite another.
WCHAR UpcaseNameUnit(WCHAR unit);

// True when the two paths (well-formed UTF-8, as the parser checks) name one
// file on Windows: the same UTF-16 units once upper-cased.
bool ManifestPathsCollide(const char* a, DWORD aBytes, const char* b, DWORD bBytes);

// Looks for two payload items (parts are not files) of a manifest whose paths collide, so that a reader can
// refuse the package and name both files. 0 with *found false when there are
// none; 0 with *found true and the two items, in manifest order, in `first`
// and `second` (their paths point into `text`); ERROR_INVALID_DATA or 87 as
// ParseManifest gives them; ERROR_NOT_ENOUGH_MEMORY.
DWORD FindCaseCollision(const BYTE* text, DWORD size, ManifestItem* first, ManifestItem* second,
                        bool* found);

// Writes `target`, a separator and the item's UTF-8 path with each '/' turned
// into ManifestPathSeparator to `path` (`room` characters, terminator
// included). The parser has refused absolute paths, "..", drive letters and
// backslashes, so the result lies inside `target`; this is where every reader
// of a package turns a manifest path into a file name. 0; 206
// (ERROR_FILENAME_EXCED_RANGE) when it does not fit; else the conversion's
// code (1113 for a path that is not UTF-8).
DWORD JoinManifestPath(LPCWSTR target, const ManifestItem* item, WCHAR* path, int room);
