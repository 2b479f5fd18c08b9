#include "cmd/common/run.h"

#include <pthread.h>
#include <signal.h>

#include <thread>

namespace segmill::cmd {

void StartSignalTask(CancelFunc cancel, const logging::Logger& app, std::string message) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set, cancel = std::move(cancel), app, message = std::move(message)] {
    bool first = true;
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      if (!first) continue;
      first = false;
      logging::Console(message);
      app.Info("shutdown signal received");
      cancel();
    }
  }).detach();
}

std::unique_ptr<health::Server> StartStatusServer(const Context& ctx, const config::Config& cfg,
                                                  health::Registry& registry,
                                                  const logging::Logger& app) {
  if (!cfg.Health.Enabled) return nullptr;
  auto server = health::Start(ctx, cfg.Health, registry);
  if (!server) {
    app.Error("failed to start health server", {{"error", server.error()}});
    return nullptr;
  }
  app.Info("health server listening", {{"addr", cfg.Health.Addr}});
  return std::move(*server);
}

void StopStatusServer(std::unique_ptr<health::Server>& server) {
  if (server) (void)server->Shutdown(health::kShutdownTimeout);
}

}  // namespace segmill::cmd
