#!/usr/bin/env bash
# Sets up the machine, builds, and runs the main job: the daemon in the foreground
# on the default home (any arguments replace `daemon`).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
exec build/host/corvane-host "${@:-daemon}"
