#!/usr/bin/env bash
# Sets up the machine, builds, and runs the main job: a self-hosted hub on loopback
# with this machine's daemon linked to it, and prints the hub page's address; Ctrl-C
# ends the hub (and the daemon, when this script started it). With arguments it runs
# `corvane-host` with them instead, e.g. `bash scripts/run.sh daemon`.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
# The product executable only (no test target): what a person installs.
BUILD_TARGETS=corvane-host bash scripts/build.sh
host=build/host/corvane-host
if [ $# -gt 0 ]; then exec "$host" "$@"; fi

port=${CORVANE_HUB_PORT:-8787}
url="http://127.0.0.1:$port"
# The hub's token, handed to the hub and to `connect` alone in their environments
# (no process list shows it; neither passes it on to a child).
hub_token=${TAVIK_HUB_TOKEN:-$(openssl rand -hex 16)}
unset TAVIK_HUB_TOKEN
was_running=$("$host" status --json | grep -c '"running": true' || true)

TAVIK_HUB_TOKEN=$hub_token "$host" hub --listen "127.0.0.1:$port" --release-url "" &
hub=$!
cleanup() {
  kill "$hub" 2>/dev/null || true
  if [ "$was_running" = 0 ]; then "$host" stop >/dev/null 2>&1 || true; fi
}
trap cleanup EXIT
for _ in $(seq 100); do
  curl -fsS -o /dev/null "$url/" 2>/dev/null && break
  sleep 0.1
done
# A machine may link with the hub's own token; `connect` starts the daemon when none runs.
TAVIK_MACHINE_TOKEN=$hub_token "$host" connect "$url"
echo
echo "hub page: $url/?token=$hub_token"
wait "$hub"
