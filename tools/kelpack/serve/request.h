// What a request to kelpack serve asks for, read from its target and its
// header fields: the package's name, the tag, the byte range, and whether
// the client's copy is current. No networking here: plain text in, plain
// answers out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelpack::serve {

// %XX decoded (and '+' as a space in a query); false for a malformed escape.
bool Unescape(std::string_view text, bool query, std::string* out);

// The package and the tag a target names: "/NAME?tag=TEXT", escapes
// decoded. Empty when the target is refused, with *refusal saying why (the
// text of a 400 answer).
struct Wanted {
  std::string Name;
  std::optional<std::string> Tag;
};
std::optional<Wanted> ParseTarget(std::string_view target, const char** refusal);

// One byte range of a Range header over `size` bytes.
enum class RangeAnswer { Whole, Part, Unsatisfiable };
struct ByteRange {
  uint64_t First = 0;
  uint64_t Length = 0;
};
// Another unit than bytes is ignored (the whole file), and so is a list of
// ranges: one response of the whole file serves it, where multipart answers
// would cost a second way of streaming for what download clients never ask.
RangeAnswer ParseRange(std::string_view header, uint64_t size, ByteRange* range);

// If-None-Match: whether the list names this entity tag (weak comparison, as
// the header asks) or is "*".
bool NoneMatch(std::string_view header, const std::string& etag);

}  // namespace kelpack::serve
