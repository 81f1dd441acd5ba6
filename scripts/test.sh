#!/usr/bin/env bash
# Sets up the machine, builds everything and runs every test. Exits non-zero on any failure,
# and when a suite did not run: here a suite that would skip itself for a missing
# prerequisite (root, a network namespace, a peer CLI, Chromium, the X server tools) fails
# with the reason (CORVANE_REQUIRE_PREREQUISITES), and a run of no test fails.
set -euo pipefail
cd "$(dirname "$0")/.."
# Free space, in MiB, on the file system of the builds and of the temporary files.
free_mib() { df -Pm "$1" 2>/dev/null | awk 'NR == 2 { print $4 }'; }
least_free() {
  local a b
  a=$(free_mib .)
  b=$(free_mib "${TMPDIR:-/tmp}")
  echo $((a < b ? a : b))
}
# The builds and the test runs need about 25 GB; a full disk fails compilers and
# tests in ways that look like faults, so say it where it matters.
if [ "$(least_free)" -lt 30720 ]; then
  echo "warning: only $(least_free) MiB free for the builds and temporary files; the whole run needs about 25 GB" >&2
fi
# "1m 05s" for a number of seconds.
took() { printf '%dm %02ds' $(($1 / 60)) $(($1 % 60)); }
started=$SECONDS
bash scripts/setup.sh
# The product builds with warnings as errors here.
WERROR=1 bash scripts/build.sh
set_up_and_built="set-up and build: $(took $((SECONDS - started)))"
BUILD_DIR=${BUILD_DIR:-build}
export CORVANE_REQUIRE_PREREQUISITES=1
# Each stage's verdict and time, and every test that failed, is repeated at the very end.
export CTEST_REPORT=$(mktemp)
trap 'rm -f "$CTEST_REPORT"' EXIT
status=0
verdicts=("$set_up_and_built")
stage() {
  local name=$1 begun=$SECONDS
  shift
  if "$@"; then
    verdicts+=("$name: passed ($(took $((SECONDS - begun))))")
  else
    local left
    left=$(least_free)
    if [ "$left" -lt 1024 ]; then
      verdicts+=("$name: FAILED after $(took $((SECONDS - begun))) (the disk was full: $left MiB free after it)")
    else
      verdicts+=("$name: FAILED after $(took $((SECONDS - begun)))")
    fi
    status=1
  fi
}
stage "tests" bash scripts/ctest.sh "$BUILD_DIR" 600
stage "fuzzers" bash scripts/fuzz.sh
# The same tests again under AddressSanitizer + UndefinedBehaviorSanitizer (build-asan/):
# memory errors, leaks and the compiler's coroutine miscompilations show up as failures.
stage "tests under ASan + UBSan" bash scripts/sanitize.sh
# The threaded suites under ThreadSanitizer (build-tsan/).
stage "suites under TSan" bash scripts/tsan.sh
echo
echo "== test command summary"
printf '%s\n' "${verdicts[@]}"
echo "the whole test command: $(took $((SECONDS - started)))"
cat "$CTEST_REPORT"
# Quarantined tests run, but their failures do not fail the run: each waits for its mend.
if grep -Evq '^[[:space:]]*(#|$)' scripts/quarantine.txt; then
  echo "quarantined (a failure of these does not fail the run), from scripts/quarantine.txt:"
  grep -Ev '^[[:space:]]*(#|$)' scripts/quarantine.txt | sed 's/^/  /'
else
  echo "quarantined: none (scripts/quarantine.txt is empty)"
fi
exit $status
