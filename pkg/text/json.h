// The JSON text writer shared by the manifest, the queue state file, the log
// records and /status.
//
// It writes exactly the text those files promise: keys in the order given,
// optional two-space indentation, "[]" and "{}" for empty containers, integers
// without a fraction, one U+FFFD for each byte that is not valid UTF-8, and
// U+2028/U+2029 escaped. With html_escape on, '<', '>' and '&' are written as
// \u003c, \u003e and \u0026 so that a text can be embedded in a page safely.
//
// Thread safety: a writer is a plain value; use one per thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace segmill::json {

struct WriterOptions {
  bool html_escape = true;
  // Spaces per nesting level; 0 writes compact text on one line.
  int indent = 0;
};

class Writer {
 public:
  explicit Writer(WriterOptions options = {});

  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  Writer& Key(std::string_view key);
  Writer& String(std::string_view value);
  Writer& Int(int64_t value);
  Writer& Uint(uint64_t value);
  Writer& Double(double value);
  Writer& Bool(bool value);
  Writer& Null();
  // A value that is already JSON text, written as it is.
  Writer& Raw(std::string_view json);

  const std::string& Text() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void BeforeValue();
  void Newline(size_t depth);

  struct Level {
    bool object;
    size_t count;
  };
  WriterOptions options_;
  std::string out_;
  std::vector<Level> stack_;
  bool after_key_ = false;
};

// Appends `s` as a quoted JSON string.
void AppendString(std::string& out, std::string_view s, bool html_escape);
// A float64 in its shortest form: 1.5, 3, 1e+21, 1e-7.
void AppendDouble(std::string& out, double value);

}  // namespace segmill::json
