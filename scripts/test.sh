#!/usr/bin/env bash
# Sets up the machine, builds everything and runs every test. Exits non-zero on any failure,
# and when a suite did not run: here a suite that would skip itself for a missing
# prerequisite (root, a network namespace, a peer CLI, Chromium, the X server tools) fails
# with the reason (CORVANE_REQUIRE_PREREQUISITES), and a run of no test fails.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
BUILD_DIR=${BUILD_DIR:-build}
export CORVANE_REQUIRE_PREREQUISITES=1
status=0
(cd "$BUILD_DIR" && ctest --no-tests=error --output-on-failure -j"${JOBS:-$(nproc)}" --timeout 600) || status=1
if [ -x scripts/fuzz.sh ]; then
  bash scripts/fuzz.sh || status=1
fi
# The same tests again under AddressSanitizer + UndefinedBehaviorSanitizer (build-asan/):
# memory errors, leaks and the compiler's coroutine miscompilations show up as failures.
bash scripts/sanitize.sh || status=1
# The threaded suites under ThreadSanitizer (build-tsan/).
bash scripts/tsan.sh || status=1
exit $status
