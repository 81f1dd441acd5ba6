#!/usr/bin/env bash
# Builds and runs every benchmark; each prints its ratio against a baseline measured in the same run.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
BUILD_DIR=${BUILD_DIR:-build-bench} BUILD_TYPE=Release bash scripts/build.sh -DCORVANE_TESTS=OFF
for b in build-bench/bench/bench_*; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b" --benchmark_min_time=0.2 "$@"
done
echo "== command line (hyperfine)"
bash bench/cli.sh build-bench
