#include "support/guid.h"

#include <cstdio>

#include "support/digest.h"
#include "support/errors.h"

namespace kelpack {

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool ParseGuid(const std::string& text, BYTE guid[16]) {
  static const char shape[] = "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}";
  if (text.size() != sizeof(shape) - 1) return false;
  BYTE raw[16];
  size_t nibble = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (shape[i] != 'X') {
      if (text[i] != shape[i]) return false;
      continue;
    }
    int d = HexDigit(text[i]);
    if (d < 0) return false;
    if (nibble % 2 == 0) raw[nibble / 2] = static_cast<BYTE>(d << 4);
    else raw[nibble / 2] = static_cast<BYTE>(raw[nibble / 2] | d);
    ++nibble;
  }
  // The text is Data1-Data2-Data3 as numbers; the layout stores those three
  // little-endian and the last 8 bytes in order.
  static const int order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  for (int i = 0; i < 16; ++i) guid[i] = raw[order[i]];
  return true;
}

void MakeGuid(const uint8_t octets[16], BYTE version, BYTE guid[16]) {
  uint8_t u[16];
  for (int i = 0; i < 16; ++i) u[i] = octets[i];
  u[6] = static_cast<uint8_t>((u[6] & 0x0F) | version);
  u[8] = static_cast<uint8_t>((u[8] & 0x3F) | 0x80);
  static const int order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  for (int i = 0; i < 16; ++i) guid[i] = u[order[i]];
}

void NameBasedGuid(const uint8_t space[16], const std::string& name, BYTE guid[16]) {
  std::string input(reinterpret_cast<const char*>(space), 16);
  input += name;
  uint8_t digest[20];
  Sha1(input.data(), input.size(), digest);
  MakeGuid(digest, 0x50, guid);
}

void ParseGuidOption(const char* option, const std::string& text, BYTE guid[16]) {
  if (!ParseGuid(text, guid)) {
    throw UsageError(std::string(option) +
                     ": not a GUID in braces ({XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}, hex "
                     "digits): " + text);
  }
}

std::string FormatGuid(const BYTE g[16]) {
  char text[40];
  std::snprintf(text, sizeof(text),
                "{%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g[3],
                g[2], g[1], g[0], g[5], g[4], g[7], g[6], g[8], g[9], g[10], g[11], g[12], g[13],
                g[14], g[15]);
  return text;
}

}  // namespace kelpack
