// Helpers of the deployment tests: running a shell command, reading the
// repository's files.
#pragma once

#include <cstdio>
#include <string>

#include "tests/support/temp_dir.h"

namespace segmill::testing {

struct CommandOutput {
  int status = -1;   // the exit status; -1 when it did not exit normally
  std::string text;  // standard output and standard error together
};

// Runs `command` with /bin/sh and waits for it.
inline CommandOutput RunCommand(const std::string& command) {
  CommandOutput out;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.text.append(buffer, n);
  const int status = ::pclose(pipe);
  if (status != -1 && WIFEXITED(status)) out.status = WEXITSTATUS(status);
  return out;
}

// `text` in single quotes for /bin/sh.
inline std::string ShellQuote(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

inline std::string RepoPath(const std::string& relative) {
  return std::string(SEGMILL_SOURCE_DIR) + "/" + relative;
}

}  // namespace segmill::testing
