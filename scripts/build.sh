#!/usr/bin/env bash
# Configures and builds into build/ (or $BUILD_DIR), with warnings as errors when WERROR=1
# (the test command's build). Extra arguments are CMake options;
# the folder is configured again whenever the options differ from its last configure,
# so a folder once configured with other options never builds the wrong thing.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
# The defaults first: options given later on the command line win.
args=(-G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" -DCORVANE_TESTS=ON -DCORVANE_BENCH=ON
  -DCORVANE_WERROR="$([ "${WERROR:-0}" = 1 ] && echo ON || echo OFF)" "$@")
stamp="$BUILD_DIR/.configure-options"
wanted=$(printf '%s\n' "${args[@]}")
if [ ! -f "$BUILD_DIR/build.ninja" ] || [ "$(cat "$stamp" 2>/dev/null)" != "$wanted" ]; then
  rm -f "$stamp"
  cmake -S . -B "$BUILD_DIR" "${args[@]}"
  printf '%s\n' "$wanted" >"$stamp"
fi
# BUILD_TARGETS (space-separated) builds only those.
targets=()
for t in ${BUILD_TARGETS:-}; do targets+=(--target "$t"); done
source scripts/jobs.sh
cmake --build "$BUILD_DIR" "${targets[@]}" -- -j"$(build_jobs)"
