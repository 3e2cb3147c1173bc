// Text conversion for the host-side C++ (the PE writer, kelpack): UTF-8 in
// std::string, UTF-16 in std::u16string, converted by the platform's
// MultiByteToWideChar and WideCharToMultiByte, so a tool judges text as the
// Loader and the engine do. Ordinary C++ in its own library (kel_utf); the
// Loader never links it.
#pragma once

#include "kel/platform.h"

#include <string>
#include <string_view>

// UTF-8 to UTF-16. False, and `utf16` left as it was, when `utf8` is not
// well-formed UTF-8 (a stray or cut sequence, an overlong form, a surrogate,
// a code point past U+10FFFF) or is longer than 2^31 - 1 bytes.
bool Utf8ToUtf16(std::string_view utf8, std::u16string* utf16);

// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD. Throws
// std::length_error for a text of 2^31 units or more.
std::string Utf16ToUtf8(std::u16string_view utf16);

// 8-bit text in the system's ANSI code page, as the Loader reads an 8-bit
// trailer: a byte the code page does not define becomes its default
// character, never a failure. Empty for a text of 2^31 bytes or more.
std::u16string AnsiToUtf16(std::string_view ansi);
