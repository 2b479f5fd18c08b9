// Pieces shared by the runs: the signal task that turns the first interrupt
// or terminate signal into the run's cancellation, the status server's start
// and stop, and the transfer service built from the process-wide objects.
//
// Thread safety: StartSignalTask must be called before the run starts any
// other thread, so that every thread inherits the blocked signals.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "pkg/config/config.h"
#include "pkg/health/registry.h"
#include "pkg/health/server.h"
#include "pkg/logging/logging.h"
#include "pkg/runtime/context.h"
#include "pkg/transfer/service.h"

namespace segmill::cmd {

// The task that waits for SIGINT and SIGTERM. The first one prints its
// message, writes "shutdown signal received" and cancels the run; later ones
// stay caught and change nothing. Destroying the handle ends the task and
// joins it; the signals stay blocked, so one that comes while the process
// winds down is still caught and ignored.
class [[nodiscard]] SignalTask {
 public:
  SignalTask(CancelFunc cancel, logging::Logger app, std::string message);
  ~SignalTask();
  SignalTask(const SignalTask&) = delete;
  SignalTask& operator=(const SignalTask&) = delete;

 private:
  void Run();

  CancelFunc cancel_;
  logging::Logger app_;
  std::string message_;
  int signal_fd_ = -1;
  int stop_fd_ = -1;
  std::thread thread_;  // last: started once the rest exists
};

// Blocks SIGINT and SIGTERM in this thread and every thread started after it,
// then waits for them on a task owned by the returned handle.
SignalTask StartSignalTask(CancelFunc cancel, const logging::Logger& app, std::string message);

// Starts the status server when it is enabled; a failure to start is logged
// and the run goes on without it (nullptr).
std::unique_ptr<health::Server> StartStatusServer(const Context& ctx, const config::Config& cfg,
                                                  health::Registry& registry,
                                                  const logging::Logger& app);

// Stops a started server, letting requests in flight finish for a few seconds.
void StopStatusServer(std::unique_ptr<health::Server>& server);

// Ends the process with `err`'s message as the fatal line when it says the
// share could not be mapped or created; returns otherwise.
void FatalIfShareUnavailable(const Error& err);

// The transfer service of a run, built from the process-wide configuration,
// Transfer logger and registry. A share that cannot be mapped or created ends
// the process.
Result<std::unique_ptr<transfer::TransferService>> NewTrasferService(const std::string& output_dir,
                                                                     const std::string& event_name);

}  // namespace segmill::cmd
