#include "cmd/processor/process.h"

#include <memory>

#include "cmd/common/run.h"
#include "pkg/constants/constants.h"
#include "pkg/health/registry.h"
#include "pkg/health/server.h"
#include "pkg/logging/logging.h"
#include "pkg/processing/service.h"
#include "pkg/utils/input.h"

namespace segmill::cmd {

// The first SIGINT or SIGTERM ends the run: the service kills ffmpeg and
// removes its part and list files, and the process exits 1 with one line.
void Process(const std::string& event) {
  const logging::Logger& app = constants::MustGetFactory().App;
  const config::Config& cfg = constants::MustGetConfig();
  health::Registry& registry = health::MustGetRegistry();
  auto [run_ctx, cancel_run] = WithCancel(Context::Background());
  SignalTask signals = StartSignalTask(cancel_run, app, "Stopping processing...");

  logging::Console(event.empty()
                       ? std::string("Starting processing: the event is chosen from the share")
                       : "Starting processing for event: " + event);
  app.Info("starting processing", {{"event", event}});

  registry.RecordRun("processing", event);
  std::unique_ptr<health::Server> server = StartStatusServer(run_ctx, cfg, registry, app);

  auto service = processing::NewProcessingService(
      event, &cfg, {.logger = constants::MustGetFactory().Processing, .registry = &registry});
  if (!service) {
    FatalIfShareUnavailable(service.error(), ShareUse::kProcess);
    app.Error("failed to create processing service", {{"error", service.error()}});
    logging::Fatal("Failed to create processing service: " + service.error().Message());
  }
  if (auto st = (*service)->Start(run_ctx); !st) {
    const Error& err = st.error();
    if (As<utils::NoEventChosen>(err)) FatalNoEventChosen(err);
    app.Error("processing service failed", {{"error", err}});
    if (Is(err, kCanceled)) {
      // The part and list files are gone by now: Start has returned.
      logging::Fatal("Processing stopped by a signal: " + err.Message());
    }
    logging::Fatal("Failed to run processing service: " + err.Message());
  }

  StopStatusServer(server);
  cancel_run();
}

}  // namespace segmill::cmd
