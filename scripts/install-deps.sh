#!/usr/bin/env bash
# Installs from Debian's packages what one of the project's commands uses, and
# nothing else. Safe to run again: it asks apt only for packages that are missing.
#   (no argument)  build and run the application (scripts/run.sh)
#   --test         also everything the test command runs (scripts/test.sh)
#   --fuzz         also clang for the libFuzzer targets (scripts/fuzz.sh)
#   --bench        also the baselines and profilers of the benchmarks (bench/run.sh)
#   --package      also the Debian tools that build and check the packages (scripts/package.sh)
set -euo pipefail

want=(
  build-essential cmake ninja-build ccache pkg-config
  libboost-dev libssl-dev nlohmann-json3-dev
  libwebkit2gtk-4.1-dev libgtk-3-dev
  adb                 # the devices server mode lists
  openssl             # development certificates and the relay's token
  iproute2            # ss: the run command waits for the relay to listen
  fonts-wqy-microhei  # the page is in Chinese
)
test_packages=(
  libgtest-dev
  chromium xvfb xdotool x11-utils imagemagick  # the page in a browser, the window under X
  curl                                         # the window tests talk to the control page
  python3                                      # the hostile relay and the window tests' helpers
  socat                                        # bridges between the network namespaces of two-machine tests
)
case "${1:-}" in
  "") ;;
  --test|--fuzz)
    want+=("${test_packages[@]}")
    # Some images bring Node.js from elsewhere with npm inside it; Debian's npm would conflict.
    command -v npm >/dev/null 2>&1 || want+=(nodejs npm)
    if [ "$1" = --fuzz ]; then want+=(clang libclang-rt-14-dev); fi
    ;;
  --bench)
    # Baselines, the load's plumbing, the chart, and the profilers used to explain a result.
    want+=(socat stunnel4 websockify python3 curl gnuplot-nox strace valgrind linux-perf)
    # The peer to beat between two machines: adb through `ssh -L` to an sshd of the bench's own.
    want+=(openssh-server openssh-client)
    ;;
  --package)
    # dpkg-deb and dpkg-shlibdeps build the packages, help2man writes the relay's
    # manual page from its --help, lintian judges the result.
    want+=(dpkg-dev help2man lintian)
    ;;
  *) echo "usage: $0 [--test|--fuzz|--bench|--package]" >&2; exit 2 ;;
esac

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
