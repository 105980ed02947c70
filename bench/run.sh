#!/usr/bin/env bash
# Measures how fast Zorvane's client mode carries ADB through the relay, against
# baselines (direct, socat, a stunnel pair, websockify in the relay's place), and
# how quickly server mode follows devices as they come and go; writes
# bench/BENCHMARKS.md and bench/benchmarks.png.
#
# Usage: bash bench/run.sh [--quick] [--profile] [--only bulk,setup,adb,pingpong,many,hangup,idle,hotplug]
#   --quick    small sizes, to try the suite out; its report goes to
#              build-bench/bench-results/ and leaves bench/ alone
#   --profile  afterwards, explain the results: CPU time per hop, system calls
#              and instruction counts (strace, callgrind) of Zorvane's client
#              mode against the stunnel client, written to bench/PROFILE.md
#
# It installs what it needs, builds a release build in build-bench/ and the
# load generator beside it, then runs everything on loopback. The program's
# fixed ports (8765, 5038, 8443) must be free; as root it runs inside a private
# network namespace, where they always are and nothing else is disturbed.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
cd "$top"

quick=no
profile=no
suite_args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) quick=yes; suite_args+=(--quick) ;;
    --profile) profile=yes ;;
    --only) suite_args+=(--only "$2"); shift ;;
    *) echo "usage: bash bench/run.sh [--quick] [--profile] [--only LIST]" >&2; exit 2 ;;
  esac
  shift
done

bash scripts/install-deps.sh --bench

build=build-bench
bash scripts/configure.sh "$build" release
cmake --build "$build" -j2
cmake -S bench -B "$build/bench-tools" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build/bench-tools" -j2

results="$build/bench-results"
mkdir -p "$results"
raw="$results/results.json"
suite=(python3 -B bench/suite.py --build "$build" --tools "$build/bench-tools" --out "$raw" "${suite_args[@]}")

# On loopback only, and inside a network namespace of our own where we may
# make one: there the fixed ports are free whatever else runs on the machine.
isolated() {
  if [ "$(id -u)" -eq 0 ] && unshare --net true 2>/dev/null; then
    unshare --net -- bash -c 'ip link set lo up && ZORVANE_BENCH_NETNS=1 exec "$@"' isolated "$@"
  else
    "$@"
  fi
}

if [ "$quick" = yes ]; then
  out_dir="$results"
else
  out_dir=bench
fi

status=0
isolated "${suite[@]}" || status=$?
[ -s "$raw" ] || exit "${status:-1}"
if [ "$status" -ne 0 ] && [ "$out_dir" = bench ]; then
  echo "the suite failed: its report goes to $results, leaving bench/ as it was" >&2
  out_dir="$results"
fi
python3 -B bench/report.py "$raw" "$out_dir/BENCHMARKS.md" "$out_dir/benchmarks.png"
echo "results: $out_dir/BENCHMARKS.md and $out_dir/benchmarks.png (raw samples: $raw)"

if [ "$profile" = yes ]; then
  profile_args=(--build "$build" --tools "$build/bench-tools" --out "$out_dir/PROFILE.md")
  [ "$quick" = yes ] && profile_args+=(--quick)
  isolated python3 -B bench/profile.py "${profile_args[@]}" || status=$?
  echo "profile: $out_dir/PROFILE.md"
fi
exit "$status"
