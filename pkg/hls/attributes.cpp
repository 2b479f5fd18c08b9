/*
 * Splits attribute lists and reads the integers, decimals and byte ranges found in playlist tags.
 * The list parser makes one forward pass with a single index, trimming each piece and noting what
 * it skips or repairs. The number parsers check characters by hand, then let std::from_chars
 * convert, so the locale plays no part. The byte range parser is built on the integer parser and
 * refuses whatever that refuses. No state is kept between calls.
 */
#include "pkg/hls/attributes.h"

#include <charconv>
#include <cmath>
#include <system_error>

#include <fmt/format.h>

namespace segmill::hls {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// A skipped item as shown in a problem: long items are cut, so one broken
// line cannot make a huge log record.
std::string Excerpt(std::string_view text) {
  constexpr std::size_t kMax = 40;
  if (text.size() <= kMax) return std::string(text);
  return std::string(text.substr(0, kMax)) + "...";
}

void Note(std::vector<std::string>* problems, std::string what) {
  if (problems != nullptr) problems->push_back(std::move(what));
}

}  // namespace

// The result is a view into the caller's text, so it must not outlive that text.
std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

// For example, A=1, B="x,y"z,=2 gives A with 1 and B with x,y, plus two problems: the dropped z
// and the value 2 without a name.
std::vector<Attribute> ParseAttributes(std::string_view text, std::vector<std::string>* problems) {
  std::vector<Attribute> attributes;
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    // One item: up to the next comma outside quotes.
    const std::size_t item_start = i;
    while (i < n && text[i] != ',' && text[i] != '=') ++i;
    if (i == n || text[i] == ',') {
      const std::string_view item = TrimBlanks(text.substr(item_start, i - item_start));
      if (!item.empty()) Note(problems, fmt::format("item \"{}\" without '='", Excerpt(item)));
      if (i < n) ++i;  // the comma
      continue;
    }
    const std::string_view name = TrimBlanks(text.substr(item_start, i - item_start));
    ++i;  // the '='
    while (i < n && IsBlank(text[i])) ++i;

    Attribute attr;
    attr.name = std::string(name);
    if (i < n && text[i] == '"') {
      const std::size_t value_start = ++i;
      while (i < n && text[i] != '"') ++i;
      attr.value = std::string(text.substr(value_start, i - value_start));
      attr.quoted = true;
      // The value already holds all the text up to the end, so the attribute is kept and only the
      // problem is noted.
      if (i == n) {
        Note(problems, fmt::format("unclosed quote in the value of {}", Excerpt(name)));
      } else {
        ++i;  // the closing quote
        const std::size_t rest_start = i;
        while (i < n && text[i] != ',') ++i;
        const std::string_view rest = TrimBlanks(text.substr(rest_start, i - rest_start));
        if (!rest.empty()) {
          Note(problems, fmt::format("text \"{}\" after the quoted value of {} dropped",
                                     Excerpt(rest), Excerpt(name)));
        }
      }
    } else {
      const std::size_t value_start = i;
      while (i < n && text[i] != ',') ++i;
      attr.value = std::string(TrimBlanks(text.substr(value_start, i - value_start)));
    }
    if (i < n) ++i;  // the comma
    // Checked only after the value is consumed: skipping earlier would let a comma inside a quoted
    // value start a false item.
    if (name.empty()) {
      Note(problems, fmt::format("value \"{}\" without a name", Excerpt(attr.value)));
      continue;
    }
    attributes.push_back(std::move(attr));
  }
  return attributes;
}

std::optional<uint64_t> ParseDecimalInteger(std::string_view text) {
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (!IsDigit(c)) return std::nullopt;
  }
  uint64_t value = 0;
  // With only digits left, overflow is what can still fail here: 18446744073709551616 is one too
  // large and gives nothing.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<double> ParseLeadingNumber(std::string_view text, std::size_t* used) {
  std::size_t start = 0;
  // from_chars takes no '+'; strtod does, and so do some servers.
  if (!text.empty() && text.front() == '+') start = 1;
  // Only a digit or a '.' before one may start the number: from_chars would
  // also read "inf" and "nan".
  const std::size_t first = start < text.size() && text[start] == '-' ? start + 1 : start;
  const bool dot = first < text.size() && text[first] == '.';
  // For "-.5", first is 1 and digit is 2, so the 5 is what gets checked; a lone "-" or "." is
  // refused.
  const std::size_t digit = dot ? first + 1 : first;
  if (digit >= text.size() || !IsDigit(text[digit])) return std::nullopt;
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data() + start, text.data() + text.size(), value);
  if (ec != std::errc() || !std::isfinite(value)) return std::nullopt;
  // Counted from the start of the text, so a skipped '+' is included: "+1.5x" gives 4.
  if (used != nullptr) *used = static_cast<std::size_t>(end - text.data());
  return value;
}

std::optional<RawByteRange> ParseRawByteRange(std::string_view text) {
  RawByteRange range;
  const std::size_t at = text.find('@');
  // Without an '@', at is npos and substr takes the whole text as the length.
  const auto length = ParseDecimalInteger(TrimBlanks(text.substr(0, at)));
  if (!length) return std::nullopt;
  range.length = *length;
  if (at != std::string_view::npos) {
    // An '@' with nothing after it fails the whole range, as the integer parser refuses empty
    // text.
    const auto offset = ParseDecimalInteger(TrimBlanks(text.substr(at + 1)));
    if (!offset) return std::nullopt;
    range.offset = *offset;
  }
  return range;
}

}  // namespace segmill::hls
