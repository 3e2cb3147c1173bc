// Reading PE files as byte views of known length. Every field is read only
// after its whole extent has been checked against the view, with checked
// arithmetic, so a truncated or hostile file gives an error code and never a
// read outside the view. Offsets in the records below are file offsets (from
// the first byte of the view) unless a field says otherwise.
//
// Plain records and free functions returning Windows error codes:
//   ERROR_SUCCESS                  the record is filled
//   ERROR_INVALID_PARAMETER        a null view, record or name
//   ERROR_BAD_EXE_FORMAT           not a PE image: signatures, headers or the
//                                  section table do not fit in the view, an
//                                  unknown optional-header magic
//   ERROR_INVALID_DATA             a structure the headers point at is
//                                  malformed or lies outside the view
//   ERROR_NOT_FOUND                (sections) no section of that name;
//                                  (exports) no export directory
//   ERROR_PROC_NOT_FOUND           (exports) no export of that name
//   ERROR_RESOURCE_DATA_NOT_FOUND  the image has no resource directory
//   ERROR_RESOURCE_TYPE_NOT_FOUND  no resource of the type / no such version
//                                  node
//   ERROR_RESOURCE_NAME_NOT_FOUND  no resource of the name
//   ERROR_RESOURCE_LANG_NOT_FOUND  no resource of the language
// Nothing here allocates; all records refer into the caller's bytes.
#pragma once

#include "kel/platform.h"

#include <stdint.h>

// ---- Views -------------------------------------------------------------------

struct PeView {
  const BYTE* Data;
  DWORD Size;
};

// True when [offset, offset + length) lies inside the view (no overflow).
bool PeInside(const PeView& view, DWORD offset, DWORD length);

// ---- Headers -------------------------------------------------------------------

constexpr WORD PeDosSignature = 0x5A4D;     // "MZ"
constexpr DWORD PeNtSignature = 0x00004550;  // "PE\0\0"
constexpr WORD PeMagic32 = 0x010B;
constexpr WORD PeMagic64 = 0x020B;
constexpr DWORD PeDosLfanewOffset = 0x3C;
constexpr DWORD PeCoffHeaderSize = 20;
constexpr DWORD PeSectionHeaderSize = 40;
constexpr DWORD PeMaxDataDirectories = 16;

// COFF header fields.
constexpr WORD PeMachineI386 = 0x014C;
constexpr WORD PeFileExecutableImage = 0x0002;  // Characteristics
constexpr WORD PeFileDll = 0x2000;
// Section characteristics.
constexpr DWORD PeSectionExecute = 0x20000000u;

// Data directory indices.
constexpr DWORD PeDirExport = 0;
constexpr DWORD PeDirImport = 1;
constexpr DWORD PeDirResource = 2;
constexpr DWORD PeDirException = 3;
constexpr DWORD PeDirSecurity = 4;  // certificate table: a FILE offset, not an RVA
constexpr DWORD PeDirBaseReloc = 5;
constexpr DWORD PeDirDebug = 6;

struct PeDataDirectory {
  DWORD VirtualAddress;  // RVA (file offset for PeDirSecurity)
  DWORD Size;
  DWORD EntryOffset;     // file offset of this 8-byte directory entry
};

struct PeHeaders {
  DWORD PeOffset;              // e_lfanew: file offset of "PE\0\0"
  DWORD CoffOffset;            // PeOffset + 4
  WORD Machine;
  WORD NumberOfSections;
  DWORD TimeDateStamp;
  WORD SizeOfOptionalHeader;
  WORD Characteristics;
  DWORD OptionalHeaderOffset;  // PeOffset + 24
  WORD Magic;                  // PeMagic32 or PeMagic64
  bool IsPe32Plus;
  DWORD AddressOfEntryPoint;
  ULONGLONG ImageBase;
  DWORD SectionAlignment;
  DWORD FileAlignment;
  DWORD SizeOfImage;
  DWORD SizeOfImageOffset;     // file offset of the SizeOfImage field
  DWORD SizeOfHeaders;
  DWORD CheckSum;
  DWORD CheckSumOffset;        // file offset of the 4-byte CheckSum field
  WORD Subsystem;
  WORD DllCharacteristics;
  DWORD NumberOfRvaAndSizes;   // as stored
  DWORD NumberOfRvaAndSizesOffset;
  // Entries present: the stored count, limited to 16 and to what fits inside
  // SizeOfOptionalHeader. Entries beyond it read as zero.
  DWORD DataDirectoryCount;
  DWORD DataDirectoryOffset;   // file offset of entry 0
  PeDataDirectory DataDirectories[PeMaxDataDirectories];
  DWORD SectionTableOffset;    // OptionalHeaderOffset + SizeOfOptionalHeader
  DWORD SectionTableEnd;       // end of the last section header
};

// Reads and checks the DOS header, PE signature, COFF header, optional header
// (the fixed part of its kind must lie inside SizeOfOptionalHeader) and that
// the whole section table lies inside the view.
DWORD PeReadHeaders(const PeView& view, PeHeaders* headers);

// ---- Sections -----------------------------------------------------------------

struct PeSection {
  BYTE Name[8];
  DWORD VirtualSize;
  DWORD VirtualAddress;
  DWORD SizeOfRawData;
  DWORD PointerToRawData;
  DWORD Characteristics;
  DWORD HeaderOffset;  // file offset of this 40-byte header
  DWORD Index;
};

DWORD PeGetSection(const PeView& view, const PeHeaders& headers, DWORD index,
                   PeSection* section);

// The first section (table order) whose 8-byte name field equals `name`
// padded with zero bytes to 8 (`name` is NUL-terminated ASCII, at most 8
// characters; longer names give ERROR_INVALID_PARAMETER).
DWORD PeFindSection(const PeView& view, const PeHeaders& headers, const char* name,
                    PeSection* section);

// File offset of `length` bytes at `rva`: the section whose virtual range
// holds the whole [rva, rva + length) and whose raw data holds them too.
// Bytes inside the headers (rva below SizeOfHeaders and no section there)
// map to the same offset. ERROR_INVALID_DATA when nothing holds them.
DWORD PeRvaToOffset(const PeView& view, const PeHeaders& headers, DWORD rva, DWORD length,
                    DWORD* offset);

// ---- Exports ------------------------------------------------------------------

// The export directory: its three tables, each checked whole to lie in the
// file. A function RVA inside [DirectoryRva, DirectoryRva + DirectorySize)
// is a forwarder: it names "DLL.Name" text, not code.
struct PeExports {
  DWORD DirectoryRva;
  DWORD DirectorySize;
  DWORD DirectoryOffset;  // file offset of the 40-byte directory
  DWORD OrdinalBase;
  DWORD FunctionCount;
  DWORD NameCount;
  DWORD FunctionsOffset;  // NameCount/FunctionCount entries; 0 when there are none
  DWORD NamesOffset;
  DWORD OrdinalsOffset;
};

// A named export.
struct PeExport {
  DWORD NameOffset;     // file offset of the name's first byte
  DWORD NameLength;     // bytes before its NUL (the NUL lies in the file too)
  DWORD FunctionIndex;  // into the function table: the ordinal less OrdinalBase
  DWORD FunctionRva;    // 0: the table holds no function there
  bool Forwarded;
};

// ERROR_NOT_FOUND when the image has no export directory (a zero entry, or
// none stored), ERROR_INVALID_DATA when the directory or a table lies
// outside the file.
DWORD PeOpenExports(const PeView& view, const PeHeaders& headers, PeExports* exports);
// The `index`th name of the name table (below NameCount), in table order.
// ERROR_INVALID_DATA for a name or function index that leads outside the
// file or the function table.
DWORD PeReadExport(const PeView& view, const PeHeaders& headers, const PeExports& exports,
                   DWORD index, PeExport* exported);
// The export named exactly `name` (NUL-terminated, compared byte for byte),
// found as the system's image loader finds it for GetProcAddress: by a
// binary search of the name table, which linkers write in byte order, so a
// name that stands out of order in it is missed here as it is there.
// ERROR_PROC_NOT_FOUND when no name matches; the codes of PeReadExport for
// a table entry that the search reads.
DWORD PeFindExport(const PeView& view, const PeHeaders& headers, const PeExports& exports,
                   const char* name, PeExport* exported);

// ---- Resources ----------------------------------------------------------------

constexpr WORD PeRtIcon = 3;
constexpr WORD PeRtGroupIcon = 14;
constexpr WORD PeRtVersion = 16;
constexpr WORD PeRtManifest = 24;
// For PeFindResource: take the first entry of that level in directory order.
constexpr DWORD PeAnyId = 0xFFFFFFFFu;

// The resource section as the tree's offsets see it: every offset inside the
// tree is relative to Base, and the tree may not reach past Limit.
struct PeResources {
  DWORD Rva;     // resource directory RVA
  DWORD Base;    // file offset of the root directory
  DWORD Limit;   // file offset where the resource data's section ends in the file
};

struct PeResourceDirectory {
  DWORD Offset;  // file offset of the 16-byte directory table
  WORD NamedEntries;
  WORD IdEntries;
  DWORD Count;   // NamedEntries + IdEntries, all checked to lie inside
};

struct PeResourceEntry {
  bool IsNamed;
  WORD Id;              // when !IsNamed
  DWORD NameOffset;     // when IsNamed: file offset of the name's characters
  WORD NameLength;      // characters, no terminator
  bool IsDirectory;
  DWORD TargetOffset;   // file offset of the subdirectory or data entry
};

struct PeResourceData {
  DWORD EntryOffset;  // file offset of the 16-byte data entry
  DWORD Rva;
  DWORD Size;
  DWORD CodePage;
  DWORD Offset;       // file offset of the data, whole extent checked
  WORD Type;
  WORD Name;          // PeAnyId-resolved id (named entries give 0xFFFF)
  WORD Language;
};

DWORD PeOpenResources(const PeView& view, const PeHeaders& headers, PeResources* resources);
DWORD PeReadResourceDirectory(const PeView& view, const PeResources& resources, DWORD offset,
                              PeResourceDirectory* directory);
DWORD PeReadResourceEntry(const PeView& view, const PeResources& resources,
                          const PeResourceDirectory& directory, DWORD index,
                          PeResourceEntry* entry);
DWORD PeReadResourceData(const PeView& view, const PeHeaders& headers,
                         const PeResources& resources, DWORD offset, PeResourceData* data);

// type / name / language walk over numeric ids; PeAnyId takes the first entry
// of a level. Each level's miss has its own code (TYPE, NAME, LANG).
DWORD PeFindResource(const PeView& view, const PeHeaders& headers, DWORD type, DWORD name,
                     DWORD language, PeResourceData* data);

// RT_VERSION, name 1, in the language the system's version.dll picks on an
// English (US) system: neutral (0x0000), else 0x0409, else 0x0009, else the
// first in directory order.
DWORD PeFindVersionResource(const PeView& view, const PeHeaders& headers, PeResourceData* data);

// ---- Version information (VS_VERSIONINFO) -------------------------------------
// A version block is a tree of nodes; each node is wLength, wValueLength,
// wType, a NUL-terminated UTF-16 key, padding to 4 bytes, the value, padding,
// then children up to wLength. Offsets in VersionNode are from the block's
// first byte (the root node), which is also the base of the 4-byte alignment.

struct VersionNode {
  DWORD Offset;          // the node's first byte
  DWORD End;             // Offset + wLength (checked to lie inside the parent)
  WORD Length;           // wLength
  WORD ValueLength;      // wValueLength as stored: characters for text, else bytes
  WORD Type;             // 1 text, 0 binary
  DWORD KeyOffset;
  DWORD KeyLength;       // characters, without the terminator
  DWORD ValueOffset;     // aligned start of the value
  DWORD ValueBytes;      // ValueLength * 2 for text, else ValueLength, limited
                         // to the node (files often overstate the last value)
  DWORD ChildrenOffset;  // aligned end of the value (may equal End)
};

constexpr DWORD VersionFixedSignature = 0xFEEF04BD;

struct VersionFixedInfo {  // VS_FIXEDFILEINFO, 52 bytes
  DWORD Signature;
  DWORD StrucVersion;
  DWORD FileVersionMS;
  DWORD FileVersionLS;
  DWORD ProductVersionMS;
  DWORD ProductVersionLS;
  DWORD FileFlagsMask;
  DWORD FileFlags;
  DWORD FileOS;
  DWORD FileType;
  DWORD FileSubtype;
  DWORD FileDateMS;
  DWORD FileDateLS;
};
constexpr DWORD VersionFixedInfoSize = 52;

// The node at `offset`, which must lie inside [offset, limit) of the block.
DWORD VersionReadNode(const BYTE* block, DWORD size, DWORD offset, DWORD limit,
                      VersionNode* node);
// Children of `parent` in order: the first, then each next. ERROR_NOT_FOUND
// when there is none (also after a child of length 0, which ends the list).
DWORD VersionFirstChild(const BYTE* block, DWORD size, const VersionNode& parent,
                        VersionNode* child);
DWORD VersionNextChild(const BYTE* block, DWORD size, const VersionNode& parent,
                       const VersionNode& current, VersionNode* next);
// Case-insensitive (ASCII letters) comparison of the node's key with
// `key`[0, keyLength).
bool VersionKeyEquals(const BYTE* block, const VersionNode& node, const WCHAR* key,
                      DWORD keyLength);

// The root "VS_VERSION_INFO" node and its VS_FIXEDFILEINFO when the value
// holds one (HasFixed).
struct VersionInfo {
  VersionNode Root;
  bool HasFixed;
  VersionFixedInfo Fixed;
};
DWORD VersionParse(const BYTE* block, DWORD size, VersionInfo* info);

// VerQueryValueW's walk: `path` is split at backslashes, empty parts are
// skipped, each part names a child (case-insensitive); an empty path or "\\"
// names the root. Gives the node reached; ERROR_RESOURCE_TYPE_NOT_FOUND when
// a part names no child, ERROR_INVALID_DATA when the root is malformed.
DWORD VersionQuery(const BYTE* block, DWORD size, const WCHAR* path, VersionNode* node);

// A string of a StringFileInfo table.
struct VersionString {
  VersionNode Node;
  DWORD KeyOffset;
  DWORD KeyLength;
  DWORD ValueOffset;
  WORD StoredLength;  // wValueLength: characters, as stored (NULs of a slot included)
};

// The string `key` in the table named `table` ("000004b0"), both compared
// case-insensitively.
DWORD VersionFindString(const BYTE* block, DWORD size, const WCHAR* table, const WCHAR* key,
                        VersionString* string);

// "\VarFileInfo\Translation": offset and length in bytes of the list of
// (language, code page) pairs.
DWORD VersionGetTranslations(const BYTE* block, DWORD size, DWORD* offset, DWORD* bytes);

// ---- Checksum and certificate table --------------------------------------------

// The PE checksum of a file image as the image loader's tools compute it: the
// 16-bit one's-complement sum of the file's words with the CheckSum field
// counted as zero (an odd last byte counts as a word with a zero high byte),
// plus the file size. `checkSumOffset` is PeHeaders::CheckSumOffset.
DWORD PeComputeChecksum(const BYTE* data, DWORD size, DWORD checkSumOffset);

constexpr WORD PeWinCertRevision2 = 0x0200;
constexpr WORD PeWinCertTypePkcsSignedData = 0x0002;

struct PeCertificateTable {
  DWORD Offset;  // file offset (the directory's VirtualAddress)
  DWORD Size;    // bytes; the whole table checked to lie inside the view
};

struct PeCertificate {
  DWORD Offset;       // file offset of the WIN_CERTIFICATE header
  DWORD Length;       // dwLength (header included)
  WORD Revision;
  WORD CertificateType;
  DWORD DataOffset;   // Offset + 8
  DWORD DataLength;   // Length - 8
  DWORD NextOffset;   // Offset + Length rounded up to 8
};

// ERROR_NOT_FOUND when the image has no certificate table (a zero entry).
DWORD PeGetCertificateTable(const PeView& view, const PeHeaders& headers,
                            PeCertificateTable* table);
// The entry at `offset` (the table's Offset for the first, then NextOffset
// while it is below Offset + Size).
DWORD PeReadCertificate(const PeView& view, const PeCertificateTable& table, DWORD offset,
                        PeCertificate* certificate);
