// Runs the real segmill binary (or any program) for end-to-end tests.
//
// The child starts in a given working folder with a clean environment: PATH,
// HOME and TZ (UTC unless the test says otherwise) plus what the test sets.
// Its stdout and stderr go to files in a folder of the runner's own, so they
// can be read while it runs and after; stdin is the given text or /dev/null.
// A child still running when the runner goes away is killed by its pid.
//
// Thread safety: use a runner from one thread; only Stdout and Stderr may
// also be called from others.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/runtime/context.h"
#include "tests/support/temp_dir.h"

namespace segmill::testing {

struct RunOptions {
  std::string binary = SEGMILL_BINARY;
  std::vector<std::string> args{};  // without the program name
  std::string work_dir{};           // empty: the runner's own folder
  // Added to PATH, HOME and TZ=UTC, replacing those of the same name.
  std::map<std::string, std::string> env{};
  std::optional<std::string> stdin_text{};  // nullopt: /dev/null
};

struct ExitStatus {
  bool exited = false;  // ended through exit(); `code` is valid
  int code = -1;
  int signal = 0;          // the signal that ended it, when it did not exit
  bool timed_out = false;  // Wait gave up and killed it with SIGKILL
  bool Success() const { return exited && code == 0; }
  // "exit status 0", "signal 9 (killed after timeout)"...
  std::string ToString() const;
};

class BinaryRunner {
 public:
  // Starts the program at once. Throws std::runtime_error when it cannot.
  explicit BinaryRunner(RunOptions options);
  ~BinaryRunner();  // kills the child with SIGKILL if it still runs
  BinaryRunner(const BinaryRunner&) = delete;
  BinaryRunner& operator=(const BinaryRunner&) = delete;

  pid_t pid() const { return pid_; }
  // False when the child has already been reaped.
  bool SendSignal(int signal);
  // Waits for the child to end; past `timeout` kills it and says so.
  ExitStatus Wait(Duration timeout);
  // Whether it has not ended yet (reaps it when it has).
  bool Running();

  std::string Stdout() const;
  std::string Stderr() const;
  // Waits until stdout or stderr holds `text`; false on timeout or when the
  // child ended without writing it.
  bool WaitForOutput(std::string_view text, Duration timeout);

  const std::string& StdoutPath() const { return stdout_path_; }
  const std::string& StderrPath() const { return stderr_path_; }

 private:
  bool Reap(bool block);

  TempDir files_;
  std::string stdout_path_;
  std::string stderr_path_;
  pid_t pid_ = -1;
  std::optional<ExitStatus> status_;
};

}  // namespace segmill::testing
