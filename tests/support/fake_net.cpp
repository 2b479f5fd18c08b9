/*
 * Puts a shell script called net first on PATH and reads back what it was called with. The
 * constructor writes the script and the texts it prints, then changes PATH; Calls parses the log
 * that the script appends to. FakeNet and ScopedPath share the two helpers that save and restore
 * PATH, which is state of the whole process, so nested objects must go away in reverse order.
 */
#include "tests/support/fake_net.h"

#include <sys/stat.h>

#include <cstdlib>
#include <sstream>

namespace segmill::testing {

namespace {

void SaveAndSetPath(const std::string& value, bool& had, std::string& old) {
  const char* current = std::getenv("PATH");
  had = current != nullptr;
  // Copied before setenv runs, as that may invalidate the pointer from getenv.
  if (had) old = current;
  ::setenv("PATH", value.c_str(), 1);
}

// A PATH that was unset is removed again, which differs from setting it to an empty string.
void RestorePath(bool had, const std::string& old) {
  if (had) {
    ::setenv("PATH", old.c_str(), 1);
  } else {
    ::unsetenv("PATH");
  }
}

}  // namespace

FakeNet::FakeNet(FakeNetBehaviour behaviour) {
  // The texts reach the script through files and cat, so they need no shell quoting.
  WriteFile(dir_.Join("stdout.txt"), behaviour.output);
  WriteFile(dir_.Join("stderr.txt"), behaviour.error);
  // One record per run: the argument count, then one argument per line.
  std::ostringstream script;
  script << "#!/bin/sh\n"
         << "log='" << dir_.Join("calls.txt") << "'\n"
         << "printf '%s\\n' \"$#\" >> \"$log\"\n"
         << "for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$log\"; done\n"
         << "cat '" << dir_.Join("stdout.txt") << "'\n"
         << "cat '" << dir_.Join("stderr.txt") << "' >&2\n";
  if (behaviour.sleep_seconds > 0) script << "sleep " << behaviour.sleep_seconds << "\n";
  script << "exit " << behaviour.exit_status << "\n";
  std::string net = dir_.Join("bin/net");
  WriteFile(net, script.str());
  ::chmod(net.c_str(), 0755);
  const char* current = std::getenv("PATH");
  // The previous folders stay behind the new one, so the script can still find cat and sleep.
  std::string path = dir_.Join("bin") + ":" + (current != nullptr ? current : "/usr/bin:/bin");
  SaveAndSetPath(path, had_path_, old_path_);
}

FakeNet::~FakeNet() { RestorePath(had_path_, old_path_); }

std::vector<std::vector<std::string>> FakeNet::Calls() const {
  std::vector<std::vector<std::string>> calls;
  std::istringstream in(ReadFile(dir_.Join("calls.txt")));
  std::string line;
  while (std::getline(in, line)) {
    // The count tells where a record ends, so an argument that looks like a number is not taken
    // for a new record.
    size_t count = std::stoul(line);
    std::vector<std::string> args;
    for (size_t i = 0; i < count && std::getline(in, line); ++i) args.push_back(line);
    calls.push_back(std::move(args));
  }
  return calls;
}

ScopedPath::ScopedPath(const std::string& value) { SaveAndSetPath(value, had_path_, old_path_); }

ScopedPath::~ScopedPath() { RestorePath(had_path_, old_path_); }

}  // namespace segmill::testing
