#!/usr/bin/env bash
# Sets up the machine, builds, and runs the main job (scripts/main-job.sh): a
# self-hosted hub on loopback with this machine's daemon linked to it, the agent
# CLIs it found, and the hub page's address; Ctrl-C ends the hub (and the daemon,
# when this script started it). With arguments it runs `corvane-host` with them
# instead, e.g. `bash scripts/run.sh daemon`.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
# The product executable only (no test target): what a person installs.
BUILD_TARGETS=corvane-host bash scripts/build.sh
if [ $# -gt 0 ]; then exec "${BUILD_DIR:-build}/corvane_host/corvane-host" "$@"; fi
exec bash scripts/main-job.sh
