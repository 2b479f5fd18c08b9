// Variant discovery and the variant pollers.
//
// DiscoverStreams turns a master playlist into one StreamVariant per variant
// stream and one per alternate audio or subtitles playlist. A Recorder runs
// one poller per variant or rendition: it reloads the variant's media
// playlist at a fixed rate (a low-latency one that offers them with blocking
// reloads instead, blocking_reload.h) and downloads every segment it has not
// seen, at most four at once per variant, until the playlist is closed or the
// run is cancelled.
//
// A poller never gives up on a live playlist: a failed reload is tried again
// after a growing pause, at most one target duration, and once the origin
// answers it fetches whatever the window still lists. A playlist that answers
// 401, 403, 404 or 410, or fails for longer than two target durations, has
// its URL looked up again in a fresh copy of the run's master. A segment
// whose download failed is offered again at each of the next three reloads
// that still list it, and only then reported as failed.
//
// Nothing here holds a thread per poller or per segment. Every transfer of a
// Recorder runs on its one HTTP client's thread (pkg/httpClient/client.h),
// which also keeps the pollers' reload timers; playlists are decoded on a small
// pool of the Recorder's own. A run of ten thousand variants costs a handful
// of threads, and the connections to one host stay within the client's limit.
//
// Thread safety: a Recorder is safe for concurrent use.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pkg/archive/journal.h"
#include "pkg/archive/recording_playlist.h"
#include "pkg/health/registry.h"
#include "pkg/hls/m3u8.h"
#include "pkg/httpClient/client.h"
#include "pkg/logging/logging.h"
#include "pkg/media/manifest.h"
#include "pkg/media/segment.h"
#include "pkg/runtime/context.h"
#include "pkg/runtime/sync.h"

namespace segmill::media {

// Each segment task has this long for both attempts and the body.
inline constexpr Duration kSegmentDeadline = std::chrono::seconds(10);

// The label of a variant: "<height>p" from RESOLUTION=WxH, else by bandwidth.
// A label that could not be one folder name inside the event (empty, "." or
// "..", holding '/' or a control character, longer than 64 bytes) gives way
// to the bandwidth label, with a Warn record to `logger` when given.
std::string extractResolution(const hls::VariantStream& stream,
                              const logging::Logger* logger = nullptr);

// What a master playlist offers to record.
struct DiscoveredStreams {
  // The video variants, in master order (or the one "unknown" variant of a
  // media playlist URL).
  std::vector<std::shared_ptr<const StreamVariant>> variants;
  // One per distinct alternate audio playlist, labelled with its folder
  // (renditions.h); recorded like the variants.
  std::vector<std::shared_ptr<const StreamVariant>> audio;
  // One per distinct subtitles playlist, labelled and recorded like audio.
  std::vector<std::shared_ptr<const StreamVariant>> subtitles;
  // Every AUDIO rendition, and every SUBTITLES one with a URI, of the master
  // as the event index lists it.
  std::vector<archive::IndexedRendition> renditions;
};

// Marks an error of DiscoverStreams that says the stream is not there yet
// rather than wrong: the master answered 403 or 404, was empty, or listed no
// variant. A run waiting for its stream asks again (As<StreamNotLive>).
struct StreamNotLive {};

// Loads the master playlist and makes a StreamVariant for each variant and
// each alternate audio playlist. Errors: the master cannot be loaded or
// decoded, it lists no variant, or none of its variant URIs resolves. The
// master is requested with `session` (the run's headers and cookie jar, the
// one the Recorder is given, so cookies the master sets reach the rest).
Result<DiscoveredStreams> DiscoverStreams(const Context& ctx, const std::string& master_url,
                                          const std::string& event_dir,
                                          const std::shared_ptr<ManifestWriter>& writer,
                                          const logging::Logger& logger,
                                          std::shared_ptr<const http::Session> session = nullptr);

// The video variants of DiscoverStreams.
Result<std::vector<std::shared_ptr<const StreamVariant>>> GetAllVariants(
    const Context& ctx, const std::string& master_url, const std::string& event_dir,
    const std::shared_ptr<ManifestWriter>& writer, const logging::Logger& logger);

// What a poller needs besides its variant.
struct PollerEnv {
  health::Registry* registry = nullptr;
  logging::Logger logger;  // the Download logger
  Duration refresh_delay = std::chrono::seconds(3);
  Duration segment_deadline = kSegmentDeadline;
  // Upper bound of every media playlist request (PlaylistDeadline).
  Duration playlist_deadline = std::chrono::seconds(30);
  // The event's journal, which each stored segment is added to; none when null.
  std::shared_ptr<archive::Journal> journal = nullptr;
  // What earlier runs of the event recorded, which the pollers resume from.
  std::shared_ptr<const archive::JournalContents> history = nullptr;
};

// Segment downloads of one variant that run at once.
inline constexpr int kSegmentsPerVariant = 4;

struct RecorderOptions {
  int max_host_connections = 16;
  // Segment downloads started at once across all variants.
  int max_downloads = 64;
  // Playlist loads (request and decoding) under way at once across all
  // variants; the others wait their turn without their deadline running.
  int max_loads = 64;
  size_t decode_threads = 2;
  // Transfer loops, each on a thread of its own with its share of the
  // per-host connections. Segment bodies are spread over them, so receiving
  // and writing them is not bound to one core. 0: two a core, at most four.
  size_t transfer_loops = 0;
  // The run's headers and cookie jar, shared with the master's request.
  std::shared_ptr<const http::Session> session{};
  // The master playlist the run was given, fetched again when a variant's
  // playlist URL stops working (master_refresh.h); empty for a run given a
  // media playlist, which has nothing to refresh from.
  std::string master_url{};
  // Also fetched again this often; zero: only when a playlist fails.
  Duration master_refresh{0};
};

// Owns the pollers of a run, their HTTP client and their decoding threads.
class Recorder {
 public:
  explicit Recorder(RecorderOptions options = {});
  // Waits for the pollers and their segment downloads, then stops the client.
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Starts polling `variant`. It ends when its playlist is closed and every
  // segment is handed out, or at once when `ctx` ends.
  void Add(const Context& ctx, std::shared_ptr<const StreamVariant> variant,
           std::shared_ptr<ManifestWriter> writer, const PollerEnv& env);

  // Returns when every poller has ended, every segment download is done and
  // every recording playlist is closed and on disk.
  void Wait();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// One variant, polled until it ends: a Recorder of one.
void VariantDownloader(const Context& ctx, std::shared_ptr<const StreamVariant> variant,
                       const std::shared_ptr<ManifestWriter>& writer, const PollerEnv& env);

}  // namespace segmill::media
