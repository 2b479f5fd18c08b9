#include "pkg/media/stream.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "pkg/archive/layout.h"
#include "pkg/archive/naming.h"
#include "pkg/httpClient/error.h"
#include "pkg/media/blocking_reload.h"
#include "pkg/media/decrypt.h"
#include "pkg/media/key_fetch.h"
#include "pkg/media/master_refresh.h"
#include "pkg/media/playlist.h"
#include "pkg/media/renditions.h"
#include "pkg/media/seen_set.h"
#include "pkg/media/segment_list.h"
#include "pkg/utils/files.h"
#include "pkg/utils/paths.h"

namespace segmill::media {

namespace {

archive::VariantTraits TraitsOf(const hls::VariantStream& stream) {
  return {stream.resolution, stream.bandwidth, stream.iframe};
}

}  // namespace

std::string extractResolution(const hls::VariantStream& stream, const logging::Logger* logger) {
  const archive::VariantTraits traits = TraitsOf(stream);
  std::string label = archive::HeightLabel(traits);
  if (logger != nullptr && archive::ResolutionLabelUnusable(traits)) {
    logger->Warn("resolution label unusable as a folder name, bandwidth label used",
                 {{"resolution", stream.resolution}, {"label", label}});
  }
  return label;
}

Result<DiscoveredStreams> DiscoverStreams(const Context& ctx, const std::string& master_url,
                                          const std::string& event_dir,
                                          const std::shared_ptr<ManifestWriter>& writer,
                                          const logging::Logger& logger,
                                          std::shared_ptr<const http::Session> session) {
  auto base = ParseUrl(master_url);
  if (!base) {
    logger.Error("failed to fetch master playlist", {{"error", base.error()}});
    return Fail(base.error());
  }
  http::Client client({.session = std::move(session)});
  http::RequestOptions options;
  options.stall_timeout = kPlaylistStallTimeout;
  auto [master_ctx, release_master] = WithTimeout(ctx, kMaxPlaylistDeadline);
  auto body = client.GetText(master_ctx, master_url, {}, options);
  release_master();
  if (!body) {
    logger.Error("failed to fetch master playlist", {{"error", body.error()}});
    if (httpClient::IsHTTPStatus(body.error(), 403) ||
        httpClient::IsHTTPStatus(body.error(), 404)) {
      return Fail(Error::Mark(StreamNotLive{}, body.error()));
    }
    return Fail(body.error());
  }
  const bool blank = body->second.find_first_not_of(" \t\r\n") == std::string::npos;
  // Only a master's variants matter here: the segments of a media playlist
  // given in its place are read again by its poller, not held twice.
  auto playlist = DecodePlaylist(body->second, master_url,
                                 {.logger = &logger, .on_segment = [](hls::MediaSegment&&) {}});
  if (!playlist) {
    logger.Error("failed to decode master playlist", {{"error", playlist.error()}});
    if (blank) return Fail(Error::Mark(StreamNotLive{}, playlist.error()));
    return Fail(playlist.error());
  }

  DiscoveredStreams found;
  auto& variants = found.variants;
  if (playlist->IsMedia()) {
    auto v = std::make_shared<StreamVariant>();
    v->URL = master_url;
    v->BaseURL = *base;
    v->Resolution = std::string(archive::kUnknownLabel);
    v->OutputDir = utils::SafeJoin(event_dir, {v->Resolution});
    v->Writer = writer;
    v->Playlist = std::make_shared<archive::RecordingPlaylist>(v->OutputDir, logger);
    variants.push_back(std::move(v));
    return found;
  }
  const auto& streams = playlist->AsMaster()->variants;
  if (streams.empty()) {
    return Fail(Error::Mark(StreamNotLive{}, Error("no variants found in master playlist")));
  }

  auto variables = std::make_shared<const hls::Variables>(std::move(playlist->variables));
  // Every variant gets a folder of its own, however many share a resolution.
  std::vector<archive::VariantTraits> traits;
  for (const auto& stream : streams) {
    (void)extractResolution(stream, &logger);  // warns of an unusable RESOLUTION
    traits.push_back(TraitsOf(stream));
  }
  std::set<std::string> taken;
  const std::vector<std::string> labels = archive::AssignLabels(traits, taken);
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
    v->Resolution = labels[i];
    v->IFrame = stream.iframe;
    v->ResolutionText = stream.resolution;
    v->OutputDir = utils::SafeJoin(event_dir, {v->Resolution});
    v->Writer = writer;
    v->Variables = variables;
    v->Playlist = std::make_shared<archive::RecordingPlaylist>(
        v->OutputDir, logger, archive::RecordingPlaylist::Options{.iframes_only = stream.iframe});
    for (const auto& [name, value] : stream.attributes) {
      if (name == "AUDIO") v->AudioGroup = value;
      if (name == "SUBTITLES") v->SubtitleGroup = value;
      if (name == "CODECS") v->Codecs = value;
    }
    v->MasterVariants = static_cast<int>(streams.size());
    variants.push_back(std::move(v));
  }
  if (variants.empty()) return Fail(*first_failure);

  std::vector<std::string> folders;
  for (const auto& v : variants) folders.push_back(v->Resolution);
  const auto rendition_variant = [&](const AudioRendition& rendition) {
    auto v = std::make_shared<StreamVariant>();
    v->BaseURL = rendition.url;
    v->URL = v->BaseURL.String();
    v->ID = static_cast<int>(streams.size() + found.audio.size() + found.subtitles.size());
    v->Resolution = rendition.index.label;
    v->OutputDir = utils::SafeJoin(event_dir, {v->Resolution});
    v->Writer = writer;
    v->Variables = variables;
    v->Playlist = std::make_shared<archive::RecordingPlaylist>(v->OutputDir, logger);
    return v;
  };
  for (auto& rendition : AudioRenditions(*playlist->AsMaster(), *base, folders, logger)) {
    if (rendition.recorded) found.audio.push_back(rendition_variant(rendition));
    if (!rendition.index.label.empty()) folders.push_back(rendition.index.label);
    found.renditions.push_back(std::move(rendition.index));
  }
  for (auto& rendition : SubtitleRenditions(*playlist->AsMaster(), *base, folders, logger)) {
    if (rendition.recorded) found.subtitles.push_back(rendition_variant(rendition));
    found.renditions.push_back(std::move(rendition.index));
  }
  logger.Info("discovered variants", {{"count", variants.size()},
                                      {"audio_renditions", found.audio.size()},
                                      {"subtitle_renditions", found.subtitles.size()}});
  return found;
}

Result<std::vector<std::shared_ptr<const StreamVariant>>> GetAllVariants(
    const Context& ctx, const std::string& master_url, const std::string& event_dir,
    const std::shared_ptr<ManifestWriter>& writer, const logging::Logger& logger) {
  auto found = DiscoverStreams(ctx, master_url, event_dir, writer, logger);
  if (!found) return Fail(found.error());
  return std::move(found->variants);
}

namespace {

// A bound on what runs at once across all pollers. A poller that finds no
// slot free leaves a wake. A freed slot is handed straight to the oldest wake
// rather than freed, so a poller woken late cannot lose it to one that never
// waited; a wake returns false when it does not use the slot (its poller has
// ended or has nothing left to start), and the slot goes on to the next.
class Slots {
 public:
  using Wake = std::function<bool()>;

  explicit Slots(int limit) : limit_(limit) {}

  bool Take(Wake wake) {
    std::lock_guard lock(mu_);
    if (used_ < limit_) {
      ++used_;
      return true;
    }
    wanting_.push_back(std::move(wake));
    return false;
  }

  // Called without any poller's lock held: a wake takes its poller's.
  void Release() {
    for (;;) {
      Wake wake;
      {
        std::lock_guard lock(mu_);
        if (wanting_.empty()) {
          --used_;
          return;
        }
        wake = std::move(wanting_.front());
        wanting_.pop_front();
      }
      if (wake()) return;
    }
  }

 private:
  const int limit_;
  std::mutex mu_;
  int used_ = 0;              // guarded by mu_
  std::deque<Wake> wanting_;  // guarded by mu_
};

}  // namespace

struct Recorder::Impl {
  explicit Impl(RecorderOptions options)
      : downloads(std::max(kSegmentsPerVariant, options.max_downloads)),
        loads(std::max(1, options.max_loads)),
        decode(std::max<size_t>(1, options.decode_threads)),
        client(LoopOptions(options, 0)),
        master_refresh_every(options.master_refresh) {
    for (size_t i = 1; i < Loops(options); ++i) {
      more_clients.push_back(std::make_unique<http::Client>(LoopOptions(options, i)));
    }
    if (!options.master_url.empty()) {
      master = std::make_unique<MasterRefresh>(options.master_url, client, decode);
    }
  }

  static size_t Loops(const RecorderOptions& options) {
    size_t loops = options.transfer_loops;
    // A loop stops receiving while it writes a body out; with two loops a
    // core, one writes while another receives. On two cores, four loops took
    // 0.87-0.89x the wall time of two on a local 600-segment recording, for
    // 0.2 MiB more resident memory; six took longer again.
    if (loops == 0) loops = std::clamp<size_t>(2 * std::thread::hardware_concurrency(), 2, 4);
    // Every loop keeps at least one connection, and together no more than the cap.
    return std::clamp<size_t>(loops, 1,
                              static_cast<size_t>(std::max(1, options.max_host_connections)));
  }

  // The per-host cap shared out: the first loops take what does not divide.
  static http::ClientOptions LoopOptions(const RecorderOptions& options, size_t i) {
    const int loops = static_cast<int>(Loops(options));
    const int cap = std::max(1, options.max_host_connections);
    return {.max_host_connections = cap / loops + (static_cast<int>(i) < cap % loops ? 1 : 0),
            .session = options.session};
  }

  // The loop for the next segment download, in turn.
  http::Client& SegmentClient() {
    const size_t i = next_loop.fetch_add(1, std::memory_order_relaxed) % (more_clients.size() + 1);
    return i == 0 ? client : *more_clients[i - 1];
  }

  // Segment downloads started and not finished, across all pollers, are
  // bounded: ten thousand variants must not queue thirty thousand downloads
  // (each with its buffers and its deadline running) behind a connection cap.
  Slots downloads;
  // So are playlist loads, from the request to the end of decoding: ten
  // thousand pollers reloading every few seconds would otherwise keep a
  // request each (its context, deadline timer, transfer and body) queued
  // behind the connection cap, and a deadline running while it waits.
  Slots loads;

  WaitGroup running;  // pollers and segment downloads
  // The pollers' own work: decoding, reporting, the recording playlists'
  // writes. Declared before the client, so it outlives the client's last
  // completions, which hand work to it.
  Executor decode;
  // Transfers and timers only: nothing slow runs on their threads. `client`
  // also carries the playlists, keys and timers.
  http::Client client;
  std::vector<std::unique_ptr<http::Client>> more_clients;
  std::atomic<size_t> next_loop{0};
  // The run's master, fetched again for pollers whose playlist URL expired;
  // null when the run was given a media playlist. A fetch under way counts
  // in `running`, so it ends before the client and the pool.
  std::unique_ptr<MasterRefresh> master;
  const Duration master_refresh_every;

  // A stop closes every recording playlist at once, ten thousand of them for
  // as many variants: their folders are synced together, with one sync of
  // the file system they share, when the last has closed.
  void OweFolderSync(const std::string& folder) {
    std::lock_guard lock(sync_mu);
    if (!owed_sync) owed_sync = folder;
  }
  void PayFolderSync() {
    std::optional<std::string> folder;
    {
      std::lock_guard lock(sync_mu);
      folder.swap(owed_sync);
    }
    if (folder) (void)utils::SyncFileSystem(*folder);  // the texts themselves are synced
  }
  std::mutex sync_mu;
  std::optional<std::string> owed_sync;  // guarded by sync_mu
};

namespace {

// One variant's poller. It lives in callbacks: the reload timer, the playlist
// request's completion, the decoding task and its segments' completions each
// hold it, and it ends (once) when there is nothing left for it to do.
class Poller : public std::enable_shared_from_this<Poller> {
 public:
  Poller(Recorder::Impl& recorder, const Context& ctx, std::shared_ptr<const StreamVariant> variant,
         std::shared_ptr<ManifestWriter> writer, const PollerEnv& env)
      : recorder_(recorder),
        ctx_(ctx),
        variant_(std::move(variant)),
        writer_(std::move(writer)),
        env_(WithoutHistory(env)),
        history_(env.history),
        res_(variant_->Resolution),
        log_(env.logger.With({{"resolution", res_}})),
        playlist_deadline_(env.playlist_deadline),
        period_(env.refresh_delay > Duration::zero() ? env.refresh_delay : std::chrono::seconds(3)),
        source_(variant_) {}

  void Start() {
    logging::Console(
        fmt::format("Starting {} variant downloader (bandwidth: {})", res_, variant_->Bandwidth));
    log_.Info("variant downloader started", {{"bandwidth", variant_->Bandwidth}});
    env_.registry->RecordVariantStarted(res_, variant_->Bandwidth);
    recorder_.running.Add();
    start_ = Clock::now();
    refreshed_at_ = start_;
    Resume();
    // A signal ends the poller at once, not at its next reload.
    std::weak_ptr<Poller> weak = weak_from_this();
    stop_reg_ = ctx_.OnDone([weak, &work = recorder_.decode] {
      work.Post([weak] {
        if (auto self = weak.lock()) self->Stop();
      });
    });
    Cycle();
  }

 private:
  // What earlier runs of the event recorded in this variant's folder: listed
  // again in its playlist, and known to the seen set, so nothing still in the
  // window is fetched twice. Their last epoch carries on, unless the first
  // playlist shows that the stream started again meanwhile.
  void Resume() {
    // Held no longer than this: a long event's history is large.
    auto history_of_event = std::move(history_);
    if (!history_of_event) return;
    auto it = history_of_event->variants.find(res_);
    if (it == history_of_event->variants.end()) return;
    const archive::VariantHistory& history = it->second;
    {
      std::lock_guard lock(mu_);
      epoch_ = history.epoch;
      resumed_last_ = history.last_sequence;
      for (const archive::JournalSegment& s : history.segments) {
        if (s.id.epoch == epoch_) seen_.Insert(s.id.sequence, s.dseq);
      }
    }
    // The playlist starts with everything recorded earlier, written at once
    // and without the poller's lock.
    if (variant_->Playlist) {
      std::vector<archive::RecordedSegment> recorded;
      recorded.reserve(history.segments.size());
      for (const archive::JournalSegment& s : history.segments) {
        recorded.push_back(
            {s.id.sequence, s.duration, s.file, s.discontinuity, s.init, s.id.epoch, s.gap});
      }
      variant_->Playlist->AddAll(std::move(recorded));
    }
    logging::Console(fmt::format("{}: resuming after {} segments recorded earlier (epoch {})", res_,
                                 history.segments.size(), epoch_));
    log_.Info("variant resumed", {{"segments", history.segments.size()}, {"epoch", epoch_}});
  }

  // A failed segment waiting to be offered again.
  struct Retry {
    int attempts = 0;         // tries after the first
    Error error = Error("");  // why the last one failed
    SegmentJob job;
  };
  static constexpr int kSegmentRetries = 3;

  // A fetch many segments share: an init section or a key.
  enum class SharedState { kFetching, kDone, kFailed };
  struct Shared {
    SharedState state = SharedState::kFetching;
    // The playlist load in which its fetch started: one that failed is
    // fetched again once a later load has come.
    uint64_t load = 0;
    std::optional<Error> error;  // why the last fetch failed
  };
  struct KeyEntry : Shared {
    AesKey key{};
  };

  // One reload: waits for a load slot (`slot_held` when one was handed over),
  // then requests the playlist.
  void Cycle(bool slot_held = false) {
    // What landed since the last write and was held back by the interval,
    // written without the poller's lock: it is file work.
    if (variant_->Playlist) variant_->Playlist->Flush();
    if (env_.journal) env_.journal->Tick();
    std::lock_guard lock(mu_);
    if (ended_ || ctx_.Done()) {
      // The loads' wakes only post work, so handing the slot on under this
      // poller's lock cannot deadlock.
      if (slot_held) recorder_.loads.Release();
      if (!ended_) EndLocked();
      return;
    }
    // The wake keeps the poller: while it waits for a slot, nothing else does.
    if (!slot_held && !recorder_.loads.Take([self = shared_from_this()] {
          self->recorder_.decode.Post([self] { self->Cycle(true); });
          return true;
        })) {
      return;
    }
    cycle_start_ = Clock::now();
    auto sink = std::make_shared<PlaylistBody>(size_t{16} << 20);
    const BlockingReload::Request reload =
        reload_.Next(source_->URL, playlist_deadline_.load(), kPlaylistStallTimeout, cycle_start_);
    auto [load_ctx, release] = WithTimeout(ctx_, reload.deadline);
    http::RequestOptions options;
    options.stall_timeout = reload.stall_timeout;
    recorder_.client.Start(
        load_ctx, reload.url, {}, *sink, options,
        [self = shared_from_this(), sink, release = release, source = source_,
         deadline = reload.deadline](Result<http::Response> r) {
          release();
          // Decoding a long playlist takes a while: not on the transfers' thread.
          self->recorder_.decode.Post([self, sink, source, r = std::move(r), deadline] {
            Result<std::shared_ptr<const SegmentList>> decoded = nullptr;
            if (r) {
              // Decoded straight into the slim list the poller keeps, the
              // text freed piece by piece as it is read.
              decoded = DecodeSegmentList(
                  sink->Take(), source->URL, source->BaseURL,
                  {.imports = self->variant_->Variables.get(), .logger = &self->log_});
            } else {
              decoded = Fail(PlaylistLoadError(self->ctx_, r.error(), deadline));
            }
            // Released before the outcome is handled: ending the poller may
            // let the recorder go.
            self->recorder_.loads.Release();
            self->OnPlaylist(std::move(decoded));
          });
        });
  }

  void OnPlaylist(Result<std::shared_ptr<const SegmentList>> decoded) {
    std::shared_ptr<const SegmentList> list;
    if (decoded) {
      list = std::move(*decoded);
      playlist_deadline_ = PlaylistDeadline(list->target_duration(), env_.playlist_deadline);
    }
    std::lock_guard lock(mu_);
    if (ended_) return;
    if (ctx_.Done()) return EndLocked();
    if (!list) {
      const Error& err = decoded.error();
      if (reload_.OnRefused(err)) {
        NoteReloadLocked();
        return ScheduleLocked();
      }
      logging::Console(fmt::format("{}: Error loading playlist playlist: {}", res_, err.Message()));
      log_.Warn("failed to load media playlist", {{"error", err}});
      env_.registry->RecordPlaylistError(res_, err);
      return LoadFailedLocked(err);
    }
    AnsweredLocked(*list);
    reload_.OnPlaylist(*list, Clock::now());
    NoteReloadLocked();
    std::vector<uint64_t> discontinuities = DiscontinuityNumbers(*list);
    if (!NoteWindowLocked(*list, discontinuities)) return ScheduleLocked();
    ExpireRetriesLocked(*list);
    // Numbers below the window, less one window's length, cannot be listed again.
    const uint64_t keep_from = list->first() > list->size() ? list->first() - list->size() : 0;
    seen_.ForgetBelow(keep_from);
    list_ = list;
    discontinuities_ = std::move(discontinuities);
    cursor_ = 0;
    ++loads_;
    // Init sections no longer listed are forgotten; should one come back, it
    // is fetched again under the same name.
    std::erase_if(inits_, [&list](const auto& entry) {
      return entry.second.state != SharedState::kFetching && !list->ListsSection(entry.first);
    });
    // So are keys: a key tag that comes back is fetched again.
    std::erase_if(keys_, [&list](const auto& entry) {
      return entry.second.state != SharedState::kFetching && !list->ListsKeyUrl(entry.first);
    });
    if (list->closed()) {
      closed_ = true;
      logging::Console(fmt::format("{}: Playlist closed (#EXT-X-ENDLIST)", res_));
      log_.Info("playlist closed");
    }
    loaded_at_ = Clock::now();
    PublishLiveEdgeLocked();
    if (!closed_ && recorder_.master_refresh_every > Duration::zero() &&
        loaded_at_ - refreshed_at_ >= recorder_.master_refresh_every) {
      RefreshMasterLocked("timer");
    }
    HandOutLocked();
    if (!closed_) ScheduleLocked();
  }

  // The discontinuity number of each listed segment: the playlist's
  // #EXT-X-DISCONTINUITY-SEQUENCE plus the discontinuity tags up to it.
  static std::vector<uint64_t> DiscontinuityNumbers(const SegmentList& list) {
    std::vector<uint64_t> out(list.size());
    uint64_t d = list.discontinuity_sequence();
    for (size_t i = 0; i < list.size(); ++i) {
      if (list.discontinuity(i)) ++d;
      out[i] = d;
    }
    return out;
  }

  // Whether a number already handed out is listed under a later
  // discontinuity number: an encoder restarted with numbers that carry on
  // from an earlier count. A lower one is not taken for a restart: a server
  // that never writes #EXT-X-DISCONTINUITY-SEQUENCE lowers it whenever a tag
  // leaves the window.
  std::optional<std::string> RelistedLocked(const SegmentList& list,
                                            const std::vector<uint64_t>& discontinuities) const {
    for (size_t i = 0; i < list.size(); ++i) {
      if (auto seen = seen_.Find(list.first() + i); seen && discontinuities[i] > *seen) {
        return fmt::format("segment {} listed again after a discontinuity", list.first() + i);
      }
    }
    return std::nullopt;
  }

  // A restart opens a new epoch: its segments are recorded beside the
  // earlier ones under names of their own. A window that went back (its
  // first or its newest number below what was listed before, or below what
  // an earlier run recorded) is a restarted stream, once the next load shows
  // it again: a lagging server or CDN edge may hand out an older copy of the
  // playlist once, and until then the load is held back (false). Segments
  // the window moved past before this poller saw them are a gap, reported
  // with their range.
  bool NoteWindowLocked(const SegmentList& list, const std::vector<uint64_t>& discontinuities) {
    if (list.size() == 0) return true;
    const uint64_t first = list.first();
    const uint64_t last = first + list.size() - 1;
    std::optional<std::string> why = RelistedLocked(list, discontinuities);
    if (!why) {
      std::optional<uint64_t> newest = last_listed_;
      if (resumed_last_) newest = std::max(*resumed_last_, newest.value_or(0));
      if (first_listed_ && first < *first_listed_) {
        why = fmt::format("media sequence went back from {} to {}", *first_listed_, first);
      } else if (newest && last < *newest) {
        why = fmt::format("media sequence went back from {} to {}", *newest, last);
      }
      if (why && !held_back_) {
        held_back_ = true;
        log_.Info("playlist went back, held until the next load", {{"reason", *why}});
        return false;
      }
    }
    held_back_ = false;
    resumed_last_.reset();
    if (why) {
      ++epoch_;
      seen_.Clear();
      last_listed_.reset();
      logging::Console(
          fmt::format("{}: {} (stream restarted): recording it as epoch {}", res_, *why, epoch_));
      log_.Warn("stream restarted", {{"reason", *why}, {"epoch", epoch_}});
      env_.registry->RecordRestart(res_, epoch_);
    } else if (last_listed_ && first > *last_listed_ + 1) {
      const uint64_t from = *last_listed_ + 1;
      const uint64_t to = first - 1;
      logging::Console(fmt::format("{}: missed segments {} to {} (the playlist moved past them)",
                                   res_, from, to));
      log_.Warn("segments missed", {{"first_missing", from}, {"last_missing", to}});
      env_.registry->RecordGap(res_, from, to);
    }
    first_listed_ = first;
    last_listed_ = std::max(last, last_listed_.value_or(0));
    return true;
  }

  // The next reload: at the next whole period after the start, or at once
  // when a tick passed while this cycle ran. Missed ticks do not pile up.
  void ScheduleLocked() {
    if (reload_.ReloadAtOnce()) {
      recorder_.decode.Post([self = shared_from_this()] { self->Cycle(); });
      return;
    }
    const auto now = Clock::now();
    const int64_t cycle_tick = (cycle_start_ - start_) / period_;
    const int64_t now_tick = (now - start_) / period_;
    const auto when = now_tick > cycle_tick ? now : start_ + (cycle_tick + 1) * period_;
    recorder_.client.At(when, [self = shared_from_this()] {
      self->recorder_.decode.Post([self] { self->Cycle(); });
    });
  }

  // Says when reloads start to block, and when the origin turns out not to
  // honour them and the timer takes over again.
  void NoteReloadLocked() {
    if (reload_.Blocking() && !said_blocking_) {
      said_blocking_ = true;
      log_.Info("playlist reloads block until the next segment is out");
    }
    const std::optional<std::string> why = reload_.TakeFallback();
    if (!why) return;
    const double every = std::chrono::duration<double>(period_).count();
    logging::Console(fmt::format(
        "{}: the origin does not honour blocking playlist reloads ({}): reloading every {:g} s",
        res_, *why, every));
    log_.Info("blocking playlist reloads not honoured, reloading on a timer", {{"reason", *why}});
  }

  // A failed reload of a live playlist is tried again, never given up: after
  // 0.5 s, then twice as long each time, at most one target duration (the
  // reload period before any playlist came), so an origin that answers again
  // is heard from within a target duration. One that keeps failing, or
  // answers that the URL is no longer good, has its URL looked up again in a
  // fresh master.
  void LoadFailedLocked(const Error& err) {
    const auto now = Clock::now();
    if (load_failures_++ == 0) failing_since_ = now;
    const bool refused = httpClient::IsHTTPStatus(err, 401) || httpClient::IsHTTPStatus(err, 403) ||
                         httpClient::IsHTTPStatus(err, 404) || httpClient::IsHTTPStatus(err, 410);
    const Duration cap = target_ > Duration::zero() ? target_ : period_;
    if (refused) {
      RefreshMasterLocked("playlist refused");
    } else if (now - failing_since_ > 2 * cap) {
      RefreshMasterLocked("playlist failing");
    }
    Duration pause = std::chrono::milliseconds(500);
    for (int i = 1; i < load_failures_ && pause < cap; ++i) pause *= 2;
    pause = std::min(pause, cap);
    recorder_.client.At(now + pause, [self = shared_from_this()] {
      self->recorder_.decode.Post([self] { self->Cycle(); });
    });
  }

  // A playlist came: an outage, if there was one, is over.
  void AnsweredLocked(const SegmentList& list) {
    target_ = std::chrono::duration_cast<Duration>(
        std::chrono::duration<double>(std::max(0.0, list.target_duration())));
    if (load_failures_ == 0) return;
    const double seconds = std::chrono::duration<double>(Clock::now() - failing_since_).count();
    logging::Console(fmt::format("{}: playlist answers again after {} failed loads ({:.1f} s)",
                                 res_, load_failures_, seconds));
    log_.Info("playlist answers again", {{"failed_loads", load_failures_}, {"seconds", seconds}});
    load_failures_ = 0;
  }

  // Asks for the variant's playlist URL in a fresh copy of the run's master,
  // once at a time, and not more than once in two target durations (two
  // seconds at least) unless the timer asks: an origin that is down answers
  // for its master no better. A run given a media playlist, or an audio
  // rendition, has no master entry to look up: its URL is kept and retried.
  void RefreshMasterLocked(std::string_view reason) {
    if (!recorder_.master || variant_->MasterVariants == 0 || refreshing_ || ended_) return;
    const auto now = Clock::now();
    const Duration spacing = std::max<Duration>(2 * target_, std::chrono::seconds(2));
    if (reason != "timer" && now - refreshed_at_ < spacing) return;
    refreshing_ = true;
    refreshed_at_ = now;
    const VariantKey key{variant_->Bandwidth, variant_->ResolutionText,
                         variant_->Codecs,    variant_->IFrame,
                         variant_->ID,        variant_->MasterVariants};
    recorder_.running.Add();
    recorder_.master->Refresh(
        ctx_, key,
        [self = shared_from_this(), reason = std::string(reason)](Result<FreshVariant> fresh) {
          self->Refreshed(reason, std::move(fresh));
          self->recorder_.running.Done();
        });
  }

  // Carries on from the playlist URL a fresh master gives: into the same
  // folder, the same epoch, the same numbering. Only where the playlist and
  // its segments come from changes.
  void Refreshed(const std::string& reason, Result<FreshVariant> fresh) {
    std::lock_guard lock(mu_);
    refreshing_ = false;
    if (ended_ || ctx_.Done()) return;
    if (!fresh) {
      logging::Console(fmt::format("{}: master playlist fetched again ({}) in vain: {}", res_,
                                   reason, fresh.error().Message()));
      log_.Warn("master refresh failed", {{"reason", reason}, {"error", fresh.error()}});
      return;
    }
    const bool moved = fresh->url != source_->URL;
    if (moved) {
      auto next = std::make_shared<StreamVariant>(*source_);
      next->URL = fresh->url;
      next->BaseURL = fresh->base;
      source_ = std::move(next);
    }
    // The URLs themselves may carry tokens: they are not written out.
    logging::Console(fmt::format("{}: master playlist fetched again ({}): {}", res_, reason,
                                 moved ? "playlist URL renewed" : "playlist URL unchanged"));
    log_.Info("master refreshed", {{"reason", reason}, {"url_changed", moved}});
  }

  // Where the recording stands against the origin's window, for /status:
  // the newest stored segment entered the window (was published) about when
  // the segments listed after it began, and the window keeps it for the
  // window's duration from then. With t the time the current list was taken,
  // d_i the durations listed and n the newest stored segment's index:
  //   published = t - (d_{n+1} + ... + d_last), window = d_first + ... + d_last.
  // Nothing is published for a closed playlist (it keeps every segment) or
  // one that no longer lists the segment.
  void PublishLiveEdgeLocked() {
    if (!list_ || closed_ || !newest_stored_ || list_->size() == 0) return;
    if (*newest_stored_ < list_->first() || *newest_stored_ - list_->first() >= list_->size()) {
      return;
    }
    double window = 0;
    double after = 0;
    const size_t n = *newest_stored_ - list_->first();
    for (size_t i = 0; i < list_->size(); ++i) {
      window += list_->duration(i);
      if (i > n) after += list_->duration(i);
    }
    const auto published =
        loaded_at_ - std::chrono::duration_cast<Duration>(std::chrono::duration<double>(after));
    env_.registry->RecordLiveEdge(res_, published, window);
  }

  // A segment download ended. A failure is offered again while the playlist
  // still lists it; anything else is reported now.
  void Landed(const SegmentJob& job, const Status& st) {
    {
      std::lock_guard lock(mu_);
      if (st) {
        retries_.erase(job.Seq);
        if (job.Epoch == epoch_ && (!newest_stored_ || job.Seq > *newest_stored_)) {
          newest_stored_ = job.Seq;
          PublishLiveEdgeLocked();
        }
      } else if (OfferAgainLocked(job, st.error())) {
        return;
      }
    }
    Report(job, st);
  }

  // Forgets a failed segment, so that the next load hands it out again, at
  // most kSegmentRetries times; a stopped run has no next load. A closed
  // playlist is not reloaded on its own, so it is loaded once more for it. A
  // segment refused with 401 or 403 is fetched from a fresh master's
  // playlist: the same segment under a new URI.
  bool OfferAgainLocked(const SegmentJob& job, const Error& err) {
    if (Is(err, kCanceled) || ended_ || ctx_.Done() || job.Epoch != epoch_) return false;
    Retry& retry = retries_.try_emplace(job.Seq, Retry{0, err, job}).first->second;
    if (retry.attempts >= kSegmentRetries) {
      retries_.erase(job.Seq);
      return false;
    }
    ++retry.attempts;
    retry.error = err;
    retry.job = job;
    seen_.Erase(job.Seq);
    const std::string name = DisplayName(job.Key());
    logging::Console(
        fmt::format("\u2717 {} failed to download segment {}: {} (offered again, {} of {})", res_,
                    name, err.Message(), retry.attempts, kSegmentRetries));
    log_.Warn("segment download failed, offered again",
              {{"segment", name}, {"error", err}, {"attempt", retry.attempts}});
    if (httpClient::IsHTTPStatus(err, 401) || httpClient::IsHTTPStatus(err, 403)) {
      RefreshMasterLocked("segment refused");
    }
    if (closed_ && !reload_for_retry_) {
      reload_for_retry_ = true;
      recorder_.client.At(Clock::now() + period_, [self = shared_from_this()] {
        self->recorder_.decode.Post([self] {
          {
            std::lock_guard lock(self->mu_);
            self->reload_for_retry_ = false;
          }
          self->Cycle();
        });
      });
    }
    return true;
  }

  // Segments waiting for another try that the window moved past, or that
  // belong to an epoch before this one, have failed for good.
  void ExpireRetriesLocked(const SegmentList& list) {
    for (auto it = retries_.begin(); it != retries_.end();) {
      if (it->second.job.Epoch == epoch_ && it->first >= list.first()) {
        ++it;
        continue;
      }
      FailLater(std::move(it->second.job), std::move(it->second.error));
      it = retries_.erase(it);
    }
  }

  // Takes one of the recorder's download slots; without one, the hand-out
  // resumes when a slot is handed over.
  bool TakeSlotLocked() {
    if (granted_slot_) {
      granted_slot_ = false;
      return true;
    }
    // The wake keeps the poller: a poller of a closed playlist waiting for a
    // slot, with no download of its own in flight, is held by nothing else.
    if (recorder_.downloads.Take([self = shared_from_this()] {
          std::lock_guard lock(self->mu_);
          self->waiting_slot_ = false;
          self->granted_slot_ = true;
          self->HandOutLocked();
          // Not used (the poller ended, or nothing is left to start): the
          // slot goes to the next in line.
          const bool used = !self->granted_slot_;
          self->granted_slot_ = false;
          return used;
        })) {
      return true;
    }
    waiting_slot_ = true;
    return false;
  }

  // Marks a listed segment handed out: it is not fetched again, and the
  // recording playlist keeps its place until it lands or fails.
  void HandOutOneLocked(uint64_t seq, size_t i) {
    seen_.Insert(seq, discontinuities_[i]);
    if (variant_->Playlist) variant_->Playlist->Expect(epoch_, seq);
  }

  // Starts downloads while the variant has free slots and unseen segments. A
  // segment under an AES-128 key waits until the key is fetched, and one that
  // needs an init section until the section is stored.
  void HandOutLocked() {
    while (!ended_ && !ctx_.Done() && !waiting_slot_ && inflight_ < kSegmentsPerVariant && list_) {
      // A number handed out is not fetched again, whatever URI it has now.
      while (cursor_ < list_->size() && seen_.Contains(list_->first() + cursor_)) ++cursor_;
      if (cursor_ >= list_->size()) break;
      const size_t i = cursor_;
      const uint64_t seq = list_->first() + i;
      const std::string_view uri = list_->uri(i);
      SegmentJob job{.URI = std::string(uri),
                     .Seq = seq,
                     .VariantID = variant_->ID,
                     .Variant = source_,
                     .Range = list_->range(i),
                     .Name = {},
                     .Duration = list_->duration(i),
                     .Discontinuity = list_->discontinuity(i),
                     .Init = {},
                     .Epoch = epoch_,
                     .DiscontinuityNumber = discontinuities_[i]};
      if (list_->gap(i)) {
        // The source has no media there: never requested, listed as a gap
        // under the name it would have had. It needs no slot.
        ++cursor_;
        HandOutOneLocked(seq, i);
        auto url = job.AbsoluteURL();
        job.Name = archive::SegmentFileName({job.Epoch, job.Seq},
                                            archive::MediaExtension(url ? *url : job.URI));
        GapLater(std::move(job));
        continue;
      }
      std::optional<Decryption> decrypt;
      std::optional<Error> why;
      Need need = DecryptionLocked(list_->key(i), IvFromSequence(seq), decrypt, why);
      if (need == Need::kReady) {
        if (const SegmentList::Section* map = list_->map(i)) need = InitLocked(*map, job.Init, why);
      }
      if (need == Need::kWait) break;
      // The next load fetches again what failed while the segment is still
      // listed; a closed playlist has no next load.
      if (need == Need::kFailed && !closed_) break;
      if (need != Need::kReady) {
        ++cursor_;
        HandOutOneLocked(seq, i);
        Error err = why.value_or(Error("not fetched"));
        FailLater(std::move(job), std::move(err));
        continue;
      }
      if (!TakeSlotLocked()) break;
      ++cursor_;
      HandOutOneLocked(seq, i);
      auto url = job.AbsoluteURL();
      job.Name = archive::SegmentFileName({job.Epoch, job.Seq},
                                          archive::MediaExtension(url ? *url : job.URI));
      Result<SegmentFetch> fetch = Fail("unset");
      if (url) {
        fetch = SegmentFetch{*url, variant_->OutputDir, job.Name, job.Range, decrypt};
      } else {
        fetch = Fail(url.error());
      }
      DownloadLocked(std::move(fetch),
                     [self = shared_from_this(), job](const Status& st) { self->Landed(job, st); });
    }
    // A closed playlist is done once nothing of it is under way or waiting
    // for another try.
    if (ctx_.Done() ||
        (closed_ && list_ && cursor_ >= list_->size() && inflight_ == 0 && retries_.empty())) {
      EndLocked();
    }
  }

  // What a segment, or an init section, needs before its download starts.
  enum class Need {
    kReady,
    kWait,     // a fetch it needs is under way, or no slot is free
    kFailed,   // a fetch it needs failed in this load of the playlist
    kRefused,  // it can never be fetched as listed
  };

  // Where a fetch shared by many segments (a key, an init section) stands:
  // nullopt when it is to be fetched now, which one that failed in an
  // earlier load of the playlist is again. A failure in this load comes with
  // its cause in `why`.
  std::optional<Need> NeedOfLocked(const Shared& shared, std::optional<Error>& why) const {
    switch (shared.state) {
      case SharedState::kDone:
        return Need::kReady;
      case SharedState::kFetching:
        return Need::kWait;
      case SharedState::kFailed:
        break;
    }
    if (shared.load != loads_) return std::nullopt;
    why = shared.error;
    return Need::kFailed;
  }

  // Marks a shared fetch done or failed, off the transfers' thread.
  template <typename Entry>
  void SettleLocked(std::unordered_map<std::string, Entry>& entries, const std::string& id,
                    const Status& st) {
    auto entry = entries.find(id);
    if (entry == entries.end()) return;
    entry->second.state = st ? SharedState::kDone : SharedState::kFailed;
    if (!st) entry->second.error = st.error();
  }

  // How a body under `key` is stored: decrypted with `decrypt` (once the key
  // is fetched), or as received when there is no key or one this recorder
  // does not decrypt. `iv` is used when the key tag gives none.
  Need DecryptionLocked(const SegmentList::Key* key, const AesIv& iv,
                        std::optional<Decryption>& decrypt, std::optional<Error>& why) {
    if (key == nullptr) return Need::kReady;
    if (!key->Decrypted()) {
      WarnStoredEncryptedLocked(*key);
      return Need::kReady;
    }
    if (!key->url) {
      why = Error::WithCause(fmt::format("key URI unusable: {}", key->url.error().Message()),
                             key->url.error());
      return Need::kRefused;
    }
    if (auto st = CheckKeyUrl(*key->url); !st) {
      why = st.error();
      return Need::kRefused;
    }
    Decryption with{{}, iv};
    if (!key->iv.empty()) {
      auto parsed = ParseIv(key->iv);
      if (!parsed) {
        why = parsed.error();
        return Need::kRefused;
      }
      with.iv = *parsed;
    }
    const std::string& url = *key->url;
    if (auto it = keys_.find(url); it != keys_.end()) {
      if (auto need = NeedOfLocked(it->second, why)) {
        if (*need == Need::kReady) {
          with.key = it->second.key;
          decrypt = with;
        }
        return *need;
      }
    }
    if (!TakeSlotLocked()) return Need::kWait;
    keys_.insert_or_assign(url, KeyEntry{{SharedState::kFetching, loads_, std::nullopt}, {}});
    auto key_bytes = std::make_shared<AesKey>();
    TaskLocked(
        [self = shared_from_this(), url, key_bytes](const Context& ctx,
                                                    std::function<void(Status)> done) {
          StartKeyFetch(ctx, self->recorder_.client, url,
                        [key_bytes, done = std::move(done)](Result<AesKey> key) {
                          if (!key) return done(Fail(key.error()));
                          *key_bytes = *key;
                          done(Ok());
                        });
        },
        [self = shared_from_this(), url, key_bytes](const Status& fetched) {
          Status st = fetched;
          if (!st) {
            st = Fail(
                Error::WithCause(fmt::format("key {}: {}", url, st.error().Message()), st.error()));
          }
          self->ReportKey(url, st);
          std::lock_guard lock(self->mu_);
          self->SettleLocked(self->keys_, url, st);
          if (auto entry = self->keys_.find(url); st && entry != self->keys_.end()) {
            entry->second.key = *key_bytes;
          }
        });
    return Need::kWait;
  }

  // SAMPLE-AES and key systems other than identity keys are not decrypted:
  // the segments are stored as received, said once per variant.
  void WarnStoredEncryptedLocked(const SegmentList::Key& key) {
    if (warned_encrypted_) return;
    warned_encrypted_ = true;
    const std::string format = key.keyformat.empty() ? "identity" : key.keyformat;
    logging::Console(fmt::format(
        "{}: segments stored as received, still encrypted (METHOD={}, KEYFORMAT={} not decrypted)",
        res_, key.method, format));
    log_.Warn("encrypted segments stored as received",
              {{"method", key.method}, {"keyformat", format}});
  }

  // Whether the init section is stored, with its file name in `name`. A
  // section not fetched yet, or one that failed in an earlier load of the
  // playlist, is fetched now (after its key, when it is encrypted).
  Need InitLocked(const SegmentList::Section& section, std::string& name,
                  std::optional<Error>& why) {
    name = section.url ? archive::InitSectionName(*section.url, section.range)
                       : archive::InitSectionName(section.id, section.range);
    if (auto it = inits_.find(section.id); it != inits_.end()) {
      if (auto need = NeedOfLocked(it->second, why)) {
        if (why) {
          why = Error::WithCause(
              fmt::format("init section {} not stored: {}", name, why->Message()), *why);
        }
        return *need;
      }
    }
    // A section has no sequence number of its own: without an IV in its key
    // tag, the IV is zero.
    std::optional<Decryption> decrypt;
    if (const Need need = DecryptionLocked(section.key, AesIv{}, decrypt, why);
        need != Need::kReady) {
      if (why) {
        why = Error::WithCause(fmt::format("init section {}: {}", name, why->Message()), *why);
      }
      return need;
    }
    if (!TakeSlotLocked()) return Need::kWait;
    inits_.insert_or_assign(section.id, Shared{SharedState::kFetching, loads_, std::nullopt});
    Result<SegmentFetch> fetch = Fail("unset");
    if (section.url) {
      fetch = SegmentFetch{*section.url, variant_->OutputDir, name, section.range, decrypt};
    } else {
      fetch = Fail(section.url.error());
    }
    DownloadLocked(std::move(fetch),
                   [self = shared_from_this(), id = section.id, name](const Status& st) {
                     self->ReportInit(name, st);
                     std::lock_guard lock(self->mu_);
                     self->SettleLocked(self->inits_, id, st);
                   });
    return Need::kWait;
  }

  // Starts one download in a slot already taken.
  void DownloadLocked(Result<SegmentFetch> fetch, std::function<void(const Status&)> landed) {
    if (!fetch) {
      TaskLocked([err = fetch.error()](const Context&,
                                       std::function<void(Status)> done) { done(Fail(err)); },
                 std::move(landed));
      return;
    }
    TaskLocked(
        [self = shared_from_this(), fetch = std::move(*fetch)](const Context& ctx,
                                                               std::function<void(Status)> done) {
          StartSegmentDownload(ctx, self->recorder_.SegmentClient(), fetch, self->log_,
                               std::move(done));
        },
        std::move(landed));
  }

  // Runs one transfer in a slot already taken, within the segment deadline:
  // `start` begins it and calls its argument with the outcome. The outcome is
  // handled off the transfers' thread (reporting writes the recording
  // playlist, and closing it syncs the file): `landed` runs first, without
  // the lock, then the hand-out goes on.
  void TaskLocked(std::function<void(const Context&, std::function<void(Status)>)> start,
                  std::function<void(const Status&)> landed) {
    ++inflight_;
    recorder_.running.Add();
    auto [ctx, release] = WithTimeout(ctx_, env_.segment_deadline);
    auto finish = [self = shared_from_this(), landed = std::move(landed)](const Status& st) {
      landed(st);
      self->recorder_.downloads.Release();
      {
        std::lock_guard lock(self->mu_);
        --self->inflight_;
        self->HandOutLocked();
        self->CloseIfFinishedLocked();
      }
      self->recorder_.running.Done();
    };
    // `start` may report at once (a refused key); the outcome still goes
    // through the pool, never inline under the lock held here.
    start(ctx, [&work = recorder_.decode, finish, release = release](Status st) {
      release();
      work.Post([finish, st = std::move(st)] { finish(st); });
    });
  }

  // Reports a segment that is not downloaded at all as failed.
  void FailLater(SegmentJob job, Error err) {
    recorder_.running.Add();
    recorder_.decode.Post([self = shared_from_this(), job = std::move(job), err = std::move(err)] {
      self->Report(job, Fail(err));
      self->recorder_.running.Done();
    });
  }

  // Notes a segment the source marked #EXT-X-GAP, off the poller's lock: the
  // playlist and the journal write files.
  // The recording playlist waits for it to be listed before it closes.
  void GapLater(SegmentJob job) {
    ++gaps_listing_;
    recorder_.running.Add();
    recorder_.decode.Post([self = shared_from_this(), job = std::move(job)] {
      self->ReportGap(job);
      {
        std::lock_guard lock(self->mu_);
        --self->gaps_listing_;
        self->CloseIfFinishedLocked();
      }
      self->recorder_.running.Done();
    });
  }

  void ReportGap(const SegmentJob& job) {
    const std::string name = DisplayName(job.Key());
    logging::Console(
        fmt::format("- {} segment {} marked as a gap by the source, not fetched", res_, name));
    log_.Info("gap segment listed", {{"segment", name}});
    env_.registry->RecordGapSegment(res_);
    ListLocally(job, /*gap=*/true);
  }

  // Lists a segment in the variant's recording playlist and the journal: a
  // stored one, or a gap, which has no file and no init section.
  void ListLocally(const SegmentJob& job, bool gap) {
    const std::string init = gap ? std::string() : job.Init;
    if (variant_->Playlist) {
      variant_->Playlist->Add(
          {job.Seq, job.Duration, job.Name, job.Discontinuity, init, job.Epoch, gap});
    }
    if (env_.journal) {
      env_.journal->AddSegment({.label = res_,
                                .id = {job.Epoch, job.Seq},
                                .file = job.Name,
                                .duration = job.Duration,
                                .discontinuity = job.Discontinuity,
                                .dseq = job.DiscontinuityNumber,
                                .init = init,
                                .gap = gap});
    }
  }

  // The size of a stored file, read back once it is in place: what a server
  // sent may differ (a range cut from a whole body); 0 when unreadable.
  int64_t StoredSize(const std::string& name) const {
    std::error_code ec;
    const auto size =
        std::filesystem::file_size(std::filesystem::path(variant_->OutputDir) / name, ec);
    return ec ? 0 : static_cast<int64_t>(size);
  }

  void Report(const SegmentJob& job, const Status& st) {
    const std::string name = DisplayName(job.Key());
    if (st) {
      logging::Console(fmt::format("\u2713 {} downloaded segment {}", res_, name));
      log_.Debug("segment downloaded", {{"segment", name}});
      env_.registry->RecordSegmentDownloaded(res_, StoredSize(job.Name));
      if (writer_)
        writer_->AddOrUpdateSegment(archive::ManifestSequence({job.Epoch, job.Seq}), res_);
      ListLocally(job, /*gap=*/false);
      return;
    }
    const Error& err = st.error();
    if (variant_->Playlist) variant_->Playlist->Drop(job.Epoch, job.Seq);
    // The run's own end is not a failure of the segment. A passed deadline is:
    // staying silent would leave a hole in the recording with a healthy status.
    if (Is(err, kCanceled)) return;
    if (httpClient::IsHTTPStatus(err, 403)) {
      logging::Console(fmt::format("\u2717 {} failed to download segment {} (403)", res_, name));
      log_.Warn("segment download failed (403)", {{"segment", name}});
    } else {
      logging::Console(
          fmt::format("\u2717 {} failed to download segment {}: {}", res_, name, err.Message()));
      log_.Error("segment download failed", {{"segment", name}, {"error", err}});
    }
    env_.registry->RecordSegmentFailed(res_, err);
  }

  // An init section counts like a segment: in /status, and in the manifest
  // under its file name.
  void ReportInit(const std::string& name, const Status& st) {
    if (st) {
      logging::Console(fmt::format("\u2713 {} downloaded init section {}", res_, name));
      log_.Debug("init section downloaded", {{"init", name}});
      env_.registry->RecordSegmentDownloaded(res_, StoredSize(name));
      if (writer_) writer_->AddOrUpdateSegment(name, res_);
      if (env_.journal) env_.journal->AddInit(res_, name);
      return;
    }
    const Error& err = st.error();
    if (Is(err, kCanceled)) return;
    logging::Console(
        fmt::format("\u2717 {} failed to download init section {}: {}", res_, name, err.Message()));
    log_.Error("init section download failed", {{"init", name}, {"error", err}});
    env_.registry->RecordSegmentFailed(res_, err);
  }

  // A key that cannot be fetched holds its segments back, so it counts as a
  // failed download. The key's bytes are never logged.
  void ReportKey(const std::string& url, const Status& st) {
    if (st) {
      log_.Debug("key fetched", {{"key", url}});
      return;
    }
    const Error& err = st.error();
    if (Is(err, kCanceled)) return;
    logging::Console(fmt::format("\u2717 {} failed to fetch {}", res_, err.Message()));
    log_.Error("key fetch failed", {{"key", url}, {"error", err}});
    env_.registry->RecordSegmentFailed(res_, err);
  }

  void Stop() {
    std::lock_guard lock(mu_);
    if (!ended_) EndLocked();
  }

  // The poller's end: no further reload or hand-out. Downloads already
  // started finish on their own and count themselves.
  void EndLocked() {
    if (ended_) return;
    ended_ = true;
    list_.reset();
    // What was waiting for another try has failed for good.
    for (auto& [seq, retry] : retries_) FailLater(std::move(retry.job), std::move(retry.error));
    retries_.clear();
    env_.registry->RecordVariantStopped(res_);
    CloseIfFinishedLocked();
    recorder_.running.Done();
  }

  // The variant's recording playlist is finished once the poller has ended,
  // the last of its downloads has landed or failed and its gaps are listed.
  void CloseIfFinishedLocked() {
    if (!ended_ || inflight_ > 0 || gaps_listing_ > 0 || playlist_closed_) return;
    playlist_closed_ = true;
    if (!variant_->Playlist) return;
    // Stopped, every poller closes its playlist at once; the recorder syncs
    // their folders together once the last is written.
    auto folder = utils::FolderSync::kNow;
    if (ctx_.Done()) {
      folder = utils::FolderSync::kLater;
      // The event folder: a variant that recorded nothing has no folder.
      recorder_.OweFolderSync(utils::DirName(variant_->OutputDir));
    }
    variant_->Playlist->Close(folder);
  }

  Recorder::Impl& recorder_;
  const Context ctx_;
  const std::shared_ptr<const StreamVariant> variant_;
  const std::shared_ptr<ManifestWriter> writer_;
  static PollerEnv WithoutHistory(PollerEnv env) {
    env.history.reset();
    return env;
  }

  const PollerEnv env_;
  std::shared_ptr<const archive::JournalContents> history_;  // until Resume
  const std::string res_;
  const logging::Logger log_;
  std::atomic<Duration> playlist_deadline_;
  const Duration period_;
  DoneRegistration stop_reg_;

  std::mutex mu_;
  Clock::time_point start_;                        // the first cycle; ticks count from it
  Clock::time_point cycle_start_;                  // guarded by mu_
  std::shared_ptr<const SegmentList> list_;        // guarded by mu_: the latest playlist
  size_t cursor_ = 0;                              // guarded by mu_: next entry of list_
  int inflight_ = 0;                               // guarded by mu_
  int gaps_listing_ = 0;                           // guarded by mu_: gaps not listed yet
  SeenSet seen_;                                   // guarded by mu_: of epoch_
  uint64_t epoch_ = 0;                             // guarded by mu_
  std::optional<uint64_t> resumed_last_;           // guarded by mu_: until the first playlist taken
  bool held_back_ = false;                         // guarded by mu_: the last load went back
  std::vector<uint64_t> discontinuities_;          // guarded by mu_: of list_
  std::unordered_map<std::string, Shared> inits_;  // guarded by mu_: by Section::id
  std::unordered_map<std::string, KeyEntry> keys_;  // guarded by mu_: by absolute URL
  bool warned_encrypted_ = false;                   // guarded by mu_
  uint64_t loads_ = 0;                              // guarded by mu_: playlists taken so far
  bool closed_ = false;                             // guarded by mu_
  bool waiting_slot_ = false;     // guarded by mu_: a wake is left with the recorder
  bool granted_slot_ = false;     // guarded by mu_: a download slot handed over by a wake
  bool ended_ = false;            // guarded by mu_
  bool playlist_closed_ = false;  // guarded by mu_
  // The first and last sequence numbers of the playlists seen so far.
  std::optional<uint64_t> first_listed_;  // guarded by mu_
  std::optional<uint64_t> last_listed_;   // guarded by mu_
  BlockingReload reload_;                 // guarded by mu_
  bool said_blocking_ = false;            // guarded by mu_

  // Where the playlist and its segments are fetched from now: the variant
  // as discovered, or as a fresh copy of the master lists it.
  std::shared_ptr<const StreamVariant> source_;  // guarded by mu_
  // Failed loads since the last one that worked, and when they began.
  int load_failures_ = 0;              // guarded by mu_
  Clock::time_point failing_since_{};  // guarded by mu_
  Duration target_{};                  // guarded by mu_: of the last playlist taken
  bool refreshing_ = false;            // guarded by mu_: a master fetch is asked for
  Clock::time_point refreshed_at_{};   // guarded by mu_: the last one asked (or the start)
  // Segments of epoch_ to be offered again, by number.
  std::map<uint64_t, Retry> retries_;  // guarded by mu_
  bool reload_for_retry_ = false;      // guarded by mu_: a closed playlist's reload is due
  // The newest segment of epoch_ stored, and when the current list was taken.
  std::optional<uint64_t> newest_stored_;  // guarded by mu_
  Clock::time_point loaded_at_{};          // guarded by mu_
};

}  // namespace

Recorder::Recorder(RecorderOptions options) : impl_(std::make_shared<Impl>(options)) {}

Recorder::~Recorder() { Wait(); }

void Recorder::Add(const Context& ctx, std::shared_ptr<const StreamVariant> variant,
                   std::shared_ptr<ManifestWriter> writer, const PollerEnv& env) {
  std::make_shared<Poller>(*impl_, ctx, std::move(variant), std::move(writer), env)->Start();
}

void Recorder::Wait() {
  impl_->running.Wait();
  impl_->PayFolderSync();
}

void VariantDownloader(const Context& ctx, std::shared_ptr<const StreamVariant> variant,
                       const std::shared_ptr<ManifestWriter>& writer, const PollerEnv& env) {
  Recorder recorder;
  recorder.Add(ctx, std::move(variant), writer, env);
  recorder.Wait();
}

}  // namespace segmill::media
