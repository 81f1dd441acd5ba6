#!/usr/bin/env bash
# Sets up the machine, builds everything and runs every test. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
BUILD_DIR=${BUILD_DIR:-build}
status=0
(cd "$BUILD_DIR" && ctest --output-on-failure -j"${JOBS:-$(nproc)}" --timeout 600) || status=1
if [ -x scripts/fuzz.sh ]; then
  bash scripts/fuzz.sh || status=1
fi
# The same tests again under AddressSanitizer + UndefinedBehaviorSanitizer (build-asan/):
# memory errors, leaks and the compiler's coroutine miscompilations show up as failures.
bash scripts/sanitize.sh || status=1
exit $status
