#!/usr/bin/env bash
# The whole product on one machine, with nothing but this repository:
#
#   1. installs what is missing (scripts/install-deps.sh) and builds segmill
#      into build-release/, as scripts/run.sh does;
#   2. makes a live HLS stream of three renditions with ffmpeg, in real time,
#      and serves it on 127.0.0.1;
#   3. records it for DEMO_SECONDS (60) with transfer to a local share folder,
#      printing the status page's address;
#   4. ends the stream, lets the recorder move the last segments to the share,
#      stops it with SIGINT, joins the event into an MP4 with -process, and
#      prints where everything is.
#
# Everything lands in demo/ (DEMO_DIR): data/ (local recording and logs),
# share/ (the share), out/ (the MP4), origin/ (what ffmpeg published). Each run
# is a new event named demo-<date>-<time> (DEMO_EVENT). Every process the
# script starts it stops by its process id, also on Ctrl-C.
#
# Settings: DEMO_SECONDS, DEMO_DIR, DEMO_EVENT, and DEMO_BINARY to use an
# already built segmill (then nothing is installed or built).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${DEMO_SECONDS:-60}
work=${DEMO_DIR:-$root/demo}
event=${DEMO_EVENT:-demo-$(date +%Y%m%d-%H%M%S)}

say() { printf '\n== %s\n' "$*"; }
# A path as the user reads it: relative to the repository when inside it.
show() { case $1 in "$root"/*) printf '%s' "${1#"$root"/}" ;; *) printf '%s' "$1" ;; esac; }

if [ -n "${DEMO_BINARY:-}" ]; then
  segmill=$DEMO_BINARY
else
  say "Installing what is missing and building segmill (build-release/)"
  bash "$root/scripts/install-deps.sh"
  # Ninja shows its progress as it goes: a first build takes a few minutes.
  BUILD_DIR=build-release BUILD_TYPE=Release bash "$root/scripts/build.sh" \
    -DSEGMILL_TESTS=OFF -DSEGMILL_BENCH=OFF
  segmill=$root/build-release/segmill
fi
for tool in ffmpeg ffprobe python3 curl; do
  command -v "$tool" >/dev/null || { echo "demo: $tool is missing (scripts/install-deps.sh installs it)" >&2; exit 1; }
done

mkdir -p "$work"
work=$(cd "$work" && pwd)
origin=$work/origin/$event
mkdir -p "$origin" "$work/data" "$work/share" "$work/out" "$work/logs"
console=$work/logs/$event

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

server_pid='' ffmpeg_pid='' recorder_pid=''

# Sends `signal` to `pid` and waits up to `limit` seconds for it to end; then
# kills it. Returns the process's exit status.
#
# The signal goes again every 5 seconds: one that reaches a child between its
# fork and its exec is lost (bash resets the script's traps there), as when
# Ctrl-C comes just as the recorder starts. A repeat costs these programs
# nothing: segmill and python act on the first and ignore the rest, and ffmpeg
# exits hard only at its fourth.
stop() {
  local pid=$1 signal=$2 limit=$3 i
  for ((i = 0; i < limit * 10; i++)); do
    if ((i % 50 == 0)); then kill -"$signal" "$pid" 2>/dev/null || true; fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$pid" 2>/dev/null; then
    echo "demo: process $pid did not end within ${limit}s of SIG$signal; killing it" >&2
    kill -KILL "$pid" 2>/dev/null || true
  fi
  local status=0
  wait "$pid" 2>/dev/null || status=$?
  return "$status"
}

cleanup() {
  local status=$?
  trap - EXIT INT TERM
  if [ -n "$recorder_pid" ]; then stop "$recorder_pid" INT 60 || true; fi
  if [ -n "$ffmpeg_pid" ]; then stop "$ffmpeg_pid" INT 10 || true; fi
  if [ -n "$server_pid" ]; then stop "$server_pid" TERM 5 || true; fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Children run in sessions of their own: Ctrl-C reaches only this script,
# which then stops each of them in order.
say "Starting a live stream of three renditions (ffmpeg, real time) in $(show "$origin")"
setsid ffmpeg -hide_banner -loglevel error -nostdin -re \
  -f lavfi -i "testsrc2=size=854x480:rate=25" -f lavfi -i "sine=frequency=440:sample_rate=48000" \
  -filter_complex "[0:v]split=3[v0][v1in][v2in];[v1in]scale=640:360[v1];[v2in]scale=426:240[v2]" \
  -map "[v0]" -map "[v1]" -map "[v2]" -map 1:a -map 1:a -map 1:a \
  -c:v libx264 -preset ultrafast -tune zerolatency -force_key_frames "expr:gte(t,n_forced*2)" \
  -b:v:0 1200k -b:v:1 700k -b:v:2 400k -c:a aac -b:a 64k \
  -f hls -hls_time 2 -hls_list_size 6 \
  -hls_flags delete_segments+temp_file+independent_segments \
  -master_pl_name master.m3u8 \
  -var_stream_map "v:0,a:0,name:480p v:1,a:1,name:360p v:2,a:2,name:240p" \
  -hls_segment_filename "$origin/%v/seg_%05d.ts" "$origin/%v/index.m3u8" \
  >"$console-ffmpeg.log" 2>&1 &
ffmpeg_pid=$!

http_port=$(free_port)
setsid python3 -m http.server "$http_port" --bind 127.0.0.1 --directory "$work/origin" \
  >"$console-http.log" 2>&1 &
server_pid=$!
master=http://127.0.0.1:$http_port/$event/master.m3u8

# The recorder starts once every rendition has published a segment.
for ((i = 0; i < 300; i++)); do
  ready=1
  for v in 480p 360p 240p; do [ -s "$origin/$v/index.m3u8" ] || ready=0; done
  if [ "$ready" = 1 ] && curl -fsS -o /dev/null "$master" 2>/dev/null; then break; fi
  kill -0 "$ffmpeg_pid" 2>/dev/null || { cat "$console-ffmpeg.log" >&2; exit 1; }
  sleep 0.1
done
[ "$ready" = 1 ] || { echo "demo: the stream did not start within 30s" >&2; exit 1; }
echo "Stream: $master"

health_port=$(free_port)
export LOCAL_OUTPUT_DIR=$work/data LOG_DIR=$work/data/logs PROCESS_OUTPUT_DIR=$work/out
export NAS_OUTPUT_PATH=$work/share ENABLE_NAS_TRANSFER=true REFRESH_DELAY_SECONDS=1
export HEALTH_ENABLED=true HEALTH_ADDR=127.0.0.1:$health_port
say "Recording event $event for ${seconds}s"
(cd "$work" && exec setsid "$segmill" -url "$master" -event "$event") >"$console-record.log" 2>&1 &
recorder_pid=$!
# The status page is announced once it answers.
for ((i = 0; i < 300; i++)); do
  curl -fsS --max-time 1 -o /dev/null "http://127.0.0.1:$health_port/healthz" 2>/dev/null && break
  kill -0 "$recorder_pid" 2>/dev/null || { cat "$console-record.log" >&2; exit 1; }
  sleep 0.1
done
echo "Status page: http://127.0.0.1:$health_port/   (/status, /metrics, /healthz)"

# A Prometheus sample's value, summed over its series; 0 when absent.
metric() {
  curl -fsS --max-time 2 "http://127.0.0.1:$health_port/metrics" 2>/dev/null |
    awk -v name="$1" '$1 == name || index($1, name "{") == 1 { sum += $2 } END { print sum + 0 }'
}

start=$SECONDS
while ((SECONDS - start < seconds)); do
  kill -0 "$recorder_pid" 2>/dev/null || { cat "$console-record.log" >&2; exit 1; }
  sleep 1
  if (((SECONDS - start) % 10 == 0)); then
    echo "  $((SECONDS - start))s: $(metric segmill_segments_downloaded_total) segments downloaded," \
      "$(metric segmill_transfer_completed_total) on the share"
  fi
done

say "Ending the stream: ffmpeg closes its playlists with #EXT-X-ENDLIST"
stop "$ffmpeg_pid" INT 20 || true
ffmpeg_pid=

# The recorder's pollers end with the playlists; its transfer goes on until
# a signal. Wait until every segment has left the local folder.
local_segments() { find "$work/data/$event" -name '*.ts' 2>/dev/null | wc -l; }
for ((i = 0; i < 600; i++)); do
  if [ "$(metric segmill_variant_active)" = 0 ] && [ "$(metric segmill_transfer_queue_size)" = 0 ] &&
    [ "$(metric segmill_transfer_pending)" = 0 ] && [ "$(local_segments)" = 0 ]; then
    break
  fi
  kill -0 "$recorder_pid" 2>/dev/null || break
  sleep 0.2
done
echo "Playlists closed; $(local_segments) segments left locally."

say "Stopping the recorder with SIGINT"
recorder_status=0
stop "$recorder_pid" INT 60 || recorder_status=$?
recorder_pid=
echo "Recorder exit status: $recorder_status"

say "Joining the event into an MP4 (segmill -process)"
export HEALTH_ENABLED=false
process_status=0
(cd "$work" && "$segmill" -process -event "$event") >"$console-process.log" 2>&1 </dev/null ||
  process_status=$?
echo "Process exit status: $process_status"
mp4=$work/out/$event/$event.mp4
duration=unknown
if [ -s "$mp4" ]; then
  duration=$(ffprobe -v error -show_entries format=duration -of default=noprint_wrappers=1:nokey=1 "$mp4")
fi

stop "$server_pid" TERM 5 || true
server_pid=

share_count=$(find "$work/share/$event" -name '*.ts' 2>/dev/null | wc -l)
say "Where everything is"
cat <<EOF
Live stream (ffmpeg):      $(show "$origin")/
Local recording:           $(show "$work/data/$event")/   ($(local_segments) segments left; the share has them)
Manifest:                  $(show "$work/data/$event.json")
Share copy:                $(show "$work/share/$event")/   ($share_count segments)
MP4:                       $(show "$mp4")   (ffprobe duration: ${duration}s)
Logs:                      $(show "$work/data/logs")/   (app, download, transfer, processing)
Console output:            $(show "$console")-{record,process,ffmpeg,http}.log
EOF
[ "$recorder_status" = 0 ] && [ "$process_status" = 0 ] && [ -s "$mp4" ]
