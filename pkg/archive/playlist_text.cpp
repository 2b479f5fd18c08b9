/*
 * Encodes file names as relative URIs and decodes them, and reads lines and numbers leniently, for
 * the playlist writer and readers alike. Because '%' is itself escaped, UnescapeUri gives back
 * exactly the name AppendEscapedUri was given.
 */
#include "pkg/archive/playlist_text.h"

#include <charconv>
#include <iterator>

#include <fmt/format.h>

namespace segmill::archive {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

void AppendEscapedUri(std::string& out, std::string_view name) {
  // Unsigned, so that bytes above 0x7f compare and print as 128 to 255: the UTF-8 bytes of "é"
  // become "%C3%A9". A '/' stays plain.
  for (unsigned char c : name) {
    bool plain = c > 0x20 && c < 0x7f && c != '%' && c != '?' && c != '#' && c != '"' &&
                 c != '\\' && c != '<' && c != '>' && c != '^' && c != '`' && c != '{' &&
                 c != '|' && c != '}';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      fmt::format_to(std::back_inserter(out), "%{:02X}", c);
    }
  }
}

std::string EscapeUri(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  AppendEscapedUri(out, name);
  return out;
}

std::string UnescapeUri(std::string_view uri) {
  std::string out;
  out.reserve(uri.size());
  for (size_t i = 0; i < uri.size(); ++i) {
    // Both digits must lie inside the text: a closing "%4" is copied as it stands.
    if (uri[i] == '%' && i + 2 < uri.size()) {
      int hi = HexValue(uri[i + 1]);
      int lo = HexValue(uri[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(uri[i]);
  }
  return out;
}

bool IsPlainFileName(std::string_view name) {
  // The explicit length 2 keeps the NUL in the set.
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

bool ParseUint(std::string_view text, uint64_t& out) {
  text = Trim(text);
  // No sign is accepted and overflow fails. `out` may change although false is returned: "12a"
  // stores 12.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace segmill::archive
