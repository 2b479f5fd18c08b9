/*
 * Finds a program, starts it with posix_spawn and waits for it, with optional output capture, a
 * time limit and cancellation. A single poll loop watches the child, its output and the context,
 * and ends normally only when the child is reaped and the output pipe is closed. Any early stop
 * leaves that loop with an error, and then the child is killed and reaped, so no started child is
 * left as a zombie. Descriptors are held by a small owner class that closes them on each return
 * path.
 */
#include "pkg/system/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "pkg/text/timetext.h"

extern char** environ;

namespace segmill {

namespace {

// Closes a descriptor on every way out.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Close(); }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void Reset(int fd) {
    Close();
    fd_ = fd;
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    // The reset to -1 makes a repeated Close harmless; without it the destructor could close a
    // number that has since been reused.
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Sets `err` only when it returns false. stat follows symbolic links, so a link to an executable
// file passes.
bool IsExecutableFile(const std::string& path, int& err) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    err = errno;
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    err = S_ISDIR(st.st_mode) ? EISDIR : EACCES;
    return false;
  }
  if ((st.st_mode & 0111) == 0 || ::access(path.c_str(), X_OK) != 0) {
    err = EACCES;
    return false;
  }
  return true;
}

// Turns a failed wait status into an error with a typed payload. Exit code 3 gives "exit status 3"
// with {3, 0}; death by SIGKILL gives "signal: kill" with {-1, 9}.
Error ExitError(int wait_status) {
  if (WIFEXITED(wait_status)) {
    int code = WEXITSTATUS(wait_status);
    return Error::WithPayload(ExitStatus{code, 0}, fmt::format("exit status {}", code));
  }
  int sig = WIFSIGNALED(wait_status) ? WTERMSIG(wait_status) : 0;
  const char* abbrev = sig != 0 ? sigabbrev_np(sig) : nullptr;
  std::string name = abbrev != nullptr ? abbrev : fmt::format("{}", sig);
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return Error::WithPayload(ExitStatus{-1, sig}, fmt::format("signal: {}", name));
}

// Kills the child (and, when it leads its own group, whatever it started) and
// reaps it.
void KillAndReap(pid_t pid, bool own_group, bool& reaped, int& wait_status) {
  // The group is signalled even when the child is already reaped, since helpers it started may
  // live on. The child's own pid is signalled only before reaping, because afterwards the number
  // can be reused.
  if (own_group) ::kill(-pid, SIGKILL);
  if (!reaped) {
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
    }
    reaped = true;
  }
}

}  // namespace

Result<std::string> LookPath(std::string_view name) {
  std::string n(name);
  // A name with a slash is taken as a path and PATH is not searched.
  if (n.find('/') != std::string::npos) {
    int err = 0;
    if (IsExecutableFile(n, err)) return n;
    Error cause = Error::FromErrno(err, "stat", n);
    // The doubled braces come out of fmt::format as a plain "{}", which Wrap then fills with the
    // cause's message.
    return Fail(Error::Wrap(cause, fmt::format("exec: \"{}\": {{}}", n)));
  }
  if (!n.empty()) {
    const char* env = std::getenv("PATH");
    std::string_view path = env != nullptr ? env : "";
    size_t start = 0;
    // The test is <= so that an empty last element counts, and an empty element means the current
    // folder. For "/bin:" of size 5, the first pass ends at 4, the second starts at 5 and tries
    // ".", and start 6 ends the loop. An unset PATH likewise gives one pass with ".".
    while (start <= path.size()) {
      size_t end = path.find(':', start);
      if (end == std::string_view::npos) end = path.size();
      std::string_view dir = path.substr(start, end - start);
      if (dir.empty()) dir = ".";
      std::string candidate = fmt::format("{}/{}", dir, n);
      int err = 0;
      if (IsExecutableFile(candidate, err)) return candidate;
      start = end + 1;
    }
  }
  // The ENOENT cause lets callers test for kNotExist instead of matching the text.
  return Fail(Error::WithCause(fmt::format("exec: \"{}\": executable file not found in $PATH", n),
                               Error::FromErrno(ENOENT)));
}

ProcessResult RunProcess(const Context& ctx, const std::vector<std::string>& argv,
                         const ProcessOptions& options) {
  ProcessResult result;
  if (argv.empty()) {
    result.status = Fail("exec: no command");
    return result;
  }
  auto path = LookPath(argv[0]);
  if (!path) {
    result.status = Fail(path.error());
    return result;
  }
  if (auto err = ctx.Err()) {
    result.status = Fail(*err);
    return result;
  }

  Fd out_read;
  Fd out_write;
  if (options.capture_output) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      result.status = Fail(Error::FromErrno(errno, "pipe", argv[0]));
      return result;
    }
    out_read.Reset(fds[0]);
    out_write.Reset(fds[1]);
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (options.capture_output) {
    // Both streams share one pipe, so output and errors arrive interleaved in one string. The
    // copies made by dup2 do not inherit close-on-exec, so they survive into the program.
    posix_spawn_file_actions_adddup2(&actions, out_write.get(), 1);
    posix_spawn_file_actions_adddup2(&actions, out_write.get(), 2);
  }
  // Nothing of ours beyond the three standard streams reaches the child, even a
  // descriptor some library opened without O_CLOEXEC.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Blocked and ignored signals are inherited across exec. The empty mask and the default actions
  // keep our own signal setup from making the child deaf to SIGINT, SIGTERM or SIGPIPE.
  sigset_t empty;
  sigemptyset(&empty);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGPIPE);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  // A captured command is not interactive: it gets a process group of its own
  // so that a kill reaches the helpers it started too (they would otherwise
  // keep the output pipe open). A command sharing the console stays in our
  // group, so that a Ctrl-C at the terminal reaches it as well.
  const bool own_group = options.capture_output;
  if (own_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    // Group 0 means a new group whose id is the child's pid, which is what lets KillAndReap signal
    // -pid.
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  // The pointers borrow from argv, which outlives the spawn call; the argument list must end with
  // a null pointer.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, path->c_str(), &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // Our copy of the write end has to go, or reading the pipe would never reach end of file after
  // the child exits.
  out_write.Close();
  // posix_spawn returns the error number itself, so rc is used and not errno.
  if (rc != 0) {
    result.status = Fail(Error::FromErrno(rc, "exec", *path));
    return result;
  }

  // The wait watches the child's pidfd, the output pipe and a wake-up pipe that
  // the context's cancellation writes to.
  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  Fd wake_read;
  Fd wake_write;
  {
    int fds[2];
    // Non-blocking, so the write in the cancellation callback cannot stall the thread that runs
    // it.
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
      wake_read.Reset(fds[0]);
      wake_write.Reset(fds[1]);
    }
  }
  const int wake_fd = wake_write.get();
  DoneRegistration reg = ctx.OnDone([wake_fd] {
    if (wake_fd >= 0) {
      [[maybe_unused]] auto n = ::write(wake_fd, "x", 1);
    }
  });

  // A limit of zero or less means no limit.
  const bool limited = options.time_limit > Duration::zero();
  const auto limit_at = Clock::now() + options.time_limit;
  bool reaped = false;
  int wait_status = 0;
  std::optional<Error> stop_error;
  char buf[8192];

  // Without capture out_read is never valid, so reaping alone ends the loop. With capture, the
  // loop goes on after the child's exit while a helper still holds the pipe's write end.
  while (!(reaped && !out_read.valid())) {
    if (!reaped && !pidfd.valid()) {
      pid_t r = ::waitpid(pid, &wait_status, WNOHANG);
      if (r == pid) {
        reaped = true;
        continue;
      }
    }
    if (auto err = ctx.Err()) {
      stop_error = *err;
      break;
    }
    int timeout_ms = -1;
    if (limited) {
      // Rounded up so that 0.4 ms left becomes a wait of 1 ms; rounding down would give 0 and
      // report the limit as passed too early.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(limit_at - Clock::now()).count();
      if (left <= 0) {
        stop_error = Error::WithCause(fmt::format("{}: time limit of {} exceeded", argv[0],
                                                  FormatDuration(options.time_limit)),
                                      Error::DeadlineExceeded());
        break;
      }
      // The cap keeps the value within int. A longer limit just makes poll return early, and the
      // next pass works out what is left.
      timeout_ms = static_cast<int>(std::min<int64_t>(left, 1'000'000));
    }
    // Without a pidfd the child's end is noticed by polling waitpid.
    if (!reaped && !pidfd.valid() && (timeout_ms < 0 || timeout_ms > 20)) timeout_ms = 20;

    pollfd fds[3];
    nfds_t n = 0;
    // Positions depend on which descriptors are still in use: with capture the output is 0 and the
    // child 1, without it the child is 0. An index of -1 means not watched in this pass.
    int out_idx = -1, pid_idx = -1;
    if (out_read.valid()) {
      out_idx = static_cast<int>(n);
      fds[n++] = {out_read.get(), POLLIN, 0};
    }
    if (!reaped && pidfd.valid()) {
      pid_idx = static_cast<int>(n);
      fds[n++] = {pidfd.get(), POLLIN, 0};
    }
    // The byte written here is not read; it only makes poll return so that the context is checked
    // at the top of the loop.
    if (wake_read.valid()) fds[n++] = {wake_read.get(), POLLIN, 0};
    int ready = ::poll(fds, n, timeout_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      stop_error = Error::FromErrno(errno, "poll", argv[0]);
      break;
    }
    // Any event leads to a read, including a hang-up, so data still in the pipe is collected
    // before a read of 0 closes it.
    if (out_idx >= 0 && fds[out_idx].revents != 0) {
      ssize_t got = ::read(out_read.get(), buf, sizeof buf);
      if (got > 0) {
        result.output.append(buf, static_cast<size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        out_read.Close();
      }
    }
    if (pid_idx >= 0 && fds[pid_idx].revents != 0) {
      while (::waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
      }
      reaped = true;
    }
  }
  reg.Reset();  // no more writes to the wake-up pipe once it is closed below

  if (stop_error) {
    // Output collected before the stop stays in the result beside the error.
    KillAndReap(pid, own_group, reaped, wait_status);
    result.status = Fail(*stop_error);
    return result;
  }
  if (WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0) return result;
  result.status = Fail(ExitError(wait_status));
  return result;
}

}  // namespace segmill
