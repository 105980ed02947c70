#!/usr/bin/env bash
# The test command: installs what the tests need, builds the test build
# (AddressSanitizer + UndefinedBehaviorSanitizer) and runs every test with CTest.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
cd "$top"

bash scripts/install-deps.sh --test
if [ -f tests/browser/package-lock.json ]; then
  (cd tests/browser && npm ci --no-audit --no-fund --loglevel=error)
fi

build="${ZORVANE_TEST_BUILD:-build-test}"
bash scripts/configure.sh "$build" test
cmake --build "$build" -j2

cd "$build"
ctest --output-on-failure -j2
