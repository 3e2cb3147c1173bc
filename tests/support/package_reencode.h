// A setup package whose .kelarch archive is decoded and written again with
// our archive writer (so it stays well-formed: its check words, lengths and
// section follow the new bytes), optionally with one file's bytes changed at
// the same size, or with the manifest turned into version 1 (no hashes), as
// packages built before the hashes are. For the tests of the checks a reader
// makes of the payload, and for measuring them against a package without.
// Or the package with another engine in its .kelstub archive, which kelpack
// build would refuse: for the checks of a package that another tool made.
#pragma once

#include <cstddef>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "kel/archive.h"
#include "kel/archive_writer.h"
#include "kel/manifest.h"
#include "kel/manifest_writer.h"
#include "kel/pe.h"
#include "kel/pe_writer.h"

namespace keltest {

struct ReencodeRequest {
  std::string Damage;     // manifest path of the file to change (":name" for a part); empty: none
  bool Version1 = false;  // write the manifest as version 1
  DWORD Preset = ArchiveDefaultPreset;  // the LZMA preset of the new archive
};

struct DecodedEntry {
  EntryHeader Header;
  std::vector<BYTE> Data;
};

inline DWORD KeepEntryData(void* context, const BYTE* data, DWORD length) {
  auto* out = static_cast<std::vector<BYTE>*>(context);
  out->insert(out->end(), data, data + length);
  return ERROR_SUCCESS;
}

inline DWORD CollectManifestPath(void* context, const ManifestItem* item) {
  auto* out = static_cast<std::vector<ManifestItem>*>(context);
  out->push_back(*item);
  return ERROR_SUCCESS;
}

// The archive of `entries`, written through the file `scratch`, which is
// gone again afterwards.
inline bool EncodeArchive(const std::vector<ArchiveWriterEntry>& entries, const ArchiveWriterOptions& options,
                          const std::string& scratch, std::vector<BYTE>* archive, std::string* error) {
  std::basic_string<WCHAR> wideScratch(scratch.begin(), scratch.end());
  DWORD code = WriteArchiveFile(wideScratch.c_str(), entries.data(), static_cast<DWORD>(entries.size()), &options,
                                nullptr);
  std::ifstream archiveFile(scratch, std::ios::binary);
  archive->assign(std::istreambuf_iterator<char>(archiveFile), {});
  archiveFile.close();
  std::remove(scratch.c_str());
  if (code != ERROR_SUCCESS) {
    *error = scratch + ": the archive writer failed with " + std::to_string(code);
    return false;
  }
  return true;
}

// The writer's options that give an archive the LZMA properties of the one
// at `at` in `package`.
inline void OptionsLike(const std::vector<BYTE>& package, DWORD at, ArchiveWriterOptions* options) {
  InitArchiveWriterOptions(options);
  const BYTE* properties = package.data() + at + sizeof(ArchiveHeader) + sizeof(CheckBlock);
  options->DictionarySize = LoadU32(properties + 1);
  options->Lc = properties[0] % 9;
  options->Lp = properties[0] / 9 % 5;
  options->Pb = properties[0] / 45;
}

// Rewrites the package at `in` to `out`; false with `error` set on failure.
inline bool ReencodePackage(const std::string& in, const std::string& out, const ReencodeRequest& request,
                            std::string* error) {
  std::ifstream file(in, std::ios::binary);
  std::vector<BYTE> package((std::istreambuf_iterator<char>(file)), {});
  PeView view{package.data(), static_cast<DWORD>(package.size())};
  PeHeaders headers;
  PeSection arch;
  if (PeReadHeaders(view, &headers) != ERROR_SUCCESS ||
      PeFindSection(view, headers, ".kelarch", &arch) != ERROR_SUCCESS) {
    *error = in + ": not a package with a .kelarch section";
    return false;
  }
  std::basic_string<WCHAR> wide(in.begin(), in.end());
  ArchiveReader* reader = CreateArchiveReader();
  DWORD code = OpenArchive(reader, wide.c_str(), arch.PointerToRawData);
  ArchiveHeader archiveHeader = reader->Header;
  std::vector<DecodedEntry> entries;
  while (code == ERROR_SUCCESS) {
    DecodedEntry entry;
    if (ReadEntryHeader(reader, &entry.Header) != ERROR_SUCCESS) break;  // the end marker
    code = ReadEntryData(reader, &entry.Header, KeepEntryData, &entry.Data);
    entries.push_back(std::move(entry));
  }
  DestroyArchiveReader(reader);
  if (code != ERROR_SUCCESS || entries.empty() || GetEntryId(entries[0].Header) != ManifestEntryId) {
    *error = in + ": the .kelarch archive does not decode to a manifest and its entries";
    return false;
  }
  std::string manifest(entries[0].Data.begin(), entries[0].Data.end());
  std::vector<ManifestItem> items;
  if (ParseManifest(entries[0].Data.data(), static_cast<DWORD>(entries[0].Data.size()),
                    CollectManifestPath, &items) != ERROR_SUCCESS) {
    *error = in + ": the manifest does not parse";
    return false;
  }
  bool damaged = request.Damage.empty();
  for (const ManifestItem& item : items) {
    if ((item.IsPart ? ":" : "") + std::string(item.Path, item.PathBytes) != request.Damage) continue;
    for (DecodedEntry& entry : entries) {
      if (GetEntryId(entry.Header) != item.Id || entry.Data.empty()) continue;
      // One bit of the middle byte: the same size, other bytes.
      entry.Data[entry.Data.size() / 2] ^= 0x01;
      damaged = true;
    }
  }
  if (!damaged) {
    *error = request.Damage + ": no file of that path with bytes to change";
    return false;
  }
  if (request.Version1) {
    // The same items without their hashes.
    std::vector<ManifestLine> lines;
    for (const ManifestItem& item : items) lines.push_back(ManifestLineOf(item));
    if (WriteManifest(lines, 1, &manifest) != ERROR_SUCCESS) {
      *error = in + ": the manifest cannot be written as version 1";
      return false;
    }
    entries[0].Data.assign(manifest.begin(), manifest.end());
  }

  std::vector<ArchiveWriterEntry> written;
  for (const DecodedEntry& entry : entries) {
    ArchiveWriterEntry w = {};
    w.Id = GetEntryId(entry.Header);
    w.Data = entry.Data.data();
    w.DataSize = entry.Data.size();
    w.LastWriteTime = GetEntryLastWriteTime(entry.Header);
    w.Attributes = GetEntryAttributes(entry.Header);
    w.FixedProductVersion = LoadU64(entry.Header.FixedProductVersion);
    w.FixedFileVersion = LoadU64(entry.Header.FixedFileVersion);
    w.Timestamp.dwLowDateTime = LoadU32(entry.Header.Timestamp);
    w.Timestamp.dwHighDateTime = LoadU32(entry.Header.Timestamp + 4);
    written.push_back(w);
  }
  ArchiveWriterOptions options;
  OptionsLike(package, arch.PointerToRawData, &options);
  options.Preset = request.Preset;
  options.Flags = LoadU32(archiveHeader.Flags);
  CopyBytes(options.PackageCode, archiveHeader.PackageCode, 16);
  std::vector<BYTE> archive;
  if (!EncodeArchive(written, options, out + ".kelarch", &archive, error)) return false;

  // The package as kelpack lays it out: .kelarch last, in the file and in
  // memory, its raw and virtual size the archive rounded up to the file
  // alignment; the headers and the checksum follow the new size.
  DWORD oldRaw = arch.SizeOfRawData;
  DWORD newRaw = static_cast<DWORD>(PeAlignUp(archive.size(), headers.FileAlignment));
  package.resize(arch.PointerToRawData);
  package.insert(package.end(), archive.begin(), archive.end());
  package.resize(size_t{arch.PointerToRawData} + newRaw, 0);
  BYTE* section = package.data() + arch.HeaderOffset;
  StoreU32(section + 8, newRaw);
  StoreU32(section + 16, newRaw);
  StoreU32(package.data() + headers.SizeOfImageOffset,
           static_cast<DWORD>(PeAlignUp(uint64_t{arch.VirtualAddress} + newRaw, headers.SectionAlignment)));
  BYTE* initialized = package.data() + headers.OptionalHeaderOffset + 8;
  StoreU32(initialized, LoadU32(initialized) - oldRaw + newRaw);
  std::string message;
  if (PeUpdateChecksum(&package, &message) != ERROR_SUCCESS) {
    *error = out + ": " + message;
    return false;
  }
  std::ofstream result(out, std::ios::binary | std::ios::trunc);
  result.write(reinterpret_cast<const char*>(package.data()), static_cast<std::streamsize>(package.size()));
  return static_cast<bool>(result);
}

// Writes the package at `in` to `out` with `engine` as its .kelstub entry,
// the entry's times and attributes kept and its fixed versions the new
// engine's, the .kelarch archive as it was, laid out and summed as kelpack
// lays a package out. A trailer or signature behind the payload is dropped.
// False with `error` set on failure.
inline bool ReplaceEngine(const std::string& in, const std::string& out, const std::vector<BYTE>& engine,
                          std::string* error) {
  std::ifstream file(in, std::ios::binary);
  std::vector<BYTE> package((std::istreambuf_iterator<char>(file)), {});
  PeView view{package.data(), static_cast<DWORD>(package.size())};
  PeHeaders headers;
  PeSection stub, arch;
  if (PeReadHeaders(view, &headers) != ERROR_SUCCESS ||
      PeFindSection(view, headers, ".kelstub", &stub) != ERROR_SUCCESS ||
      PeFindSection(view, headers, ".kelarch", &arch) != ERROR_SUCCESS ||
      stub.Index + 2 != headers.NumberOfSections || arch.Index + 1 != headers.NumberOfSections) {
    *error = in + ": not a package that ends with its .kelstub and .kelarch sections";
    return false;
  }
  std::basic_string<WCHAR> wide(in.begin(), in.end());
  ArchiveReader* reader = CreateArchiveReader();
  EntryHeader old{};
  DWORD code = OpenArchive(reader, wide.c_str(), stub.PointerToRawData);
  if (code == ERROR_SUCCESS) code = ReadEntryHeader(reader, &old);
  DestroyArchiveReader(reader);
  if (code != ERROR_SUCCESS) {
    *error = in + ": the .kelstub archive has no entry to replace";
    return false;
  }
  ArchiveWriterEntry entry = {};
  entry.Id = GetEntryId(old);
  entry.Data = engine.data();
  entry.DataSize = engine.size();
  entry.LastWriteTime = GetEntryLastWriteTime(old);
  entry.Attributes = GetEntryAttributes(old);
  entry.Timestamp.dwLowDateTime = LoadU32(old.Timestamp);
  entry.Timestamp.dwHighDateTime = LoadU32(old.Timestamp + 4);
  VersionFixedInfo fixed{};
  if (PeReadFixedVersion(engine.data(), static_cast<DWORD>(engine.size()), &fixed)) {
    entry.FixedProductVersion = (uint64_t{fixed.ProductVersionMS} << 32) | fixed.ProductVersionLS;
    entry.FixedFileVersion = (uint64_t{fixed.FileVersionMS} << 32) | fixed.FileVersionLS;
  }
  ArchiveWriterOptions options;
  OptionsLike(package, stub.PointerToRawData, &options);
  std::vector<BYTE> stubArchive;
  if (!EncodeArchive({entry}, options, out + ".kelstub", &stubArchive, error)) return false;
  uint64_t archLength = LoadU64(package.data() + arch.PointerToRawData + offsetof(ArchiveHeader, ArchiveLength));
  if (archLength > arch.SizeOfRawData) {
    *error = in + ": the .kelarch archive is longer than its section";
    return false;
  }
  std::vector<BYTE> archArchive(package.begin() + arch.PointerToRawData,
                                package.begin() + arch.PointerToRawData + archLength);

  // The loader as it was before the build added the two sections: their
  // headers gone, its image and initialised data as large as before.
  std::vector<BYTE> loader(package.begin(), package.begin() + stub.PointerToRawData);
  StoreU16(loader.data() + headers.CoffOffset + 2, static_cast<WORD>(headers.NumberOfSections - 2));
  ZeroBytes(loader.data() + stub.HeaderOffset, 2 * PeSectionHeaderSize);
  StoreU32(loader.data() + headers.SizeOfImageOffset, stub.VirtualAddress);
  BYTE* initialized = loader.data() + headers.OptionalHeaderOffset + 8;
  StoreU32(initialized, LoadU32(initialized) - stub.SizeOfRawData - arch.SizeOfRawData);
  std::vector<BYTE> result;
  std::string message;
  if (PeAppendPayloadSections(loader, stubArchive, archArchive, &result, &message) != ERROR_SUCCESS) {
    *error = in + ": " + message;
    return false;
  }
  std::ofstream written(out, std::ios::binary | std::ios::trunc);
  written.write(reinterpret_cast<const char*>(result.data()), static_cast<std::streamsize>(result.size()));
  return static_cast<bool>(written);
}

}  // namespace keltest
