#include "kel/find_stub.h"

#include "kel/common.h"

namespace {

const BYTE kStubName[8] = {'.', 'k', 'e', 'l', 's', 't', 'u', 'b'};

// One walk for both callers. `bounded` decides whether the view's length is
// checked before each read; offsets are 64-bit so that a hostile e_lfanew or
// section count cannot wrap.
StubLookup Lookup(const BYTE* base, uint64_t size, bool bounded, DWORD* offset) {
  if (base == nullptr) return StubLookup::BadImageSignature;
  auto inside = [&](uint64_t at, uint64_t length) {
    return !bounded || (at <= size && length <= size - at);
  };
  if (!inside(0, 2) || LoadU16(base) != 0x5A4D) return StubLookup::BadImageSignature;
  if (!inside(0x3C, 4)) return StubLookup::BadImageSignature;
  uint64_t pe = LoadU32(base + 0x3C);
  if (!inside(pe, 4) || LoadU32(base + pe) != 0x00004550) return StubLookup::BadImageSignature;
  if (!inside(pe + 6, 2) || !inside(pe + 20, 2)) return StubLookup::NoStubSection;
  DWORD count = LoadU16(base + pe + 6);
  DWORD optionalSize = LoadU16(base + pe + 20);
  if (count == 0) return StubLookup::NoStubSection;
  uint64_t header = pe + 24 + optionalSize;
  for (DWORD i = 0; i < count; ++i, header += 40) {
    if (!inside(header, 8)) return StubLookup::NoStubSection;
    if (CompareBytes(base + header, kStubName, 8) != 0) continue;
    // The first header of that name decides, even with a zero offset.
    if (!inside(header + 20, 4)) return StubLookup::NoStubSection;
    DWORD raw = LoadU32(base + header + 20);
    if (raw == 0) return StubLookup::NoStubSection;
    if (offset != nullptr) *offset = raw;
    return StubLookup::Found;
  }
  return StubLookup::NoStubSection;
}

}  // namespace

StubLookup FindStubSection(const BYTE* imageBase, DWORD* offset) {
  return Lookup(imageBase, 0, false, offset);
}

StubLookup FindStubSectionInView(const BYTE* data, DWORD size, DWORD* offset) {
  return Lookup(data, size, true, offset);
}
