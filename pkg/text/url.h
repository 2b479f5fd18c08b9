// URL parsing and relative-reference resolution (RFC 3986).
//
// Components are kept in their raw, still-escaped form, so a URL goes back to
// the server exactly as the playlist wrote it; String() only escapes bytes
// that may never appear in a URL (spaces, controls, non-ASCII).
//
// Thread safety: plain values and pure functions.
#pragma once

#include <string>
#include <string_view>

#include "pkg/runtime/error.h"

namespace segmill {

struct Url {
  std::string scheme;  // lower-cased, empty for a relative reference
  bool has_authority = false;
  std::string userinfo;  // without the "@"
  std::string host;      // host[:port] as written
  std::string path;
  bool has_query = false;
  std::string query;  // without the "?"
  bool has_fragment = false;
  std::string fragment;  // without the "#"

  bool IsAbsolute() const { return !scheme.empty(); }
  std::string String() const;
};

// Parses an absolute URL or a relative reference. Errors read
// `parse "<text>": <reason>`.
Result<Url> ParseUrl(std::string_view text);

// `ref` resolved against `base`.
Url ResolveReference(const Url& base, const Url& ref);

}  // namespace segmill
