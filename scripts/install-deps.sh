#!/usr/bin/env bash
# Installs what building and testing need, from Debian's packages. Safe to run again:
# it asks apt only for packages that are missing.
set -euo pipefail

want=(
  build-essential cmake ninja-build ccache pkg-config
  libboost-dev libboost-filesystem-dev libssl-dev nlohmann-json3-dev
  libgtest-dev libbenchmark-dev
  libwebkit2gtk-4.1-dev libgtk-3-dev
  adb openssl
  fonts-wqy-microhei  # the page is in Chinese
)
if [ "${1:-}" = "--test" ]; then
  # python3: the hostile relay of the integration tests (tools/hostile).
  want+=(chromium xvfb xdotool x11-utils imagemagick clang libclang-rt-14-dev python3)
  # Some images bring Node.js from elsewhere with npm inside it; Debian's npm would conflict.
  command -v npm >/dev/null 2>&1 || want+=(nodejs npm)
fi
if [ "${1:-}" = "--bench" ]; then
  # Baselines, the load's plumbing, the chart, and the profilers used to explain a result.
  want+=(socat stunnel4 websockify python3 curl iproute2 gnuplot-nox strace valgrind linux-perf)
fi

missing=()
for p in "${want[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
