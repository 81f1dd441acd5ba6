#!/usr/bin/env bash
# Builds the libFuzzer targets (each registered beside the code it reads with
# corvane_add_fuzzer) with clang into build-fuzz/ and runs every one the build
# has, side by side, each for its time from its seed corpus in the repository.
# Exits non-zero when a fuzzer finds a crash, a leak or a hang, or when there is none.
# FUZZ_SECONDS bounds every run (a quick check of this script).
set -euo pipefail
cd "$(dirname "$0")/.."
OUT=${FUZZ_BUILD_DIR:-build-fuzz}
CXX_FOR_FUZZ=${FUZZ_CXX:-$(command -v clang++-14 || command -v clang++)}
CC_FOR_FUZZ=${FUZZ_CC:-$(command -v clang-14 || command -v clang)}
# -O1: quick to build and keeps the reports' stacks readable; -g1 keeps their file:line.
BUILD_DIR=$OUT BUILD_TYPE=Debug BUILD_TARGETS=corvane_fuzzers bash scripts/build.sh \
  -DCMAKE_CXX_COMPILER="$CXX_FOR_FUZZ" -DCMAKE_C_COMPILER="$CC_FOR_FUZZ" \
  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DCMAKE_C_FLAGS_DEBUG="-O1 -g1" \
  -DCORVANE_TESTS=OFF -DCORVANE_BENCH=OFF -DCORVANE_FUZZ=ON -DCORVANE_FUZZ_MAX_SECONDS="${FUZZ_SECONDS:-0}"

# As many runs at once as the cores and the memory allow (each may take its 2 GB
# -rss_limit_mb): the stage takes about the longest run, not the sum.
source scripts/jobs.sh
cd "$OUT"
ctest --no-tests=error --output-on-failure -L '^fuzz$' -j"$(MEM_PER_JOB_MB=2048 build_jobs "fuzz runs")"
