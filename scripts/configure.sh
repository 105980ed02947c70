#!/usr/bin/env bash
# Configures a build tree. Usage: scripts/configure.sh DIR [release|test|tsan] [extra cmake args...]
#   release: optimised, no tests (what the run command builds)
#   test:    AddressSanitizer + UndefinedBehaviorSanitizer, tests on (what the test command builds)
#   tsan:    ThreadSanitizer, tests on
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
dir="$1"; kind="${2:-test}"; shift; [ $# -gt 0 ] && shift
export CCACHE_NOHASHDIR=true CCACHE_BASEDIR="$top"
case "$kind" in
  release) args=(-DCMAKE_BUILD_TYPE=Release -DZORVANE_TESTS=OFF) ;;
  test)    args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1" -DZORVANE_SANITIZE=ON) ;;
  tsan)    args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1" -DZORVANE_TSAN=ON) ;;
  *) echo "unknown build kind: $kind" >&2; exit 2 ;;
esac
cmake -S "$top" -B "$dir" -G Ninja "${args[@]}" "$@" >/dev/null
