// 100k UI events over 50 and 5,000 topics into 1, 4 and 16 JavaScript
// listeners, against plain C++ counting listeners on the same forwarder in the
// same process: delivered/sent, p99 send-to-listener latency and, for the
// JavaScript runs, the event loop's p99 delay, the share of the run the
// JavaScript thread was busy and the CPU time it used (which, unlike the busy
// share, does not count the time the thread waited for a core).
//   node bench/bridge_events.mjs <corvane_bridge_test.node, the module with its test hooks> [events]
// The forwarder keeps the newest item per topic and kind in each batch, so
// delivered/sent falls with fewer topics for both; the ratio column compares
// the JavaScript listeners' share with the counting listeners'.
import { createRequire } from 'node:module';
import { monitorEventLoopDelay, performance } from 'node:perf_hooks';
import os from 'node:os';
import fs from 'node:fs';
import path from 'node:path';

const [bridgePath, eventsArg] = process.argv.slice(2);
if (!bridgePath) {
  console.error('usage: bridge_events.mjs <corvane_bridge_test.node> [events]');
  process.exit(2);
}
const events = Number(eventsArg ?? 100000);
const home = fs.mkdtempSync(path.join(os.tmpdir(), 'bridge-events-'));
process.env.HOME = home;
const bridge = createRequire(import.meta.url)(path.resolve(bridgePath));
if (typeof bridge.__benchEvents !== 'function') {
  console.error('the module has no benchmark hook: give it corvane_bridge_test.node');
  process.exit(2);
}

// The CPU time of the calling thread in ms, from /proc.
function threadCpuMs() {
  const fields = fs.readFileSync('/proc/thread-self/stat', 'utf8').split(') ')[1].split(' ');
  return (Number(fields[11]) + Number(fields[12])) * 1000 / 100;
}

function p99(values) {
  if (values.length === 0) return NaN;
  const sorted = Float64Array.from(values).sort();
  return sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * 0.99))];
}

// Latencies in µs of the deliveries (rev, at ns) against the send instants.
function latencies(run, revs, ats) {
  const out = [];
  let resyncs = 0;
  for (let i = 0; i < revs.length; i++) {
    const at = revs[i] - run.firstRev;
    const sent = at >= 0 && at < run.sentAtNs.length ? run.sentAtNs[at] : NaN;
    if (Number.isNaN(sent)) { resyncs++; continue; }
    out.push((ats[i] - sent) / 1e3);
  }
  return { lat: out, resyncs };
}

// Each listener reads the revision off every text and notes when it came, into
// room taken before the run: arrays grown by push cost the JavaScript thread
// copies of 1.6 million entries and old-space collections mid-run, which showed
// as latency spikes at the same fractions of every run.
function recorder(capacity) {
  return { revs: new Float64Array(capacity), ats: new Float64Array(capacity), n: 0, over: 0 };
}
function concat(parts) {
  const out = new Float64Array(parts.reduce((sum, p) => sum + p.length, 0));
  let at = 0;
  for (const p of parts) { out.set(p, at); at += p.length; }
  return out;
}

async function jsRun(core, topics, listeners) {
  // Every event once, plus a resync_required per batch at most.
  const capacity = events + Math.ceil(events / 64) + 64;
  const got = Array.from({ length: listeners }, () => recorder(capacity));
  const ids = got.map((g) => core.onEvent((text) => {
    const at = Number(process.hrtime.bigint());
    const rev = Number(/^\{"rev":(\d+)/.exec(text)?.[1] ?? -1);
    if (g.n === g.revs.length) { g.over++; return; }
    g.revs[g.n] = rev;
    g.ats[g.n] = at;
    g.n++;
  }));
  const loop = monitorEventLoopDelay({ resolution: 1 });
  loop.enable();
  const busy0 = performance.eventLoopUtilization();
  const cpu0 = threadCpuMs();
  const run = await bridge.__benchEvents(core, events, topics, 0);
  const cpuMs = threadCpuMs() - cpu0;
  const busy = performance.eventLoopUtilization(busy0).utilization;
  loop.disable();
  for (const id of ids) core.removeEventListener(id);
  const over = got.reduce((sum, g) => sum + g.over, 0);
  if (over > 0) throw new Error(`${over} deliveries past the recorders' room: more than every event once`);
  const all = latencies(run, concat(got.map((g) => g.revs.subarray(0, g.n))), concat(got.map((g) => g.ats.subarray(0, g.n))));
  const delivered = all.lat.length;
  return { share: delivered / (events * listeners), p99us: p99(all.lat), loopP99ms: loop.percentile(99) / 1e6,
           busy, cpuMs, resyncs: all.resyncs };
}

async function countingRun(core, topics, listeners) {
  const run = await bridge.__benchEvents(core, events, topics, listeners);
  const all = latencies(run, run.countedRevs, run.countedAtNs);
  return { share: all.lat.length / (events * listeners), p99us: p99(all.lat), resyncs: all.resyncs };
}

const core = await bridge.createCore('{"inMemory":true}');
await jsRun(core, 50, 1);  // warm-up
console.log(`events ${events}`);
console.log('topics  listeners  js_delivered/sent  js_p99_us  loop_p99_ms  js_busy  js_cpu_ms  counting_delivered/sent  counting_p99_us  ratio');
for (const topics of [50, 5000]) {
  for (const listeners of [1, 4, 16]) {
    const c = await countingRun(core, topics, listeners);
    const j = await jsRun(core, topics, listeners);
    console.log(`${String(topics).padStart(6)}  ${String(listeners).padStart(9)}  ${j.share.toFixed(4).padStart(17)}  ` +
                `${j.p99us.toFixed(0).padStart(9)}  ${j.loopP99ms.toFixed(1).padStart(11)}  ${j.busy.toFixed(2).padStart(7)}  ${j.cpuMs.toFixed(0).padStart(9)}  ` +
                `${c.share.toFixed(4).padStart(23)}  ${c.p99us.toFixed(0).padStart(15)}  ${(j.share / c.share).toFixed(2)}`);
    if (topics === 5000 && listeners === 16) {
      // The summary table of scripts/bench.sh.
      const met = j.share >= 0.95 && j.p99us <= 15000;
      console.log(['SUMMARY', 'bridge events, 5,000 topics into 16 listeners',
                   `${j.share.toFixed(2)} delivered/sent, p99 ${(j.p99us / 1000).toFixed(1)} ms`,
                   `counting ${c.share.toFixed(2)}, p99 ${(c.p99us / 1000).toFixed(1)} ms`, `${(j.share / c.share).toFixed(2)}x`,
                   '>= 0.95, p99 <= 15 ms', met ? 'met' : 'NOT MET'].join('\t'));
    }
  }
}
await core.shutdown();
fs.rmSync(home, { recursive: true, force: true });
