#!/usr/bin/env bash
# Installs every Debian package that building, testing and running segmill
# needs. Safe to run again: apt-get skips what is already there.
set -euo pipefail

packages=(
  # build
  build-essential cmake ninja-build pkg-config clang clang-format
  # libraries: libcurl's GnuTLS build (its OpenSSL build sets OpenSSL up for
  # TLS at start, half a megabyte more resident), OpenSSL's libcrypto for AES
  libcurl4-gnutls-dev libssl-dev libboost-dev nlohmann-json3-dev libfmt-dev
  # tests and benchmarks
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  libclang-rt-14-dev
  ffmpeg curl openssl wrk
  # a real live origin for the end-to-end tests: nginx making HLS from RTMP
  nginx libnginx-mod-rtmp
  # the demo's static server and the deployment tests (YAML manifests,
  # systemd-analyze)
  python3 python3-yaml systemd
  # browser tests of the status page
  chromium
)

missing=()
# Node.js drives the browser tests; a machine may already carry its own build
# with npm bundled, which Debian's npm package would conflict with.
command -v npm >/dev/null 2>&1 || packages+=(nodejs npm)
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if ((${#missing[@]})); then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
