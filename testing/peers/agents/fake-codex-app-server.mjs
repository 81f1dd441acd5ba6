#!/usr/bin/env node
// A scripted stand-in for `codex app-server`, for what the real server cannot be
// made to show: busy rollouts on resume, questions, elicitations, withdrawn
// requests, odd replies. JSON-RPC one object a line, as codex speaks it.
//
// Script (JSON file in $FAKE_CODEX_SCRIPT):
//   {"init_delay_ms": n,               // the initialize reply waits this long
//    "resume_busy": n,                 // the first n "thread/resume" fail with "active writer"
//    "resume_thread": "id",            // the thread id a resume answers with (default: the one asked for)
//    "no_thread_id": true,             // "thread/start" answers without one
//    "turns": [[step, ...], ...]}      // one list per turn/start; the last repeats
// Steps: {"notify": {"method", "params"}}; {"request": {"method", "params"}} (waits for the
//   client's reply); {"ask": {...}} a request whose reply is not awaited; {"resolve": id}
//   sends serverRequest/resolved; {"complete": "completed" | "failed" | ...} ends the turn
//   (default: completed after the last step); {"wait_interrupt": true}; {"stderr": "..."} a line on
//   stderr; {"huge_line": n} a message delta of n bytes of text; {"exit": n} the server exits.
// Every line received is appended to $FAKE_CODEX_LOG as {"t": ms, "msg": ...}.
import { appendFileSync, readFileSync, writeSync } from "node:fs";
import { createInterface } from "node:readline";

const script = process.env.FAKE_CODEX_SCRIPT ? JSON.parse(readFileSync(process.env.FAKE_CODEX_SCRIPT, "utf8")) : {};
const logFile = process.env.FAKE_CODEX_LOG;
const log = (msg) => logFile && appendFileSync(logFile, JSON.stringify({ t: Date.now(), msg }) + "\n");
const send = (msg) => process.stdout.write(JSON.stringify(msg) + "\n");
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

let threadId = "thread-1";
let turn = 0;
let resumes = 0;
let nextServerId = 0;
const waiting = new Map();
let interrupted = null;

async function runTurn(turnId) {
  const turns = script.turns ?? [[]];
  const steps = turns[Math.min(turn, turns.length - 1)];
  turn += 1;
  send({ method: "turn/started", params: { threadId, turn: { id: turnId, status: "inProgress" } } });
  let status = "completed";
  for (const step of steps) {
    if (step.notify) send({ method: step.notify.method, params: { threadId, ...step.notify.params } });
    if (step.ask) send({ id: nextServerId++, method: step.ask.method, params: step.ask.params });
    if (step.request) {
      const id = nextServerId++;
      const reply = new Promise((resolve) => waiting.set(id, resolve));
      send({ id, method: step.request.method, params: step.request.params });
      await reply;
    }
    if (step.resolve !== undefined) send({ method: "serverRequest/resolved", params: { threadId, requestId: step.resolve } });
    if (step.wait_interrupt) {
      await new Promise((resolve) => (interrupted = resolve));
      status = "interrupted";
    }
    if (step.complete) status = step.complete;
    if (step.stderr !== undefined) writeSync(2, step.stderr + "\n");
    if (step.huge_line !== undefined)
      send({ method: "item/agentMessage/delta", params: { threadId, itemId: "m", delta: "x".repeat(step.huge_line) } });
    if (step.exit !== undefined) process.exit(step.exit);
  }
  send({ method: "turn/completed", params: { threadId, turn: { id: turnId, status } } });
}

const rl = createInterface({ input: process.stdin });
rl.on("line", async (line) => {
  let msg;
  try {
    msg = JSON.parse(line);
  } catch {
    return;
  }
  log(msg);
  if (msg.method === undefined && msg.id !== undefined) {
    const w = waiting.get(msg.id);
    waiting.delete(msg.id);
    if (w) w(msg);
    return;
  }
  const reply = (result) => send({ id: msg.id, result });
  const fail = (message) => send({ id: msg.id, error: { code: -32600, message } });
  switch (msg.method) {
    case "initialize":
      if (script.init_delay_ms) await sleep(script.init_delay_ms);
      return reply({ userAgent: "fake-codex/0.0.1" });
    case "thread/start":
      return reply(script.no_thread_id ? { thread: {} } : { thread: { id: threadId }, model: "fake-model" });
    case "thread/resume":
      resumes += 1;
      if (resumes <= (script.resume_busy ?? 0)) return fail("thread is held by an active writer");
      threadId = script.resume_thread ?? msg.params.threadId;
      return reply({ thread: { id: threadId }, model: "fake-model" });
    case "turn/start": {
      const turnId = `turn-${turn + 1}`;
      reply({ turn: { id: turnId, status: "inProgress" } });
      return runTurn(turnId);
    }
    case "turn/steer":
      return reply({});
    case "turn/interrupt":
      reply({});
      if (interrupted) interrupted();
      return;
    default:
      if (msg.id !== undefined) fail(`unknown method ${msg.method}`);
  }
});
