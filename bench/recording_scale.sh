#!/usr/bin/env bash
# Recording at scale: threads, memory and time to stop.
#
# Two live origins are served by nginx on 127.0.0.1, each recorded by segmill
# for HOLD seconds before SIGINT:
#   variants  a master of VARIANTS (10,000) variants, each a live media
#             playlist of three small segments
#   long      one live media playlist listing LONG (1,290,000) segments, about
#             16 MB of text
# For each it samples the process every second (threads, RSS) and reports the
# highest thread count, the peak RSS (VmHWM), the connections open to the
# origin at the end, and the seconds from SIGINT to exit. Give SEGMILL_B= to
# measure a second binary in alternating runs (say, the one before a change).
#
# Usage: bench/recording_scale.sh
#   SEGMILL=build/segmill  SEGMILL_B=   VARIANTS=10000  LONG=1290000
#   HOLD=20  RUNS=1  CASES="variants long"  PER_VARIANT=3 (segments a variant lists)
#   PERF_STOP=file   record a perf profile of the shutdown into `file`
#
# It measures, it does not test: it exits 0 whatever the figures.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
cd "$here/.."

SEGMILL=${SEGMILL:-build/segmill}
SEGMILL_B=${SEGMILL_B:-}
VARIANTS=${VARIANTS:-10000}
LONG=${LONG:-1290000}
HOLD=${HOLD:-20}
PER_VARIANT=${PER_VARIANT:-3}
RUNS=${RUNS:-1}
CASES=${CASES:-variants long}

say() { printf '%s\n' "$*" >&2; }
die() { say "recording_scale: $*"; exit 1; }
[[ -x $SEGMILL ]] || die "no executable segmill at $SEGMILL"
SEGMILL=$(realpath "$SEGMILL")
[[ -z $SEGMILL_B ]] || SEGMILL_B=$(realpath "$SEGMILL_B")
command -v nginx >/dev/null 2>&1 || [[ -x /usr/sbin/nginx ]] || die "needs nginx (nginx-light)"
NGINX=$(command -v nginx 2>/dev/null || echo /usr/sbin/nginx)

work=$(mktemp -d "${TMPDIR:-/tmp}/segmill-scale.XXXXXX")
nginx_pid=""
rec_pid=""
cleanup() {
  [[ -n $rec_pid ]] && kill -KILL "$rec_pid" 2>/dev/null || true
  [[ -n $nginx_pid ]] && kill "$nginx_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The media: tiny segment bodies (the figures are about bookkeeping, not bytes).
www=$work/www
mkdir -p "$www/v" "$www/long"
head -c 2048 /dev/urandom >"$www/v/s.ts"
cp "$www/v/s.ts" "$www/long/s"
{
  printf '#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:1\n'
  for ((i = 1; i <= PER_VARIANT; i++)); do printf '#EXTINF:2,\ns.ts?n=%d\n' "$i"; done
} >"$www/v/index.m3u8"
{
  printf '#EXTM3U\n'
  for ((i = 0; i < VARIANTS; i++)); do
    printf '#EXT-X-STREAM-INF:BANDWIDTH=%d,RESOLUTION=1x%d\nv/index.m3u8?v=%d\n' \
      $((100000 + i)) $((i + 1)) "$i"
  done
} >"$www/master.m3u8"
# As short as a listing gets (12 bytes a segment, within the 16 MiB a
# playlist may have): one URI listed at every number.
awk -v n="$LONG" 'BEGIN {
  printf "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:1\n";
  for (i = 1; i <= n; i++) printf "#EXTINF:2\ns\n";
}' >"$www/long/index.m3u8"
say "long playlist: $(($(stat -c %s "$www/long/index.m3u8") / 1024 / 1024)) MiB"

user_line=""
[[ $(id -u) == 0 ]] && user_line="user root;"
for _ in $(seq 20); do
  port=$((20000 + RANDOM % 40000))
  [[ -z $(ss -Hltn "sport = :$port" 2>/dev/null) ]] || continue
  cat >"$work/nginx.conf" <<EOF
$user_line
daemon on;
worker_processes 1;
pid $work/nginx.pid;
error_log $work/nginx-error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 1000000;
  client_body_temp_path $work/body;
  proxy_temp_path $work/proxy;
  fastcgi_temp_path $work/fastcgi;
  server { listen 127.0.0.1:$port; root $www; }
}
EOF
  if "$NGINX" -p "$work" -c "$work/nginx.conf" 2>>"$work/nginx-start.log"; then
    for _ in $(seq 50); do [[ -s $work/nginx.pid ]] && break; sleep 0.1; done
    nginx_pid=$(cat "$work/nginx.pid")
    break
  fi
done
[[ -n $nginx_pid ]] || die "cannot start nginx"
base="http://127.0.0.1:$port"

# One recording: prints "threads_max rss_peak_kb conns stop_seconds".
measure() {
  local bin=$1 url=$2 dir
  dir=$(mktemp -d "$work/run.XXXXXX")
  (cd "$dir" && exec env ENABLE_NAS_TRANSFER=false HEALTH_ENABLED=false REFRESH_DELAY_SECONDS=3 \
    "$bin" -url "$url" -event scale >"$dir/out.log" 2>&1) &
  rec_pid=$!
  local threads_max=0 t
  for ((s = 0; s < HOLD; s++)); do
    sleep 1
    t=$(awk '/^Threads:/ {print $2}' "/proc/$rec_pid/status" 2>/dev/null || echo 0)
    ((t > threads_max)) && threads_max=$t
  done
  local hwm conns
  hwm=$(awk '/^VmHWM:/ {print $2}' "/proc/$rec_pid/status" 2>/dev/null || echo 0)
  conns=$(ss -Htn state established "dport = :$port" 2>/dev/null | wc -l)
  if ! kill -0 "$rec_pid" 2>/dev/null; then
    say "segmill ended before the hold time:"
    tail -5 "$dir/out.log" >&2
  fi
  local start end
  start=$(date +%s.%N)
  local perf_pid=""
  if [[ -n ${PERF_STOP:-} ]]; then
    # Profiles the shutdown itself: what the process does between signal and exit.
    perf record -g -o "$PERF_STOP" -p "$rec_pid" >/dev/null 2>&1 &
    perf_pid=$!
    sleep 0.5
  fi
  kill -INT "$rec_pid"
  wait "$rec_pid" || true
  [[ -z $perf_pid ]] || wait "$perf_pid" || true
  end=$(date +%s.%N)
  rec_pid=""
  rm -rf "$dir"
  printf '%s %s %s %.2f\n' "$threads_max" "$hwm" "$conns" "$(echo "$end - $start" | bc)"
}

printf '%-9s %-6s %8s %12s %6s %8s\n' case binary threads peak_rss_MB conns stop_s
for ((r = 0; r < RUNS; r++)); do
  for c in $CASES; do
    case $c in
      variants) url=$base/master.m3u8 ;;
      long) url=$base/long/index.m3u8 ;;
      *) die "unknown case $c" ;;
    esac
    for which in A B; do
      bin=$SEGMILL
      if [[ $which == B ]]; then
        [[ -n $SEGMILL_B ]] || continue
        bin=$SEGMILL_B
      fi
      read -r th hwm conns stop < <(measure "$bin" "$url")
      printf '%-9s %-6s %8s %12.1f %6s %8s\n' "$c" "$which" "$th" "$(echo "$hwm / 1024" | bc -l)" \
        "$conns" "$stop"
    done
  done
done
