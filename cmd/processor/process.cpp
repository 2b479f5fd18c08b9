#include "cmd/processor/process.h"

#include <memory>

#include "cmd/common/run.h"
#include "pkg/constants/constants.h"
#include "pkg/health/registry.h"
#include "pkg/health/server.h"
#include "pkg/logging/logging.h"
#include "pkg/processing/service.h"

namespace segmill::cmd {

// No signal handling of our own: an interrupt ends the run, ffmpeg included,
// the system's default way.
void Process(const std::string& event) {
  const logging::Logger& app = constants::MustGetFactory().App;
  const config::Config& cfg = constants::MustGetConfig();
  health::Registry& registry = health::MustGetRegistry();

  logging::Console("Starting processing for event: " + event);
  app.Info("starting processing", {{"event", event}});

  std::unique_ptr<health::Server> server =
      StartStatusServer(Context::Background(), cfg, registry, app);

  auto service = processing::NewProcessingService(
      event, &cfg, {.logger = constants::MustGetFactory().Processing, .registry = &registry});
  if (!service) {
    FatalIfShareUnavailable(service.error());
    app.Error("failed to create processing service", {{"error", service.error()}});
    logging::Fatal("Failed to create processing service: " + service.error().Message());
  }
  if (auto st = (*service)->Start(Context::Background()); !st) {
    app.Error("processing service failed", {{"error", st.error()}});
    logging::Fatal("Failed to run processing service: " + st.error().Message());
  }

  StopStatusServer(server);
}

}  // namespace segmill::cmd
