#!/usr/bin/env bash
# Builds the executables and tests (no benchmarks, no Node modules) with AddressSanitizer and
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
# -O1: quicker to build than -O2 and keeps ASan's stacks readable. -g1: line tables keep
# every report's file:line; without the types and variables the hub's suite builds in a
# quarter less time, its units take a sixth less memory (0.39 GB on average, the hub
# server 2.5 GB instead of 3.3) and its program links in 4 s instead of 9.
# Only the programs (corvane_programs): the Node modules are tested in the plain build.
# Few units take over 1 GB here, so the memory free allows a job per 1.5 GB.
export MEM_PER_JOB_MB=${MEM_PER_JOB_MB:-1536}
BUILD_DIR=$OUT BUILD_TYPE=Debug BUILD_TARGETS=corvane_programs bash scripts/build.sh \
  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DCMAKE_C_FLAGS_DEBUG="-O1 -g1" -DCORVANE_BENCH=OFF \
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
# The token-memory tests scan every readable mapping of their process for copies of a
# secret; under ASan that includes its shadow and its quarantine of freed blocks (terabytes
# of address space), so the scan neither ends in its minute nor means what it means in the
# product. They run in the plain build, as the product is built. So does the upload's
# memory bound: ASan keeps freed blocks in quarantine, so the peak resident size it
# measures says nothing there (the test would only skip itself). The same holds for the
# daemon giving back what a client that never read had held, and for what a stored
# session costs (ASan's redzones and shadow double it).
NOT_UNDER_ASAN='^(BridgeNode[.].*|ProductArtifacts|TokenMemory[.].*|StorageTest[.]LargeUploadStreamsWithinAMemoryBound|SessionE2E[.]AClientThatNeverReadsIsClosedAndWhatItHeldIsGivenBack|DaemonManySessions[.]AStoredSessionCostsAboutWhatItsRecordCosts)$'
# ctest starts the tests it knows to be long first, but a fresh folder knows no test's
# time and starts them in the order declared, so a long one may start last and end the
# run alone. The plain run's times (ASan's are in proportion) order a first run here.
plain_costs=${BUILD_DIR:-build}/Testing/Temporary/CTestCostData.txt
costs=$OUT/Testing/Temporary/CTestCostData.txt
if [ -s "$plain_costs" ] && [ ! -s "$costs" ]; then
  mkdir -p "$(dirname "$costs")"
  sed '/^---$/q' "$plain_costs" >"$costs"
fi
status=0
bash scripts/ctest.sh "$OUT" 900 -E "$NOT_UNDER_ASAN" ${ASAN_CTEST_ARGS:-} || status=1
exit $status
