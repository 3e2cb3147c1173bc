// Writing setup packages' PE parts: appending the two payload sections to a
// copy of the loader, filling the version resource's fixed-size string slots
// or building a version resource anew, the resource tree and its section,
// icon groups from .ico files, the PE checksum, and the trailer text at the
// end of a (possibly signed) file. Used by kelpack and the tests only, never by the Loader, so it is
// ordinary C++ over byte vectors; every function checks what it reads through
// the bounds-checked reader (kel/pe.h) and reports a failure as a Windows error
// code plus one line of text for the user (`message`, may be null). On
// failure the image is left as it was.
#pragma once

#include "kel/cmdline.h"
#include "kel/pe.h"

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

// ---- Payload sections ----------------------------------------------------------

constexpr BYTE StubSectionName[8] = {'.', 'k', 'e', 'l', 's', 't', 'u', 'b'};
constexpr BYTE ArchSectionName[8] = {'.', 'k', 'e', 'l', 'a', 'r', 'c', 'h'};
// Initialised data, discardable, readable.
constexpr DWORD PayloadSectionCharacteristics = 0x42000040u;

// How much of .kelarch the image maps: the page its raw data start with.
// The engine reads the payload through the setup file it holds, so nothing
// needs it in memory, and a section that mapped all of its raw data would
// have the system read the whole payload at start-up (Wine does, into the
// process's own memory) and cap the package at what fits the 32-bit
// process's address space. The raw data still hold the whole archive, so
// checksum, signature and readers see it where they always did. A
// VirtualSize of 0 would mean SizeOfRawData to the image loader, so the
// size is never 0. Packages of an earlier form map it whole (VirtualSize ==
// SizeOfRawData); readers take both.
DWORD PeArchVirtualSize(DWORD rawSize, DWORD sectionAlignment);

struct PayloadLayout {
  DWORD StubOffset;     // PointerToRawData of .kelstub
  DWORD StubRawSize;    // its SizeOfRawData
  DWORD ArchOffset;     // PointerToRawData of .kelarch
  DWORD ArchRawSize;
  DWORD FileSize;       // the whole package: ArchOffset + ArchRawSize
  DWORD CheckSumOffset; // where the PE checksum goes
};

// Checks that `image` (the loader) can take the two payload sections:
//   ERROR_BAD_EXE_FORMAT  not a PE image, or PE32+ (the loader is 32-bit)
//   ERROR_ALREADY_EXISTS  it has a .kelstub or .kelarch section already
//   ERROR_INVALID_DATA    a certificate table (sign the package, not the
//                         loader), an alignment of 0 or not a power of two
//   ERROR_INSUFFICIENT_BUFFER  no room for two more section headers before the
//                         first section's raw data (or the room is not zero)
DWORD PeCheckPayloadHost(const BYTE* image, DWORD size, std::string* message);

// Adds the two section headers for archives of the given lengths and updates
// NumberOfSections, SizeOfImage and SizeOfInitializedData (.kelstub maps its
// archive, .kelarch only PeArchVirtualSize bytes, so SizeOfImage does not
// grow with the payload; SizeOfInitializedData counts both raw sizes, as the
// file holds them); the image is grown
// with zeros to layout->StubOffset (the first payload byte), so that the
// package is: the image, the .kelstub archive, zeros to ArchOffset, the
// .kelarch archive, zeros to FileSize. The checksum field is set to 0; the
// caller stores PeChecksum over the finished file. Besides the codes of
// PeCheckPayloadHost: ERROR_FILE_TOO_LARGE when the package would not fit
// the 32-bit file offsets and sizes of a section header (4 GiB less one byte
// for the whole file), ERROR_INVALID_DATA for an archive length
// below 77.
DWORD PeAddPayloadSections(std::vector<BYTE>* image, uint64_t stubLength, uint64_t archLength,
                           PayloadLayout* layout, std::string* message);

// Where the payload goes, for a writer that streams the archives into the
// package and learns each length only once it is written: the loader's image
// grown with zeros to StubOffset comes first (a stand-in: once both lengths
// are known, PeAddPayloadSections gives the image that replaces those bytes),
// the .kelstub archive at StubOffset, zeros, the .kelarch archive at
// PeArchOffset(plan, the .kelstub archive's length), zeros to the layout's
// FileSize. The codes of PeCheckPayloadHost, and ERROR_FILE_TOO_LARGE when
// not even the shortest archives would fit the 32-bit offsets of a PE32
// image.
struct PayloadPlan {
  DWORD StubOffset;
  DWORD FileAlignment;
};
DWORD PePlanPayload(const BYTE* image, DWORD size, PayloadPlan* plan, std::string* message);
uint64_t PeArchOffset(const PayloadPlan& plan, uint64_t stubLength);

// `value` rounded up to a multiple of `alignment` (a power of two, as a valid
// image's alignments are); an alignment of 0 leaves it as it is.
uint64_t PeAlignUp(uint64_t value, DWORD alignment);

// Whether the image's alignments are ones the writer can lay sections out
// by: powers of two, the section alignment at least the file alignment, and
// the file alignment at most 64 KiB, as the system's image loader wants (a
// larger one would make every rounding of a raw size grow the file by up to
// that much).
bool PeAlignmentsUsable(const PeHeaders& headers);
constexpr DWORD PeMaxFileAlignment = 0x10000;

// ---- Image layout ---------------------------------------------------------------

// A rule of the headers or the section table that an image breaks: the field
// ("SizeOfHeaders", ".rdata VirtualAddress"), its file offset and what is
// wrong, for a user.
struct PeLayoutFinding {
  std::string Field;
  DWORD Offset;
  std::string Problem;
};

// The image loader refuses images with more sections than this.
constexpr DWORD PeMaxSections = 96;

// Whether the section table of a PE image (`headers` read from the same
// bytes) is one the system's image loader maps, appending a finding for each
// rule it breaks: alignments usable (PeAlignmentsUsable), at most
// PeMaxSections sections, SizeOfHeaders a multiple of the file alignment that
// holds the section table and lies inside the file; every VirtualAddress a
// multiple of the section alignment, the sections in ascending order and
// contiguous in memory (the first where the headers end, each next where the
// one before ends, both rounded up to the section alignment; a section spans
// its VirtualSize, or its SizeOfRawData when that is 0), and SizeOfImage the
// end of the last one rounded up the same way; every PointerToRawData and
// SizeOfRawData of a section with raw data a multiple of the file alignment,
// its raw data inside the file, behind the headers and apart from every other
// section's. True when there is no finding. Without usable alignments only
// that is reported.
bool PeCheckLayout(const BYTE* image, DWORD size, const PeHeaders& headers,
                   std::vector<PeLayoutFinding>* findings);

// The whole package in memory, checksum included.
DWORD PeAppendPayloadSections(const std::vector<BYTE>& loader, const std::vector<BYTE>& stub,
                              const std::vector<BYTE>& arch, std::vector<BYTE>* package,
                              std::string* message);

// ---- Checksum ---------------------------------------------------------------------

// The PE checksum over a file fed in order in pieces of any size; the 4 bytes
// at checkSumOffset count as zero. Gives PeComputeChecksum's value.
struct PeChecksum {
  uint32_t Sum;
  uint64_t Position;
  DWORD CheckSumOffset;
  bool HasOddByte;
  BYTE OddByte;
};
void PeChecksumInit(PeChecksum* checksum, DWORD checkSumOffset);
void PeChecksumAdd(PeChecksum* checksum, const BYTE* data, size_t size);
DWORD PeChecksumFinish(const PeChecksum* checksum);
// Counts bytes that stand at `offset`, an earlier position that was fed as
// zeros: the sum is the same as if they had been fed there. Position stays.
void PeChecksumAddAt(PeChecksum* checksum, uint64_t offset, const BYTE* data, size_t size);
// Feeds `count` zero bytes without touching each.
void PeChecksumAddZeros(PeChecksum* checksum, uint64_t count);

// Recomputes and stores the checksum of a whole image in memory.
DWORD PeUpdateChecksum(std::vector<BYTE>* image, std::string* message);

// ---- Version strings ------------------------------------------------------------

// A string of the first translation's table: its slot is StoredLength
// characters at ValueOffset (file offsets).
struct VersionSlot {
  std::u16string Key;
  DWORD ValueOffset;   // file offset of the first character
  WORD StoredLength;   // characters, the slot's NULs included
  std::u16string Text; // up to the first NUL
};

// Every string of the first translation's table, in resource order.
// ERROR_RESOURCE_* when there is no version resource or table.
DWORD PeListVersionStrings(const BYTE* image, DWORD size, std::vector<VersionSlot>* slots,
                           std::string* message);

struct VersionStringValue {
  std::u16string Key;
  std::u16string Text;
};

// Writes each text into its slot in place: the text, then NULs to the end of
// the slot; the stored length is left as it is. Checks every value before it
// writes any: ERROR_NOT_FOUND names a key with no slot, ERROR_INSUFFICIENT_BUFFER
// a text longer than its slot less the terminator (never cut), ERROR_INVALID_DATA
// a text holding a NUL.
DWORD PeWriteVersionStrings(std::vector<BYTE>* image, const std::vector<VersionStringValue>& values,
                            std::string* message);

// The VS_FIXEDFILEINFO of an image's version resource (false when none).
bool PeReadFixedVersion(const BYTE* image, DWORD size, VersionFixedInfo* fixed);

// Stores the fixed info's versions (FileVersionMS/LS, ProductVersionMS/LS)
// into the image's VS_FIXEDFILEINFO in place. ERROR_RESOURCE_* without a
// version resource, ERROR_INVALID_DATA when it has no fixed info.
DWORD PeWriteFixedVersions(std::vector<BYTE>* image, const VersionFixedInfo& fixed,
                           std::string* message);

// A VS_VERSIONINFO block: `fixed`, one string table named after the
// (language, code page) pair with `strings` in order, each stored with its
// terminator, and the translation that names the pair.
// ERROR_INSUFFICIENT_BUFFER when the block would outgrow its 16-bit length
// (64 KiB), ERROR_INVALID_DATA for a text holding a NUL.
DWORD PeBuildVersionBlock(const VersionFixedInfo& fixed, WORD language, WORD codePage,
                          const std::vector<VersionStringValue>& strings, std::vector<BYTE>* block,
                          std::string* message);

// The first translation of an image's version resource (language, code page)
// and the resource's own language.
struct VersionTranslation {
  WORD Language;
  WORD CodePage;
  WORD ResourceLanguage;
};
DWORD PeReadVersionTranslation(const BYTE* image, DWORD size, VersionTranslation* translation,
                               std::string* message);

// ---- Trailer text -----------------------------------------------------------------

// The trailer as the Loader's reader finds it (LocateTrailer, kel/cmdline.h)
// in the last bytes of a file of `size` bytes (`tail` holds its last
// `tailSize` bytes, at least the search window): its form, where it starts
// (the mark before a UTF-8 opener included) and the text's raw bytes.
struct TrailerLocation {
  TrailerForm Form;
  uint64_t Start;           // file offset of the first trailer byte; `size` when none
  std::vector<BYTE> Text;   // bytes between opener and closer
};
TrailerLocation PeLocateTrailer(const BYTE* tail, size_t tailSize, uint64_t size);

// The text of a trailer as the Loader passes it to the engine, as UTF-8 for
// display: the 8-bit form read in the system's ANSI code page, the marked
// form as UTF-8 (malformed sequences as U+FFFD), UTF-16LE converted; each up
// to its first NUL, where the engine's command line takes it.
std::string PeTrailerTextUtf8(const TrailerLocation& trailer);

// The bytes of a trailer: 8-bit ("<|" text "|>", with EF BB BF before it for
// Utf8) or UTF-16LE. ERROR_NO_UNICODE_TRANSLATION when the text is not valid
// UTF-8 and the form is Utf8 or Utf16 (an Ansi text is taken as bytes);
// ERROR_INVALID_DATA when it holds the opener, which no form can represent.
DWORD MakeTrailerBytes(TrailerForm form, const std::string& utf8Text, std::vector<BYTE>* bytes,
                       std::string* message);

// Writes or replaces the trailer of a whole file in memory. Without a
// certificate table the trailer is appended (an existing one removed
// first). With one, the table must end the file; the trailer goes inside it,
// after the signature's DER data and zeros that keep the table a multiple
// of 8 bytes, and the security directory's Size and the WIN_CERTIFICATE's
// dwLength grow together; signatures do not cover this directory, the
// table or the checksum, so the signature stays valid where Windows does not
// insist on zero padding. Zeros before the trailer grow a file shorter than
// 64 KiB (the reader finds no trailer there), move the search window where a
// long text needs it, and part an 8-bit trailer from bytes before it that
// would read as a UTF-8 mark: the layout counts as done only when
// PeLocateTrailer finds the trailer where it was written. The checksum is
// rewritten in both cases.
// ERROR_INVALID_DATA: the table is not at the end, not one PKCS#7 entry,
// or its DER length does not fit, or `trailer` is not one that the reader
// finds whole; ERROR_FILE_TOO_LARGE: the trailer cannot
// lie inside the reader's search window (texts of 131,067 bytes and more), or
// the file would exceed 4 GiB.
DWORD PeWriteTrailer(std::vector<BYTE>* file, const std::vector<BYTE>& trailer, std::string* message);

// ---- Trailer plan -------------------------------------------------------------------
//
// PeWriteTrailer's result as a plan over the untagged file: its first Keep
// bytes with a few 32-bit fields rewritten, then Zeros zero bytes and the
// trailer. What lies after Keep in the untagged file (an old trailer, and for
// a signed file the table's old padding) is cut. A server streams a tagged
// download from the plan without holding the file; PeWriteTrailer applies it
// to a file in memory, so both give the same bytes.

// Reads `size` bytes at `offset` of the untagged file into `data`: 0, or the
// failure's code (ERROR_HANDLE_EOF for bytes that are not there).
using PeReadAt = std::function<DWORD(uint64_t offset, BYTE* data, size_t size)>;

// What every plan for one untagged file needs, from one pass over it.
struct PeTrailerBase {
  uint64_t Size;                // bytes of the untagged file
  bool Signed;                  // it has a certificate table, which ends it
  bool Replaced;                // it ends in a trailer already
  uint64_t Keep;                // bytes a plan keeps
  DWORD CheckSumOffset;
  DWORD TableOffset;            // signed: the certificate table, its WIN_CERTIFICATE's dwLength first
  DWORD TableSizeOffset;        // signed: the security directory's Size
  DWORD OldCheckSum, OldTableSize, OldCertificateLength;
  PeChecksum Sum;               // the kept bytes, the fields a plan rewrites counted as zeros
};

// Reads the headers, the certificate table and the last 128 KiB, then every
// byte once in order for the checksum; `observe`, when set, sees each byte
// of the file in that pass (a content hash). The headers must lie in the
// first 16 MiB and the certificate table may hold up to 16 MiB. Fails as
// PeWriteTrailer does for the file, or with `read`'s code.
DWORD PeReadTrailerBase(uint64_t size, const PeReadAt& read, PeTrailerBase* base,
                        std::string* message,
                        const std::function<void(const BYTE*, size_t)>& observe = {});

// A rewritten field: 4 bytes, little-endian, at Offset.
struct PeTrailerPatch {
  const char* Field;  // "CheckSum", "SecurityDirectory.Size", "WIN_CERTIFICATE.dwLength"
  DWORD Offset;
  DWORD OldValue;
  DWORD NewValue;
};

struct PeTrailerPlan {
  uint64_t SourceSize = 0;
  uint64_t Keep = 0;
  uint64_t Zeros = 0;
  std::vector<BYTE> Trailer;
  std::vector<PeTrailerPatch> Patches;  // by offset, all below Keep
  bool Signed = false;
  bool Replaced = false;
  uint64_t TrailerOffset() const { return Keep + Zeros; }
  uint64_t Size() const { return Keep + Zeros + Trailer.size(); }
};

// The plan that writes `trailer` (MakeTrailerBytes) to the base's file; it
// reads at most the last 128 KiB of the file, to check that the reader finds
// the trailer where it is written. Codes as PeWriteTrailer's.
DWORD PePlanTrailer(const PeTrailerBase& base, const PeReadAt& read, const std::vector<BYTE>& trailer,
                    PeTrailerPlan* plan, std::string* message);

// The plan that leaves the file as it is.
PeTrailerPlan PeUnchangedPlan(uint64_t size);

// `size` bytes at `offset` of the planned file. ERROR_INVALID_PARAMETER for a
// span beyond its end, else `read`'s code.
DWORD PeReadPlanned(const PeTrailerPlan& plan, const PeReadAt& read, uint64_t offset, BYTE* data,
                    size_t size);

// ---- Resources ----------------------------------------------------------------------

// A resource type or name: a number, or a string (compared as stored).
struct ResourceId {
  bool IsNamed = false;
  WORD Id = 0;
  std::u16string Name;
};
bool operator==(const ResourceId& a, const ResourceId& b);

// One resource of an image: its three keys and its bytes.
struct ResourceItem {
  ResourceId Type;
  ResourceId Name;
  WORD Language = 0;
  DWORD CodePage = 0;
  std::vector<BYTE> Data;
};

// Every resource of an image, in the tree's order. The tree must be one:
// no directory or data entry reached twice, no named language, and no more
// data than the image holds. ERROR_RESOURCE_DATA_NOT_FOUND when the image has
// no resources, ERROR_INVALID_DATA for a malformed tree.
DWORD PeReadResources(const BYTE* image, DWORD size, std::vector<ResourceItem>* items,
                      std::string* message);

// The bytes of a resource section at `rva` that holds `items`: the
// directories (named entries first, in code-unit order, then ids ascending,
// as the system's binary search wants them), the data entries, the names,
// then each resource's data on an 8-byte boundary. ERROR_INVALID_DATA for two
// items with the same keys.
DWORD PeBuildResourceSection(const std::vector<ResourceItem>& items, DWORD rva,
                             std::vector<BYTE>* section, std::string* message);

// Rewrites an image's resource section to hold `items`: the section takes the
// new tree's size in memory and in the file, the sections behind it move by
// the difference (only discardable, non-code sections, such as .reloc, that
// nothing addresses but their data directory, so the move cannot break the
// image), and the resource and relocation directories, SizeOfImage,
// SizeOfInitializedData, the symbol table's offset and the checksum follow.
// The resource directory must start a section of its own:
//   ERROR_RESOURCE_DATA_NOT_FOUND  no resource directory
//   ERROR_NOT_SUPPORTED   the resources share their section, or a section
//                         behind them cannot be moved (code, writable data, a
//                         directory or a relocation points into it)
//   ERROR_FILE_TOO_LARGE  the image would outgrow 32-bit offsets
DWORD PeReplaceResources(std::vector<BYTE>* image, const std::vector<ResourceItem>& items,
                         std::string* message);

// ---- Icons ---------------------------------------------------------------------------

// One image of an .ico file: its directory entry's fields and its bytes (a
// PNG file, or a DIB: BITMAPINFOHEADER, colours, pixels and mask).
struct IconImage {
  BYTE Width;        // 0 means 256
  BYTE Height;
  BYTE ColorCount;
  BYTE Reserved;
  WORD Planes;
  WORD BitCount;
  std::vector<BYTE> Data;
};

// Reads an .ico file. Everything is checked before it is used: the header
// (reserved 0, type 1, at least one image), the directory and every image
// inside the file, each image either a PNG whose IHDR gives the entry's size
// or a DIB whose header, palette, pixels and mask fit the image's bytes and
// whose size is the entry's. ERROR_INVALID_DATA with what is wrong.
DWORD IcoRead(const BYTE* data, size_t size, std::vector<IconImage>* images, std::string* message);

// Replaces the first icon group (RT_GROUP_ICON, in directory order; name 1
// when there is none) and the RT_ICON images only it uses with `images`: new
// RT_ICON resources at the lowest free ids and one RT_GROUP_ICON naming them,
// in the language of the group replaced (neutral when there was none).
DWORD PeSetIconGroup(std::vector<ResourceItem>* items, const std::vector<IconImage>& images,
                     std::string* message);
