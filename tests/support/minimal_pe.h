// A minimal PE32 image for tests: MZ and PE32 headers and one section whose
// raw data is a given payload, enough for the section lookup and the PE
// reader to take it for a setup executable.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace minimal_pe {

inline void Put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
inline void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// MZ header, PE32 headers and one section named `sectionName` whose raw data
// (at 0x200) is `payload`.
inline std::vector<uint8_t> BuildImage(const char* sectionName, const std::vector<uint8_t>& payload) {
  constexpr uint32_t kHeaders = 0x200;
  uint32_t raw = static_cast<uint32_t>((payload.size() + 0x1FF) & ~size_t{0x1FF});
  std::vector<uint8_t> b(kHeaders + raw, 0);
  b[0] = 'M';
  b[1] = 'Z';
  Put32(b, 0x3C, 0x40);
  b[0x40] = 'P';
  b[0x41] = 'E';
  const size_t coff = 0x44;
  Put16(b, coff + 0, 0x014C);   // i386
  Put16(b, coff + 2, 1);        // sections
  Put16(b, coff + 16, 0xE0);    // optional header
  Put16(b, coff + 18, 0x0102);  // executable, 32-bit
  const size_t opt = coff + 20;
  Put16(b, opt + 0, 0x010B);
  Put32(b, opt + 16, 0x1000);      // entry point
  Put32(b, opt + 28, 0x400000);    // image base
  Put32(b, opt + 32, 0x1000);      // section alignment
  Put32(b, opt + 36, 0x200);       // file alignment
  Put16(b, opt + 40, 4);           // OS version
  Put16(b, opt + 48, 4);           // subsystem version
  Put32(b, opt + 56, 0x1000 + ((raw + 0xFFF) & ~0xFFFu));  // size of image
  Put32(b, opt + 60, kHeaders);
  Put16(b, opt + 68, 2);           // GUI
  Put32(b, opt + 92, 16);          // data directories
  const size_t section = opt + 0xE0;
  for (size_t i = 0; i < 8 && sectionName[i] != 0; ++i) b[section + i] = static_cast<uint8_t>(sectionName[i]);
  Put32(b, section + 8, static_cast<uint32_t>(payload.size()));
  Put32(b, section + 12, 0x1000);
  Put32(b, section + 16, raw);
  Put32(b, section + 20, kHeaders);
  Put32(b, section + 36, 0x42000040);
  std::copy(payload.begin(), payload.end(), b.begin() + kHeaders);
  return b;
}

}  // namespace minimal_pe

using minimal_pe::BuildImage;
