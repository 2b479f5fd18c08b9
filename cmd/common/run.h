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
// and the run goes on without it (nullptr). Either way one console line says
// where the page is ("Status page: http://localhost:8090/") or that it is off.
std::unique_ptr<health::Server> StartStatusServer(const Context& ctx, const config::Config& cfg,
                                                  health::Registry& registry,
                                                  const logging::Logger& app);

// Stops a started server, letting requests in flight finish for a few seconds.
void StopStatusServer(std::unique_ptr<health::Server>& server);

// The run that needs the share, which decides the advice given when it
// cannot be reached: only a recording can also run without it.
enum class ShareUse { kRecording, kTransferOnly, kProcess };

// Ends the process with `err`'s message as the fatal line, and a line saying
// what to change, when it says the share could not be mapped or created;
// returns otherwise.
void FatalIfShareUnavailable(const Error& err, ShareUse use);

// Ends the process after an operator's answer that chose no event
// (utils::NoEventChosen): its message as the console line, exit status 2.
// Any other error is a failure of the run: exit status 1.
[[noreturn]] void FatalNoEventChosen(const Error& err);

// The transfer service of a run, built from the process-wide configuration,
// Transfer logger and registry. A share that cannot be mapped or created ends
// the process (FatalIfShareUnavailable, for `use`).
Result<std::unique_ptr<transfer::TransferService>> NewTrasferService(const std::string& output_dir,
                                                                     const std::string& event_name,
                                                                     ShareUse use);

}  // namespace segmill::cmd
