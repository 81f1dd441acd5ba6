#!/usr/bin/env bash
# Builds the libraries, executables and tests (no benchmarks) with AddressSanitizer and
# UndefinedBehaviorSanitizer into build-asan/ (or $ASAN_BUILD_DIR) and runs every test
# there but the bridge's Node tests and the product artifacts' check (see
# NOT_UNDER_ASAN). Any sanitizer report fails the test it came from.
set -euo pipefail
cd "$(dirname "$0")/.."
OUT=${ASAN_BUILD_DIR:-build-asan}
SAN="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
# UBSan's check records hold millions of pointers, each a relocation: packed, they take
# a quarter less disk in every test program and less work at every start of one.
LINK="$SAN -Wl,-z,pack-relative-relocs"
# -O1: quicker to build than -O2 and keeps ASan's stacks readable.
BUILD_DIR=$OUT BUILD_TYPE=Debug bash scripts/build.sh -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" \
  -DCMAKE_C_FLAGS_DEBUG="-O1 -g" -DCORVANE_BENCH=OFF \
  -DCMAKE_CXX_FLAGS="$SAN" -DCMAKE_C_FLAGS="$SAN" \
  -DCMAKE_EXE_LINKER_FLAGS="$LINK" -DCMAKE_SHARED_LINKER_FLAGS="$LINK"

# Children the tests start (corvane-host, fake-claude) inherit these and fail the same way.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:detect_stack_use_after_return=0:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$(pwd)/scripts/lsan.supp}
# Node loads the bridge module into a process that is not built with the
# sanitizers, and the ASan runtime must come first in a process; the bridge's
# C++ runs here through its unit tests, its Node tests in the plain build. The
# product artifacts (and their package) are checked in the plain build too.
NOT_UNDER_ASAN='^(BridgeNode[.].*|ProductArtifacts)$'
status=0
bash scripts/ctest.sh "$OUT" 900 -E "$NOT_UNDER_ASAN" ${ASAN_CTEST_ARGS:-} || status=1
exit $status
