#include "serve/request.h"

#include <algorithm>

#include <boost/beast/core/string.hpp>

namespace kelpack::serve {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool ParseNumber(std::string_view text, uint64_t* value) {
  if (text.empty() || text.size() > 19) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  *value = v;
  return true;
}

}  // namespace

bool Unescape(std::string_view text, bool query, std::string* out) {
  out->clear();
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      if (i + 2 >= text.size()) return false;
      int high = HexValue(text[i + 1]);
      int low = HexValue(text[i + 2]);
      if (high < 0 || low < 0) return false;
      out->push_back(static_cast<char>(high * 16 + low));
      i += 2;
    } else if (query && c == '+') {
      out->push_back(' ');
    } else {
      out->push_back(c);
    }
  }
  return true;
}

std::optional<Wanted> ParseTarget(std::string_view target, const char** refusal) {
  size_t question = target.find('?');
  std::string_view path = target.substr(0, question);
  std::string_view query = question == std::string_view::npos ? std::string_view{} : target.substr(question + 1);
  Wanted wanted;
  if (path.empty() || path[0] != '/' || !Unescape(path.substr(1), false, &wanted.Name)) {
    *refusal = "malformed path\n";
    return std::nullopt;
  }
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string key, value;
    if (!Unescape(pair.substr(0, eq), true, &key) ||
        (eq != std::string_view::npos && !Unescape(pair.substr(eq + 1), true, &value))) {
      *refusal = "malformed query\n";
      return std::nullopt;
    }
    if (key != "tag" || wanted.Tag.has_value()) {
      *refusal = "the only parameter is one tag\n";
      return std::nullopt;
    }
    wanted.Tag = value;
  }
  return wanted;
}

RangeAnswer ParseRange(std::string_view header, uint64_t size, ByteRange* range) {
  auto trim = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
  };
  header = trim(header);
  if (header.size() < 6 || !boost::beast::iequals(boost::beast::string_view(header.data(), 6), "bytes=")) return RangeAnswer::Whole;
  std::string_view set = trim(header.substr(6));
  if (set.find(',') != std::string_view::npos) return RangeAnswer::Whole;
  size_t dash = set.find('-');
  if (dash == std::string_view::npos) return RangeAnswer::Unsatisfiable;
  std::string_view first = trim(set.substr(0, dash)), last = trim(set.substr(dash + 1));
  uint64_t a = 0, b = 0;
  if (first.empty()) {
    // The last b bytes.
    if (!ParseNumber(last, &b) || b == 0 || size == 0) return RangeAnswer::Unsatisfiable;
    b = std::min(b, size);
    *range = {size - b, b};
    return RangeAnswer::Part;
  }
  if (!ParseNumber(first, &a) || a >= size) return RangeAnswer::Unsatisfiable;
  if (last.empty()) {
    b = size - 1;
  } else if (!ParseNumber(last, &b) || b < a) {
    return RangeAnswer::Unsatisfiable;
  }
  b = std::min(b, size - 1);
  *range = {a, b - a + 1};
  return RangeAnswer::Part;
}

bool NoneMatch(std::string_view header, const std::string& etag) {
  size_t at = 0;
  while (at < header.size()) {
    size_t comma = header.find(',', at);
    std::string_view item = header.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (item == "*") return true;
    if (item.substr(0, 2) == "W/") item.remove_prefix(2);
    if (item == etag) return true;
    if (comma == std::string_view::npos) break;
    at = comma + 1;
  }
  return false;
}

}  // namespace kelpack::serve
