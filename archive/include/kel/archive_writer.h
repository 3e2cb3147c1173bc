// Our archive writer: produces an archive in exactly the on-disk form the
// reader takes (kel/archive.h) from a list of entries. Used by kelpack and
// the tests, never by the Loader.
//
// It streams: entry data are read and compressed a block at a time, so memory
// stays bounded by the encoder (dictionary and match finder) whatever the
// payload size. Its output is deterministic: the same entries and options
// give the same bytes. Prefix and the check words are derived from the
// written content; an entry's Timestamp comes from the entry, else from
// ArchiveWriterOptions.DefaultTimestamp, else from its LastWriteTime, else a
// fixed date. It reads no environment: a tool that honours SOURCE_DATE_EPOCH
// reads it itself and passes the time in the options. The pieces that make
// output reproducible (the FILETIME of the Unix epoch, the content hash and
// the mixing function) are declared at the end, for tools that derive their
// own values the same way.
//
// Plain interface on both builds: no exception escapes, results are Windows
// error codes.
#pragma once

#include "kel/archive.h"
#include "kel/platform.h"

#include <stddef.h>
#include <stdint.h>

struct ArchiveWriterEntry {
  EntryId Id;
  // The data: a file (SourcePath non-null; its size is taken when it is
  // opened) or a memory block (Data, DataSize; Data may be null when
  // DataSize is 0).
  LPCWSTR SourcePath;
  const void* Data;
  uint64_t DataSize;
  FILETIME LastWriteTime;
  DWORD Attributes;
  uint64_t FixedProductVersion;  // MS half in the high 32 bits
  uint64_t FixedFileVersion;
  FILETIME Timestamp;            // zero: derived (see above)
};

// Called as input is consumed; consumed/total count entry data bytes. Return
// FALSE to stop: the writer then fails with 1223 (ERROR_CANCELLED).
typedef BOOL (*ArchiveWriterProgress)(void* context, uint64_t consumed, uint64_t total);

// Sees the bytes of entry `index`'s source file as the writer reads them, a
// block at a time, then once more with null data and size 0 when the file has
// been read whole. A result other than 0 stops the writer, which fails with it
// (FailedSource names the entry). A caller that described the file before
// (kelpack's manifest, its size and SHA-256) checks here that the bytes it
// packs are still those.
typedef DWORD (*ArchiveWriterSourceData)(void* context, DWORD index, const void* data, DWORD size);

struct ArchiveWriterOptions {
  DWORD DictionarySize;  // bytes, 4096 or more; 0 takes the preset's
  DWORD Preset;          // 0..9 (LZMA presets), optionally | ArchivePresetExtreme
  DWORD Lc, Lp, Pb;      // lc + lp <= 4, pb <= 4
  DWORD Flags;           // ArchiveHeader.Flags as stored
  BYTE PackageCode[16];  // GUID bytes as stored (Windows layout)
  ArchiveWriterProgress Progress;  // null: none
  void* ProgressContext;
  // Optional: on failure, receives the index of the entry whose source file
  // could not be opened or read, or 0xFFFFFFFF when the failure lies
  // elsewhere (the output, the encoder), so a caller can name the right file.
  DWORD* FailedSource;
  // The Timestamp of every entry that brings none; zero: the entry's
  // LastWriteTime. kelpack passes SOURCE_DATE_EPOCH here, so that packages of
  // the same inputs carry the same times wherever they are built.
  FILETIME DefaultTimestamp;
  ArchiveWriterSourceData SourceData;  // null: none
  void* SourceDataContext;
};
constexpr DWORD ArchiveNoFailedSource = 0xFFFFFFFFu;
constexpr DWORD ArchivePresetExtreme = 0x80000000u;
constexpr DWORD ArchiveDefaultDictionarySize = 8u << 20;
constexpr DWORD ArchiveDefaultPreset = 6;

// Defaults: dictionary 8 MiB, preset 6, lc 3, lp 0, pb 2 (LzmaProperties
// 5D 00 00 80 00), Flags 0, PackageCode zero, no progress, no
// DefaultTimestamp, no SourceData.
void InitArchiveWriterOptions(ArchiveWriterOptions* options);

// Writes the archive to `file` starting at its current position and leaves
// the position at the archive's end; *archiveLength (optional) receives the
// ArchiveLength written. The header is written last, so the handle must allow
// seeking back (an ordinary file opened for writing).
// 87 null file or options, entries null with count > 0, or an entry without
//    SourcePath whose Data is null while DataSize > 0;
// 1114 options the encoder refuses (lc/lp/pb, preset, dictionary);
// 8 the encoder cannot allocate; 30 the encoder fails otherwise;
// 1223 the progress callback stopped it; SourceData's code when it stopped it;
// a source file's CreateFileW/ReadFile/GetFileSize code, 38 when it ends
// before its size, 13 when its size changed since the writer first opened it
// or it grew while it was read; WriteFile's code or 39 when a write makes no progress;
// SetFilePointer's code. On failure the bytes written so far stay.
DWORD WriteArchive(HANDLE file, const ArchiveWriterEntry* entries, DWORD count,
                   const ArchiveWriterOptions* options, uint64_t* archiveLength);

// Creates (or replaces) `path` and writes the archive at its start. Same codes
// as WriteArchive plus the destination's CreateFileW code; a failed write
// leaves no file behind.
DWORD WriteArchiveFile(LPCWSTR path, const ArchiveWriterEntry* entries, DWORD count,
                       const ArchiveWriterOptions* options, uint64_t* archiveLength);

// Opens a source file for reading as the writer does: a symbolic link at the
// path is not followed (1921), and what opens must be a regular file (50 for
// a FIFO, device, socket or folder); opening never blocks, so a FIFO put in
// a file's place cannot stop the writer. *size receives its size. On
// failure *file is INVALID_HANDLE_VALUE; CreateFileW's or GetFileSize's code.
DWORD OpenArchiveSource(LPCWSTR path, HANDLE* file, uint64_t* size);

// The properties byte (pb * 5 + lp) * 9 + lc.
inline BYTE MakePropertiesByte(DWORD lc, DWORD lp, DWORD pb) {
  return static_cast<BYTE>((pb * 5 + lp) * 9 + lc);
}

// ---- Reproducible values -------------------------------------------------------

// 1970-01-01 00:00:00 UTC as a FILETIME (100 ns ticks since 1601).
constexpr uint64_t UnixEpochAsFileTime = 116444736000000000ull;

// A FILETIME as one number of ticks, and back.
inline uint64_t FileTimeTicks(const FILETIME& t) {
  return (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}
inline FILETIME FileTimeFromTicks(uint64_t ticks) {
  FILETIME t;
  t.dwLowDateTime = static_cast<DWORD>(ticks);
  t.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  return t;
}

// 64-bit FNV-1a over bytes fed in order in pieces of any size: the writer's
// hash of the content it writes, and kelpack's of a package's inputs.
struct ContentHash {
  uint64_t Value = 0xCBF29CE484222325ull;
  void Add(const void* data, size_t size) {
    const BYTE* p = static_cast<const BYTE*>(data);
    uint64_t h = Value;
    for (size_t i = 0; i < size; ++i) h = (h ^ p[i]) * 0x100000001B3ull;
    Value = h;
  }
};

// Spreads a hash over all 64 bits (the SplitMix64 finaliser), so that values
// drawn from one hash with different salts look unrelated.
inline uint64_t MixBits(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}
