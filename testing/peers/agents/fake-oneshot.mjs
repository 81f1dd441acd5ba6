#!/usr/bin/env node
// A scripted stand-in for the one-shot agents (cursor-agent, pi): one process
// per turn, printing the JSON lines of its turn and ending as told.
//
// Script (JSON file in $FAKE_ONESHOT_SCRIPT): {"turns": [[step, ...], ...]}; each
// process plays the next turn (the count is kept in "<log>.turn"), the last repeats.
// Steps: {"line": {...}} one JSON line on stdout; {"raw": "text"} a line as is;
//   {"stderr": "text"} a line on stderr; {"sleep_ms": n}; {"exit": n};
//   {"huge_line": n} a streamed assistant line with n bytes of text;
//   {"hang": true} keeps running with stdout open;
//   {"close_stdout": true} closes stdout and keeps running.
// With "no_stdin": true at the top the process never reads its stdin (a run that
// is stuck before it takes its prompt).
// Each process appends {"argv": [...], "stdin": "...", "pid": n} to $FAKE_ONESHOT_LOG.
import { appendFileSync, closeSync, existsSync, readFileSync, writeFileSync, writeSync } from "node:fs";

const logFile = process.env.FAKE_ONESHOT_LOG;
const script = process.env.FAKE_ONESHOT_SCRIPT ? JSON.parse(readFileSync(process.env.FAKE_ONESHOT_SCRIPT, "utf8")) : {};
let stdin = "";
try {
  if (!script.no_stdin) stdin = readFileSync(0, "utf8");
} catch {
  // closed at once (cursor)
}
if (logFile) appendFileSync(logFile, JSON.stringify({ argv: process.argv.slice(2), stdin, pid: process.pid }) + "\n");

const counter = (logFile ?? "/tmp/fake-oneshot") + ".turn";
const n = existsSync(counter) ? Number(readFileSync(counter, "utf8")) : 0;
writeFileSync(counter, String(n + 1));
const turns = script.turns ?? [[]];
const steps = turns[Math.min(n, turns.length - 1)];

const forever = () => setInterval(() => {}, 1 << 30);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
for (const step of steps) {
  if (step.line !== undefined) writeSync(1, JSON.stringify(step.line) + "\n");
  if (step.raw !== undefined) writeSync(1, step.raw + "\n");
  if (step.huge_line !== undefined) {
    const text = "x".repeat(step.huge_line);
    writeSync(1, JSON.stringify({ type: "assistant", timestamp_ms: 1, message: { content: [{ type: "text", text }] } }) + "\n");
  }
  if (step.stderr !== undefined) writeSync(2, step.stderr + "\n");
  if (step.sleep_ms) await sleep(step.sleep_ms);
  if (step.exit !== undefined) process.exit(step.exit);
  if (step.hang) forever();
  if (step.close_stdout) {
    closeSync(1);
    forever();
  }
}
