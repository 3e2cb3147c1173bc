// What the engine learns about the product from the running setup's own
// resources, read through the file it holds: the version strings that name
// the product and the execution level its manifest asks for.
#pragma once

#include "kel/package_parts.h"
#include "kel/pe.h"
#include "kel/platform.h"

constexpr DWORD ProductTextChars = 260;

struct ProductInfo {
  WCHAR Name[ProductTextChars];     // ProductName; empty when the setup has none
  WCHAR Version[ProductTextChars];  // ProductVersion
  WCHAR Publisher[ProductTextChars];  // CompanyName
  // What the list of installed programs shows beside the name, each empty
  // when the setup has none (or one too long to hold whole: a cut address
  // would lead somewhere else).
  WCHAR WebSite[ProductTextChars];
  WCHAR Email[ProductTextChars];
  WCHAR Comments[ProductTextChars];
  // ProductCode: a GUID in braces, upper-case; empty when the setup has none,
  // a malformed one or the nil GUID (a files-only package, kelpack build
  // --no-register), which identifies no product and so is never registered.
  WCHAR Code[39];
  BOOL PerUser;                     // the manifest asks for asInvoker
  // The package's parts (kel/package_parts.h: FindPackagePart), read with the
  // manifest before anything is written and held until the installation
  // ends; null before that and for the uninstaller, whose image has none.
  // Every step that is handed the product reaches them here.
  const PackageParts* Parts;
};

// Reads ProductName, ProductVersion, CompanyName, WebSite, Email, Comments and
// ProductCode from the first translation's string
// table of the version resource, and the requested execution level from
// RT_MANIFEST 1, of the image bytes in `view` (a file view: offsets are the
// file's). A missing resource or string leaves its field empty (or PerUser
// FALSE): the setup then runs as the default level, requireAdministrator.
// 0, or the reader's code for a malformed version block.
DWORD ReadProductInfo(const PeView& view, ProductInfo* info);

// The folder a setup installs to when /target: is not given:
// %ProgramFiles%\<Name>, or %LOCALAPPDATA%\Programs\<Name> for a per-user
// package. 87 when the product has no name, or a name that is not a single
// safe folder name; 203 when the variable is missing; 206 when the path
// does not fit in `room` characters.
DWORD DefaultTarget(const ProductInfo& info, WCHAR* path, DWORD room);

// Orders two product versions as dotted numbers ("1.10" is after "1.9";
// missing parts count as 0, so "2" equals "2.0"): *order is <0, 0 or >0 as
// `a` is older, the same or newer than `b`. False, *order 0, when either is
// not one to four dot-separated decimal parts of at most 9 digits each (a
// version such a text holds cannot be told apart from another).
bool CompareVersions(LPCWSTR a, LPCWSTR b, int* order);
