/*
 * Splits a URL into its parts, resolves a reference against a base and writes the parts back as
 * text. ParseUrl checks the characters and escapes first, then cuts off fragment, scheme, query
 * and authority in that order; what is left is the path. The parts are stored undecoded, and
 * Url::String escapes the bytes that may not stand in a URL. The has_ flags tell an absent part
 * from an empty one, which ResolveReference needs for its choices.
 */
#include "pkg/text/url.h"

#include <vector>

#include <fmt/format.h>

namespace segmill {

namespace {

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Bytes that may stand in a URL as they are: unreserved, reserved and '%'.
bool Allowed(unsigned char c) {
  if (IsAlpha(static_cast<char>(c)) || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case ':':
    case '/':
    case '?':
    case '#':
    case '[':
    case ']':
    case '@':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case '%':
      return true;
    default:
      return false;
  }
}

void AppendEscaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    // '%' is allowed, so an escape already present is not escaped twice; a space becomes %20.
    if (Allowed(c)) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
}

std::string RemoveDotSegments(std::string_view path) {
  if (path.empty()) return "";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> out;
  size_t i = rooted ? 1 : 0;
  bool trailing_slash = false;
  // Runs once more at i == path.size(), so a final "/" gives an empty last segment: "/a/" yields
  // "a" and "", joined again as "/a/".
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    bool last = j == path.size();
    if (seg == ".") {
      // A dot segment at the end stands for a folder: "/a/b/.." becomes "/a/" and not "/a".
      trailing_slash = last;
    } else if (seg == "..") {
      // A ".." with nothing left to remove is dropped, so the path cannot climb above its start.
      if (!out.empty()) out.pop_back();
      trailing_slash = last;
    } else {
      out.push_back(seg);
      trailing_slash = false;
    }
    i = j + 1;
  }
  std::string result = rooted ? "/" : "";
  for (size_t k = 0; k < out.size(); ++k) {
    if (k > 0) result += '/';
    result.append(out[k]);
  }
  if (trailing_slash && !result.empty() && result.back() != '/') result += '/';
  return result;
}

}  // namespace

Result<Url> ParseUrl(std::string_view text) {
  auto fail = [&](std::string_view reason) {
    return Fail(fmt::format("parse \"{}\": {}", text, reason));
  };
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) return fail("invalid control character in URL");
    if (c == '%') {
      if (i + 2 >= text.size() || !IsHex(text[i + 1]) || !IsHex(text[i + 2])) {
        size_t n = std::min<size_t>(3, text.size() - i);
        return fail(fmt::format("invalid URL escape \"{}\"", text.substr(i, n)));
      }
    }
  }
  Url u;
  std::string_view rest = text;
  // The fragment goes first because it may itself hold '?', ':' or "//", which would mislead the
  // later steps.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    u.has_fragment = true;
    u.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  // Scheme: ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) ":"
  for (size_t i = 0; i < rest.size(); ++i) {
    // The scan stops at the first character that cannot belong to a scheme, so "a/b:c" has none.
    char c = rest[i];
    if (IsAlpha(c)) continue;
    if (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) continue;
    if (c == ':') {
      if (i == 0) return fail("missing protocol scheme");
      u.scheme = std::string(rest.substr(0, i));
      for (char& s : u.scheme) {
        if (s >= 'A' && s <= 'Z') s = static_cast<char>(s - 'A' + 'a');
      }
      rest = rest.substr(i + 1);
    }
    break;
  }
  // Cut before the authority, so that a '/' or '@' in the query does not count there: "//h?x=/y"
  // has the host "h".
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.has_query = true;
    u.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.starts_with("//")) {
    u.has_authority = true;
    rest.remove_prefix(2);
    size_t end = rest.find('/');
    std::string_view authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    // The last '@' separates, so the user part may itself contain one.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      u.userinfo = std::string(authority.substr(0, at));
      authority = authority.substr(at + 1);
    }
    // The port, when present, must be digits.
    std::string_view hostpart = authority;
    // Skips past the bracket so that the colons inside an IPv6 address such as [::1]:80 are not
    // taken for the port's.
    if (hostpart.starts_with("[")) {
      auto close = hostpart.find(']');
      if (close == std::string_view::npos) return fail("missing ']' in host");
      hostpart = hostpart.substr(close + 1);
      if (!hostpart.empty() && hostpart.front() != ':') {
        return fail(fmt::format("invalid port \"{}\" after host", hostpart));
      }
    }
    if (auto colon = hostpart.rfind(':'); colon != std::string_view::npos) {
      std::string_view port = hostpart.substr(colon + 1);
      for (char c : port) {
        if (c < '0' || c > '9') return fail(fmt::format("invalid port \":{}\" after host", port));
      }
    }
    // The host keeps its brackets and its port.
    u.host = std::string(authority);
  } else if (u.scheme.empty()) {
    // A relative path whose first segment holds ':' would read as a scheme.
    std::string_view first = rest.substr(0, rest.find('/'));
    if (first.find(':') != std::string_view::npos) {
      return fail("first path segment in URL cannot contain colon");
    }
  }
  u.path = std::string(rest);
  return u;
}

Url ResolveReference(const Url& base, const Url& ref) {
  Url t;
  // A reference with its own scheme takes nothing from the base.
  if (!ref.scheme.empty()) {
    t = ref;
    t.path = RemoveDotSegments(ref.path);
    return t;
  }
  t.scheme = base.scheme;
  if (ref.has_authority) {
    t.has_authority = true;
    t.userinfo = ref.userinfo;
    t.host = ref.host;
    t.path = RemoveDotSegments(ref.path);
    t.has_query = ref.has_query;
    t.query = ref.query;
  } else {
    t.has_authority = base.has_authority;
    t.userinfo = base.userinfo;
    t.host = base.host;
    // With an empty path the base path stays as it is, and so does the base query unless the
    // reference has its own.
    if (ref.path.empty()) {
      t.path = base.path;
      t.has_query = ref.has_query ? true : base.has_query;
      t.query = ref.has_query ? ref.query : base.query;
    } else {
      if (ref.path.front() == '/') {
        t.path = RemoveDotSegments(ref.path);
      } else {
        std::string merged;
        if (base.has_authority && base.path.empty()) {
          merged = "/" + ref.path;
        } else {
          auto slash = base.path.rfind('/');
          // Replaces what follows the last '/' of the base: "/a/b" with "../c" merges to "/a/../c"
          // and ends as "/c".
          merged = (slash == std::string::npos ? "" : base.path.substr(0, slash + 1)) + ref.path;
        }
        t.path = RemoveDotSegments(merged);
      }
      t.has_query = ref.has_query;
      t.query = ref.query;
    }
  }
  // The base's fragment is not inherited when the reference has no scheme either.
  t.has_fragment = ref.has_fragment;
  t.fragment = ref.fragment;
  return t;
}

std::string Url::String() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (has_authority) {
    out += "//";
    if (!userinfo.empty()) {
      AppendEscaped(out, userinfo);
      out += '@';
    }
    AppendEscaped(out, host);
  }
  // Without this '/', the path would read as part of the host.
  if (has_authority && !path.empty() && path.front() != '/') out += '/';
  AppendEscaped(out, path);
  if (has_query && !query.empty()) {
    out += '?';
    AppendEscaped(out, query);
  }
  if (has_fragment && !fragment.empty()) {
    out += '#';
    AppendEscaped(out, fragment);
  }
  return out;
}

}  // namespace segmill
