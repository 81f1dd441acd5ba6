#!/usr/bin/env bash
# ThreadSanitizer run of the tests where coroutines hop between threads: the base kit
# (clock, waiter), the async kit, processes and sessions. Builds into build-tsan/ (or
# $TSAN_BUILD_DIR). Not part of scripts/test.sh: a slow, by-hand check.
# Reports TSan cannot judge are listed, with the reason, in scripts/tsan.supp.
set -euo pipefail
cd "$(dirname "$0")/.."
OUT=${TSAN_BUILD_DIR:-build-tsan}
SAN="-fsanitize=thread -fno-omit-frame-pointer"
TARGETS=(base_tests async_tests process_tests session_tests)
if [ ! -f "$OUT/build.ninja" ]; then
  cmake -S . -B "$OUT" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" \
    -DCMAKE_C_FLAGS_DEBUG="-O1 -g" -DCORVANE_BENCH=OFF \
    -DCMAKE_CXX_FLAGS="$SAN" -DCMAKE_C_FLAGS="$SAN" -DCMAKE_EXE_LINKER_FLAGS="$SAN"
fi
cmake --build "$OUT" --target "${TARGETS[@]}" -- -j"${JOBS:-$(nproc)}"
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=0 second_deadlock_stack=1} suppressions=$(pwd)/scripts/tsan.supp"
ROOT=$PWD
status=0
for t in "${TARGETS[@]}"; do
  bin=$ROOT/$(find "$OUT" -type f -name "$t" -perm -u+x | head -1)
  echo "== tsan $t"
  # TSan exits 66 when it reported anything.
  if ! (cd "$(dirname "$bin")" && CORVANE_BUILD_DIR="$ROOT/$OUT" CORVANE_SOURCE_DIR="$ROOT" \
        timeout 900 "$bin" --gtest_brief=1 ${TSAN_GTEST_ARGS:-}); then
    echo "tsan $t: FAILED"
    status=1
  fi
done
exit $status
