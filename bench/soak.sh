#!/usr/bin/env bash
# Soak: segmill records six live renditions of 0.2 s segments for ten minutes
# and moves them to a local share while it records, watched from outside.
#
# Every SAMPLE seconds it prints segmill's resident memory, its peak, open
# descriptors, threads, and how many segments it has downloaded so far. When
# the streams end it waits for the share to catch up, stops segmill with
# SIGINT and checks the outcome: every published segment on the share, none
# left locally, the transfer queue's state file empty. Last it prints the
# memory growth per 1,000 segments (a least-squares slope over the samples
# after the first minute); growth above noise is a leak to find.
#
# Usage: bench/soak.sh
#   DURATION=600   seconds of streaming
#   SAMPLE=30      seconds between samples
#   VARIANTS=6 SEGMENT_MS=200
#   BUILD=build    build folder holding segmill and bench/live_origin
#   KEEP=1         keep the scratch folder (logs, share) for a look afterwards
# Exits 0 when the outcome checks pass, 1 when one fails, 2 when it cannot run.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)
cd "$root"

DURATION=${DURATION:-600}
SAMPLE=${SAMPLE:-30}
VARIANTS=${VARIANTS:-6}
SEGMENT_MS=${SEGMENT_MS:-200}
BUILD=${BUILD:-build}

say() { printf '%s\n' "$*" >&2; }
die() { say "soak: $*"; exit 2; }

for bin in "$BUILD/segmill" "$BUILD/bench/live_origin"; do
  [[ -x $bin ]] || die "no $bin (build with: scripts/build.sh -DSEGMILL_TESTS=ON)"
done
segmill=$(cd "$BUILD" && pwd)/segmill
origin_bin=$(cd "$BUILD/bench" && pwd)/live_origin

scratch=$(mktemp -d "${TMPDIR:-/tmp}/segmill-soak.XXXXXX")
origin_pid=""
segmill_pid=""
cleanup() {
  [[ -n $segmill_pid ]] && kill -KILL "$segmill_pid" 2>/dev/null || true
  [[ -n $origin_pid ]] && kill -TERM "$origin_pid" 2>/dev/null || true
  [[ -n $origin_pid ]] && wait "$origin_pid" 2>/dev/null || true
  if [[ -n ${KEEP:-} ]]; then say "soak: kept $scratch"; else rm -rf "$scratch"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

segments=$((DURATION * 1000 / SEGMENT_MS))
mkfifo "$scratch/origin.out"
# A window of 50 segments (10 s) leaves segmill time to start before the
# first segments leave it, so every published segment is expected.
"$origin_bin" "$VARIANTS" "$SEGMENT_MS" 50 "$segments" >"$scratch/origin.out" &
origin_pid=$!
read -r _ port <"$scratch/origin.out" || die "the origin did not start"

mkdir -p "$scratch/work" "$scratch/share"
(
  cd "$scratch/work"
  exec env ENABLE_NAS_TRANSFER=true NAS_OUTPUT_PATH="$scratch/share" HEALTH_ADDR=127.0.0.1:0 \
    REFRESH_DELAY_SECONDS=1 "$segmill" -url "http://127.0.0.1:$port/master.m3u8" -event soak \
    >"$scratch/stdout" 2>"$scratch/stderr"
) &
segmill_pid=$!

downloaded() { grep -c 'downloaded segment' "$scratch/stderr" 2>/dev/null || true; }
status_kib() { awk -v k="$1:" '$1 == k {print $2}' "/proc/$segmill_pid/status"; }

say "soak: $VARIANTS renditions of ${SEGMENT_MS} ms segments for ${DURATION} s, sampling every ${SAMPLE} s"
printf '%8s %10s %10s %6s %8s %10s\n' seconds rss_kib peak_kib fds threads segments
samples="$scratch/samples"
: >"$samples"
start=$SECONDS
while ((SECONDS - start < DURATION)); do
  sleep "$SAMPLE"
  kill -0 "$segmill_pid" 2>/dev/null || die "segmill ended early: $(tail -3 "$scratch/stderr")"
  row="$((SECONDS - start)) $(status_kib VmRSS) $(status_kib VmHWM) \
$(find "/proc/$segmill_pid/fd" -mindepth 1 -maxdepth 1 | wc -l) $(status_kib Threads) $(downloaded)"
  # shellcheck disable=SC2086
  printf '%8s %10s %10s %6s %8s %10s\n' $row
  echo "$row" >>"$samples"
done

# The streams have ended; the share catches up, then a signal ends the run.
expected=$((segments * VARIANTS))
deadline=$((SECONDS + 120))
while ((SECONDS < deadline)); do
  local_left=$(find "$scratch/work/data/soak" -name '*.ts' 2>/dev/null | wc -l)
  on_share=$(find "$scratch/share/soak" -name '*.ts' 2>/dev/null | wc -l)
  ((local_left == 0 && on_share >= expected)) && break
  sleep 1
done
stop_at=$SECONDS
kill -INT "$segmill_pid"
wait "$segmill_pid" && code=0 || code=$?
segmill_pid=""
say "soak: segmill ended with status $code $((SECONDS - stop_at)) s after SIGINT"

on_share=$(find "$scratch/share/soak" -name '*.ts' | wc -l)
local_left=$(find "$scratch/work/data/soak" -name '*.ts' | wc -l)
state_items=$(python3 -c 'import json,sys; print(len(json.load(open(sys.argv[1]))["items"] or []))' \
  "$scratch/work/data/soak.transfer_queue.json" 2>/dev/null || echo "?")
awk -v n="$segments" 'NR > 0 && $1 >= 60 {
    x = $6; y = $2; sx += x; sy += y; sxx += x * x; sxy += x * y; c++
  }
  END {
    if (c < 2 || sxx * c == sx * sx) { print "growth: too few samples"; exit }
    slope = (c * sxy - sx * sy) / (c * sxx - sx * sx)
    printf "rss growth: %.1f KiB per 1,000 segments (over %d samples)\n", slope * 1000, c
  }' "$samples"
echo "segments published: $expected, on the share: $on_share, left locally: $local_left, state file items: $state_items"
fail=0
((on_share == expected)) || { say "soak: FAIL: the share holds $on_share of $expected segments"; fail=1; }
((local_left == 0)) || { say "soak: FAIL: $local_left segments left locally"; fail=1; }
[[ $state_items == 0 ]] || { say "soak: FAIL: the state file holds $state_items items"; fail=1; }
((code == 0)) || { say "soak: FAIL: segmill exit status $code"; fail=1; }
exit $fail
