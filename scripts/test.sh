#!/usr/bin/env bash
# The test command: installs what the tests need, builds the test build
# (AddressSanitizer + UndefinedBehaviorSanitizer) and runs every test with CTest,
# then checks the Debian packages, and runs the integration tests once more
# under ThreadSanitizer.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
cd "$top"

bash scripts/install-deps.sh --test
# npm ci starts by deleting node_modules: run it only when the lock file is not
# the one the present node_modules was installed from.
lock_stamp=tests/browser/node_modules/.installed-from-lock
if [ -f tests/browser/package-lock.json ] &&
   ! cmp -s tests/browser/package-lock.json "$lock_stamp" 2>/dev/null; then
  (cd tests/browser && npm ci --no-audit --no-fund --loglevel=error)
  cp tests/browser/package-lock.json "$lock_stamp"
fi

build="${ZORVANE_TEST_BUILD:-build-test}"
bash scripts/configure.sh "$build" test
cmake --build "$build" -j2

(cd "$build" && ctest --output-on-failure -j2)

# The Debian packages, from a release build of their own (cheap after any
# other release build, through ccache): what they hold, and lintian's
# verdict. ZORVANE_TEST_PACKAGES=0 skips it.
if [ "${ZORVANE_TEST_PACKAGES:-1}" != 0 ]; then
  bash scripts/package.sh
  bash tests/package/check_packages.sh dist "$build"
fi

# Data races: the integration tests again, built with ThreadSanitizer in a
# tree of their own (the sanitizers cannot share one). ZORVANE_TEST_TSAN=0 skips it.
if [ "${ZORVANE_TEST_TSAN:-1}" != 0 ]; then
  bash scripts/configure.sh build-tsan tsan -DZORVANE_WINDOW=OFF
  cmake --build build-tsan -j2 --target integration_tests
  # The relays and the app run as child processes that tests end with a
  # signal, so a race they report would not show in any exit status: every
  # report goes to a file here, and any file fails the stage.
  races="$PWD/build-tsan/race-reports"
  rm -rf "$races" && mkdir -p "$races"
  (cd build-tsan && TSAN_OPTIONS="log_path=$races/race ${TSAN_OPTIONS:-}" ctest -L integration --output-on-failure -j2)
  if [ -n "$(ls -A "$races")" ]; then
    echo "ThreadSanitizer reported races (in $races):" >&2
    head -n 40 "$races"/* >&2
    exit 1
  fi
fi
