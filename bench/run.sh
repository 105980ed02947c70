#!/usr/bin/env bash
# Measures how fast Zorvane's client mode carries ADB through the relay, against
# baselines (direct, socat, a stunnel pair, websockify in the relay's place, and
# adb over ssh between two machines in network namespaces), and
# how quickly server mode follows devices as they come and go, and how much
# the deployed relay (zorvane-relay) holds and carries; writes
# bench/BENCHMARKS.md and bench/benchmarks.png.
#
# Usage: bash bench/run.sh [--quick] [--profile] [--only LIST] [--before COMMIT|none] [--hangup-after S]
#   --quick    small sizes, to try the suite out; its report goes to
#              build-bench/bench-results/ and leaves bench/ alone
#   --profile  afterwards, explain the results: CPU time per hop, system calls
#              and instruction counts (strace, callgrind) of Zorvane's client
#              mode against the stunnel client, and of the --before build,
#              written to bench/PROFILE.md
#   --only     a comma-separated subset of the sections:
#              bulk,setup,adb,pingpong,many,hangup,wan,two-machines,idle,hotplug,relay
#   --before   also build COMMIT's app and relay (from a temporary git
#              worktree, into build-bench/before-COMMIT) and run the sections
#              an older build can run against them, with the same load tools;
#              the report shows before and after side by side. A full run
#              compares with $before_default unless told otherwise (none: no
#              comparison); a quick run only when asked.
#   --hangup-after  seconds the app lets a tunnel live on after its local
#              client closed while the relay stays silent (default 10)
#
# It installs what it needs, builds a release build in build-bench/ and the
# load generator beside it, then runs everything on loopback. The program's
# fixed ports (8765, 5038, 8443) must be free; as root it runs inside a private
# network namespace, where they always are and nothing else is disturbed.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
cd "$top"

# The last commit with threads per connection, before runs got one event loop
# each: the published before/after compares with it.
before_default=0cc0bd6
# What a build without the fake device can run.
before_sections=bulk,setup,adb,pingpong,many,hangup,idle

usage="usage: bash bench/run.sh [--quick] [--profile] [--only LIST] [--before COMMIT|none] [--hangup-after S]"
quick=no
profile=no
only=
before=
suite_args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) quick=yes; suite_args+=(--quick) ;;
    --profile) profile=yes ;;
    --only) only="$2"; shift ;;
    --before) before="$2"; shift ;;
    --hangup-after) suite_args+=(--hangup-after "$2"); shift ;;
    *) echo "$usage" >&2; exit 2 ;;
  esac
  shift
done
if [ -z "$before" ] && [ "$quick" = no ]; then before="$before_default"; fi
[ "$before" = none ] && before=

bash scripts/install-deps.sh --bench

build=build-bench
bash scripts/configure.sh "$build" release
cmake --build "$build" -j2
cmake -S bench -B "$build/bench-tools" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build/bench-tools" -j2

# COMMIT's app and relay, built from a worktree of their own that lives only
# as long as the build: the build directory keeps what later runs reuse (and
# ccache the rest, the worktree coming back at the same path).
build_before() {
  local commit="$1" src
  src="${TMPDIR:-/tmp}/zorvane-before-$commit"
  before_build="$top/$build/before-$commit"
  git worktree remove --force "$src" 2>/dev/null || { rm -rf "$src"; git worktree prune; }
  git worktree add --detach "$src" "$commit" >/dev/null
  trap "git -C '$top' worktree remove --force '$src'" EXIT
  bash "$src/scripts/configure.sh" "$before_build" release
  # The relay's target was zorvane_relay before it became zorvane-relay.
  local relay_target=zorvane-relay
  local targets
  targets="$(cmake --build "$before_build" --target help)"
  [[ "$targets" == *"zorvane-relay:"* ]] || relay_target=zorvane_relay
  cmake --build "$before_build" -j2 --target zorvane "$relay_target"
  git worktree remove --force "$src"
  trap - EXIT
}

# The sections of LIST (all when empty) that an older build can run.
sections_for_before() {
  local want=",${1:-$before_sections},"
  local out=() s
  for s in ${before_sections//,/ }; do
    if [[ "$want" == *",$s,"* ]]; then out+=("$s"); fi
  done
  local IFS=,
  echo "${out[*]}"
}

results="$build/bench-results"
mkdir -p "$results"
raw="$results/results.json"
raw_before="$results/results-before.json"
rm -f "$raw_before"
suite=(python3 -B bench/suite.py --build "$build" --tools "$build/bench-tools" --out "$raw" "${suite_args[@]}")
[ -n "$only" ] && suite+=(--only "$only")
if [ -n "$before" ]; then
  before="$(git rev-parse --short "$before^{commit}")"
  build_before "$before"
  before_only="$(sections_for_before "$only")"
fi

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
report_args=()
if [ -n "$before" ] && [ -n "$before_only" ]; then
  # The older build first, with the same options and the same load tools.
  isolated python3 -B bench/suite.py --build "$before_build" --tools "$build/bench-tools" --out "$raw_before" \
    --commit "$before" --only "$before_only" "${suite_args[@]}" || status=$?
  [ -s "$raw_before" ] && report_args+=(--before "$raw_before")
fi
isolated "${suite[@]}" || status=$?
[ -s "$raw" ] || exit "${status:-1}"
if [ "$status" -ne 0 ] && [ "$out_dir" = bench ]; then
  echo "the suite failed: its report goes to $results, leaving bench/ as it was" >&2
  out_dir="$results"
fi
python3 -B bench/report.py "$raw" "$out_dir/BENCHMARKS.md" "$out_dir/benchmarks.png" "${report_args[@]}"
echo "results: $out_dir/BENCHMARKS.md and $out_dir/benchmarks.png (raw samples: $raw${report_args:+ and $raw_before})"

if [ "$profile" = yes ]; then
  profile_args=(--build "$build" --tools "$build/bench-tools" --out "$out_dir/PROFILE.md")
  [ "$quick" = yes ] && profile_args+=(--quick)
  [ -n "$before" ] && profile_args+=(--before-build "$before_build" --before-commit "$before")
  isolated python3 -B bench/profile.py "${profile_args[@]}" || status=$?
  echo "profile: $out_dir/PROFILE.md"
fi
exit "$status"
