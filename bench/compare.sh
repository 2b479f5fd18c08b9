#!/usr/bin/env bash
# segmill against what users would pick instead, on the same streams.
#
# Two streams, each recorded in turn by every tool, round after round:
#   closed  a closed 600-segment rendition (2 s, 720p, 513 MiB) served by nginx
#           on 127.0.0.1: curl (one process fetching every file, four at
#           once: curl -Z --parallel-max 4 -K list, the machine's limit),
#           curl4 (four curl processes, a quarter each), segmill, segmill
#           with its status server on ("status"), ffmpeg -c copy, streamlink
#   live    a live window of 6 one-second segments that ends after 60, served
#           by bench/live_origin: segmill, ffmpeg -c copy, streamlink, and a
#           curl loop (the playlist every second, new segments with curl)
# Every run is timed with /usr/bin/time (wall, user+sys CPU, peak RSS); what it
# saved is checked (closed: files whose name and size match the served ones,
# or segments in the output by key frames; live: how many of the 60 segments
# it kept). Figures are medians, and ratios to curl taken round by round (each
# run against the curl run of the same round), because the machines this runs
# on are shared and noisy. segmill's closed figures are then held against its
# targets: wall and CPU at most curl's, peak RSS at most 12 MiB.
#
# Usage: bench/compare.sh
#   RUNS=5          closed rounds      LIVE_RUNS=1    live rounds (a minute each)
#   KINDS="curl segmill status ffmpeg streamlink"   what runs (curl always does;
#                   curl4 on request)
#   SEGMILL=build/segmill   ORIGIN=build/bench/live_origin
#   SEGMENTS=600    LIVE_SEGMENTS=60   RUN_LIMIT=300 (seconds for one run)
#   BENCH_CACHE, BENCH_TMP  where the media is kept, where downloads land
# It exits 0 whatever the figures; non-zero only when it cannot measure.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)
cd "$root"

RUNS=${RUNS:-5}
LIVE_RUNS=${LIVE_RUNS:-1}
SEGMENTS=${SEGMENTS:-600}
LIVE_SEGMENTS=${LIVE_SEGMENTS:-60}
SEGMILL=${SEGMILL:-build/segmill}
ORIGIN=${ORIGIN:-build/bench/live_origin}
RUN_LIMIT=${RUN_LIMIT:-300}
tmp_parent=${BENCH_TMP:-${TMPDIR:-/tmp}}
BENCH_CACHE=${BENCH_CACHE:-$tmp_parent/segmill-bench-media}

say() { printf '%s\n' "$*" >&2; }
die() { say "compare: $*"; exit 1; }

[[ $RUNS =~ ^[0-9]+$ && $LIVE_RUNS =~ ^[0-9]+$ ]] || die "RUNS and LIVE_RUNS must be integers"
[[ $SEGMENTS =~ ^[1-9][0-9]*$ ]] || die "SEGMENTS must be a positive integer"
for bin in "$SEGMILL" "$ORIGIN"; do
  [[ -x $bin ]] || die "no executable $bin (scripts/build.sh -DSEGMILL_TESTS=ON builds both)"
done
SEGMILL=$(cd "$(dirname "$SEGMILL")" && pwd)/$(basename "$SEGMILL")
ORIGIN=$(cd "$(dirname "$ORIGIN")" && pwd)/$(basename "$ORIGIN")

need_pkgs=()
command -v nginx >/dev/null 2>&1 || [[ -x /usr/sbin/nginx ]] || need_pkgs+=(nginx-light)
[[ -x /usr/bin/time ]] || need_pkgs+=(time)
command -v curl >/dev/null 2>&1 || need_pkgs+=(curl)
command -v ss >/dev/null 2>&1 || need_pkgs+=(iproute2)
command -v ffmpeg >/dev/null 2>&1 || need_pkgs+=(ffmpeg)
# Only a run that compares with it needs it.
if [[ " ${KINDS:-streamlink} " == *" streamlink "* ]]; then
  command -v streamlink >/dev/null 2>&1 || need_pkgs+=(streamlink)
fi
if ((${#need_pkgs[@]})); then
  say "installing ${need_pkgs[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get install -y --no-install-recommends "${need_pkgs[@]}" >/dev/null 2>&1 ||
    { apt-get update >/dev/null 2>&1 &&
      apt-get install -y --no-install-recommends "${need_pkgs[@]}" >/dev/null; } ||
    die "cannot install ${need_pkgs[*]}"
fi
NGINX=$(command -v nginx 2>/dev/null || echo /usr/sbin/nginx)

# ---------------------------------------------------------------------------
# Media: a few distinct ~2 s 720p H.264 segments, linked into SEGMENTS files.
# ---------------------------------------------------------------------------
# Bump when what is generated changes, so an old cache is not reused.
media_version=1
make_media() {
  local dir=$BENCH_CACHE
  if [[ -f $dir/ready && $(cat "$dir/ready") == "$media_version $SEGMENTS" ]]; then
    return
  fi
  say "making the $SEGMENTS-segment rendition in $dir (once)"
  rm -rf "$dir"
  mkdir -p "$dir/base"
  # Constant-bitrate streams between 2.4 and 4.2 Mbit/s: 0.6 to 1.1 MB for
  # 2 s, what a 720p rendition of a live event weighs.
  local rates=(2400 3000 3600 4200 2700 3300 3900 2400)
  local i
  for i in "${!rates[@]}"; do
    ffmpeg -hide_banner -loglevel error -nostdin -y \
      -f lavfi -i "testsrc2=size=1280x720:rate=30,noise=alls=8:allf=t" \
      -ss "$((i * 2))" -t 2 \
      -c:v libx264 -preset ultrafast -g 60 \
      -b:v "${rates[i]}k" -minrate "${rates[i]}k" -maxrate "${rates[i]}k" -bufsize "${rates[i]}k" \
      -x264-params nal-hrd=cbr -f mpegts "$dir/base/b$i.ts"
  done
  local n=${#rates[@]}
  {
    printf '#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:0\n'
    for ((i = 0; i < SEGMENTS; i++)); do
      ln -s "base/b$((i % n)).ts" "$dir/seg_$i.ts"
      printf '#EXTINF:2.000,\nseg_%d.ts\n' "$i"
    done
    printf '#EXT-X-ENDLIST\n'
  } >"$dir/index.m3u8"
  printf '#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=3500000,RESOLUTION=1280x720\nindex.m3u8\n' \
    >"$dir/master.m3u8"
  # Expected sizes, one "name size" a line, for the checks after each run.
  for ((i = 0; i < SEGMENTS; i++)); do
    printf 'seg_%d.ts %d\n' "$i" "$(stat -L -c %s "$dir/seg_$i.ts")"
  done >"$dir/sizes"
  echo "$media_version $SEGMENTS" >"$dir/ready"
}
make_media
total_bytes=$(awk '{s += $2} END {print s}' "$BENCH_CACHE/sizes")

# ---------------------------------------------------------------------------
# Scratch folder, server, clean-up
# ---------------------------------------------------------------------------
work=$(mktemp -d "$tmp_parent/segmill-compare.XXXXXX")
nginx_pid=""
cleanup() {
  if [[ -n $nginx_pid ]]; then
    kill "$nginx_pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$nginx_pid" 2>/dev/null || break; sleep 0.1; done
  fi
  [[ -n $origin_pid ]] && kill "$origin_pid" 2>/dev/null || true
  rm -rf "$work"
}
origin_pid=""
trap cleanup EXIT
trap 'exit 130' INT TERM

port_free() { [[ -z $(ss -Hltn "sport = :$1" 2>/dev/null) ]]; }

start_nginx() {
  local conf=$work/nginx/nginx.conf port user_line=""
  mkdir -p "$work/nginx"
  # Run as root, workers would drop to an account that may not read the cache.
  [[ $(id -u) == 0 ]] && user_line="user root;"
  for _ in $(seq 20); do
    port=$((20000 + RANDOM % 40000))
    port_free "$port" || continue
    cat >"$conf" <<EOF
$user_line
daemon on;
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections 256; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 100000;
  keepalive_timeout 60s;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  types {
    application/vnd.apple.mpegurl m3u8;
    video/mp2t ts;
  }
  default_type application/octet-stream;
  server {
    listen 127.0.0.1:$port;
    root $BENCH_CACHE;
  }
}
EOF
    rm -f "$work/nginx/nginx.pid"
    if "$NGINX" -p "$work/nginx" -c "$conf" 2>>"$work/nginx/start.log"; then
      for _ in $(seq 50); do [[ -s $work/nginx/nginx.pid ]] && break; sleep 0.1; done
      nginx_pid=$(cat "$work/nginx/nginx.pid" 2>/dev/null || true)
      if [[ -n $nginx_pid ]] && curl -fsS -o /dev/null "http://127.0.0.1:$port/index.m3u8"; then
        PORT=$port
        return 0
      fi
      [[ -n $nginx_pid ]] && kill "$nginx_pid" 2>/dev/null || true
      nginx_pid=""
    fi
  done
  cat "$work/nginx/start.log" "$work/nginx/error.log" >&2 2>/dev/null || true
  die "cannot start nginx"
}
start_nginx
base_url="http://127.0.0.1:$PORT"
say "serving $SEGMENTS segments ($((total_bytes / 1024 / 1024)) MiB) on $base_url"

# ---------------------------------------------------------------------------
# Runs. Each leaves "wall cpu rss_kb saved" in $work/last.
# ---------------------------------------------------------------------------
# One curl config file of every segment (the baseline: one curl process,
# four transfers at once), and four of a quarter each (curl4).
for q in 0 1 2 3; do : >"$work/curl$q.cfg"; done
for ((i = 0; i < SEGMENTS; i++)); do
  printf 'url = "%s/seg_%d.ts"\noutput = "seg_%d.ts"\n' "$base_url" "$i" "$i" \
    >>"$work/curl$((i % 4)).cfg"
done
cat "$work"/curl[0-3].cfg >"$work/curl.cfg"

# Runs a command in a fresh folder $work/out under /usr/bin/time.
timed() {
  rm -rf "$work/out" "$work/time"
  mkdir -p "$work/out"
  (cd "$work/out" && timeout -k 5 "$RUN_LIMIT" /usr/bin/time -f '%e %U %S %M' -o "$work/time" \
    "$@" >"$work/run.log" 2>&1) || say "  $(basename "$1") ended with status $?: $(tail -1 "$work/run.log")"
  [[ -s $work/time ]] || echo "$RUN_LIMIT 0 0 0" >"$work/time"
}

# Segments in a recorded file $2, counted by key frames: $1 is a segment of
# the stream as served. Key frames count segments whatever the timestamps do
# where a tool joined segments without rewriting them.
key_frames() {
  ffprobe -v error -select_streams v:0 -skip_frame nokey -show_entries frame=key_frame \
    -of csv=p=0 "$1" 2>/dev/null | grep -c 1 || true
}
segments_in() {
  [[ -s $2 ]] || { echo 0; return; }
  awk -v k="$(key_frames "$2")" -v per="$(key_frames "$1")" \
    'BEGIN {printf "%d", (per > 0 ? k / per + 0.5 : 0)}'
}

finish() {  # saved
  local wall user sys rss
  read -r wall user sys rss < <(tail -n 1 "$work/time")
  echo "$wall $(awk -v u="$user" -v s="$sys" 'BEGIN {printf "%.2f", u + s}') $rss $1" >"$work/last"
  rm -rf "$work/out"
}

count_ts() { find "$1" -name '*.ts' 2>/dev/null | wc -l; }

# Files of folder $1 whose name and size are those of a served segment.
count_exact() {
  [[ -d $1 ]] || { echo 0; return; }
  find "$1" -maxdepth 1 -name 'seg_*.ts' -printf '%f %s\n' | sort |
    comm -12 - <(sort "$BENCH_CACHE/sizes") | wc -l
}

closed_run() {
  case $1 in
    curl)
      timed curl -sS -Z --parallel-max 4 -K "$work/curl.cfg"
      finish "$(count_exact "$work/out")" ;;
    curl4)
      timed bash -c 'for q in 0 1 2 3; do curl -sS -K "$1/curl$q.cfg" & done
        rc=0; for _ in 0 1 2 3; do wait -n || rc=$?; done; exit $rc' _ "$work"
      finish "$(count_exact "$work/out")" ;;
    segmill)
      timed env ENABLE_NAS_TRANSFER=false HEALTH_ENABLED=false \
        "$SEGMILL" -url "$base_url/index.m3u8" -event bench
      finish "$(count_exact "$work/out/data/bench/unknown")" ;;
    status)
      timed env ENABLE_NAS_TRANSFER=false HEALTH_ENABLED=true HEALTH_ADDR=127.0.0.1:0 \
        "$SEGMILL" -url "$base_url/index.m3u8" -event bench
      finish "$(count_exact "$work/out/data/bench/unknown")" ;;
    ffmpeg)
      timed ffmpeg -nostdin -loglevel error -i "$base_url/index.m3u8" -c copy -f mpegts out.ts
      finish "$(segments_in "$BENCH_CACHE/seg_0.ts" "$work/out/out.ts")" ;;
    streamlink)
      timed streamlink --loglevel error -o out.ts "hls://$base_url/index.m3u8" best
      finish "$(segments_in "$BENCH_CACHE/seg_0.ts" "$work/out/out.ts")" ;;
  esac
}

# A curl-only live recorder: the playlist every second, new segments fetched
# with one curl invocation per reload, until the playlist is closed.
curl_live() {
  local url=$1 base=${1%/*} seen="" list new
  while :; do
    list=$(curl -fsS "$url") || { sleep 1; continue; }
    new=()
    while read -r line; do
      [[ -z $line || $line == \#* ]] && continue
      [[ " $seen " == *" $line "* ]] && continue
      seen+=" $line"
      new+=(-o "$line" "$base/$line")
    done <<<"$list"
    ((${#new[@]})) && curl -fsS "${new[@]}"
    [[ $list == *"#EXT-X-ENDLIST"* ]] && return 0
    sleep 1
  done
}
export -f curl_live

live_run() {
  mkfifo "$work/origin.out"
  "$ORIGIN" 1 1000 6 "$LIVE_SEGMENTS" >"$work/origin.out" &
  origin_pid=$!
  local port
  read -r _ port <"$work/origin.out"
  rm -f "$work/origin.out"
  local url="http://127.0.0.1:$port"
  curl -fsS -o "$work/ref.ts" "$url/v0/seg_0.ts"
  case $1 in
    curl)
      timed bash -c 'curl_live "$1"' _ "$url/v0/index.m3u8"
      finish "$(count_ts "$work/out")" ;;
    segmill)
      timed env ENABLE_NAS_TRANSFER=false HEALTH_ENABLED=false REFRESH_DELAY_SECONDS=1 \
        "$SEGMILL" -url "$url/master.m3u8" -event live
      finish "$(count_ts "$work/out/data/live")" ;;
    ffmpeg)
      timed ffmpeg -nostdin -loglevel error -i "$url/v0/index.m3u8" -c copy -f mpegts out.ts
      finish "$(segments_in "$work/ref.ts" "$work/out/out.ts")" ;;
    streamlink)
      timed streamlink --loglevel error -o out.ts "hls://$url/v0/index.m3u8" best
      finish "$(segments_in "$work/ref.ts" "$work/out/out.ts")" ;;
  esac
  kill "$origin_pid" 2>/dev/null || true
  wait "$origin_pid" 2>/dev/null || true
  origin_pid=""
}

settle() { sync; sleep 0.5; }

read -r -a wanted <<<"${KINDS:-curl segmill status ffmpeg streamlink}"
kinds=(curl)
for k in "${wanted[@]}"; do
  case $k in
    curl) ;;
    curl4 | segmill | status | ffmpeg | streamlink) kinds+=("$k") ;;
    *) die "unknown kind $k in KINDS" ;;
  esac
done
declare -A figures  # "<stream> <kind>" -> "wall cpu rss saved;" per round

# The live stream has no status-server variant: it would repeat segmill's.
stream_kinds() {
  local k
  for k in "${kinds[@]}"; do
    [[ $1 == live && ($k == status || $k == curl4) ]] || echo "$k"
  done
}

run_rounds() {  # stream rounds
  local stream=$1 rounds=$2 r k
  for ((r = 1; r <= rounds; r++)); do
    for k in $(stream_kinds "$stream"); do
      "${stream}_run" "$k"
      read -r wall cpu rss saved <"$work/last"
      figures["$stream $k"]+="$wall $cpu $rss $saved;"
      say "$(printf '%-6s %d/%d  %-10s wall %7.2fs  cpu %6.2fs  peak rss %6.1f MiB  saved %s' \
        "$stream" "$r" "$rounds" "$k" "$wall" "$cpu" "$(awk -v k="$rss" 'BEGIN {print k / 1024}')" \
        "$saved")"
      settle
    done
  done
}

# One untimed fetch first, so every timed run reads a warm page cache.
closed_run curl

# segmill's peak when it records nothing (the playlist is not there): what
# loading its libraries and setting up libcurl cost before the first segment.
floor_kb=0
(cd "$work" && env ENABLE_NAS_TRANSFER=false HEALTH_ENABLED=false timeout -k 5 60 \
  /usr/bin/time -f '%M' -o "$work/floor" "$SEGMILL" -url "$base_url/missing.m3u8" \
  -event floor >/dev/null 2>&1) || true
[[ -s $work/floor ]] && floor_kb=$(tail -n 1 "$work/floor")
rm -rf "$work/data"

run_rounds closed "$RUNS"
run_rounds live "$LIVE_RUNS"

# ---------------------------------------------------------------------------
# Summary: medians, and the median of the round-by-round ratios to curl.
# ---------------------------------------------------------------------------
median() {
  tr ' ' '\n' | grep . | sort -g | awk '{a[NR] = $1}
    END {if (NR % 2) print a[(NR + 1) / 2]; else print (a[NR / 2] + a[NR / 2 + 1]) / 2}'
}
column() {  # figures field
  tr ';' '\n' <<<"$1" | grep . | awk -v f="$2" '{print $f}' | tr '\n' ' '
}
paired() {  # figures-of-kind figures-of-curl field
  local -a a b
  read -r -a a <<<"$(column "$1" "$3")"
  read -r -a b <<<"$(column "$2" "$3")"
  for i in "${!a[@]}"; do
    awk -v x="${a[i]}" -v y="${b[i]:-0}" 'BEGIN {if (y > 0) printf "%.3f\n", x / y}'
  done | median
}

summary() {  # stream rounds expected
  local stream=$1 k f c
  (($2)) || return 0
  echo
  echo "== $stream: $2 rounds, medians; ratios to curl round by round; saved of $3 =="
  printf '%-11s %8s %8s %9s %7s %9s %9s %9s\n' "" "wall s" "cpu s" "rss MiB" saved \
    "wall/curl" "cpu/curl" "rss/curl"
  c=${figures["$stream curl"]}
  for k in $(stream_kinds "$stream"); do
    f=${figures["$stream $k"]}
    printf '%-11s %8.2f %8.2f %9.1f %7s %9s %9s %9s\n' "$k" \
      "$(column "$f" 1 | median)" "$(column "$f" 2 | median)" \
      "$(awk -v k="$(column "$f" 3 | median)" 'BEGIN {print k / 1024}')" \
      "$(column "$f" 4 | median)" "$(paired "$f" "$c" 1)" "$(paired "$f" "$c" 2)" \
      "$(paired "$f" "$c" 3)"
  done
}
# segmill's closed-stream figures against its targets.
targets() {
  local k f c w cpu rss saved verdict
  ((RUNS)) || return 0
  echo
  printf 'segmill peak rss recording nothing (playlist missing): %.1f MiB\n' \
    "$(awk -v k="$floor_kb" 'BEGIN {print k / 1024}')"
  c=${figures["closed curl"]}
  for k in segmill status; do
    [[ -n ${figures["closed $k"]:-} ]] || continue
    f=${figures["closed $k"]}
    w=$(paired "$f" "$c" 1)
    cpu=$(paired "$f" "$c" 2)
    rss=$(awk -v k="$(column "$f" 3 | median)" 'BEGIN {printf "%.1f", k / 1024}')
    saved=$(column "$f" 4 | tr ' ' '\n' | grep . | sort -g | head -1)
    verdict=pass
    awk -v w="$w" -v c="$cpu" -v r="$rss" 'BEGIN {exit !(w <= 1.0 && c <= 1.0 && r <= 12)}' ||
      verdict=fail
    ((saved == SEGMENTS)) || verdict="fail ($saved of $SEGMENTS segments intact in a round)"
    printf '%-8s wall %sx (<= 1.0)  cpu %sx (<= 1.0)  peak rss %s MiB (<= 12)  %s\n' \
      "$k" "$w" "$cpu" "$rss" "$verdict"
  done
}

summary closed "$RUNS" "$SEGMENTS"
summary live "$LIVE_RUNS" "$LIVE_SEGMENTS"
targets
exit 0
