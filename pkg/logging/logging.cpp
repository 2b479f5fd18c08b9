/*
 * Formats log records as JSON lines and console messages as stamped text, and writes both to file
 * descriptors. A record passes from Log through the level check and Format to a Sink, which copies
 * of a logger share and which serialises writes with its own mutex. Console, Fatal and Stdout
 * bypass loggers and share one process-wide mutex instead. New gives each subsystem its own file,
 * and a file that can't be opened is replaced by standard error.
 */
#include "pkg/logging/logging.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "pkg/text/json.h"
#include "pkg/utils/files.h"
#include "pkg/utils/paths.h"

namespace segmill::logging {

Level parseLevel(std::string_view word) {
  auto is_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!word.empty() && is_space(word.front())) word.remove_prefix(1);
  while (!word.empty() && is_space(word.back())) word.remove_suffix(1);
  std::string lower(word);
  for (char& c : lower) {
    // Only ASCII letters are folded, so the result doesn't depend on the locale.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "debug") return Level::kDebug;
  if (lower == "warn" || lower == "warning") return Level::kWarn;
  if (lower == "error") return Level::kError;
  return Level::kInfo;
}

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
  }
  // Reached only by a Level holding none of the four named values.
  return "INFO";
}

void Value::AppendJson(std::string& out) const {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          json::AppendString(out, v, /*html_escape=*/false);
        } else if constexpr (std::is_same_v<T, bool>) {
          out += v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, double>) {
          json::AppendDouble(out, v);
        } else if constexpr (std::is_same_v<T, Time>) {
          json::AppendString(out, FormatRFC3339(v), false);
        } else {
          // Leaves the two 64-bit integer types. Bool needs its own branch above, since to_string
          // would print it as 1 or 0. A duration of 1.5 s is stored as nanoseconds and comes out
          // as 1500000000.
          out += std::to_string(v);
        }
      },
      v_);
}

Sink::Sink(int fd, bool owns_fd) : fd_(fd), owns_fd_(owns_fd) {}

Sink::~Sink() {
  // The standard error fallback passes owns_fd false, so dropping the last logger that uses it
  // leaves descriptor 2 open.
  if (owns_fd_) ::close(fd_);
}

void Sink::Write(std::string_view record) {
  std::lock_guard lock(mu_);
  (void)utils::WriteAll(fd_, record, "");
}

namespace {
void AppendAttr(std::string& out, const Attr& attr) {
  out += ',';
  json::AppendString(out, attr.key, false);
  out += ':';
  attr.value.AppendJson(out);
}
}  // namespace

Logger::Logger(std::shared_ptr<Sink> sink, Level level, std::string component)
    : sink_(std::move(sink)), level_(level), component_(std::move(component)) {}

// The copy shares this logger's sink, and its new attributes follow any fixed ones already there.
// They are encoded once here, so Format only has to append the finished text.
Logger Logger::With(std::vector<Attr> fixed) const {
  Logger derived = *this;
  for (const Attr& attr : fixed) AppendAttr(derived.fixed_json_, attr);
  return derived;
}

std::string Logger::Format(const Time& when, Level level, std::string_view msg,
                           std::initializer_list<Attr> attrs) const {
  std::string out = "{\"time\":";
  json::AppendString(out, FormatRFC3339(when), false);
  // The level goes in without escaping because LevelName returns nothing but plain capital
  // letters.
  out += ",\"level\":\"";
  out += LevelName(level);
  out += "\",\"msg\":";
  json::AppendString(out, msg, false);
  out += ",\"component\":";
  json::AppendString(out, component_, false);
  out += fixed_json_;
  for (const Attr& attr : attrs) AppendAttr(out, attr);
  out += "}\n";
  return out;
}

void Logger::Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs) const {
  // Tested before Format so that a dropped record costs no encoding: at level warn (4), an info
  // record (0) stops here.
  if (!Enabled(level)) return;
  sink_->Write(Format(Time::Now(), level, msg, attrs));
}

Logger newSubsystemLogger(const std::string& dir, const std::string& file,
                          const std::string& component, Level level) {
  std::string path = utils::SafeJoin(dir, {file});
  // O_APPEND keeps earlier records and puts each write at the current end of the file; O_CLOEXEC
  // keeps the descriptor out of programs started by exec.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd >= 0) return Logger(std::make_shared<Sink>(fd, true), level, component);
  // errno is read straight after the failed open, before another call can change it.
  Error err = Error::FromErrno(errno, "open", path);
  Logger fallback(std::make_shared<Sink>(2, false), level, component);
  // Logged at the highest level, so it gets through whatever threshold was configured.
  fallback.Error("failed to open log file, falling back to stderr",
                 {{"file", path}, {"error", err}});
  return fallback;
}

Factory New(const LoggingSettings& settings) {
  Level level = parseLevel(settings.Level);
  Logger app = newSubsystemLogger(settings.Dir, "app.log", "app", level);
  Logger download = newSubsystemLogger(settings.Dir, "download.log", "download", level);
  Logger transfer = newSubsystemLogger(settings.Dir, "transfer.log", "transfer", level);
  Logger processing = newSubsystemLogger(settings.Dir, "processing.log", "processing", level);
  return Factory{std::move(app), std::move(download), std::move(transfer), std::move(processing)};
}

namespace {
std::mutex& ConsoleMutex() {
  // Allocated once and never deleted, so console output still works while static objects are being
  // destroyed at exit.
  static std::mutex* mu = new std::mutex;
  return *mu;
}

std::string ConsoleLine(std::string_view message) {
  std::string line = FormatConsoleStamp(Time::Now());
  line += ' ';
  // Lines carry text from origins (URIs, playlist lines, server messages):
  // control bytes other than line feeds and tabs are shown escaped, so none
  // can move the cursor, ring the terminal or hide in a NUL.
  for (char c : message) {
    // Without the cast, bytes from 0x80 up could be negative where char is signed and would be
    // escaped, breaking UTF-8 text. An escape byte (27) becomes the four characters \x1b.
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\n' && c != '\t') || u == 0x7f) {
      line += fmt::format("\\x{:02x}", u);
    } else {
      line += c;
    }
  }
  // A message that already ends in a line feed doesn't get a second one.
  if (line.empty() || line.back() != '\n') line += '\n';
  return line;
}
}  // namespace

void Console(std::string_view message) {
  std::string line = ConsoleLine(message);
  std::lock_guard lock(ConsoleMutex());
  (void)utils::WriteAll(2, line, "");
}

void Fatal(std::string_view message, int exit_status) {
  std::string line = ConsoleLine(message);
  {
    std::lock_guard lock(ConsoleMutex());
    // _Exit doesn't flush stdio buffers, so text still waiting in stdout would be lost without
    // this.
    std::fflush(stdout);
    (void)utils::WriteAll(2, line, "");
  }
  std::_Exit(exit_status);
}

void Stdout(std::string_view text) {
  // Takes the console's mutex so that this text and console lines don't mix when both streams
  // reach the same terminal.
  std::lock_guard lock(ConsoleMutex());
  (void)utils::WriteAll(1, text, "");
}

}  // namespace segmill::logging
