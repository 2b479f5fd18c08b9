#!/usr/bin/env bash
# Recording benchmark: segmill against four parallel curl processes.
#
# A closed 600-segment media playlist is served by nginx on 127.0.0.1. Each
# round fetches the same 600 files three ways, one after the other:
#   curl    four curl processes, each fetching its quarter in one invocation
#           (so each keeps its connection), bodies written to files
#   segmill segmill recording the playlist, status server off
#   status  segmill again with the status server on (127.0.0.1, any port)
# Every run is timed with /usr/bin/time (wall, user+sys CPU, peak RSS), and the
# figures are reported as medians and as ratios against the curl baseline of
# the same invocation, because the machines this runs on are shared and noisy.
#
# Usage: bench/record_vs_curl.sh
#   RUNS=5              rounds (each: curl, segmill, segmill with status server)
#   SEGMILL=build/segmill  the binary to measure
#   SEGMENTS=600        segments in the playlist
#   BENCH_CACHE=...     where the generated media is kept between invocations
#                       (default: $TMPDIR/segmill-bench-media)
#   BENCH_TMP=...       parent of the scratch folder (default: $TMPDIR or /tmp);
#                       downloads land there, so curl and segmill share a disk
#   RUN_LIMIT=300       seconds after which one run is stopped and counted failed
#
# It exits 0 whatever the figures: it measures, it does not test. It exits
# non-zero only when it cannot measure at all (no binary, no server).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)
cd "$root"

RUNS=${RUNS:-5}
SEGMENTS=${SEGMENTS:-600}
SEGMILL=${SEGMILL:-build/segmill}
RUN_LIMIT=${RUN_LIMIT:-300}
tmp_parent=${BENCH_TMP:-${TMPDIR:-/tmp}}
BENCH_CACHE=${BENCH_CACHE:-$tmp_parent/segmill-bench-media}

# Targets, as ratios against the curl baseline and as a peak in MiB.
WALL_TARGET=1.1
CPU_TARGET=1.2
RSS_TARGET_MB=12

say() { printf '%s\n' "$*" >&2; }
die() { say "record_vs_curl: $*"; exit 1; }

[[ $RUNS =~ ^[1-9][0-9]*$ ]] || die "RUNS must be a positive integer"
[[ $SEGMENTS =~ ^[1-9][0-9]*$ ]] || die "SEGMENTS must be a positive integer"
[[ -x $SEGMILL ]] || die "no executable segmill at $SEGMILL (build it, or set SEGMILL=)"
SEGMILL=$(cd "$(dirname "$SEGMILL")" && pwd)/$(basename "$SEGMILL")

# ---------------------------------------------------------------------------
# Tools
# ---------------------------------------------------------------------------
need_pkgs=()
command -v nginx >/dev/null 2>&1 || [[ -x /usr/sbin/nginx ]] || need_pkgs+=(nginx-light)
[[ -x /usr/bin/time ]] || need_pkgs+=(time)
command -v curl >/dev/null 2>&1 || need_pkgs+=(curl)
command -v ss >/dev/null 2>&1 || need_pkgs+=(iproute2)
if [[ ! -f $BENCH_CACHE/ready ]] && ! command -v ffmpeg >/dev/null 2>&1; then
  need_pkgs+=(ffmpeg)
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
work=$(mktemp -d "$tmp_parent/segmill-bench.XXXXXX")
nginx_pid=""
cleanup() {
  if [[ -n $nginx_pid ]]; then
    kill "$nginx_pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$nginx_pid" 2>/dev/null || break; sleep 0.1; done
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

port_free() { [[ -z $(ss -Hltn "sport = :$1" 2>/dev/null) ]]; }

start_nginx() {
  local conf=$work/nginx/nginx.conf port attempt user_line=""
  mkdir -p "$work/nginx"
  # Run as root, workers would drop to an account that may not read the cache.
  [[ $(id -u) == 0 ]] && user_line="user root;"
  for attempt in $(seq 20); do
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

# Four curl config files, one per quarter of the segments.
for q in 0 1 2 3; do
  : >"$work/curl$q.cfg"
done
for ((i = 0; i < SEGMENTS; i++)); do
  printf 'url = "%s/seg_%d.ts"\noutput = "seg_%d.ts"\n' "$base_url" "$i" "$i" \
    >>"$work/curl$((i % 4)).cfg"
done

# ---------------------------------------------------------------------------
# One run of each kind. Each leaves "wall cpu rss_kb ok" in $work/last.
# ---------------------------------------------------------------------------
time_fmt='%e %U %S %M'

# Compares a folder's segment files with the served ones; prints a problem, if any.
check_files() {
  local dir=$1
  [[ -d $dir ]] || { echo "no folder $dir"; return; }
  local got
  got=$(find "$dir" -maxdepth 1 -name 'seg_*.ts' -printf '%f %s\n' | sort)
  if [[ $got != "$(sort "$BENCH_CACHE/sizes")" ]]; then
    local n
    n=$(printf '%s\n' "$got" | grep -c . || true)
    echo "files differ from the served ones ($n of $SEGMENTS segment files present)"
  fi
}

record_result() {  # timefile problem
  local wall user sys rss
  # A command that fails gets a line of its own before the figures.
  read -r wall user sys rss < <(tail -n 1 "$1")
  local ok=1
  [[ -n $2 ]] && ok=0
  echo "$wall $(awk -v u="$user" -v s="$sys" 'BEGIN {printf "%.2f", u + s}') $rss $ok" >"$work/last"
}

run_curl() {
  local dir=$work/out-curl
  rm -rf "$dir"
  mkdir -p "$dir"
  local rc=0
  (
    cd "$dir"
    /usr/bin/time -f "$time_fmt" -o "$work/time" bash -c '
      for q in 0 1 2 3; do curl -sS -K "$1/curl$q.cfg" & done
      rc=0; for _ in 0 1 2 3; do wait -n || rc=$?; done; exit $rc' _ "$work"
  ) 2>"$work/curl.err" || rc=$?
  local problem
  problem=$(check_files "$dir")
  if ((rc)); then
    problem="exit status $rc; $problem"
    head -3 "$work/curl.err" >&2
  fi
  [[ -n $problem ]] && say "curl: $problem"
  record_result "$work/time" "$problem"
  rm -rf "$dir"
}

run_segmill() {  # health: 0 or 1
  local dir=$work/out-segmill
  rm -rf "$dir"
  mkdir -p "$dir"
  local health_env=(HEALTH_ENABLED=false)
  (($1)) && health_env=(HEALTH_ENABLED=true HEALTH_ADDR=127.0.0.1:0)
  local rc=0
  (
    cd "$dir"
    timeout -k 5 "$RUN_LIMIT" /usr/bin/time -f "$time_fmt" -o "$work/time" \
      env ENABLE_NAS_TRANSFER=false "${health_env[@]}" \
      "$SEGMILL" -url "$base_url/index.m3u8" -event bench >"$work/segmill.out" 2>&1
  ) || rc=$?
  local problem
  problem=$(check_files "$dir/data/bench/unknown")
  ((rc)) && problem="exit status $rc; $problem"
  if [[ -n $problem ]]; then
    say "segmill: $problem"
    tail -5 "$work/segmill.out" >&2 || true
  fi
  [[ -s $work/time ]] || echo "$RUN_LIMIT 0 0 0" >"$work/time"
  record_result "$work/time" "$problem"
  rm -rf "$dir"
}

# Writes back whatever the last run left dirty, so no run pays for another's.
settle() { sync; sleep 0.5; }

kinds=(curl segmill status)
declare -A walls cpus rsss oks
for k in "${kinds[@]}"; do walls[$k]=""; cpus[$k]=""; rsss[$k]=""; oks[$k]=1; done

# One untimed fetch first, so every timed run reads a warm page cache.
run_curl
settle

# segmill's peak when it records nothing (the playlist is not there): what
# loading its libraries and setting up libcurl cost before the first segment.
floor_kb=0
(
  cd "$work"
  env ENABLE_NAS_TRANSFER=false HEALTH_ENABLED=false timeout -k 5 60 \
    /usr/bin/time -f '%M' -o "$work/floor" "$SEGMILL" -url "$base_url/missing.m3u8" \
    -event floor >/dev/null 2>&1
) || true
[[ -s $work/floor ]] && floor_kb=$(tail -n 1 "$work/floor")
rm -rf "$work/data"

for ((r = 1; r <= RUNS; r++)); do
  for k in "${kinds[@]}"; do
    case $k in
      curl) run_curl ;;
      segmill) run_segmill 0 ;;
      status) run_segmill 1 ;;
    esac
    read -r wall cpu rss ok <"$work/last"
    walls[$k]+="$wall "
    cpus[$k]+="$cpu "
    rsss[$k]+="$rss "
    ((ok)) || oks[$k]=0
    say "$(printf 'run %d/%d  %-8s wall %6.2fs  cpu %6.2fs  peak rss %6.1f MiB%s' \
      "$r" "$RUNS" "$k" "$wall" "$cpu" "$(awk -v k="$rss" 'BEGIN {print k / 1024}')" \
      "$( ((ok)) || echo '  INCOMPLETE')")"
    settle
  done
done

# ---------------------------------------------------------------------------
# Summary
# ---------------------------------------------------------------------------
median() {
  tr ' ' '\n' | grep . | sort -g | awk '{a[NR] = $1}
    END {if (NR % 2) print a[(NR + 1) / 2]; else print (a[NR / 2] + a[NR / 2 + 1]) / 2}'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {if (b > 0) printf "%.3f", a / b; else print "inf"}'; }
le() { awk -v a="$1" -v b="$2" 'BEGIN {exit !(a <= b)}'; }

declare -A mwall mcpu mrss
for k in "${kinds[@]}"; do
  mwall[$k]=$(median <<<"${walls[$k]}")
  mcpu[$k]=$(median <<<"${cpus[$k]}")
  mrss[$k]=$(awk -v k="$(tr ' ' '\n' <<<"${rsss[$k]}" | grep . | sort -g | tail -1)" \
    'BEGIN {printf "%.1f", k / 1024}')
done

mib=$(awk -v b="$total_bytes" 'BEGIN {printf "%.0f", b / 1048576}')
echo
echo "== record_vs_curl: $SEGMENTS segments, $mib MiB, $RUNS runs, medians =="
printf '%-22s %9s %9s %14s\n' "" "wall s" "cpu s" "peak rss MiB"
printf '%-22s %9.2f %9.2f %14s\n' "curl x4" "${mwall[curl]}" "${mcpu[curl]}" "${mrss[curl]}"
printf '%-22s %9.2f %9.2f %14s\n' "segmill" "${mwall[segmill]}" "${mcpu[segmill]}" "${mrss[segmill]}"
printf '%-22s %9.2f %9.2f %14s\n' "segmill+status server" "${mwall[status]}" "${mcpu[status]}" \
  "${mrss[status]}"
echo "(curl's peak rss is its largest process; segmill's is the highest of its runs)"
printf 'segmill peak rss recording nothing (playlist missing): %s MiB\n' \
  "$(awk -v k="$floor_kb" 'BEGIN {printf "%.1f", k / 1024}')"
# The same ratios round by round (each run against the curl run just before
# it), as a check on the ratios of medians when the machine is busy.
paired() {  # kind figures...: median of kind/curl over the rounds
  local -a a b
  read -r -a a <<<"$1"
  read -r -a b <<<"$2"
  for i in "${!a[@]}"; do ratio "${a[i]}" "${b[i]}"; echo; done | median
}
for k in segmill status; do
  w=$(ratio "${mwall[$k]}" "${mwall[curl]}")
  c=$(ratio "${mcpu[$k]}" "${mcpu[curl]}")
  pw=$(paired "${walls[$k]}" "${walls[curl]}")
  pc=$(paired "${cpus[$k]}" "${cpus[curl]}")
  verdict=pass
  le "$w" "$WALL_TARGET" || verdict=fail
  le "$c" "$CPU_TARGET" || verdict=fail
  le "${mrss[$k]}" "$RSS_TARGET_MB" || verdict=fail
  ((oks[$k] && oks[curl])) || verdict="fail (incomplete download)"
  label=$k
  [[ $k == status ]] && label="segmill+status"
  printf '%-15s wall %sx (<= %s)  cpu %sx (<= %s)  peak rss %s MiB (<= %s)  %s\n' \
    "$label" "$w" "$WALL_TARGET" "$c" "$CPU_TARGET" "${mrss[$k]}" "$RSS_TARGET_MB" "$verdict"
  printf '%-15s (round by round: wall %sx, cpu %sx)\n' "" "$pw" "$pc"
done
exit 0
