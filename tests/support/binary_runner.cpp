/*
 * Starts a program with posix_spawn, sends its output to files and follows it until it ends. The
 * constructor does all the setup and spawns the child. From then on, questions about the child's
 * state go through Reap, which collects the wait status once and keeps it in status_. Wait and
 * WaitForOutput poll around Reap until a deadline, and the destructor uses it to clear up a child
 * that is still running.
 */
#include "tests/support/binary_runner.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace segmill::testing {

namespace {

// Wait can notice the end of the child about this much late. WaitForOutput sleeps twice as long,
// 20 ms, between its rounds.
constexpr auto kPollInterval = std::chrono::milliseconds(10);

std::string EnvOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : fallback;
}

// Exit code 3 gives exited = true and code = 3. Death by SIGKILL gives signal = 9, with exited
// false and code still -1.
ExitStatus Decode(int status) {
  ExitStatus s;
  if (WIFEXITED(status)) {
    s.exited = true;
    s.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    s.signal = WTERMSIG(status);
  }
  return s;
}

}  // namespace

std::string ExitStatus::ToString() const {
  std::string text =
      exited ? "exit status " + std::to_string(code) : "signal " + std::to_string(signal);
  if (timed_out) text += " (killed after timeout)";
  return text;
}

BinaryRunner::BinaryRunner(RunOptions options)
    : stdout_path_(files_.Join("stdout")), stderr_path_(files_.Join("stderr")) {
  std::map<std::string, std::string> env = {
      {"PATH", EnvOr("PATH", "/usr/local/bin:/usr/bin:/bin")},
      {"HOME", EnvOr("HOME", "/root")},
      {"TZ", "UTC"},
  };
  // Runs after the defaults are in place, so a test's own TZ replaces UTC and the child gets one
  // entry per name.
  for (const auto& [k, v] : options.env) env[k] = v;
  std::vector<std::string> env_lines;
  for (const auto& [k, v] : env) env_lines.push_back(k + "=" + v);

  std::vector<std::string> args;
  args.push_back(options.binary);
  args.insert(args.end(), options.args.begin(), options.args.end());

  // argv and envp point into the strings of args and env_lines, so both vectors must be complete
  // by now and stay untouched until posix_spawn returns.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env_lines) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::string stdin_path = "/dev/null";
  if (options.stdin_text) {
    stdin_path = files_.Join("stdin");
    WriteFile(stdin_path, *options.stdin_text);
  }
  const std::string work_dir = options.work_dir.empty() ? files_.path() : options.work_dir;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, stdin_path.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, stdout_path_.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderr_path_.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // File actions run in the order they were added, so the files above are opened before the child
  // changes folder.
  posix_spawn_file_actions_addchdir_np(&actions, work_dir.c_str());
  // The child starts with default signal handling and nothing blocked, whatever
  // the test program did with its own signals.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  // Without these flags posix_spawn ignores the two signal sets.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  // There is no PATH search here: binary has to be a path to the program.
  int rc = posix_spawn(&pid_, options.binary.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself, so strerror takes rc and not errno.
  if (rc != 0) {
    pid_ = -1;
    throw std::runtime_error("cannot start " + options.binary + ": " + std::strerror(rc));
  }
}

BinaryRunner::~BinaryRunner() {
  // Once the child is reaped, the system may give its pid to another process, so the kill depends
  // on status_ being empty. The blocking reap keeps a zombie from staying behind.
  if (pid_ > 0 && !status_) {
    kill(pid_, SIGKILL);
    Reap(true);
  }
}

// Returns true once the child's status is stored, and from then on without calling waitpid again.
// With WNOHANG, waitpid gives 0 while the child runs, which ends up as false.
bool BinaryRunner::Reap(bool block) {
  if (status_) return true;
  int status = 0;
  pid_t r;
  do {
    r = waitpid(pid_, &status, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == pid_) {
    status_ = Decode(status);
    return true;
  }
  return false;
}

bool BinaryRunner::SendSignal(int signal) {
  // A child that is not reaped yet keeps its pid, even when it has just died, so the kill below
  // cannot reach an unrelated process.
  if (Reap(false)) return false;
  return kill(pid_, signal) == 0;
}

bool BinaryRunner::Running() { return !Reap(false); }

ExitStatus BinaryRunner::Wait(Duration timeout) {
  const auto until = Clock::now() + timeout;
  while (!Reap(false)) {
    // The child is checked before the clock, so a zero timeout still reports one that has already
    // ended. timed_out is also set when the child ends by itself just before the kill, so it can
    // appear together with exited.
    if (Clock::now() >= until) {
      kill(pid_, SIGKILL);
      Reap(true);
      status_->timed_out = true;
      break;
    }
    std::this_thread::sleep_for(kPollInterval);
  }
  return *status_;
}

std::string BinaryRunner::Stdout() const { return ReadFile(stdout_path_); }

std::string BinaryRunner::Stderr() const { return ReadFile(stderr_path_); }

bool BinaryRunner::WaitForOutput(std::string_view text, Duration timeout) {
  const auto until = Clock::now() + timeout;
  while (true) {
    // Check for exit before reading, so output written just before the end counts.
    bool ended = status_.has_value() || (pid_ > 0 && Reap(false));
    if (Stdout().find(text) != std::string::npos || Stderr().find(text) != std::string::npos) {
      return true;
    }
    // The files were read after the check for exit, so nothing more can come from an ended child
    // and further polling would be pointless.
    if (ended || Clock::now() >= until) return false;
    std::this_thread::sleep_for(kPollInterval * 2);
  }
}

}  // namespace segmill::testing
