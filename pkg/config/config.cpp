/*
 * Builds the configuration record in layers and derives per-event paths from the result. The
 * loader without arguments finds the working directory and hands it, with the process environment,
 * to the other, which starts from the built-in defaults, lays the environment over them and
 * resolves paths last. Malformed numbers are treated in two ways: applyEnvironment keeps the
 * earlier value without a word, while the recording durations, PROCESS_PREFER and HTTP_HEADERS
 * stop the load with an error. The path getters expect a record whose paths have already been
 * resolved.
 */
#include "pkg/config/config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "pkg/utils/paths.h"

namespace segmill::config {

namespace {

std::string JoinEvent(const std::string& root, const std::string& event) {
  return utils::SafeJoin(root, {event});
}

// Decimal integer with an optional sign; nullopt when it does not parse or
// does not fit in 64 bits.
std::optional<int64_t> ParseInt(const std::string& text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    // The sign is taken off by hand because from_chars accepts no '+', and no '-' for an unsigned
    // target. A second sign therefore fails: "+-5" leaves "-5", which does not parse.
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  uint64_t magnitude = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
  // from_chars stops at the first non-digit and still reports success, so the end pointer must be
  // checked too; otherwise "12s" would pass as 12.
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  constexpr uint64_t kMaxPositive = std::numeric_limits<int64_t>::max();
  if (negative) {
    // The negative range reaches one further than the positive: 9223372036854775808 is accepted
    // after a '-' and refused without it.
    if (magnitude > kMaxPositive + 1) return std::nullopt;
    // Negating in unsigned arithmetic wraps instead of overflowing: 5 becomes 2^64 - 5, which
    // converts to -5, and the smallest int64_t comes out right as well.
    return static_cast<int64_t>(0 - magnitude);
  }
  if (magnitude > kMaxPositive) return std::nullopt;
  return static_cast<int64_t>(magnitude);
}

std::string MakeAbsolute(const std::string& path, const std::string& against) {
  if (!path.empty() && path.front() == '/') return path;
  return utils::SafeJoin(against, {path});
}

// A count of seconds from the environment, 0 when unset: a whole number from
// 0 up to a year (beyond that a figure is a typo, not a plan).
Result<Duration> ParseSeconds(const EnvLookup& env, const char* name) {
  auto text = env(name);
  // Unset and empty both give zero, which switches the feature off.
  if (!text || text->empty()) return Duration::zero();
  constexpr int64_t kYear = int64_t{365} * 24 * 3600;
  auto n = ParseInt(*text);
  // The upper bound is 31536000 seconds, which also keeps the conversion to nanoseconds far from
  // overflow.
  if (!n || *n < 0 || *n > kYear) {
    return Fail(fmt::format("{} must be a whole number of seconds from 0 to {}, not \"{}\"", name,
                            kYear, *text));
  }
  return std::chrono::seconds(*n);
}

}  // namespace

std::string Config::GetEventPath(const std::string& event) const {
  return JoinEvent(Paths.LocalOutput, event);
}

std::string Config::GetManifestPath(const std::string& event) const {
  return JoinEvent(Paths.ManifestDir, event + ".json");
}

// NAS.OutputPath is used as configured; resolveAndValidatePaths neither makes it absolute nor
// creates it.
std::string Config::GetNASEventPath(const std::string& event) const {
  return JoinEvent(NAS.OutputPath, event);
}

std::string Config::GetProcessOutputPath(const std::string& event) const {
  return JoinEvent(Paths.ProcessOutput, event);
}

std::string Config::GetQueueStatePath(const std::string& event) const {
  const std::string& file = Paths.PersistenceFile;
  // The folder and the base name are both taken from the cleaned path, so the two halves belong to
  // the same spelling of it.
  const std::string name = utils::BaseName(utils::CleanPath(file));
  return JoinEvent(utils::DirName(utils::CleanPath(file)), event + "." + name);
}

Result<std::vector<HeaderLine>> parseHeaderLines(std::string_view text) {
  constexpr std::string_view kBlank = " \t";
  auto trim = [&](std::string_view s) {
    const size_t first = s.find_first_not_of(kBlank);
    if (first == std::string_view::npos) return std::string_view();
    return s.substr(first, s.find_last_not_of(kBlank) - first + 1);
  };
  // RFC 9110 token characters.
  auto token_char = [](unsigned char c) {
    // The parameter is unsigned char because isalnum is undefined for negative values, which a
    // plain char above 0x7f can have.
    return std::isalnum(c) != 0 ||
           std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
  };
  std::vector<HeaderLine> lines;
  size_t pos = 0;
  // With "<=" an empty text still makes one pass, over an empty line, and the loop ends once pos
  // stands one past the size. The count advances in the loop header, so skipped blank lines are
  // numbered too and an error names the line as the user sees it.
  for (int number = 1; pos <= text.size(); ++number) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    // Text with CRLF endings leaves a '\r' here. It has to go before trimming, since trim removes
    // only spaces and tabs and would stop at it.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim(line);
    if (line.empty()) continue;
    auto bad = [&](std::string_view why) {
      return Fail(fmt::format("HTTP_HEADERS line {}: {} (expected \"Name: value\")", number, why));
    };
    // The first colon splits the line, so a value such as a URL keeps its own colons.
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return bad("no \":\" after the header name");
    const std::string_view name = line.substr(0, colon);
    if (name.empty()) return bad("the header name is empty");
    // Trimming touched only the ends of the line, so a blank before the colon is still part of the
    // name and is refused here: "Accept : x" fails.
    for (unsigned char c : name) {
      if (!token_char(c)) return bad("the header name holds a character a name cannot have");
    }
    const std::string_view value = trim(line.substr(colon + 1));
    // Read as unsigned, bytes from 0x80 up pass, so UTF-8 values are accepted; as signed chars
    // they would be negative and count as control characters.
    for (unsigned char c : value) {
      if ((c < 0x20 && c != '\t') || c == 0x7f) return bad("the value holds a control character");
    }
    lines.push_back({std::string(name), std::string(value)});
  }
  return lines;
}

EnvLookup ProcessEnvironment() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    // Copied at once, because the buffer getenv points to may change when the environment does.
    return std::string(value);
  };
}

void applyEnvironment(Config& cfg, const EnvLookup& env) {
  // An empty variable counts as unset, so the environment can replace a default but not blank it
  // out.
  auto get = [&](const char* name) -> std::optional<std::string> {
    auto value = env(name);
    if (!value || value->empty()) return std::nullopt;
    return value;
  };
  if (auto v = get("WORKER_COUNT")) {
    if (auto n = ParseInt(*v)) cfg.Core.WorkerCount = *n;
  }
  if (auto v = get("REFRESH_DELAY_SECONDS")) {
    // Seconds beyond what a nanosecond count can hold are ignored like a word.
    constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 1'000'000'000;
    // The limit is 9223372036 seconds either way; the assignment below multiplies by 1000000000
    // and would overflow beyond it. Negative delays within the limit are accepted.
    if (auto n = ParseInt(*v); n && *n <= kMaxSeconds && *n >= -kMaxSeconds) {
      cfg.Core.RefreshDelay = std::chrono::seconds(*n);
    }
  }
  if (auto v = get("HTTP_MAX_HOST_CONNECTIONS")) {
    // Outside 1 to 1024 the earlier value stays, and within it the cast to int loses nothing.
    if (auto n = ParseInt(*v); n && *n >= 1 && *n <= 1024) {
      cfg.HTTP.MaxHostConnections = static_cast<int>(*n);
    }
  }
  if (auto v = get("HTTP_COOKIE_FILE")) cfg.HTTP.CookieFile = *v;
  if (auto v = get("NAS_OUTPUT_PATH")) cfg.NAS.OutputPath = *v;
  if (auto v = get("NAS_USERNAME")) cfg.NAS.Username = *v;
  if (auto v = get("NAS_PASSWORD")) cfg.NAS.Password = *v;
  // Only the exact text "true" switches this on; "1" or "TRUE" switches it off, while an unset
  // variable keeps the default.
  if (auto v = get("ENABLE_NAS_TRANSFER")) cfg.NAS.EnableTransfer = *v == "true";
  if (auto v = get("LOCAL_OUTPUT_DIR")) cfg.Paths.LocalOutput = *v;
  if (auto v = get("PROCESS_OUTPUT_DIR")) cfg.Paths.ProcessOutput = *v;
  if (auto v = get("FFMPEG_PATH")) cfg.Processing.FFmpegPath = *v;
  if (auto v = get("PROCESS_PREFER")) cfg.Processing.Prefer = *v;
  if (auto v = get("LOG_DIR")) cfg.Logging.Dir = *v;
  if (auto v = get("LOG_LEVEL")) cfg.Logging.Level = *v;
  if (auto v = get("HEALTH_ENABLED")) cfg.Health.Enabled = *v == "true";
  if (auto v = get("HEALTH_ADDR")) cfg.Health.Addr = *v;
}

Status resolveAndValidatePaths(Config& cfg, const std::string& working_dir) {
  auto& p = cfg.Paths;
  // BaseDir must be resolved first, because PersistenceFile below is placed against it and not
  // against working_dir.
  p.BaseDir = MakeAbsolute(p.BaseDir, working_dir);
  p.LocalOutput = MakeAbsolute(p.LocalOutput, working_dir);
  p.ProcessOutput = MakeAbsolute(p.ProcessOutput, working_dir);
  p.ManifestDir = MakeAbsolute(p.ManifestDir, working_dir);
  p.PersistenceFile = MakeAbsolute(p.PersistenceFile, p.BaseDir);
  cfg.Logging.Dir = MakeAbsolute(cfg.Logging.Dir, working_dir);

  // The folders are created before the checks that follow, so they remain on disk even when one of
  // those fails.
  for (const std::string* dir :
       {&p.BaseDir, &p.LocalOutput, &p.ProcessOutput, &p.ManifestDir, &cfg.Logging.Dir}) {
    // EnsureDir's error already reads "failed to create directory <dir>: <reason>".
    if (auto st = utils::EnsureDir(*dir); !st) return st;
  }
  if (cfg.NAS.EnableTransfer && cfg.NAS.OutputPath.empty()) {
    return Fail("NAS output path is required when transfer is enabled");
  }
  if (cfg.Processing.Enabled && cfg.Processing.FFmpegPath.empty()) {
    return Fail("FFmpeg path is required when processing is enabled");
  }
  if (!cfg.HTTP.CookieFile.empty()) {
    cfg.HTTP.CookieFile = MakeAbsolute(cfg.HTTP.CookieFile, working_dir);
    // libcurl skips a cookie file it cannot read without a word; a run that
    // needs its cookies would then fail at the origin, far from the cause.
    const int fd = ::open(cfg.HTTP.CookieFile.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      return Fail(Error::Wrap(Error::FromErrno(errno, "open", cfg.HTTP.CookieFile),
                              "HTTP_COOKIE_FILE cannot be read: {}"));
    }
    ::close(fd);
  }
  return Ok();
}

Result<Config> Load(const EnvLookup& env, const std::string& working_dir) {
  Config cfg;
  applyEnvironment(cfg, env);
  if (cfg.Processing.Prefer != "tallest" && cfg.Processing.Prefer != "smallest") {
    return Fail(fmt::format("PROCESS_PREFER must be \"tallest\" or \"smallest\", not \"{}\"",
                            cfg.Processing.Prefer));
  }
  for (auto [name, field] : {std::pair{"WAIT_FOR_STREAM_SECONDS", &cfg.Recording.WaitForStream},
                             std::pair{"END_AFTER_IDLE_SECONDS", &cfg.Recording.EndAfterIdle},
                             std::pair{"MASTER_REFRESH_SECONDS", &cfg.Recording.MasterRefresh}}) {
    // The field is written even when the variable is unset, with zero, which is also its default.
    auto seconds = ParseSeconds(env, name);
    if (!seconds) return Fail(seconds.error());
    *field = *seconds;
  }
  if (auto text = env("HTTP_HEADERS"); text && !text->empty()) {
    auto lines = parseHeaderLines(*text);
    if (!lines) return Fail(lines.error());
    cfg.HTTP.Headers = std::move(*lines);
  }
  // Comes last because it touches the disk: a bad setting found above is reported before any
  // folder is created.
  if (auto st = resolveAndValidatePaths(cfg, working_dir); !st) {
    return Fail(Error::Wrap(st.error(), "path validation failed: {}"));
  }
  return cfg;
}

Result<Config> Load() {
  std::string cwd(4096, '\0');
  while (getcwd(cwd.data(), cwd.size()) == nullptr) {
    // ERANGE means only that the buffer is too small, so it is doubled (4096, 8192, ...) and the
    // call repeated; any other error ends the load.
    if (errno != ERANGE) {
      Error cause = Error::Wrap(Error::FromErrno(errno), "failed to get working directory: {}");
      return Fail(Error::Wrap(cause, "path validation failed: {}"));
    }
    cwd.resize(cwd.size() * 2);
  }
  // Cuts the buffer at the terminating NUL, or the zero padding would become part of every path
  // joined to it.
  cwd.resize(std::char_traits<char>::length(cwd.c_str()));
  return Load(ProcessEnvironment(), cwd);
}

}  // namespace segmill::config
