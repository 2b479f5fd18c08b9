#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds segmill and runs it with the given
# arguments, e.g.:  scripts/run.sh -url https://host/live/master.m3u8 -event final
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-deps.sh"
BUILD_DIR=build-release BUILD_TYPE=Release bash "$root/scripts/build.sh" -DSEGMILL_TESTS=OFF -DSEGMILL_BENCH=OFF >/dev/null
exec "$root/build-release/segmill" "$@"
