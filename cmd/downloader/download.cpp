#include "cmd/downloader/download.h"

#include <functional>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "cmd/common/run.h"
#include "pkg/archive/journal.h"
#include "pkg/archive/layout.h"
#include "pkg/constants/constants.h"
#include "pkg/health/registry.h"
#include "pkg/health/server.h"
#include "pkg/httpClient/client.h"
#include "pkg/logging/logging.h"
#include "pkg/media/manifest.h"
#include "pkg/media/stream.h"
#include "pkg/media/wait_for_stream.h"
#include "pkg/runtime/sync.h"
#include "pkg/transfer/service.h"
#include "pkg/utils/paths.h"

namespace segmill::cmd {

namespace {

using namespace std::chrono_literals;

// How long the end of a run may spend on the share: moving what the recorder
// finished, then the service's shutdown (state, playlists, clean-up).
constexpr Duration kTransferShutdownBound = 30s;
// The part of it given to moving files; the rest is the shutdown's.
constexpr Duration kDrainBound = 25s;

Duration EffectiveRefreshDelay(const config::Config& cfg, const logging::Logger& download) {
  constexpr Duration kDefault = 3s;
  if (cfg.Core.RefreshDelay > Duration::zero()) return cfg.Core.RefreshDelay;
  download.Warn("refresh delay must be positive, using the default",
                {{"refresh_delay", cfg.Core.RefreshDelay}, {"default", kDefault}});
  return kDefault;
}

// Whether every variant still recording has received nothing for `idle`.
bool AllIdle(const health::Snapshot& snap, Duration idle) {
  const double seconds = std::chrono::duration<double>(idle).count();
  bool any = false;
  for (const health::VariantStatus& v : snap.Download.Variants) {
    if (!v.Active) continue;
    if (v.SecondsSinceLastSegment < seconds) return false;
    any = true;
  }
  return any;
}

// Ends the run (as a signal would) once every variant has gone `idle`
// without a segment: an origin gone for good would otherwise keep a job on a
// cluster running forever. Looks once a second until `ctx` ends.
void EndWhenIdle(const Context& ctx, const health::Registry& registry, Duration idle,
                 const std::function<void()>& end_run, const logging::Logger& app) {
  while (ctx.SleepFor(1s)) {
    if (!AllIdle(registry.TakeSnapshot(), idle)) continue;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(idle).count();
    logging::Console(fmt::format(
        "No variant has received a segment for {} s (END_AFTER_IDLE_SECONDS): ending the "
        "recording",
        seconds));
    app.Info("recording ended after idle time", {{"idle_seconds", seconds}});
    end_run();
    return;
  }
}

}  // namespace

void Download(const std::string& url, const std::string& event, bool debug) {
  logging::Factory& logs = constants::MustGetFactory();
  const logging::Logger& app = logs.App;
  auto [run_ctx, cancel_run] = WithCancel(Context::Background());
  SignalTask signals = StartSignalTask(cancel_run, app, "Shutting down...");
  const config::Config& cfg = constants::MustGetConfig();
  health::Registry& registry = health::MustGetRegistry();

  registry.RecordRun("recording", event);
  std::unique_ptr<health::Server> server = StartStatusServer(run_ctx, cfg, registry, app);

  // Every request of the run carries the configured headers and shares one
  // cookie jar, the master's included.
  auto session = http::OpenSession(media::RunSessionOptions(cfg.HTTP));
  if (!session) logging::Fatal("Failed to set up HTTP requests: " + session.error().Message());

  auto writer = std::make_shared<media::ManifestWriter>(cfg.GetManifestPath(event), logs.Download);

  // The variants come first: a run that cannot record leaves no event folder
  // behind (one would show up in the -transfer menu as an event), and the
  // share is not touched for nothing.
  const std::string event_dir = cfg.GetEventPath(event);
  // A run started ahead of its stream may wait for it (WAIT_FOR_STREAM_SECONDS).
  auto streams = media::DiscoverWhenLive(
      run_ctx, cfg.Recording.WaitForStream,
      [&] {
        return media::DiscoverStreams(run_ctx, url, event_dir, writer, logs.Download, *session);
      },
      logs.Download);
  if (!streams) {
    app.Error("failed to get variants", {{"error", streams.error()}});
    logging::Fatal("Failed to get variants: " + streams.error().Message());
  }
  logging::Console(fmt::format("Found {} variants", streams->variants.size()));
  if (!streams->audio.empty()) {
    logging::Console(fmt::format("Found {} audio renditions", streams->audio.size()));
  }

  // The transfer outlives the recording: after a signal it still moves what
  // the recorder finished, within kTransferShutdownBound.
  auto [transfer_ctx, stop_transfer] = WithCancel(Context::Background());
  std::unique_ptr<transfer::TransferService> service;
  std::thread service_task;
  if (cfg.NAS.EnableTransfer) {
    auto created = NewTrasferService(cfg.NAS.OutputPath, event, ShareUse::kRecording);
    if (!created) {
      logging::Console("Failed to create transfer service: " + created.error().Message());
      logging::Console("Continuing without transfer service...");
      app.Error("failed to create transfer service, continuing without it",
                {{"error", created.error()}});
    } else {
      service = std::move(*created);
      // The watches go in before any poller can create a resolution folder or
      // write a segment, whenever the service's own task gets to run.
      service->WatchEventFolder();
      service_task = std::thread([svc = service.get(), ctx = transfer_ctx, app] {
        if (auto st = svc->Start(ctx); !st && !Is(st.error(), kCanceled)) {
          logging::Console("Transfer service error: " + st.error().Message());
          app.Error("transfer service error", {{"error", st.error()}});
        }
      });
      logging::Console("Transfer service started.");
      app.Info("transfer service started");
    }
  }

  if (auto st = utils::EnsureDir(event_dir); !st) {
    app.Error("failed to create event directory", {{"error", st.error()}});
    logging::Fatal("Failed to create event directory: " + st.error().Message());
  }

  // An event recorded before (a crash, a reboot, a restart by hand) goes on
  // from its journal: nothing recorded earlier is fetched or listed anew.
  auto history = std::make_shared<archive::JournalContents>();
  if (auto read = archive::ReadJournal(event_dir)) {
    *history = std::move(*read);
  } else {
    logging::Console("Failed to read the event's journal, recording afresh: " +
                     read.error().Message());
    logs.Download.Warn("failed to read journal", {{"error", read.error()}});
  }
  size_t earlier = 0;
  size_t on_share = 0;
  for (const auto& [label, variant] : history->variants) {
    earlier += variant.segments.size();
    on_share += variant.on_share;
  }
  if (history->runs > 0) {
    logging::Console(
        fmt::format("Resuming event {}: {} segments recorded by {} earlier run(s), {} of them on "
                    "the share",
                    event, earlier, history->runs, on_share));
    app.Info("resuming event",
             {{"segments", earlier}, {"runs", history->runs}, {"on_share", on_share}});
  }
  std::shared_ptr<archive::Journal> journal;
  if (auto opened = archive::Journal::Open(event_dir, logs.Download)) {
    journal = std::move(*opened);
  } else {
    logging::Console("Failed to open the event's journal, a later run cannot resume this one: " +
                     opened.error().Message());
    logs.Download.Warn("failed to open journal", {{"error", opened.error()}});
    // Without a journal to read it back from, the manifest is kept in memory.
    media::AddJournalToManifest(*writer, *history);
  }

  // What this run records: every variant (the 1080p one alone in debug mode)
  // and the audio and subtitles renditions of their groups. The event's index
  // lists them, so a player opens the whole event, with sound and subtitles,
  // from one file.
  std::vector<std::shared_ptr<const media::StreamVariant>> recorded;
  std::vector<archive::IndexedVariant> indexed;
  std::set<std::string> groups;
  for (const auto& variant : streams->variants) {
    if (debug && variant->Resolution != "1080p") continue;
    recorded.push_back(variant);
    indexed.push_back({variant->Resolution, variant->Bandwidth, variant->ResolutionText,
                       variant->IFrame ? "" : variant->AudioGroup, variant->IFrame,
                       variant->IFrame ? "" : variant->SubtitleGroup});
    groups.insert(variant->AudioGroup);
    groups.insert(variant->SubtitleGroup);
  }
  std::vector<archive::IndexedRendition> renditions;
  std::set<std::string> rendition_labels;
  for (const auto& rendition : streams->renditions) {
    if (debug && !groups.contains(rendition.group)) continue;
    renditions.push_back(rendition);
    rendition_labels.insert(rendition.label);
  }
  for (const auto& audio : streams->audio) {
    if (rendition_labels.contains(audio->Resolution)) recorded.push_back(audio);
  }
  for (const auto& subtitles : streams->subtitles) {
    if (rendition_labels.contains(subtitles->Resolution)) recorded.push_back(subtitles);
  }

  if (auto st = archive::WriteEventIndex(event_dir, indexed, renditions); !st) {
    logs.Download.Warn("failed to write event index", {{"error", st.error()}});
  }

  media::PollerEnv env{.registry = &registry,
                       .logger = logs.Download,
                       .refresh_delay = EffectiveRefreshDelay(cfg, logs.Download),
                       .journal = journal,
                       .history = history};
  {
    // One HTTP client and its thread serve every variant. Segment downloads
    // still in flight end within their own deadline; waiting for them keeps
    // the manifest complete and no file half written.
    media::Recorder recorder({.max_host_connections = cfg.HTTP.MaxHostConnections,
                              .session = *session,
                              .master_url = url,
                              .master_refresh = cfg.Recording.MasterRefresh});
    // With a journal, the manifest is read from it at the end: a long event
    // keeps no list of its segments in memory meanwhile.
    for (const auto& variant : recorded) {
      recorder.Add(run_ctx, variant, journal ? nullptr : writer, env);
    }
    env.history.reset();
    history.reset();
    auto [idle_ctx, stop_idle] = WithCancel(run_ctx);
    std::thread idle_watch;
    if (cfg.Recording.EndAfterIdle > Duration::zero()) {
      idle_watch =
          std::thread([&registry, idle_ctx, idle = cfg.Recording.EndAfterIdle, cancel = cancel_run,
                       &app] { EndWhenIdle(idle_ctx, registry, idle, cancel, app); });
    }
    recorder.Wait();
    stop_idle();
    if (idle_watch.joinable()) idle_watch.join();
  }
  // Every segment landed is in the journal, on disk, before the run goes on.
  if (journal) journal->Flush();
  const auto fill_manifest = [&] {
    if (!journal) return;
    if (auto st = media::AddJournalToManifest(*writer, event_dir); !st) {
      logging::Console("Failed to read the event's journal for the manifest: " +
                       st.error().Message());
      logs.Download.Warn("failed to read journal", {{"error", st.error()}});
    }
  };
  // With transfer on, the run keeps moving files after the last playlist
  // closes, until a signal.
  if (service) run_ctx.Wait();
  auto [shutdown_ctx, release_shutdown] =
      WithTimeout(Context::Background(), kTransferShutdownBound);
  if (service) {
    // Every file there was written whole by the recorder: none needs to
    // settle, and the share's playlists can be closed once they are there.
    auto [drain_ctx, release_drain] = WithTimeout(shutdown_ctx, kDrainBound);
    service->Drain(drain_ctx);
    release_drain();
  }
  stop_transfer();
  if (service_task.joinable()) service_task.join();

  logging::Console("All variant downloaders finished.");
  app.Info("all variant downloaders finished");
  if (service) (void)service->Shutdown(shutdown_ctx);
  logging::Console("All Services shut down.");
  app.Info("all services shut down");

  fill_manifest();
  // A manifest that could not be written has said so already.
  if (writer->WriteManifest()) {
    logging::Console("Manifest written.");
    app.Info("manifest written", {{"event", event}});
  }

  release_shutdown();
  StopStatusServer(server);
  cancel_run();
}

}  // namespace segmill::cmd
