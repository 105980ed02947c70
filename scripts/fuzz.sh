#!/usr/bin/env bash
# Runs every libFuzzer target for a bounded time (default 120 s each), starting
# from its corpus in tests/fuzz/corpus/<name>. New interesting inputs are written
# to build-fuzz/new-corpus/<name>; crashes to build-fuzz/crashes/. Not part of the
# test command: CI replays the committed corpus instead.
#   scripts/fuzz.sh [SECONDS] [TARGET...]
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
cd "$top"
seconds="${1:-120}"; shift || true
bash scripts/install-deps.sh --fuzz
export CCACHE_NOHASHDIR=true CCACHE_BASEDIR="$top"
cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1" \
  -DCMAKE_CXX_COMPILER=clang++ -DZORVANE_FUZZ=ON -DZORVANE_WINDOW=OFF >/dev/null
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for f in tests/fuzz/*_fuzz.cpp; do n=$(basename "$f" _fuzz.cpp); targets+=("$n"); done
fi
mkdir -p build-fuzz/crashes
for t in "${targets[@]}"; do
  cmake --build build-fuzz --target "${t}_fuzzer" -j2
  mkdir -p "build-fuzz/new-corpus/$t"
  echo "== $t for ${seconds}s"
  build-fuzz/tests/fuzz/"${t}_fuzzer" -max_total_time="$seconds" -max_len=70000 \
    -artifact_prefix=build-fuzz/crashes/"$t"- "build-fuzz/new-corpus/$t" "tests/fuzz/corpus/$t"
done
