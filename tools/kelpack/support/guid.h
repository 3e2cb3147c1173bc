// GUIDs as kelpack reads and prints them (--package-code, the PackageCode
// version string and archive header field).
#pragma once

#include <string>

#include "kel/platform.h"

namespace kelpack {

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" (either case) to the 16 bytes of
// the Windows GUID layout, and back (upper case).
bool ParseGuid(const std::string& text, BYTE guid[16]);
std::string FormatGuid(const BYTE guid[16]);

// ParseGuid for an option's value: anything but a GUID in braces throws
// UsageError (support/errors.h) naming the option.
void ParseGuidOption(const char* option, const std::string& text, BYTE guid[16]);

}  // namespace kelpack
