/*
 * Keeps signal handling, the status page, share errors and the transfer service the same for each
 * run that uses them. A signal travels from a blocked mask through a descriptor to a background
 * thread, which calls the run's cancel function; the run itself notices only through its context.
 * The status server is optional, so callers hold a pointer that may be null. Errors split in two:
 * those with advice for the operator end the process here, the others go back to the caller.
 */
#include "cmd/common/run.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>

#include <fmt/format.h>

#include "pkg/constants/constants.h"
#include "pkg/nas/nas.h"
#include "pkg/utils/input.h"

namespace segmill::cmd {

namespace {

sigset_t ShutdownSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

SignalTask::SignalTask(CancelFunc cancel, logging::Logger app, std::string message)
    : cancel_(std::move(cancel)), app_(std::move(app)), message_(std::move(message)) {
  const sigset_t set = ShutdownSignals();
  // Blocking has to come before signalfd is of use: an unblocked signal would still take its
  // default action and end the process instead of waiting to be read.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // A signalfd and an eventfd in one poll: the task wakes for a signal or for
  // its own end, which a bare sigwait could not tell apart.
  signal_fd_ = signalfd(-1, &set, SFD_CLOEXEC);
  stop_fd_ = eventfd(0, EFD_CLOEXEC);
  if (signal_fd_ < 0 || stop_fd_ < 0) {
    logging::Fatal("Failed to wait for shutdown signals: " + Error::FromErrno(errno).Message());
  }
  // The thread captures this and reads the descriptors and the message, so it starts only after
  // both descriptors are known to be good.
  thread_ = std::thread([this] { Run(); });
}

SignalTask::~SignalTask() {
  // An eventfd takes an 8-byte integer. Writing 1 makes it readable, and since Run never reads it,
  // it stays so: the wake-up is not lost if Run is busy with a signal.
  uint64_t one = 1;
  (void)!write(stop_fd_, &one, sizeof one);
  // Join before closing, because Run may still be polling or reading these descriptors.
  thread_.join();
  close(signal_fd_);
  close(stop_fd_);
}

void SignalTask::Run() {
  bool first = true;
  pollfd fds[2] = {{signal_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
  for (;;) {
    if (poll(fds, 2, -1) < 0) continue;  // EINTR
    // The stop is looked at first, so if both descriptors are ready the task ends without
    // cancelling.
    if (fds[1].revents != 0) return;
    signalfd_siginfo info;
    // The read stands before the test of first so that later signals are consumed too; one left
    // unread would make poll return at once, again and again.
    if (read(signal_fd_, &info, sizeof info) != sizeof info || !first) continue;
    first = false;
    logging::Console(message_);
    app_.Info("shutdown signal received");
    cancel_();
  }
}

SignalTask StartSignalTask(CancelFunc cancel, const logging::Logger& app, std::string message) {
  // The returned temporary is built directly in the caller's object, which the deleted copy
  // constructor and the captured this both rely on.
  return SignalTask(std::move(cancel), app, std::move(message));
}

std::unique_ptr<health::Server> StartStatusServer(const Context& ctx, const config::Config& cfg,
                                                  health::Registry& registry,
                                                  const logging::Logger& app) {
  if (!cfg.Health.Enabled) {
    logging::Console("Status page: off (HEALTH_ENABLED is not true)");
    return nullptr;
  }
  auto server = health::Start(ctx, cfg.Health, registry, {.logger = app});
  if (!server) {
    logging::Console("Status page: off, the status server did not start: " +
                     server.error().Message());
    app.Error("failed to start health server", {{"error", server.error()}});
    return nullptr;
  }
  app.Info("health server listening", {{"addr", cfg.Health.Addr}});
  // The port is asked of the running server, not taken from the configured address alone.
  logging::Console("Status page: " + health::PageUrl(cfg.Health.Addr, (*server)->Port()));
  return std::move(*server);
}

void StopStatusServer(std::unique_ptr<health::Server>& server) {
  if (server) (void)server->Shutdown(health::kShutdownTimeout);
}

void FatalIfShareUnavailable(const Error& err, ShareUse use) {
  // Any other error returns to the caller, which must still handle it.
  if (!As<nas::ShareUnavailable>(err)) return;
  const config::Config& cfg = constants::MustGetConfig();
  const std::string_view without =
      use == ShareUse::kRecording ? ", or set ENABLE_NAS_TRANSFER=false to record without transfer"
                                  : "";
  std::string advice;
  if (!nas::ExtractNetworkPath(cfg.NAS.OutputPath).empty()) {
    // The default share is a Windows UNC path, which only `net` can map.
    advice = fmt::format(
        "NAS_OUTPUT_PATH is the Windows share path {}, which needs the Windows `net` command: "
        "set NAS_OUTPUT_PATH to the share's folder mounted here (such as /mnt/nas/events){}",
        cfg.NAS.OutputPath, without);
  } else {
    advice = fmt::format("Check that NAS_OUTPUT_PATH ({}) is the share's folder, mounted here{}",
                         cfg.NAS.OutputPath, without);
  }
  logging::Console(err.Message());
  logging::Fatal(advice);
}

void FatalNoEventChosen(const Error& err) {
  // The console line starts with a capital, as every other one does.
  std::string message = err.Message();
  if (!message.empty()) {
    // toupper is undefined for negative values other than EOF, which a plain char can hold for
    // non-ASCII bytes; hence the cast.
    message[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(message[0])));
  }
  logging::Fatal(message, As<utils::NoEventChosen>(err) ? 2 : 1);
}

Result<std::unique_ptr<transfer::TransferService>> NewTrasferService(const std::string& output_dir,
                                                                     const std::string& event_name,
                                                                     ShareUse use) {
  auto service =
      transfer::NewTransferService(constants::MustGetConfig(), output_dir, event_name,
                                   constants::MustGetFactory().Transfer, health::MustGetRegistry());
  // Only an unavailable share ends the process here. Other failures are returned: a recording goes
  // on without transfer, a transfer-only run stops.
  if (!service) FatalIfShareUnavailable(service.error(), use);
  return service;
}

}  // namespace segmill::cmd
