// Where the archive holding the engine library starts in the setup file: the
// PointerToRawData of the first section (table order) named ".kelstub".
#pragma once

#include "kel/platform.h"

enum class StubLookup : DWORD {
  Found = 0,
  BadImageSignature,  // no "MZ", or no "PE\0\0" at e_lfanew (not told apart)
  NoStubSection,      // no sections, no .kelstub, or its PointerToRawData is 0
};

// Over the running image's headers as the image loader mapped them (the base
// address that GetModuleHandleW(NULL) gives). The loader starts only images
// with sound headers, so their fields are trusted. On Found, *offset is the
// file offset (never 0); otherwise *offset is left alone. A null base gives
// BadImageSignature.
StubLookup FindStubSection(const BYTE* imageBase, DWORD* offset);

// The same over bytes of known length, for files (outside input): every field
// read must lie inside [data, data + size); a header that reaches past the
// end gives BadImageSignature (signatures, e_lfanew) or NoStubSection
// (section table).
StubLookup FindStubSectionInView(const BYTE* data, DWORD size, DWORD* offset);
