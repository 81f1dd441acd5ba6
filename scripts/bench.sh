#!/usr/bin/env bash
# Builds and runs every benchmark; each prints its ratio against a baseline measured in the same run.
# One benchmark that fails is reported and the rest still run; the script then exits non-zero.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
OUT=${BUILD_DIR:-build-bench}
# The benchmarks build the test variants they drive (corvane-host-test with the scripted
# desktop, corvane_bridge_test.node with the hooks) beside the product artifacts.
BUILD_DIR=$OUT BUILD_TYPE=Release bash scripts/build.sh -DCORVANE_TESTS=OFF
export CORVANE_BUILD_DIR=$PWD/$OUT
# Benchmarks that reach a display get their own Xvfb when there is none.
xvfb=
if [ -z "${DISPLAY:-}" ] && command -v Xvfb >/dev/null; then
  for n in $(seq 90 130); do
    [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] && continue
    Xvfb ":$n" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
    xvfb=$!
    for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X$n" ] && break; sleep 0.1; done
    export DISPLAY=":$n"
    break
  done
fi
trap '[ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null; true' EXIT
# Everything the runs print is kept whole in RAW; the table at the end gathers their SUMMARY rows.
RAW=${BENCH_RAW:-$OUT/bench-raw.txt}
exec 3>&1 4>&2
exec > >(tee "$RAW") 2>&1
TEE_PID=$!
status=0
run() {
  local name=$1
  shift
  echo "== $name"
  if ! "$@"; then
    echo "$name: FAILED"
    status=1
  fi
}
for b in "$OUT"/bench/bench_*; do
  [ -x "$b" ] || continue
  case "$b" in *.node) continue ;; esac
  run "$(basename "$b")" "$b" --benchmark_min_time=0.2 "$@"
done
run "command line (hyperfine)" bash bench/cli.sh "$OUT"
if [ -f "$OUT/bridge/corvane_bridge.node" ]; then
  run "bridge calls (node)" node bench/bridge_calls.mjs "$OUT/bridge/corvane_bridge.node" "$OUT/bench/bench_bridge_echo.node"
  # The forwarder logs its losses on stdout: the table only.
  run "bridge events (node)" bash -c 'node bench/bridge_events.mjs "$1" | grep -v "\[warning\]"' _ "$OUT/bridge/corvane_bridge_test.node"
fi
# The daemon's executable, and the computer-use helper that ships beside it.
for exe in corvane-host corvane-computer; do
  host=$OUT/corvane_host/$exe
  [ -x "$host" ] || continue
  stripped=$(mktemp)
  strip -o "$stripped" "$host"
  printf 'SUMMARY\tRelease %s size\t%s KiB (%s KiB stripped)\t-\t-\tsay what takes the room\t-\n' \
    "$exe" "$(($(stat -c %s "$host") / 1024))" "$(($(stat -c %s "$stripped") / 1024))"
  rm -f "$stripped"
done

exec 1>&3 2>&4 3>&- 4>&-
wait "$TEE_PID" 2>/dev/null || true
TABLE=${RAW%.txt}-summary.txt
{
  printf 'measure\tours\tbaseline\tratio\tgoal\tmet\n'
  grep '^SUMMARY' "$RAW" | cut -f2- || true
} | column -t -s $'\t' > "$TABLE"
echo
echo "== summary (raw output: $RAW)"
cat "$TABLE"
exit $status
