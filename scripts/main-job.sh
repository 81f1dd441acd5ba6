#!/usr/bin/env bash
# The main job on a built tree (scripts/run.sh sets up and builds first): a
# self-hosted hub on loopback with this machine's daemon linked to it. Says
# which agent CLIs it found (a session runs on one) and prints the hub page's
# address; Ctrl-C ends the hub (and the daemon, when this script started it).
set -euo pipefail
cd "$(dirname "$0")/.."
host=${BUILD_DIR:-build}/corvane_host/corvane-host

port=${CORVANE_HUB_PORT:-8787}
url="http://127.0.0.1:$port"
# The hub's token, handed to the hub and to `connect` alone in their environments
# (no process list shows it; neither passes it on to a child).
hub_token=${TAVIK_HUB_TOKEN:-$(openssl rand -hex 16)}
unset TAVIK_HUB_TOKEN
in_use() {
  echo "port $port is in use: another program listens on 127.0.0.1:$port, and this machine links only to" \
    "the hub this job starts. Run it on another port, e.g. \`CORVANE_HUB_PORT=$((port + 1)) bash scripts/run.sh\`." >&2
  exit 1
}
# Whatever answers on the port is no hub of ours: stop before starting one,
# and never link this machine to it.
if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then in_use; fi
was_running=$("$host" status --json | grep -c '"running": true' || true)

TAVIK_HUB_TOKEN=$hub_token "$host" hub --listen "127.0.0.1:$port" --release-url "" &
hub=$!
cleanup() {
  kill "$hub" 2>/dev/null || true
  if [ "$was_running" = 0 ]; then "$host" stop >/dev/null 2>&1 || true; fi
}
trap cleanup EXIT
# Ours while it runs: a port holds one listener, and the hub ends when it cannot bind.
for _ in $(seq 300); do
  kill -0 "$hub" 2>/dev/null || break
  curl -fsS --max-time 2 -o /dev/null "$url/" 2>/dev/null && break
  sleep 0.1
done
if ! kill -0 "$hub" 2>/dev/null; then
  wait "$hub" || true
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && in_use
  echo "the hub did not start (its error is above)" >&2
  exit 1
fi
# A machine may link with the hub's own token; `connect` starts the daemon when none runs.
TAVIK_MACHINE_TOKEN=$hub_token "$host" connect "$url"

# The page opens a session only on an agent CLI this machine has: say which
# ones there are, and with none what a real turn needs.
echo
# shellcheck disable=SC2016  # JavaScript in single quotes, not shell
"$host" agents --json 2>/dev/null | node -e '
let text = "";
process.stdin.on("data", (d) => (text += d)).on("end", () => {
  const agents = JSON.parse(text);
  const found = agents.filter((a) => a.available);
  if (found.length) {
    console.log("agents found: " + found.map((a) => `${a.id}${a.version ? " " + a.version : ""}`).join(", "));
    return;
  }
  console.log("agents found: none, so the hub page cannot open a session. A real turn needs an agent CLI on PATH,");
  console.log("signed in to its service (or its API key set); install one, then run this again:");
  for (const a of agents.filter((a) => a.install && a.install.package).slice(0, 2))
    console.log(`  ${("npm install -g " + a.install.package).padEnd(42)} (${a.name}: \`${a.id}\`)`);
});' || echo "agents: could not be listed (\`$host agents\` says why)"
echo
echo "hub page: $url/?token=$hub_token"
wait "$hub"
