#include "cmd/transfer/transfer.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include <fmt/format.h>

#include "cmd/common/run.h"
#include "pkg/constants/constants.h"
#include "pkg/health/registry.h"
#include "pkg/logging/logging.h"
#include "pkg/transfer/service.h"
#include "pkg/utils/input.h"
#include "pkg/utils/paths.h"

namespace segmill::cmd {

namespace {

using namespace std::chrono_literals;

// A decimal integer with an optional sign, and nothing else.
Result<int64_t> ParseChoice(const std::string& text) {
  std::string digits = text;
  if (!digits.empty() && digits[0] == '+') digits.erase(0, 1);
  int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec == std::errc::result_out_of_range) {
    return Fail(fmt::format("number \"{}\" is out of range", text));
  }
  if (ec != std::errc() || end != digits.data() + digits.size()) {
    return Fail(fmt::format("\"{}\" is not a decimal number", text));
  }
  return value;
}

// Offers the events on standard output and returns the one chosen; wrong
// answers end the process.
std::string AskForEvent(const std::vector<std::string>& events) {
  logging::Stdout("Multiple events found, please select one:\n");
  for (size_t i = 0; i < events.size(); ++i) {
    logging::Stdout(fmt::format("{}. {}\n", i + 1, events[i]));
  }
  auto choice = ParseChoice(std::string(utils::TrimSpace(utils::ReadStdinLine())));
  if (!choice) logging::Fatal("Failed to parse input: " + choice.error().Message());
  if (*choice < 1 || *choice > static_cast<int64_t>(events.size())) {
    logging::Fatal("Invalid input");
  }
  return events[static_cast<size_t>(*choice - 1)];
}

// The folders directly under the local output folder, in name order; symbolic
// links are not counted, nor is the log folder (inside the recordings folder
// by default), which holds no event.
Result<std::vector<std::string>> getEventDirs(const config::Config& cfg) {
  DIR* dir = ::opendir(cfg.Paths.LocalOutput.c_str());
  if (dir == nullptr) {
    return Fail(Error::Wrap(Error::FromErrno(errno, "open", cfg.Paths.LocalOutput),
                            "failed to read directory: {}"));
  }
  struct stat logs {};
  const bool have_logs = ::stat(cfg.Logging.Dir.c_str(), &logs) == 0;
  std::vector<std::string> names;
  while (dirent* ent = ::readdir(dir)) {
    std::string name = ent->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    std::string path = utils::SafeJoin(cfg.Paths.LocalOutput, {name});
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (have_logs && st.st_dev == logs.st_dev && st.st_ino == logs.st_ino) continue;
    names.push_back(name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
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
    event = events->size() == 1 ? events->front() : AskForEvent(*events);
  }
  logging::Console(fmt::format("Starting transfer-only mode for event: {}", event));

  auto [run_ctx, cancel_run] = WithCancel(Context::Background());
  SignalTask signals = StartSignalTask(cancel_run, app, "Shutting down transfer service...");
  std::unique_ptr<health::Server> server =
      StartStatusServer(run_ctx, cfg, health::MustGetRegistry(), app);

  const std::string local_event_path = utils::SafeJoin(cfg.Paths.LocalOutput, {event});
  if (!utils::PathExists(local_event_path)) {
    app.Error("local event directory does not exist", {{"event", event}});
    logging::Fatal("Local event directory does not exist: " + local_event_path);
  }

  auto service = NewTrasferService(cfg.NAS.OutputPath, event);
  if (!service) {
    app.Error("failed to create transfer service", {{"error", service.error()}});
    logging::Fatal("Failed to create transfer service: " + service.error().Message());
  }
  if (auto st = (*service)->QueueExistingFiles(local_event_path); !st) {
    app.Error("failed to queue existing files", {{"error", st.error()}});
    logging::Fatal("Failed to queue existing files: " + st.error().Message());
  }

  logging::Console("Starting transfer service...");
  app.Info("starting transfer service", {{"event", event}});
  if (auto st = (*service)->Start(run_ctx); !st && !Is(st.error(), kCanceled)) {
    logging::Console("Transfer service error: " + st.error().Message());
    app.Error("transfer service error", {{"error", st.error()}});
  }

  auto [shutdown_ctx, release_shutdown] = WithTimeout(Context::Background(), 30s);
  (void)(*service)->Shutdown(shutdown_ctx);
  logging::Console("Transfer-only mode completed.");
  app.Info("transfer-only mode completed", {{"event", event}});

  release_shutdown();
  StopStatusServer(server);
  cancel_run();
}

}  // namespace segmill::cmd
