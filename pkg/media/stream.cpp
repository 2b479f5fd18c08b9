#include "pkg/media/stream.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_set>

#include <fmt/format.h>

#include "pkg/httpClient/error.h"
#include "pkg/media/naming.h"
#include "pkg/media/playlist.h"
#include "pkg/platform/timer.h"
#include "pkg/utils/paths.h"

namespace segmill::media {

namespace {

std::string BandwidthLabel(uint32_t bw) {
  if (bw >= 5'000'000) return "1080p";
  if (bw >= 3'000'000) return "720p";
  if (bw >= 1'500'000) return "480p";
  if (bw >= 800'000) return "360p";
  return "240p";
}

// The label names a folder inside the event, so it must stay one plain name:
// "1x../../etc" would otherwise write outside the event.
bool IsSafeLabel(std::string_view label) {
  constexpr std::size_t kMaxLabel = 64;
  if (label.empty() || label == "." || label == ".." || label.size() > kMaxLabel) return false;
  for (char c : label) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '/' || u < 0x20 || u == 0x7f) return false;
  }
  return true;
}

}  // namespace

std::string extractResolution(const hls::VariantStream& stream, const logging::Logger* logger) {
  if (!stream.resolution.empty()) {
    // Split at every lower-case 'x'; exactly two parts give "<second>p".
    const size_t x = stream.resolution.find('x');
    if (x != std::string::npos && stream.resolution.find('x', x + 1) == std::string::npos) {
      std::string label = stream.resolution.substr(x + 1) + "p";
      if (IsSafeLabel(label)) return label;
      const std::string fallback = BandwidthLabel(stream.bandwidth);
      if (logger != nullptr) {
        logger->Warn("resolution label unusable as a folder name, bandwidth label used",
                     {{"resolution", stream.resolution}, {"label", fallback}});
      }
      return fallback;
    }
  }
  return BandwidthLabel(stream.bandwidth);
}

Result<std::vector<std::shared_ptr<const StreamVariant>>> GetAllVariants(
    const Context& ctx, const std::string& master_url, const std::string& event_dir,
    const std::shared_ptr<ManifestWriter>& writer, const logging::Logger& logger) {
  auto base = ParseUrl(master_url);
  if (!base) {
    logger.Error("failed to fetch master playlist", {{"error", base.error()}});
    return Fail(base.error());
  }
  http::Client client;
  http::RequestOptions options;
  options.stall_timeout = kPlaylistStallTimeout;
  auto [master_ctx, release_master] = WithTimeout(ctx, kMaxPlaylistDeadline);
  auto body = client.GetText(master_ctx, master_url, RequestHeaders(), options);
  release_master();
  if (!body) {
    logger.Error("failed to fetch master playlist", {{"error", body.error()}});
    return Fail(body.error());
  }
  auto playlist = DecodePlaylist(body->second, master_url, {.logger = &logger});
  if (!playlist) {
    logger.Error("failed to decode master playlist", {{"error", playlist.error()}});
    return Fail(playlist.error());
  }

  std::vector<std::shared_ptr<const StreamVariant>> variants;
  if (playlist->IsMedia()) {
    auto v = std::make_shared<StreamVariant>();
    v->URL = master_url;
    v->BaseURL = *base;
    v->Resolution = "unknown";
    v->OutputDir = utils::SafeJoin(event_dir, {v->Resolution});
    v->Writer = writer;
    v->Playlist = std::make_shared<RecordingPlaylist>(v->OutputDir, logger);
    variants.push_back(std::move(v));
    return variants;
  }
  const auto& streams = playlist->AsMaster()->variants;
  if (streams.empty()) return Fail("no variants found in master playlist");

  auto variables = std::make_shared<const hls::Variables>(std::move(playlist->variables));
  std::optional<Error> first_failure;
  for (size_t i = 0; i < streams.size(); ++i) {
    const hls::VariantStream& stream = streams[i];
    auto ref = ParseUrl(stream.uri);
    if (!ref) {
      // One bad entry costs that variant only.
      logger.Error("failed to resolve variant URI", {{"uri", stream.uri}, {"error", ref.error()}});
      if (!first_failure) first_failure = ref.error();
      continue;
    }
    auto v = std::make_shared<StreamVariant>();
    v->BaseURL = ResolveReference(*base, *ref);
    v->URL = v->BaseURL.String();
    v->Bandwidth = stream.bandwidth;
    v->ID = static_cast<int>(i);
    v->Resolution = extractResolution(stream, &logger);
    v->ResolutionText = stream.resolution;
    v->OutputDir = utils::SafeJoin(event_dir, {v->Resolution});
    v->Writer = writer;
    v->Variables = variables;
    v->Playlist = std::make_shared<RecordingPlaylist>(v->OutputDir, logger);
    variants.push_back(std::move(v));
  }
  if (variants.empty()) return Fail(*first_failure);
  logger.Info("discovered variants", {{"count", variants.size()}});
  return variants;
}

namespace {

void RunSegmentTask(const Context& run_ctx, const SegmentJob& job,
                    const std::shared_ptr<http::Client>& client,
                    const std::shared_ptr<ManifestWriter>& writer, const logging::Logger& log,
                    health::Registry& registry, Duration deadline) {
  const StreamVariant& variant = *job.Variant;
  const std::string& res = variant.Resolution;
  auto [ctx, cancel] = WithTimeout(run_ctx, deadline);
  Status st;
  if (auto url = job.AbsoluteURL(); !url) {
    st = Fail(url.error());
  } else {
    st = DownloadSegment(ctx, *client, {*url, variant.OutputDir, job.Name, job.Range}, log);
  }
  cancel();
  const std::string name = DisplayName(job.Key());
  if (st) {
    logging::Console(fmt::format("\u2713 {} downloaded segment {}", res, name));
    log.Debug("segment downloaded", {{"segment", name}});
    registry.RecordSegmentDownloaded(res);
    if (writer) writer->AddOrUpdateSegment(std::to_string(job.Seq), res);
    if (variant.Playlist) {
      variant.Playlist->Add({job.Seq, job.Duration, job.Name, job.Discontinuity});
    }
    return;
  }
  const Error& err = st.error();
  // The run's own end is not a failure of the segment. A passed deadline is:
  // staying silent would leave a hole in the recording with a healthy status.
  if (Is(err, kCanceled)) return;
  if (httpClient::IsHTTPStatus(err, 403)) {
    logging::Console(fmt::format("\u2717 {} failed to download segment {} (403)", res, name));
    log.Warn("segment download failed (403)", {{"segment", name}});
  } else {
    logging::Console(
        fmt::format("\u2717 {} failed to download segment {}: {}", res, name, err.Message()));
    log.Error("segment download failed", {{"segment", name}, {"error", err}});
  }
  registry.RecordSegmentFailed(res, err);
}

// Runs one poller's segment tasks, each at once on a thread of its own, as a
// thread per task would, but keeps threads that finish for the tasks that
// follow. Starting a thread per segment cost more CPU than the rest of the
// recorder's own work: the clone, a cold stack, a move to another core and
// extra wake-ups for every segment. The semaphore still bounds how many tasks
// run; a thread is started only when no idle one is waiting for the task.
// After Close, threads finish what was handed to them and end.
class TaskRunner : public std::enable_shared_from_this<TaskRunner> {
 public:
  void Run(std::function<void()> task) {
    std::unique_lock lock(mu_);
    tasks_.push_back(std::move(task));
    if (tasks_.size() <= idle_) {
      cv_.notify_one();
      return;
    }
    lock.unlock();
    std::thread([self = shared_from_this()] { self->Work(); }).detach();
  }

  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  void Work() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (!tasks_.empty()) {
        std::function<void()> task = std::move(tasks_.front());
        tasks_.pop_front();
        lock.unlock();
        task();
        // What the task holds goes with it, as it would with its own thread.
        task = nullptr;
        lock.lock();
        continue;
      }
      if (closed_) return;
      ++idle_;
      cv_.wait(lock, [this] { return !tasks_.empty() || closed_; });
      --idle_;
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  size_t idle_ = 0;
  bool closed_ = false;
};

}  // namespace

void VariantDownloader(const Context& ctx, std::shared_ptr<const StreamVariant> variant,
                       Semaphore& sem, const std::shared_ptr<ManifestWriter>& writer,
                       const PollerEnv& env) {
  const std::string res = variant->Resolution;
  health::Registry& registry = *env.registry;
  logging::Console(
      fmt::format("Starting {} variant downloader (bandwidth: {})", res, variant->Bandwidth));
  const logging::Logger log = env.logger.With({{"resolution", res}});
  log.Info("variant downloader started", {{"bandwidth", variant->Bandwidth}});
  registry.RecordVariantStarted(res, variant->Bandwidth);

  Ticker ticker(env.refresh_delay);
  auto client = std::make_shared<http::Client>();
  std::unordered_set<std::string> seen;
  SegmentNamer namer;
  Duration playlist_deadline = env.playlist_deadline;
  auto runner = std::make_shared<TaskRunner>();
  // This variant's own segment tasks: its playlist is finished only after
  // the last of them has landed or failed.
  WaitGroup own_tasks;
  struct Finish {
    TaskRunner& runner;
    WaitGroup& own_tasks;
    const StreamVariant& variant;
    ~Finish() {
      runner.Close();
      own_tasks.Wait();
      if (variant.Playlist) variant.Playlist->Close();
    }
  } finish{*runner, own_tasks, *variant};

  while (!ctx.Done()) {
    // What landed since the last write and was held back by the interval.
    if (variant->Playlist) variant->Playlist->Flush();
    auto playlist = LoadMediaPlaylist(ctx, *client, variant->URL, playlist_deadline,
                                      {.imports = variant->Variables.get(), .logger = &log});
    if (!playlist) {
      if (ctx.Done()) break;  // cut short by the run's end
      logging::Console(
          fmt::format("{}: Error loading playlist playlist: {}", res, playlist.error().Message()));
      log.Warn("failed to load media playlist", {{"error", playlist.error()}});
      registry.RecordPlaylistError(res, playlist.error());
    } else {
      playlist_deadline = PlaylistDeadline(playlist->target_duration, env.playlist_deadline);
      uint64_t seq = playlist->media_sequence;
      for (const hls::MediaSegment& segment : playlist->segments) {
        // After a signal not one more segment is handed out.
        if (ctx.Done()) break;
        SegmentJob job{segment.uri,       seq++, variant->ID,      variant,
                       segment.byterange, {},    segment.duration, segment.discontinuity};
        if (!seen.insert(job.Key()).second) continue;
        if (auto url = job.AbsoluteURL()) {
          job.Name = namer.Name(*url, job.Seq, job.Range.has_value());
        }
        if (!sem.Acquire(ctx)) break;
        if (env.segment_tasks) env.segment_tasks->Add();
        own_tasks.Add();
        runner->Run([ctx, job, client, writer, log, &registry, &sem, tasks = env.segment_tasks,
                     &own_tasks, deadline = env.segment_deadline] {
          RunSegmentTask(ctx, job, client, writer, log, registry, deadline);
          sem.Release();
          own_tasks.Done();
          if (tasks) tasks->Done();
        });
      }
      if (ctx.Done()) break;
      if (playlist->closed) {
        logging::Console(fmt::format("{}: Playlist closed (#EXT-X-ENDLIST)", res));
        log.Info("playlist closed");
        registry.RecordVariantStopped(res);
        return;
      }
    }
    if (!ticker.Wait(ctx)) break;
  }
  registry.RecordVariantStopped(res);
}

}  // namespace segmill::media
