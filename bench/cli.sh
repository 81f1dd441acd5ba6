#!/usr/bin/env bash
# The command line's cost, each figure against a baseline measured in the same run:
#   `status` (one daemon round trip) against `--version` (process start alone);
#   `history` of 100,000 events, rendered and as JSON lines, against `cat` of the same bytes.
# Usage: bench/cli.sh [BUILD_DIR]   (default build-bench)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${1:-build-bench}
HOST="$PWD/$BUILD_DIR/corvane_host/corvane-host"
[ -x "$HOST" ] || { echo "bench/cli.sh: no $HOST; build first" >&2; exit 1; }
command -v hyperfine >/dev/null || { echo "bench/cli.sh: hyperfine is missing; run scripts/setup.sh" >&2; exit 1; }

WORK=$(mktemp -d)
export TAVIK_HOME="$WORK/home" TAVIK_PORT=0 TAVIK_NO_LOGIN_SHELL=1
cleanup() { "$HOST" stop >/dev/null 2>&1 || true; rm -rf "$WORK"; }
trap cleanup EXIT
mkdir -p "$TAVIK_HOME/history"
chmod 700 "$TAVIK_HOME"

# One stored session whose history holds 100,000 events: prompts, streamed text, tool calls.
ID=benchsession01
NOW=$(($(date +%s) * 1000))
cat > "$TAVIK_HOME/sessions.json" <<JSON
[{"id":"$ID","name":"bench","agent":"claude","cwd":"$WORK","model":null,"effort":null,"access":"full",
  "status":"idle","created_at":$NOW,"last_active_at":$NOW,"turns":1000,"queued":0,"live":false,
  "pending_approvals":0,"allow_session":false,"features":[],"use_login":false,"origin":"local",
  "visibility":"shared","history":true,"last_seq":100000}]
JSON
awk -v id="$ID" -v ts="$NOW" 'BEGIN {
  printf "[";
  for (i = 1; i <= 100000; i++) {
    t = int((i - 1) / 100); k = (i - 1) % 100;
    if (k == 0) ev = sprintf("{\"kind\":\"user_message\",\"turn_id\":\"t%d\",\"text\":\"prompt number %d\"}", t, t);
    else if (k == 1) ev = sprintf("{\"kind\":\"turn_started\",\"turn_id\":\"t%d\"}", t);
    else if (k == 50) ev = "{\"kind\":\"tool_start\",\"call_id\":\"c\",\"name\":\"Bash\",\"input\":{\"command\":\"ls -la src\"}}";
    else if (k == 51) ev = "{\"kind\":\"tool_end\",\"call_id\":\"c\",\"ok\":true,\"output\":\"a\\nb\"}";
    else if (k == 99) ev = sprintf("{\"kind\":\"turn_ended\",\"turn_id\":\"t%d\",\"outcome\":\"completed\"}", t);
    else ev = sprintf("{\"kind\":\"text_delta\",\"text\":\"word %d of the streamed reply \"}", i);
    printf "%s{\"session_id\":\"%s\",\"seq\":%d,\"ts\":%d,\"event\":%s}", (i > 1 ? "," : ""), id, i, ts + i, ev;
  }
  printf "]";
}' > "$TAVIK_HOME/history/$ID.json"
chmod 600 "$TAVIK_HOME/sessions.json" "$TAVIK_HOME/history/$ID.json"

"$HOST" start
"$HOST" history bench > "$WORK/history.txt" 2>/dev/null
"$HOST" history bench --json > "$WORK/history.jsonl"
echo "history: $(wc -l < "$WORK/history.jsonl") JSON lines, $(wc -c < "$WORK/history.txt") rendered bytes"

ratio() {  # mean of row 2 over mean of row 1 of a hyperfine CSV; a summary row when a goal in ms is given
  awk -F, 'NR == 2 { base = $2 } NR == 3 {
    printf "%s: %.2fx its baseline (%.2f ms vs %.2f ms)\n", label, $2 / base, $2 * 1000, base * 1000
    if (goal != "")
      printf "SUMMARY\t%s\t%.1f ms\t%.1f ms %s\t%.2fx\t<= %s ms\t%s\n", label, $2 * 1000, base * 1000, what,
             $2 / base, goal, ($2 * 1000 <= goal ? "met" : "NOT MET")
  }' label="$2" goal="${3:-}" what="${4:-}" "$1"
}

echo "== status against process start"
hyperfine -N --warmup 5 --runs 50 --export-csv "$WORK/status.csv" "$HOST --version" "$HOST status"
ratio "$WORK/status.csv" "status"

echo "== history of 100,000 events, rendered"
hyperfine -N --warmup 2 --runs 10 --export-csv "$WORK/text.csv" "cat $WORK/history.txt" "$HOST history bench"
ratio "$WORK/text.csv" "history of 100,000 events" 30 "cat"

echo "== history of 100,000 events, --json"
hyperfine -N --warmup 2 --runs 10 --export-csv "$WORK/json.csv" "cat $WORK/history.jsonl" "$HOST history bench --json"
ratio "$WORK/json.csv" "history --json of 100,000 events" 30 "cat"
