#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds segmill and runs it with the given
# arguments, e.g.:  scripts/run.sh -url https://host/live/master.m3u8 -event final
#
# Every call installs what is missing (scripts/install-deps.sh) and brings
# build-release/ up to date before it starts build-release/segmill, which can
# also be run directly once built. The build's progress goes to standard
# error, so that standard output carries only segmill's own.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-deps.sh" >&2
BUILD_DIR=build-release BUILD_TYPE=Release bash "$root/scripts/build.sh" \
  -DSEGMILL_TESTS=OFF -DSEGMILL_BENCH=OFF >&2
exec "$root/build-release/segmill" "$@"
