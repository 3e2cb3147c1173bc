// Text at kelpack's edges: UTF-8 inside the tool, UTF-16 for the platform's
// wide calls and the version resource.
#pragma once

#include <string>

#include "kel/platform.h"

namespace kelpack {

using WideString = std::basic_string<WCHAR>;

// UTF-8 <-> UTF-16 through the one host-side conversion (kel/utf.h). Invalid input throws
// UsageError (command-line text) since it can only come from the user.
WideString Widen(const std::string& utf8);
std::string Narrow(const WCHAR* utf16);
std::string Narrow(const WideString& utf16);

}  // namespace kelpack
