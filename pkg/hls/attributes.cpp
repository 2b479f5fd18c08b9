#include "pkg/hls/attributes.h"

#include <charconv>
#include <cmath>
#include <system_error>
#include <unordered_set>

#include <fmt/format.h>

namespace segmill::hls {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsHexDigit(char c) { return IsDigit(c) || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

bool IsNameChar(char c) { return (c >= 'A' && c <= 'Z') || IsDigit(c) || c == '-'; }

bool AllDigits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

// A fixed-width run of digits as a number; -1 when the text is not that.
int FixedDigits(std::string_view text, std::size_t pos, std::size_t width) {
  if (pos + width > text.size()) return -1;
  int value = 0;
  for (std::size_t i = pos; i < pos + width; ++i) {
    if (!IsDigit(text[i])) return -1;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

int DaysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2) {
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return leap ? 29 : 28;
  }
  return kDays[month - 1];
}

std::unexpected<Error> ListError(std::string_view what, std::size_t offset) {
  return Fail(fmt::format("attribute list: {} at offset {}", what, offset));
}

}  // namespace

Result<std::vector<Attribute>> ParseAttributes(std::string_view text) {
  if (text.empty()) return Fail("attribute list: empty");
  std::vector<Attribute> attributes;
  // Names point into `text`, which outlives the set; hashing keeps repeated
  // name checks linear even for lists with thousands of entries.
  std::unordered_set<std::string_view> names;
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (true) {
    const std::size_t name_start = i;
    while (i < n && IsNameChar(text[i])) ++i;
    if (i == name_start) return ListError("attribute name expected", i);
    const std::string_view name = text.substr(name_start, i - name_start);
    if (i == n || text[i] != '=') return ListError(fmt::format("'=' expected after {}", name), i);
    ++i;

    Attribute attr;
    attr.name = std::string(name);
    if (i < n && text[i] == '"') {
      const std::size_t open = i++;
      const std::size_t value_start = i;
      while (i < n && text[i] != '"') {
        if (text[i] == '\r' || text[i] == '\n') {
          return ListError(fmt::format("line break in quoted value of {}", name), i);
        }
        ++i;
      }
      if (i == n) return ListError(fmt::format("unterminated quoted value of {}", name), open);
      attr.value = std::string(text.substr(value_start, i - value_start));
      attr.quoted = true;
      ++i;
    } else {
      const std::size_t value_start = i;
      while (i < n && text[i] != ',') {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '"') return ListError(fmt::format("quote inside unquoted value of {}", name), i);
        if (c <= ' ' || c == 0x7f) {
          return ListError(fmt::format("whitespace or control character in value of {}", name), i);
        }
        ++i;
      }
      if (i == value_start) return ListError(fmt::format("empty value of {}", name), i);
      attr.value = std::string(text.substr(value_start, i - value_start));
    }
    if (!names.insert(name).second) {
      return ListError(fmt::format("repeated attribute {}", name), name_start);
    }
    attributes.push_back(std::move(attr));

    if (i == n) break;
    if (text[i] != ',') return ListError("',' expected", i);
    ++i;
    if (i == n) return ListError("trailing ','", i - 1);
  }
  return attributes;
}

std::optional<uint64_t> ParseDecimalInteger(std::string_view text) {
  if (!AllDigits(text)) return std::nullopt;
  uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<double> ParseDecimalFloat(std::string_view text, bool allow_sign) {
  std::string_view body = text;
  if (allow_sign && !body.empty() && body.front() == '-') body.remove_prefix(1);
  bool digit = false;
  bool dot = false;
  for (char c : body) {
    if (IsDigit(c)) {
      digit = true;
    } else if (c == '.' && !dot) {
      dot = true;
    } else {
      return std::nullopt;
    }
  }
  if (!digit) return std::nullopt;
  double value = 0;
  const auto [end, ec] =
      std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) {
    return std::nullopt;
  }
  return value;
}

bool IsHexSequence(std::string_view text, std::size_t max_digits) {
  if (text.size() < 3 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X')) return false;
  const std::string_view digits = text.substr(2);
  if (max_digits != 0 && digits.size() > max_digits) return false;
  for (char c : digits) {
    if (!IsHexDigit(c)) return false;
  }
  return true;
}

bool IsDecimalResolution(std::string_view text) {
  const std::size_t x = text.find('x');
  if (x == std::string_view::npos) return false;
  return ParseDecimalInteger(text.substr(0, x)).has_value() &&
         ParseDecimalInteger(text.substr(x + 1)).has_value();
}

std::optional<RawByteRange> ParseRawByteRange(std::string_view text) {
  RawByteRange range;
  const std::size_t at = text.find('@');
  const auto length = ParseDecimalInteger(text.substr(0, at));
  if (!length) return std::nullopt;
  range.length = *length;
  if (at != std::string_view::npos) {
    const auto offset = ParseDecimalInteger(text.substr(at + 1));
    if (!offset) return std::nullopt;
    range.offset = *offset;
  }
  return range;
}

bool IsDateTime(std::string_view text) {
  // 2024-05-06T07:08:09
  const int year = FixedDigits(text, 0, 4);
  const int month = FixedDigits(text, 5, 2);
  const int day = FixedDigits(text, 8, 2);
  const int hour = FixedDigits(text, 11, 2);
  const int minute = FixedDigits(text, 14, 2);
  const int second = FixedDigits(text, 17, 2);
  if (year < 0 || month < 1 || month > 12 || day < 1 || hour < 0 || hour > 23 || minute < 0 ||
      minute > 59 || second < 0 || second > 60) {
    return false;
  }
  if (text[4] != '-' || text[7] != '-' || (text[10] != 'T' && text[10] != 't') || text[13] != ':' ||
      text[16] != ':') {
    return false;
  }
  if (day > DaysInMonth(year, month)) return false;

  std::size_t i = 19;
  if (i < text.size() && text[i] == '.') {
    const std::size_t start = ++i;
    while (i < text.size() && IsDigit(text[i])) ++i;
    if (i == start) return false;
  }
  const std::string_view zone = text.substr(i);
  if (zone == "Z" || zone == "z") return true;
  if (zone.empty() || (zone[0] != '+' && zone[0] != '-')) return false;
  const int zone_hour = FixedDigits(zone, 1, 2);
  if (zone_hour < 0 || zone_hour > 23) return false;
  if (zone.size() == 3) return true;
  const std::size_t minute_pos = zone[3] == ':' ? 4 : 3;
  const int zone_minute = FixedDigits(zone, minute_pos, 2);
  return zone_minute >= 0 && zone_minute <= 59 && zone.size() == minute_pos + 2;
}

bool IsValidUtf8(std::string_view text) {
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t length = 0;
    uint32_t code = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
      code = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      code = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      code = lead & 0x07;
    } else {
      return false;  // continuation byte, overlong 2-byte lead, or past U+10FFFF
    }
    if (n - i < length) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const unsigned char c = static_cast<unsigned char>(text[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      code = (code << 6) | (c & 0x3F);
    }
    if ((length == 3 && code < 0x800) || (length == 4 && code < 0x10000) || code > 0x10FFFF ||
        (code >= 0xD800 && code <= 0xDFFF)) {
      return false;
    }
    i += length;
  }
  return true;
}

}  // namespace segmill::hls
