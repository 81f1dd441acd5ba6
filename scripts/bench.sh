#!/usr/bin/env bash
# Builds and runs every benchmark; each prints its ratio against a baseline measured in the same run.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
# The bridge module keeps its test hooks here: the events benchmark drives the core through one.
BUILD_DIR=${BUILD_DIR:-build-bench} BUILD_TYPE=Release bash scripts/build.sh -DCORVANE_TESTS=OFF -DCORVANE_BRIDGE_TEST_HOOKS=ON
# Everything the runs print is kept whole in RAW; the table at the end gathers their SUMMARY rows.
RAW=${BENCH_RAW:-build-bench/bench-raw.txt}
exec 3>&1 4>&2
exec > >(tee "$RAW") 2>&1
TEE_PID=$!
for b in build-bench/bench/bench_*; do
  [ -x "$b" ] || continue
  case "$b" in *.node) continue ;; esac
  echo "== $(basename "$b")"
  "$b" --benchmark_min_time=0.2 "$@"
done
echo "== command line (hyperfine)"
bash bench/cli.sh build-bench
if [ -f build-bench/bridge/corvane_bridge.node ]; then
  echo "== bridge calls (node)"
  node bench/bridge_calls.mjs build-bench/bridge/corvane_bridge.node build-bench/bench/bench_bridge_echo.node
  echo "== bridge events (node)"
  # The forwarder logs its losses on stdout: the table only.
  node bench/bridge_events.mjs build-bench/bridge/corvane_bridge.node | grep -v "\[warning\]"
fi
host=build-bench/host/corvane-host
if [ -x "$host" ]; then
  stripped=$(mktemp)
  strip -o "$stripped" "$host"
  printf 'SUMMARY\tRelease corvane-host size\t%s KiB (%s KiB stripped)\t-\t-\tsay what takes the room\t-\n' \
    "$(($(stat -c %s "$host") / 1024))" "$(($(stat -c %s "$stripped") / 1024))"
  rm -f "$stripped"
fi

exec 1>&3 2>&4 3>&- 4>&-
wait "$TEE_PID" 2>/dev/null || true
TABLE=${RAW%.txt}-summary.txt
{
  printf 'measure\tours\tbaseline\tratio\tgoal\tmet\n'
  grep '^SUMMARY' "$RAW" | cut -f2-
} | column -t -s $'\t' > "$TABLE"
echo
echo "== summary (raw output: $RAW)"
cat "$TABLE"
