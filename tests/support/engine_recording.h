// An engine stand-in that records the manifest versions it reads, for the
// tests of kelpack's check of that record against the package it builds.
#pragma once

#include "kel/pe.h"
#include "package_support.h"

namespace pkgtest {

constexpr const char* kManifestRecordName = "KelEngineManifestVersions";

// An engine that exports the entry point and a record of the manifest
// versions it understands, the two values at the record's RVA (in .text,
// behind the entry's code).
inline Bytes EngineRecording(uint32_t oldest, uint32_t newest, uint32_t recordRva = keltest::kDllCodeRva + 8) {
  Bytes image = SyntheticEngine({{keltest::kDllCodeRva, recordRva}, {{kManifestRecordName, 1}, {kEngineEntryName, 0}}});
  PeView view{image.data(), static_cast<DWORD>(image.size())};
  PeHeaders h;
  DWORD offset = 0;
  if (PeReadHeaders(view, &h) == ERROR_SUCCESS &&
      PeRvaToOffset(view, h, keltest::kDllCodeRva + 8, 8, &offset) == ERROR_SUCCESS) {
    keltest::Put32(image, offset, oldest);
    keltest::Put32(image, offset + 4, newest);
  }
  return image;
}

}  // namespace pkgtest
