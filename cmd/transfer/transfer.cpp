/*
 * Moves the files of one already recorded event to the share without recording anything. The event
 * comes from the command line, from the only folder present, or from a menu. Its existing files
 * are queued before the service starts, and the run then stays in the service's Start until that
 * returns or a signal cancels its context. Shutdown follows on a separate time limit, with the
 * status server stopped after it.
 */
#include "cmd/transfer/transfer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "cmd/common/run.h"
#include "pkg/constants/constants.h"
#include "pkg/health/registry.h"
#include "pkg/logging/logging.h"
#include "pkg/transfer/service.h"
#include "pkg/utils/dir_listing.h"
#include "pkg/utils/input.h"
#include "pkg/utils/paths.h"

namespace segmill::cmd {

namespace {

using namespace std::chrono_literals;

// The folders directly under the local output folder, in name order; symbolic
// links are not counted, nor is the log folder (inside the recordings folder
// by default), which holds no event, nor a folder whose name is no event
// name (a hidden one, say), which no run could take.
Result<std::vector<std::string>> getEventDirs(const config::Config& cfg) {
  auto entries = utils::ListDir(cfg.Paths.LocalOutput);
  if (!entries) return Fail(Error::Wrap(entries.error(), "failed to read directory: {}"));
  struct stat logs {};
  // stat follows a symbolic link, so a log folder configured through one is still recognised. If
  // it does not exist, have_logs is false and the zeroed struct is never compared.
  const bool have_logs = ::stat(cfg.Logging.Dir.c_str(), &logs) == 0;
  std::vector<std::string> names;
  for (auto& entry : *entries) {
    if (!entry.IsDir || !utils::CheckEventName(entry.Name)) continue;
    struct stat st {};
    std::string path = utils::SafeJoin(cfg.Paths.LocalOutput, {entry.Name});
    // An entry that vanished since the listing is passed over rather than failing the whole list.
    if (::lstat(path.c_str(), &st) != 0) continue;
    // Device and inode together identify a folder however its path is spelled, so a relative log
    // path matches an absolute one.
    if (have_logs && st.st_dev == logs.st_dev && st.st_ino == logs.st_ino) continue;
    // Moving the name out is the last use of the entry; the path above was built from it first.
    names.push_back(std::move(entry.Name));
  }
  return names;
}

}  // namespace

void RunTransferOnly(const std::string& event_name) {
  const logging::Logger& app = constants::MustGetFactory().App;
  const config::Config& cfg = constants::MustGetConfig();

  if (!cfg.NAS.EnableTransfer) {
    app.Error("NAS transfer disabled, cannot run transfer-only mode");
    logging::Fatal(
        "NAS transfer is disabled in configuration. Please enable it to use transfer-only mode.");
  }

  std::string event = event_name;
  if (event.empty()) {
    auto events = getEventDirs(cfg);
    if (!events) logging::Fatal("Failed to get event directories: " + events.error().Message());
    if (events->empty()) logging::Fatal("No events found");
    // With a single candidate there is nothing to ask, so this also works without anyone at the
    // terminal.
    if (events->size() == 1) {
      event = events->front();
    } else {
      auto chosen = utils::AskForEvent(*events, utils::ReadStdinLine, logging::Stdout);
      if (!chosen) FatalNoEventChosen(chosen.error());
      event = std::move(*chosen);
    }
  }
  logging::Console(fmt::format("Starting transfer-only mode for event: {}", event));

  auto [run_ctx, cancel_run] = WithCancel(Context::Background());
  // Placed after the menu, so the signals are not yet held back while the prompt waits, and before
  // the status server, so that threads started from there on inherit the blocked mask.
  SignalTask signals = StartSignalTask(cancel_run, app, "Shutting down transfer service...");
  health::MustGetRegistry().RecordRun("transfer", event);
  std::unique_ptr<health::Server> server =
      StartStatusServer(run_ctx, cfg, health::MustGetRegistry(), app);

  const std::string local_event_path = utils::SafeJoin(cfg.Paths.LocalOutput, {event});
  // A name given on the command line has not been checked against the disk until now, unlike one
  // picked from the listing.
  if (!utils::PathExists(local_event_path)) {
    app.Error("local event directory does not exist", {{"event", event}});
    logging::Fatal("Local event directory does not exist: " + local_event_path);
  }

  auto service = NewTrasferService(cfg.NAS.OutputPath, event, ShareUse::kTransferOnly);
  if (!service) {
    app.Error("failed to create transfer service", {{"error", service.error()}});
    logging::Fatal("Failed to create transfer service: " + service.error().Message());
  }
  (*service)->QueueExistingFiles(local_event_path);
  (*service)->AnnounceEmptyBacklog();

  logging::Console("Starting transfer service...");
  app.Info("starting transfer service", {{"event", event}});
  // Cancellation is the normal end after a signal and is not reported. Any other error is, and the
  // shutdown below still runs.
  if (auto st = (*service)->Start(run_ctx); !st && !Is(st.error(), kCanceled)) {
    logging::Console("Transfer service error: " + st.error().Message());
    app.Error("transfer service error", {{"error", st.error()}});
  }

  // Built on a fresh background context: after a signal run_ctx is already cancelled, and a child
  // of it would leave the shutdown no time at all.
  auto [shutdown_ctx, release_shutdown] = WithTimeout(Context::Background(), 30s);
  (void)(*service)->Shutdown(shutdown_ctx);
  logging::Console("Transfer-only mode completed.");
  app.Info("transfer-only mode completed", {{"event", event}});

  release_shutdown();
  // The status server goes down only after the transfer service has, so the page can be served
  // during that shutdown.
  StopStatusServer(server);
  cancel_run();
}

}  // namespace segmill::cmd
