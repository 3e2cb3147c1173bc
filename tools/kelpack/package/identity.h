// The identity a package shows the user: its version strings (each given or
// a neutral default), the fixed versions that follow them, its icon and the
// execution level its manifest asks for. Written into the loader's slots
// where the texts fit, else into a version resource and resource section
// built anew by pe/'s writer; read back and checked for inspect and verify.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "kel/pe_writer.h"
#include "package/read.h"

namespace kelpack {

struct IdentityOptions {
  std::vector<std::pair<std::string, std::string>> Strings;  // key, UTF-8 text as given
  std::string PayloadDir;                                    // its name is the default ProductName
  std::string Icon;                                          // .ico file; empty: the loader's icons
  std::string ExecutionLevel;                                // empty: requireAdministrator
  bool Register = true;  // false: files only, no ProductCode (the nil GUID) unless one is given
};

// The namespace of derived ProductCodes (RFC 9562 order), ours alone:
// 7aa197d0-5cd4-473f-a29d-d8ecca36e840.
extern const uint8_t ProductCodeNamespace[16];

// The ProductCode of a package that names none: the name-based UUID
// (version 5, SHA-1) in ProductCodeNamespace of the UTF-8 of CompanyName, a
// NUL byte, then ProductName, each upper-cased unit by unit as Windows
// compares file names (UpcaseNameUnit), so that a product is the same one
// whatever the case its names are written in, as its default folder is.
// In braces, upper case.
std::string DerivedProductCode(const std::u16string& company, const std::u16string& product);

// Every version string a package carries but PackageCode (left to the
// caller), the standard ones first, each given or defaulted: ProductName the
// payload folder's name, FileDescription "<ProductName> Setup",
// ProductVersion 0.0.0.0, FileVersion the ProductVersion, ProductCode
// DerivedProductCode of CompanyName and ProductName (the nil GUID, which the
// engine never registers, when !options.Register), everything else empty.
// Throws UsageError for a bad version.
std::vector<VersionStringValue> IdentityStrings(const IdentityOptions& options);

// Writes `strings`, the fixed versions, the icon and the execution level into
// the loader's image. Throws Failure naming `loader` (or the icon file) and
// UsageError for a bad option value.
void ApplyIdentity(std::vector<BYTE>* image, const std::vector<VersionStringValue>& strings,
                   const IdentityOptions& options, const std::string& loader);

// The manifest's requestedExecutionLevel, empty when it names none.
std::string ManifestExecutionLevel(const std::string& manifest);

// Reads the identity of a package into the report and adds a finding for
// each rule it breaks: every version string present, terminated and valid
// UTF-16, FileVersion and ProductVersion dotted versions that the fixed
// versions equal, a manifest with one of the three execution levels, and an
// icon group whose every entry names an RT_ICON of its size.
void CheckIdentity(const std::vector<BYTE>& file, PackageReport* report);

}  // namespace kelpack
