#!/usr/bin/env bash
# ThreadSanitizer run of the suites where work hops between threads: the base kit
# (clock, waiter), the async kit, processes, sessions, the daemon, the hub, hub links
# and the desktop store. Builds those targets into build-tsan/ (or $TSAN_BUILD_DIR), with
# line tables only (-g1: the reports keep their file:line; see sanitize.sh).
# Part of scripts/test.sh. Reports TSan cannot judge, or known ones not mended yet,
# are listed with the reason for each in scripts/tsan.supp.
set -euo pipefail
cd "$(dirname "$0")/.."
OUT=${TSAN_BUILD_DIR:-build-tsan}
SAN="-fsanitize=thread -fno-omit-frame-pointer"
TARGETS=(base_tests async_tests process_tests session_tests daemon_tests hub_tests link_tests desktop_storage_tests)
BUILD_DIR=$OUT BUILD_TYPE=Debug BUILD_TARGETS="${TARGETS[*]}" bash scripts/build.sh \
  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DCMAKE_C_FLAGS_DEBUG="-O1 -g1" -DCORVANE_BENCH=OFF \
  -DCMAKE_CXX_FLAGS="$SAN" -DCMAKE_C_FLAGS="$SAN" -DCMAKE_EXE_LINKER_FLAGS="$SAN"
# Tests TSan cannot run, with the reason; they run in the plain and ASan passes.
declare -A EXCLUDE=(
  # Forks a copy of the multi-threaded test process that then starts a thread, as the
  # daemon's forked helpers do; TSan refuses threads after such a fork ("not supported").
  [process_tests]="-Process.ChildThatDiesWithItsParentEndsWhenTheParentIsKilled"
)
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=0 second_deadlock_stack=1} suppressions=$(pwd)/scripts/tsan.supp"
ROOT=$PWD
status=0
for t in "${TARGETS[@]}"; do
  bin=$(find "$OUT" -type f -name "$t" -perm -u+x | head -1)
  if [ -z "$bin" ]; then
    echo "tsan $t: FAILED (not built)"
    status=1
    continue
  fi
  bin=$ROOT/$bin
  echo "== tsan $t"
  # TSan exits 66 when it reported anything; a run of no test is a failure too.
  log=$(mktemp)
  if ! (cd "$(dirname "$bin")" && CORVANE_BUILD_DIR="$ROOT/$OUT" CORVANE_SOURCE_DIR="$ROOT" \
        timeout 900 "$bin" --gtest_brief=1 ${EXCLUDE[$t]:+--gtest_filter=${EXCLUDE[$t]}} ${TSAN_GTEST_ARGS:-}) >"$log" 2>&1; then
    cat "$log"
    echo "tsan $t: FAILED"
    status=1
  elif ! grep -Eq '^\[  PASSED  \] [1-9][0-9]* test' "$log"; then
    cat "$log"
    echo "tsan $t: FAILED (ran no test)"
    status=1
  else
    grep -E '^\[  (PASSED|SKIPPED) ' "$log" || true
  fi
  rm -f "$log"
done
exit $status
