// The configuration record: built-in defaults, overridden by environment
// variables, with its local paths made absolute and its folders created.
//
// Thread safety: Load builds a fresh record; the record itself is a plain value
// that is only read after start-up.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/runtime/error.h"

namespace segmill::config {

using Duration = std::chrono::nanoseconds;

// Built-in values a site is expected to change through the environment.
inline constexpr const char* kDefaultNASOutputPath = R"(\\nas\recordings\events)";
inline constexpr const char* kDefaultNASUsername = "recorder";
inline constexpr const char* kDefaultReferer = "https://www.example.com";
inline constexpr const char* kDefaultUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/138.0.0.0 Safari/537.36";

// Fields marked "accepted, unused" are loaded like the others (WORKER_COUNT
// from the environment too), but nothing acts on them.

struct CoreConfig {
  int64_t WorkerCount = 4;  // accepted, unused
  Duration RefreshDelay = std::chrono::seconds(3);
};

// One line of HTTP_HEADERS, "Name: value", with the blanks around the value
// removed. The value is a secret as far as this program knows: it is never
// logged or shown, and no error quotes it.
struct HeaderLine {
  std::string Name;
  std::string Value;
};

struct HTTPConfig {
  // Sent with every request (master, media playlists, segments, keys, init
  // sections); a header of the same name in Headers takes their place.
  std::string UserAgent = kDefaultUserAgent;
  std::string Referer = kDefaultReferer;
  // HTTP_HEADERS: sent with every request, in this order.
  std::vector<HeaderLine> Headers;
  // HTTP_COOKIE_FILE: a Netscape cookie file the run's cookie jar starts
  // from; empty for none. Absolute after loading.
  std::string CookieFile;
  // Playlist and segment transfers running at once to one origin host.
  int MaxHostConnections = 16;
};

// How a recording rides out an origin that is not there (yet, for a while,
// or for good). Each is 0 (off) or a whole number of seconds.
struct RecordingConfig {
  // WAIT_FOR_STREAM_SECONDS: a master that answers 403/404, is empty or
  // lists no variant is asked again for up to this long before the run fails.
  Duration WaitForStream{0};
  // END_AFTER_IDLE_SECONDS: the recording ends once no variant has received a
  // segment for this long.
  Duration EndAfterIdle{0};
  // MASTER_REFRESH_SECONDS: the master is fetched again this often, and the
  // variants carry on from the playlist URLs it gives now.
  Duration MasterRefresh{0};
};

struct NASConfig {
  bool EnableTransfer = true;
  std::string OutputPath = kDefaultNASOutputPath;
  std::string Username = kDefaultNASUsername;
  std::string Password;
  Duration Timeout = std::chrono::seconds(30);
  int64_t RetryLimit = 3;  // accepted, unused: a copy's attempts are fixed
};

struct ProcessingConfig {
  bool Enabled = true;
  bool AutoProcess = true;  // accepted, unused
  int64_t WorkerCount = 2;  // accepted, unused
  std::string FFmpegPath = "ffmpeg";
  // Which picture the joiner keeps where several have a segment:
  // "tallest" or "smallest" (PROCESS_PREFER).
  std::string Prefer = "tallest";
};

struct TransferConfig {
  int64_t WorkerCount = 2;
  int64_t RetryLimit = 3;                       // accepted, unused
  Duration Timeout = std::chrono::seconds(30);  // accepted, unused: NAS.Timeout bounds a copy
  Duration FileSettlingDelay = std::chrono::seconds(5);
  int64_t QueueSize = 100000;
  int64_t BatchSize = 1000;  // accepted, unused
};

struct CleanupConfig {
  bool AfterTransfer = true;
  int64_t BatchSize = 1000;
  int64_t RetainHours = 0;
};

struct PathsConfig {
  std::string BaseDir = "data";
  std::string LocalOutput = "data";
  std::string ProcessOutput = "out";
  std::string ManifestDir = "data";
  std::string PersistenceFile = "transfer_queue.json";
};

struct LoggingConfig {
  std::string Dir = "data/logs";
  std::string Level = "info";
};

struct HealthConfig {
  bool Enabled = true;
  std::string Addr = ":8090";
};

struct Config {
  CoreConfig Core;
  HTTPConfig HTTP;
  RecordingConfig Recording;
  NASConfig NAS;
  ProcessingConfig Processing;
  TransferConfig Transfer;
  CleanupConfig Cleanup;
  PathsConfig Paths;
  LoggingConfig Logging;
  HealthConfig Health;

  std::string GetEventPath(const std::string& event) const;
  std::string GetManifestPath(const std::string& event) const;
  std::string GetNASEventPath(const std::string& event) const;
  std::string GetProcessOutputPath(const std::string& event) const;
  // The event's transfer queue state: "<event>." and the base name of
  // PersistenceFile, in PersistenceFile's folder (data/<event>.transfer_queue.json
  // by default, beside the event's manifest), so that events run from one
  // folder never share a queue or its counters.
  std::string GetQueueStatePath(const std::string& event) const;
};

// Looks up an environment variable; nullopt when unset. Tests pass their own.
using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;
EnvLookup ProcessEnvironment();

// Defaults, then the environment, then path resolution and folder creation.
Result<Config> Load();
Result<Config> Load(const EnvLookup& env, const std::string& working_dir);

// The environment step alone (cannot fail; HTTP_HEADERS is read by
// parseHeaderLines).
void applyEnvironment(Config& cfg, const EnvLookup& env);
// The lines of HTTP_HEADERS: one "Name: value" a line, blank lines skipped, a
// value may be empty or hold blanks. A line that is not a header is an error
// naming its number, never its text (it may hold a secret).
Result<std::vector<HeaderLine>> parseHeaderLines(std::string_view text);
// Makes the local paths absolute against `working_dir` and creates the folders.
Status resolveAndValidatePaths(Config& cfg, const std::string& working_dir);

}  // namespace segmill::config
