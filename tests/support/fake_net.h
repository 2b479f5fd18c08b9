// A stand-in for the Windows `net` command, which Linux does not have.
//
// While a FakeNet lives, a script named `net` stands first on PATH. Each run
// records its arguments, prints a chosen text on standard output, optionally
// sleeps, and exits with a chosen status. PATH is restored on destruction.
// Tests that use it must not run in parallel within one process.
#pragma once

#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace segmill::testing {

struct FakeNetBehaviour {
  int exit_status = 0;
  std::string output{};   // printed on standard output
  std::string error{};    // printed on standard error
  int sleep_seconds = 0;  // before exiting
};

class FakeNet {
 public:
  explicit FakeNet(FakeNetBehaviour behaviour = {});
  ~FakeNet();
  FakeNet(const FakeNet&) = delete;
  FakeNet& operator=(const FakeNet&) = delete;

  // The argument lists of every run so far, in order.
  std::vector<std::vector<std::string>> Calls() const;

 private:
  TempDir dir_;
  bool had_path_ = false;
  std::string old_path_;
};

// Sets PATH for the lifetime of the object (for "command not found" cases).
class ScopedPath {
 public:
  explicit ScopedPath(const std::string& value);
  ~ScopedPath();
  ScopedPath(const ScopedPath&) = delete;
  ScopedPath& operator=(const ScopedPath&) = delete;

 private:
  bool had_path_ = false;
  std::string old_path_;
};

}  // namespace segmill::testing
