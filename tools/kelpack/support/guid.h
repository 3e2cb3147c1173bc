// GUIDs as kelpack reads, makes and prints them (--package-code, the
// PackageCode version string and archive header field, the ProductCode).
#pragma once

#include <cstdint>
#include <string>

#include "kel/platform.h"

namespace kelpack {

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" (either case) to the 16 bytes of
// the Windows GUID layout, and back (upper case).
bool ParseGuid(const std::string& text, BYTE guid[16]);
std::string FormatGuid(const BYTE guid[16]);

// A UUID's 16 octets (RFC 9562 order, as it is written out) with its
// version (the high nibble of octet 6: 0x40, 0x50, 0x80) and variant set, in
// the Windows GUID layout above.
void MakeGuid(const uint8_t octets[16], BYTE version, BYTE guid[16]);

// RFC 9562's name-based UUID, version 5: SHA-1 of the namespace's 16 octets
// (RFC order) then `name`'s bytes, its first 16 octets with version and
// variant set; in the Windows GUID layout. Throws Failure when the system has
// no SHA-1.
void NameBasedGuid(const uint8_t space[16], const std::string& name, BYTE guid[16]);

// ParseGuid for an option's value: anything but a GUID in braces throws
// UsageError (support/errors.h) naming the option.
void ParseGuidOption(const char* option, const std::string& text, BYTE guid[16]);

}  // namespace kelpack
