// Logging: console lines for people and structured JSON records for machines.
//
// Console lines go to standard error, each prefixed with the local date and
// time ("2025/03/03 21:05:07 "). Structured records are one JSON object per
// line: "time", "level", "msg", "component", the logger's fixed attributes,
// then the record's own attributes in the order given.
//
// Thread safety: every logger and the console serialise their writes; a line
// or record is always written with one write call and never interleaves.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "pkg/runtime/error.h"
#include "pkg/text/timetext.h"

namespace segmill::logging {

enum class Level { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// "debug"; "warn" or "warning"; "error"; anything else is info. Case and
// surrounding white space do not matter.
Level parseLevel(std::string_view word);
std::string_view LevelName(Level level);

// One attribute value: texts, integers, booleans, floats, durations (written
// as nanoseconds), times (RFC 3339) and errors (their message).
class Value {
 public:
  Value(std::string v) : v_(std::move(v)) {}
  Value(std::string_view v) : v_(std::string(v)) {}
  Value(const char* v) : v_(std::string(v)) {}
  Value(bool v) : v_(v) {}
  Value(double v) : v_(v) {}
  template <typename Rep, typename Period>
  Value(std::chrono::duration<Rep, Period> v)
      : v_(static_cast<int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(v).count())) {}
  Value(const Time& v) : v_(v) {}
  Value(const Error& v) : v_(v.Message()) {}
  template <typename T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) Value(T v) {
    if constexpr (std::is_signed_v<T>) {
      v_ = static_cast<int64_t>(v);
    } else {
      v_ = static_cast<uint64_t>(v);
    }
  }

  void AppendJson(std::string& out) const;

 private:
  std::variant<std::string, int64_t, uint64_t, bool, double, Time> v_;
};

struct Attr {
  std::string key;
  Value value;
};

// Where records go: a file or standard error. One write per record.
class Sink {
 public:
  explicit Sink(int fd, bool owns_fd);
  ~Sink();
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;
  void Write(std::string_view record);

 private:
  std::mutex mu_;
  int fd_;
  bool owns_fd_;
};

class Logger {
 public:
  Logger(std::shared_ptr<Sink> sink, Level level, std::string component);

  // A logger that adds `fixed` after "component" to every record.
  Logger With(std::vector<Attr> fixed) const;

  bool Enabled(Level level) const { return level >= level_; }
  void Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs = {}) const;
  void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kDebug, msg, attrs);
  }
  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kInfo, msg, attrs);
  }
  void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kWarn, msg, attrs);
  }
  void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kError, msg, attrs);
  }

  // The text of one record, without writing it (for tests and the sink).
  std::string Format(const Time& when, Level level, std::string_view msg,
                     std::initializer_list<Attr> attrs) const;

 private:
  std::shared_ptr<Sink> sink_;
  Level level_;
  std::string component_;
  std::string fixed_json_;  // fixed attributes, already encoded, each led by ','
};

// The four subsystem loggers.
struct Factory {
  Logger App;
  Logger Download;
  Logger Transfer;
  Logger Processing;
};

struct LoggingSettings {
  std::string Dir;
  std::string Level;
};

Factory New(const LoggingSettings& settings);
Logger newSubsystemLogger(const std::string& dir, const std::string& file,
                          const std::string& component, Level level);

// A console line on standard error with the date and time prefix.
void Console(std::string_view message);
// A console line, then the process ends at once with `exit_status` (1, a
// failure; 2, a refused request such as a bad event name): no destructors, no
// shutdown steps.
[[noreturn]] void Fatal(std::string_view message, int exit_status = 1);
// Text for the operator on standard output, unprefixed and unbuffered.
void Stdout(std::string_view text);

}  // namespace segmill::logging
