#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (outside the main build) into build-fuzz/ and runs
# each for a bounded time from the seed corpus in the repository. Exits non-zero on a crash.
set -euo pipefail
cd "$(dirname "$0")/.."
OUT=${FUZZ_BUILD_DIR:-build-fuzz}
SECONDS_PER_TARGET=${FUZZ_SECONDS:-40}
# The daemon's WebSocket frame reader is small; it needs less time to cover.
SECONDS_WS=${FUZZ_WS_SECONDS:-30}
CXX=${FUZZ_CXX:-$(command -v clang++-14 || command -v clang++)}
LAUNCHER=$(command -v ccache || true)
source scripts/jobs.sh
JOBS=$(build_jobs)

FLAGS=(-std=c++20 -O1 -g -I. -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize-recover=undefined)
LIB_SOURCES=(
  base/json/error.cpp base/json/text_reader.cpp base/json/write.cpp base/json/depth.cpp
  base/error.cpp base/base64.cpp base/crypto.cpp base/utf8.cpp
  tavik/protocol/protocol.cpp tavik/protocol/split.cpp
  tavik/daemon/ws_frame.cpp
  desktop-core/kernel/error.cpp desktop-core/kernel/caller_context.cpp desktop-core/kernel/options.cpp desktop-core/kernel/model/conversation.cpp
  desktop-core/messages/search_text.cpp desktop-core/messages/preview.cpp
  desktop-core/sync/sse_decoder.cpp desktop-core/sync/turn_event.cpp
)
LIBS=(-lfmt -lcrypto)

mkdir -p "$OUT/obj"
objs=()
pids=()
for src in "${LIB_SOURCES[@]}"; do
  obj="$OUT/obj/$(echo "$src" | tr / _).o"
  objs+=("$obj")
  if [ ! -f "$obj" ] || [ "$src" -nt "$obj" ] || [ -n "$(find base/json tavik/protocol tavik/daemon base desktop-core/kernel desktop-core/kernel/model desktop-core/messages desktop-core/sync -maxdepth 1 -name '*.h' -newer "$obj" 2>/dev/null | head -1)" ]; then
    $LAUNCHER "$CXX" "${FLAGS[@]}" -fsanitize=fuzzer-no-link -c "$src" -o "$obj" &
    pids+=($!)
    if [ "${#pids[@]}" -ge "$JOBS" ]; then wait "${pids[0]}"; pids=("${pids[@]:1}"); fi
  fi
done
for p in "${pids[@]}"; do wait "$p"; done

# Built one after the other (the compiler cache makes that quick), then run side by side:
# the whole stage takes the longest run, not the sum.
names=()
for target in tavik/protocol/fuzz/fuzz_*.cpp tavik/daemon/fuzz/fuzz_*.cpp desktop-core/fuzz/fuzz_*.cpp desktop-core/sync/fuzz/fuzz_*.cpp; do
  name=$(basename "$target" .cpp)
  $LAUNCHER "$CXX" "${FLAGS[@]}" -fsanitize=fuzzer "$target" "${objs[@]}" "${LIBS[@]}" -o "$OUT/$name"
  names+=("$name:$(dirname "$target")/corpus")
done
declare -A runs
for entry in "${names[@]}"; do
  name=${entry%%:*} seeds=${entry#*:}
  secs=$SECONDS_PER_TARGET
  [ "$name" = fuzz_ws_frame ] && secs=$SECONDS_WS
  [ "$name" = fuzz_readers ] && secs=${FUZZ_DESKTOP_SECONDS:-20}
  [ "$name" = fuzz_strip_markup ] && secs=${FUZZ_MARKUP_SECONDS:-20}
  [ "$name" = fuzz_streams ] && secs=${FUZZ_STREAMS_SECONDS:-20}
  # A shorter FUZZ_SECONDS bounds them all (a quick check of this script).
  [ -n "${FUZZ_SECONDS:-}" ] && [ "$FUZZ_SECONDS" -lt "$secs" ] && secs=$FUZZ_SECONDS
  work="$OUT/corpus-$name"
  mkdir -p "$work"
  echo "== fuzz $name for ${secs}s"
  "$OUT/$name" -max_total_time="$secs" -max_len=8192 -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$OUT/$name-" "$work" "$seeds" >"$OUT/$name.log" 2>&1 &
  runs[$name]=$!
done
status=0
for entry in "${names[@]}"; do
  name=${entry%%:*}
  if ! wait "${runs[$name]}"; then
    echo "fuzz $name: FAILED (see $OUT/$name.log)"
    tail -40 "$OUT/$name.log"
    status=1
  else
    grep -E 'stat::number_of_executed_units|Done' "$OUT/$name.log" | tail -2 || true
    echo "fuzz $name: ok"
  fi
done
exit $status
