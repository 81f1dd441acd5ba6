// `pushAudio` of a 3,200-byte chunk into a live recording (a signed-in core,
// `speech.start` streaming to our WebSocket fake) against a plain Buffer copy
// of the same chunk, in the same process: mean and p99 per call.
//   node bench/speech_push.mjs <build dir> [pushes]
// The pushes go in bursts of 50 (under the 6 s backlog) with a pause between
// bursts for the stream to drain; only the calls are timed. 500 pushes are the
// most one recording takes (its 60 s limit), so each round is a new recording.
import path from 'node:path';
import { spawn } from 'node:child_process';
import readline from 'node:readline';

const [buildArg, pushesArg] = process.argv.slice(2);
if (!buildArg) {
  console.error('usage: speech_push.mjs <build dir> [pushes]');
  process.exit(2);
}
const build = path.resolve(buildArg);
const root = path.resolve(path.dirname(new URL(import.meta.url).pathname), '..');
process.env.CORVANE_BRIDGE_MODULE = path.join(build, 'bridge/corvane_bridge_test.node');
process.env.CORVANE_FAKE_API = path.join(root, 'testing/fake_api/fake_api.mjs');
const support = await import(path.join(root, 'bridge/tests/support.mjs'));
support.isolateHome();
const bridge = support.loadBridge();
const api = await support.FakeApi.start();
process.env.CORVANE_TEST_CA_FILE = api.ca;
const fake = spawn(path.join(build, 'testing/speech_fake/speech_fake'), ['{}'], { stdio: ['pipe', 'pipe', 'inherit'] });
const port = await new Promise((resolve) => {
  readline.createInterface({ input: fake.stdout }).once('line', (l) => resolve(JSON.parse(l).port));
});
await api.control({ op: 'speech_set', stream: { url: `ws://127.0.0.1:${port}/v1/stream` } });
const f = await support.signedInFolders(api);
const core = await bridge.createCore(f.options);
const ctx = JSON.stringify({ windowId: 'main' });
const conv = { workspaceId: 'ws_1', convStreamId: 'session:s1' };
await core.query(ctx, 'conv.open', JSON.stringify(conv));

const total = Number(pushesArg ?? 20000);
const chunk = Buffer.alloc(3200, 7);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function timed(fn, n, out) {
  for (let i = 0; i < n; i++) {
    const s = process.hrtime.bigint();
    fn();
    out.push(Number(process.hrtime.bigint() - s) / 1e3);
  }
}

const pushLat = [];
const copyLat = [];
let sink = 0;
let round = 0;
while (pushLat.length < total) {
  const id = `bench-${++round}`;
  const started = core.command(ctx, 'speech.start', JSON.stringify({ ...conv, streamId: id }));
  await sleep(150);  // registered and connected
  for (let b = 0; b < 10 && pushLat.length < total; b++) {
    timed(() => core.pushAudio(id, chunk), 50, pushLat);
    timed(() => { sink += Buffer.from(chunk).length; }, 50, copyLat);
    await sleep(30);
  }
  await core.command(ctx, 'speech.finish', JSON.stringify({ streamId: id }));
  const r = JSON.parse(await started);
  if (!r.ok) throw new Error(`recording ${id} failed: ${JSON.stringify(r.error)}`);
}

const stat = (a) => {
  const s = Float64Array.from(a).sort();
  const mean = a.reduce((x, y) => x + y, 0) / a.length;
  return { mean, p50: s[Math.floor(s.length * 0.5)], p99: s[Math.floor(s.length * 0.99)] };
};
const p = stat(pushLat);
const c = stat(copyLat);
console.log(`pushes ${pushLat.length} over ${round} recordings (checksum ${sink % 10})`);
console.log('case            mean_us  p50_us  p99_us');
console.log(`pushAudio     ${p.mean.toFixed(2).padStart(8)} ${p.p50.toFixed(2).padStart(7)} ${p.p99.toFixed(2).padStart(7)}`);
console.log(`Buffer copy   ${c.mean.toFixed(2).padStart(8)} ${c.p50.toFixed(2).padStart(7)} ${c.p99.toFixed(2).padStart(7)}`);
console.log(`ratio (mean)  ${(p.mean / c.mean).toFixed(2)}`);
await core.shutdown();
fake.stdin.end();
api.stop();
