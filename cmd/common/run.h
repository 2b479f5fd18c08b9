// Pieces shared by the download and transfer-only runs: the signal task that
// turns the first interrupt or terminate signal into the run's cancellation,
// and the status server's start and stop.
//
// Thread safety: StartSignalTask must be called before the run starts any
// other thread, so that every thread inherits the blocked signals.
#pragma once

#include <memory>
#include <string>

#include "pkg/config/config.h"
#include "pkg/health/registry.h"
#include "pkg/health/server.h"
#include "pkg/logging/logging.h"
#include "pkg/platform/context.h"

namespace segmill::cmd {

// Blocks SIGINT and SIGTERM in this thread and every thread started after it,
// then waits for them on a task of its own. The first one prints `message`,
// writes "shutdown signal received" and cancels the run; later ones stay
// caught and change nothing.
void StartSignalTask(CancelFunc cancel, const logging::Logger& app, std::string message);

// Starts the status server when it is enabled; a failure to start is logged
// and the run goes on without it (nullptr).
std::unique_ptr<health::Server> StartStatusServer(const Context& ctx, const config::Config& cfg,
                                                  health::Registry& registry,
                                                  const logging::Logger& app);

// Stops a started server, letting requests in flight finish for a few seconds.
void StopStatusServer(std::unique_ptr<health::Server>& server);

}  // namespace segmill::cmd
