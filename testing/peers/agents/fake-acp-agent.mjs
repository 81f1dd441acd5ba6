#!/usr/bin/env node
// A scripted Agent Client Protocol agent on the ACP SDK, for the driver tests.
//
// Script (JSON file from --script FILE or $FAKE_ACP_SCRIPT):
//   {"capabilities": {...agentCapabilities},     // default {"loadSession": false}
//    "session": {...extra members of session/new, load and resume replies},
//    "fail": {"session/new": "message", ...},   // these requests fail
//    "hang": ["initialize", ...],               // these requests are never answered
//    "turns": [[step, ...], ...],               // one list per prompt; the last repeats
//    "turns_across_processes": true}            // the count goes on in a restarted agent
//                                               // (kept in "<log>.turn")
// Steps:
//   {"text": "..."} {"thought": "..."} {"update": {...raw session update}}
//   {"ask": {"toolCall": {...}, "options": [...]}}  permission request; its outcome
//       goes to the log, and "cancelled" ends the turn with stopReason "cancelled"
//   {"wait_cancel": true}   waits for session/cancel, then ends "cancelled"
//   {"exit": 3}             the process exits mid-prompt
//   {"stderr": "..."}       a line on stderr
//   {"huge_line": n}        a message chunk of n bytes of text
//   {"request": {"method", "params"}}  a request to the client; its result or error is logged
//   {"error": "message"}    the prompt fails with a JSON-RPC error
//   {"stop": "max_tokens"}  stop reason (default "end_turn"); {"usage": {...}} goes on the reply
// Every request and notification received is appended to --log FILE or $FAKE_ACP_LOG.
import { agent, ndJsonStream, RequestError } from "@agentclientprotocol/sdk";
import { appendFileSync, existsSync, readFileSync, writeFileSync, writeSync } from "node:fs";
import { Readable, Writable } from "node:stream";

const arg = (name) => {
  const i = process.argv.indexOf(name);
  return i >= 0 ? process.argv[i + 1] : undefined;
};
const scriptFile = arg("--script") ?? process.env.FAKE_ACP_SCRIPT;
const logFile = arg("--log") ?? process.env.FAKE_ACP_LOG;
const script = scriptFile ? JSON.parse(readFileSync(scriptFile, "utf8")) : {};
const log = (entry) => {
  if (logFile) appendFileSync(logFile, JSON.stringify(entry) + "\n");
};
log({ argv: process.argv.slice(2), cwd: process.cwd() });

const counter = script.turns_across_processes && logFile ? `${logFile}.turn` : undefined;
let turn = counter && existsSync(counter) ? Number(readFileSync(counter, "utf8")) : 0;
let sessions = 0;
let cancelWaiters = [];
const cancelled = () => new Promise((resolve) => cancelWaiters.push(resolve));

async function runTurn(ctx, sessionId) {
  const turns = script.turns ?? [[{ text: "ok" }]];
  const steps = turns[Math.min(turn, turns.length - 1)] ?? [];
  turn += 1;
  if (counter) writeFileSync(counter, String(turn));
  const update = (u) => ctx.client.notify("session/update", { sessionId, update: u });
  const reply = { stopReason: "end_turn" };
  for (const step of steps) {
    if (step.text !== undefined) await update({ sessionUpdate: "agent_message_chunk", content: { type: "text", text: step.text } });
    if (step.thought !== undefined) await update({ sessionUpdate: "agent_thought_chunk", content: { type: "text", text: step.thought } });
    if (step.update) await update(step.update);
    if (step.usage) reply.usage = step.usage;
    if (step.stop) reply.stopReason = step.stop;
    if (step.stderr !== undefined) writeSync(2, step.stderr + "\n");
    if (step.huge_line !== undefined)
      await update({ sessionUpdate: "agent_message_chunk", content: { type: "text", text: "x".repeat(step.huge_line) } });
    if (step.exit !== undefined) process.exit(step.exit);
    if (step.request) {
      try {
        log({ request_result: await ctx.client.request(step.request.method, step.request.params) });
      } catch (e) {
        log({ request_error: { code: e.code, message: e.message } });
      }
    }
    if (step.error) throw new RequestError(-32000, step.error);
    if (step.wait_cancel) {
      await cancelled();
      return { stopReason: "cancelled" };
    }
    if (step.ask) {
      const answer = await Promise.race([
        ctx.client.request("session/request_permission", { sessionId, ...step.ask }),
        cancelled().then(() => ({ outcome: { outcome: "cancelled" }, byCancel: true })),
      ]);
      log({ permission: answer });
      if (answer.outcome?.outcome !== "selected") return { stopReason: "cancelled" };
    }
  }
  return reply;
}

const app = agent({ name: "fake-acp-agent" });
app.onRequest("*", async (ctx) => {
  log({ method: ctx.method, params: ctx.params });
  if ((script.hang ?? []).includes(ctx.method)) return new Promise(() => {});
  const failure = (script.fail ?? {})[ctx.method];
  if (failure) throw new RequestError(-32000, failure);
  const p = ctx.params ?? {};
  switch (ctx.method) {
    case "initialize":
      return {
        protocolVersion: 1,
        agentCapabilities: script.capabilities ?? { loadSession: false },
        authMethods: [],
        agentInfo: { name: "fake-acp-agent", version: "0.1.0" },
      };
    case "session/new":
      sessions += 1;
      return { sessionId: `fake-session-${sessions}`, ...(script.session ?? {}) };
    case "session/load":
      // History replayed before the reply must not reach the session.
      await ctx.client.notify("session/update", {
        sessionId: p.sessionId,
        update: { sessionUpdate: "agent_message_chunk", content: { type: "text", text: "replayed history" } },
      });
      return { ...(script.session ?? {}) };
    case "session/resume":
      return { ...(script.session ?? {}) };
    case "session/set_mode":
    case "session/set_model":
    case "session/set_config_option":
      return {};
    case "session/prompt":
      return runTurn(ctx, p.sessionId);
    default:
      throw RequestError.methodNotFound(ctx.method);
  }
});
app.onNotification("*", async (ctx) => {
  log({ notification: ctx.method, params: ctx.params });
  if (ctx.method === "session/cancel") {
    const w = cancelWaiters;
    cancelWaiters = [];
    for (const resolve of w) resolve();
  }
});
app.connect(ndJsonStream(Writable.toWeb(process.stdout), Readable.toWeb(process.stdin)));
