// Running external programs: `net` to map a share, `ffmpeg` to join segments.
//
// A program is started from an argument vector with posix_spawn, never through
// a shell, so no text from outside can change what runs. The child gets
// standard input from /dev/null, an empty signal mask and the default handling
// of SIGINT, SIGTERM and SIGPIPE (the runs block SIGINT/SIGTERM in every thread,
// and a blocked mask would otherwise be inherited). Its standard output and
// standard error are either captured together into one text or shared with
// this process. A time limit and a Context bound the run: when either ends
// first, the child is killed and reaped before Run returns.
//
// Thread safety: every function is safe for concurrent use.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/runtime/context.h"
#include "pkg/runtime/error.h"

namespace segmill {

// Payload of the error for a child that ended badly, found with As<ExitStatus>.
struct ExitStatus {
  int code = -1;   // the exit status, or -1 when a signal ended the child
  int signal = 0;  // the signal that ended it, or 0
};

struct ProcessOptions {
  // True: standard output and standard error are read into one text.
  // False: the child writes to this process's standard output and error.
  bool capture_output = true;
  // Zero means no limit. When it passes, the child is killed and Run reports
  // an error of kind kDeadlineExceeded.
  Duration time_limit = Duration::zero();
};

struct ProcessResult {
  // The combined output, whatever the outcome (empty when not captured).
  std::string output;
  // Success only for a child that was started and exited with status 0.
  // Errors: a command not found ("exec: \"net\": executable file not found in
  // $PATH", kind kNotExist), a failed start, "exit status N" or "signal: S"
  // (with an ExitStatus payload), the time limit (kDeadlineExceeded) or the
  // context's own error.
  Status status;
};

// The path of an executable named `name`: a name with a "/" is checked as it
// is, any other name is searched for in the folders of $PATH.
Result<std::string> LookPath(std::string_view name);

// Runs argv[0] (looked up with LookPath) with the arguments argv[1..] and
// waits for it to end, for the time limit or for the context, whichever comes
// first.
ProcessResult RunProcess(const Context& ctx, const std::vector<std::string>& argv,
                         const ProcessOptions& options = {});

}  // namespace segmill
