// 100k `query` calls at 1, 16 and 256 in flight, against a bare
// thread-safe-function echo in the same process: calls/s and p99. Two kinds of
// call: one the core runs (`system.getAppInfo`: caller and params read, the
// catalog, a handler, the reply written) and a name it does not hold, which is
// answered without starting any work.
//   node bench/bridge_calls.mjs <corvane_bridge.node> <bench_bridge_echo.node> [calls]
import { createRequire } from 'node:module';
import os from 'node:os';
import fs from 'node:fs';
import path from 'node:path';

const [bridgePath, echoPath, callsArg] = process.argv.slice(2);
if (!bridgePath || !echoPath) {
  console.error('usage: bridge_calls.mjs <corvane_bridge.node> <bench_bridge_echo.node> [calls]');
  process.exit(2);
}
const calls = Number(callsArg ?? 100000);
const home = fs.mkdtempSync(path.join(os.tmpdir(), 'bridge-bench-'));
process.env.HOME = home;
const require = createRequire(import.meta.url);
const bridge = require(path.resolve(bridgePath));
const { echo } = require(path.resolve(echoPath));
const core = await bridge.createCore('{"inMemory":true}');
const ctx = '{"windowId":"bench"}';

async function measure(call, inFlight) {
  const lat = new Float64Array(calls);
  let next = 0;
  const t0 = process.hrtime.bigint();
  async function lane() {
    while (next < calls) {
      const i = next++;
      const s = process.hrtime.bigint();
      await call();
      lat[i] = Number(process.hrtime.bigint() - s) / 1e3;
    }
  }
  await Promise.all(Array.from({ length: inFlight }, lane));
  const secs = Number(process.hrtime.bigint() - t0) / 1e9;
  lat.sort();
  return { perSec: calls / secs, p99us: lat[Math.floor(calls * 0.99)] };
}

const kinds = [
  { label: 'working query', call: () => core.query(ctx, 'system.getAppInfo', '{}') },
  { label: 'unknown name', call: () => core.query(ctx, 'bench.unknown', '{}') },
];
const bare = () => echo('{"windowId":"bench"}');
// The working query must really work, or the figures measure an error path.
const sample = JSON.parse(await kinds[0].call());
if (sample.ok !== true) {
  console.error(`system.getAppInfo failed: ${JSON.stringify(sample)}`);
  process.exit(1);
}
for (const k of kinds) await measure(k.call, 16);  // warm-up
await measure(bare, 16);
console.log(`calls ${calls}`);
console.log('kind           in_flight  query_calls/s  query_p99_us  echo_calls/s  echo_p99_us  ratio');
for (const k of kinds) {
  for (const n of [1, 16, 256]) {
    const q = await measure(k.call, n);
    const e = await measure(bare, n);
    const r = q.perSec / e.perSec;
    console.log(`${k.label.padEnd(13)}  ${String(n).padStart(9)}  ${q.perSec.toFixed(0).padStart(13)}  ` +
                `${q.p99us.toFixed(1).padStart(12)}  ${e.perSec.toFixed(0).padStart(12)}  ${e.p99us.toFixed(1).padStart(11)}  ` +
                `${r.toFixed(2)}`);
    if (n > 1) {
      // The summary table of scripts/bench.sh.
      console.log(['SUMMARY', `bridge calls, ${n} in flight (${k.label})`, `${q.perSec.toFixed(0)} calls/s`,
                   `${e.perSec.toFixed(0)} calls/s bare echo`, `${r.toFixed(2)}x`, '>= 0.5x',
                   r >= 0.5 ? 'met' : 'NOT MET'].join('\t'));
    }
  }
}
await core.shutdown();
fs.rmSync(home, { recursive: true, force: true });
