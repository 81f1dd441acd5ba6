// initCrashReporting and setCrashUser drive the host's crash reporting: a
// report (a dev build's debugPanic) reaches the service the DSN names, with the
// release, the environment and the user JavaScript set. Own file: reporting
// binds once per process.
import test from 'node:test';
import assert from 'node:assert/strict';
import { Worker } from 'node:worker_threads';
import { isolateHome, loadBridge, waitUntil } from './support.mjs';

isolateHome();
const bridge = loadBridge();
const key = '0123456789abcdef0123456789abcdef';

// The receiver runs on a thread of its own: sending blocks the caller's thread.
function receiver() {
  const worker = new Worker(`
    const http = require('node:http');
    const { parentPort } = require('node:worker_threads');
    const server = http.createServer((req, res) => {
      let body = '';
      req.on('data', (d) => (body += d));
      req.on('end', () => { parentPort.postMessage({ path: req.url, auth: req.headers['x-sentry-auth'], body }); res.end('{}'); });
    });
    server.listen(0, '127.0.0.1', () => parentPort.postMessage({ port: server.address().port }));
    parentPort.on('message', () => server.close(() => process.exit(0)));
  `, { eval: true });
  const got = [];
  const port = new Promise((ok) => worker.on('message', (m) => (m.port ? ok(m.port) : got.push(m))));
  return { port, got, stop: () => worker.postMessage('stop') };
}

test('a report goes to the DSN with the release, environment and user set from JavaScript', async () => {
  const rx = receiver();
  const port = await rx.port;
  try {
    assert.equal(bridge.initCrashReporting(`http://${key}@127.0.0.1:${port}/42`, 'corvane@9.9.9', 'test'), undefined);
    assert.equal(bridge.setCrashUser('user-7'), undefined);
    const core = await bridge.createCore('{"inMemory":true,"stage":"dev"}');
    assert.throws(() => core.debugPanic(), { message: 'debug panic requested' });
    await waitUntil(() => rx.got.length === 1, 5000, 'the report');
    const [r] = rx.got;
    assert.equal(r.path, '/api/42/store/');
    assert.match(r.auth, new RegExp(`sentry_key=${key}`));
    const ev = JSON.parse(r.body);
    assert.equal(ev.level, 'fatal');
    assert.equal(ev.release, 'corvane@9.9.9');
    assert.equal(ev.environment, 'test');
    assert.deepEqual(ev.user, { id: 'user-7' });
    assert.match(ev.message, /debug panic requested/);

    // A user set to none is gone from later reports.
    bridge.setCrashUser(null);
    assert.throws(() => core.debugPanic());
    await waitUntil(() => rx.got.length === 2, 5000, 'the second report');
    assert.equal(JSON.parse(rx.got[1].body).user, undefined);
    await core.shutdown();
  } finally {
    rx.stop();
  }
});
