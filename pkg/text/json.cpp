/*
 * Builds JSON by appending to one string, without a tree in memory. Each value method calls
 * BeforeValue, which uses the stack of open containers to place commas and line breaks, and then
 * appends its own text. Key leaves a mark that makes the next value follow the colon directly. The
 * caller keeps the nesting right: each End needs its matching Begin, and each value in an object
 * needs a key before it.
 */
#include "pkg/text/json.h"

#include <charconv>
#include <cmath>

namespace segmill::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendUnicodeEscape(std::string& out, unsigned code) {
  out += "\\u";
  out += kHex[(code >> 12) & 0xF];
  out += kHex[(code >> 8) & 0xF];
  out += kHex[(code >> 4) & 0xF];
  out += kHex[code & 0xF];
}

// Length of the valid UTF-8 sequence at s[i], or 0 when the byte there does
// not start one.
size_t ValidSequence(std::string_view s, size_t i, unsigned& code) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned c0 = b(0);
  size_t n;
  unsigned min;
  // Bytes 0x80..0xC1 and 0xF5..0xFF cannot start a valid sequence. min is the smallest code point
  // that needs n bytes.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    n = 2;
    code = c0 & 0x1F;
    min = 0x80;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    n = 3;
    code = c0 & 0x0F;
    min = 0x800;
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    n = 4;
    code = c0 & 0x07;
    min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    code = (code << 6) | (b(k) & 0x3F);
  }
  // Refuses overlong forms, surrogates and codes past the Unicode range. E0 80 80 decodes to 0,
  // which is below min 0x800, so it does not pass as a NUL.
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return n;
}

}  // namespace

void AppendString(std::string& out, std::string_view s, bool html_escape) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '<':
        case '>':
        case '&':
          if (html_escape) {
            AppendUnicodeEscape(out, c);
          } else {
            out += static_cast<char>(c);
          }
          break;
        default:
          if (c < 0x20) {
            AppendUnicodeEscape(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    unsigned code = 0;
    size_t n = ValidSequence(s, i, code);
    // Only one byte is skipped, so a valid character right after a broken one is kept. A cut-off
    // E2 82 gives two replacements.
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (code == 0x2028 || code == 0x2029) {
      AppendUnicodeEscape(out, code);
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

void AppendDouble(std::string& out, double value) {
  if (!std::isfinite(value)) {
    // JSON has no spelling for these; callers never produce them.
    out += "null";
    return;
  }
  char buf[64];
  double abs = std::fabs(value);
  // Zero is kept out of the small range, or it would be written as 0e+00.
  bool exponent = abs != 0 && (abs < 1e-6 || abs >= 1e21);
  auto res = std::to_chars(buf, buf + sizeof buf, value,
                           exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::string text(buf, res.ptr);
  if (exponent) {
    // Exponents are written without a leading zero: 1e-07 becomes 1e-7.
    auto e = text.find('e');
    // to_chars writes at least two exponent digits. In "1e-07" e is 1 and the zero at index 3 is
    // erased; "1e+21" has a 2 there and stays.
    if (e != std::string::npos && e + 2 < text.size() && text[e + 2] == '0' &&
        e + 3 < text.size()) {
      text.erase(e + 2, 1);
    }
  }
  out += text;
}

Writer::Writer(WriterOptions options) : options_(options) {}

void Writer::Newline(size_t depth) {
  if (options_.indent <= 0) return;
  out_ += '\n';
  out_.append(depth * static_cast<size_t>(options_.indent), ' ');
}

// Keys and array elements are counted here; the value after a key returns early, uncounted. For
// {"a":1,"b":2} count becomes 1 at "a" and 2 at "b", so only the second key gets a comma.
void Writer::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (stack_.empty()) return;
  Level& level = stack_.back();
  if (level.count > 0) out_ += ',';
  ++level.count;
  Newline(stack_.size());
}

Writer& Writer::BeginObject() {
  BeforeValue();
  out_ += '{';
  stack_.push_back({true, 0});
  return *this;
}

Writer& Writer::EndObject() {
  // Read before the pop, which destroys the level. An empty container gets no line break and stays
  // "{}"; otherwise, with indentation on, the bracket goes on its own line at the parent's depth.
  bool had = stack_.back().count > 0;
  stack_.pop_back();
  if (had) Newline(stack_.size());
  out_ += '}';
  return *this;
}

Writer& Writer::BeginArray() {
  BeforeValue();
  out_ += '[';
  stack_.push_back({false, 0});
  return *this;
}

Writer& Writer::EndArray() {
  bool had = stack_.back().count > 0;
  stack_.pop_back();
  if (had) Newline(stack_.size());
  out_ += ']';
  return *this;
}

Writer& Writer::Key(std::string_view key) {
  BeforeValue();
  AppendString(out_, key, options_.html_escape);
  out_ += options_.indent > 0 ? ": " : ":";
  after_key_ = true;
  return *this;
}

Writer& Writer::String(std::string_view value) {
  BeforeValue();
  AppendString(out_, value, options_.html_escape);
  return *this;
}

Writer& Writer::Int(int64_t value) {
  BeforeValue();
  out_ += std::to_string(value);
  return *this;
}

Writer& Writer::Uint(uint64_t value) {
  BeforeValue();
  out_ += std::to_string(value);
  return *this;
}

Writer& Writer::Double(double value) {
  BeforeValue();
  AppendDouble(out_, value);
  return *this;
}

Writer& Writer::Bool(bool value) {
  BeforeValue();
  out_ += value ? "true" : "false";
  return *this;
}

Writer& Writer::Null() {
  BeforeValue();
  out_ += "null";
  return *this;
}

// The text is neither checked nor indented again, so it must be one complete JSON value.
Writer& Writer::Raw(std::string_view json) {
  BeforeValue();
  out_.append(json);
  return *this;
}

}  // namespace segmill::json
