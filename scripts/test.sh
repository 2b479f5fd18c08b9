#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds segmill with warnings as errors and
# runs every test: unit, end-to-end against the real binary, and the status
# page in headless Chromium. With SEGMILL_SANITIZE set (address,undefined or
# thread) the same tests run once more in a sanitizer build.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/install-deps.sh
if [ -f tests/browser/package-lock.json ]; then
  (cd tests/browser && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error)
fi
# Most end-to-end tests wait on a live origin's clock far more than they
# compute, so four run on each core: on 2 cores the suite then takes about as
# long as its longest tests, not half the sum of all of them. No more than 16
# at once (or one a core), which keeps processes and memory in bounds on a
# large machine.
cores=$(nproc)
test_jobs=$((cores * 4 < 16 ? cores * 4 : 16))
((test_jobs >= cores)) || test_jobs=$cores

# Runs the tests of one build folder. On a terminal ctest keeps its progress
# on one line; elsewhere (CI, a log file) the passing tests are counted every
# hundred instead of listed. Either way a failing test shows its output, and
# the end is ctest's summary: how many passed, which failed, how long it took.
run_tests() {
  local dir=$1 timeout=$2
  local args=(--test-dir "$dir" --output-on-failure -j"$test_jobs" --timeout "$timeout" --no-tests=error)
  if [ -t 1 ]; then
    ctest "${args[@]}" --progress
  else
    ctest "${args[@]}" | awk '
      /^ *Start +[0-9]+: / { next }
      /^ *[0-9]+\/[0-9]+ Test +#[0-9]+: .* Passed / {
        split($1, n, "/")
        if (++passed % 100 == 0) { printf "  %d of %d tests passed so far\n", passed, n[2]; fflush() }
        next
      }
      { print; fflush() }'
  fi
}
# Style is part of the build: every C++ file must be clang-format clean.
git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run -Werror
# Release compiles the same code as RelWithDebInfo, at the lean binary's -Os,
# so with the same warnings, but without the debug information, which costs a
# sixth of the build and which no test run reads.
BUILD_DIR=build BUILD_TYPE=Release bash scripts/build.sh -DSEGMILL_WERROR=ON -DSEGMILL_TESTS=ON
run_tests build 600
if [ -n "${SEGMILL_SANITIZE:-}" ]; then
  # -Og: the sanitizers' checks compile in about 60 % of the time they take
  # at -O1, and every check stays in; the tests spend their time waiting on
  # the clock, not on the CPU. Warnings were enforced by the build above.
  BUILD_DIR=build-sanitize BUILD_TYPE=None bash scripts/build.sh -DCMAKE_CXX_FLAGS=-Og \
    -DSEGMILL_SANITIZE="$SEGMILL_SANITIZE" -DSEGMILL_TESTS=ON -DSEGMILL_BENCH=OFF
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 run_tests build-sanitize 900
fi
