// App lifecycle signals, the small synchronous methods and the ports behind
// them: what JavaScript sees of each.
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { Worker } from 'node:worker_threads';
import { isolateHome, loadBridge, waitUntil, tempDir, modulePath, lastJsonLine } from './support.mjs';

isolateHome();
const bridge = loadBridge();
const memory = JSON.stringify({ inMemory: true });

test('lifecycle signals resolve undefined and reach the core', async () => {
  const core = await bridge.createCore(memory);
  const events = [];
  core.onEvent((t) => events.push(JSON.parse(t)));
  assert.equal(core.appActive(true), undefined);
  assert.equal(core.appActive(true), undefined);
  assert.equal(core.windowFocused('w1'), undefined);
  assert.equal(core.windowFocused(null), undefined);
  assert.equal(core.windowClosed('w-unknown'), undefined);
  assert.equal(core.notificationOpened('thread:t1'), undefined);
  assert.equal(core.notificationOpened(null), undefined);
  assert.equal(core.flushAnalytics(), undefined);
  assert.equal(await core.foregrounded(), undefined);
  assert.equal(await core.powerChanged(false), undefined);
  assert.equal(await core.powerChanged(true), undefined);
  assert.equal(await core.runStartupMigration(), undefined);
  assert.equal(await core.runStartupMigration(), undefined);
  assert.equal(core.pushAudio('no-such-stream', Buffer.from([1, 2, 3])), undefined);
  assert.equal(await core.setSystemLanguages(['ja-JP']), undefined);
  await waitUntil(() => events.some((e) => e.kind === 'language_changed'), 5000, 'language_changed');
  const changed = events.find((e) => e.kind === 'language_changed');
  assert.equal(changed.topic, 'settings');
  assert.equal(changed.payload.locale, 'ja');
  assert.equal(await core.setSystemLanguages([]), undefined);
  await core.shutdown();
});

test('debugPanic answers by stage', async () => {
  const cases = [
    [memory, 'debug_panic is for dev builds only'],
    ['{"inMemory":true,"stage":"prod"}', 'debug_panic is for dev builds only'],
    ['{"inMemory":true,"stage":"beta"}', 'debug_panic is for dev builds only'],
    ['{"inMemory":true,"stage":"dev"}', 'debug panic requested'],
  ];
  for (const [options, message] of cases) {
    const core = await bridge.createCore(options);
    assert.throws(() => core.debugPanic(), { message, code: 'GenericFailure' }, options);
    await core.shutdown();
  }
});

test('logging and diagnostics before the log is started', async () => {
  const dir = tempDir();
  const file = path.join(dir, 'plain-file');
  fs.writeFileSync(file, 'x');
  assert.throws(() => bridge.initLogging(path.join(file, 'logs'), false),
    (e) => e.code === 'GenericFailure' && /^log folder: .+/.test(e.message));
  assert.equal(bridge.writeLog('info', 'js', 'before any log'), undefined);
  assert.equal(bridge.setCrashUser(null), undefined);
  assert.equal(bridge.setCrashUser(undefined), undefined);
  assert.equal(bridge.initCrashReporting('not a dsn', '1.0.0', 'test'), undefined);
  const core = await bridge.createCore(memory);
  const dest = path.join(dir, 'diag.zip');
  await assert.rejects(core.exportDiagnostics(dest), { message: 'the log is not started', code: 'GenericFailure' });
  assert.equal(fs.existsSync(dest), false);
  await core.shutdown();
});

test('a worker torn down with a listener and a call in flight leaves the main thread working', async () => {
  const main = await bridge.createCore(memory);
  const worker = new Worker(`
    const { parentPort } = require('node:worker_threads');
    const b = require(${JSON.stringify(modulePath)});
    b.createCore('{"inMemory":true}').then((core) => {
      core.onEvent(() => {});
      core.networkChanged(false);
      core.query('{}', 'no.such', '{}');
      parentPort.postMessage('ready');
    });
  `, { eval: true });
  await new Promise((resolve, reject) => { worker.once('message', resolve); worker.once('error', reject); });
  await worker.terminate();
  // The runtime the worker shared is still there for this thread.
  assert.match(await main.query('{}', 'no.such', '{}'), /"unknown_query"/);
  const events = [];
  main.onEvent((t) => events.push(t));
  await main.networkChanged(false);
  await waitUntil(() => events.length > 0, 5000, 'main thread event');
  await main.shutdown();
});

test('terminated workers leave no in-memory core folder behind', async () => {
  const { runChild } = await import('./support.mjs');
  const runtime = tempDir('bridge-runtime-');
  const code = `
    import { Worker } from 'node:worker_threads';
    for (let round = 0; round < 25; round++) {
      const w = new Worker(\`
        const { parentPort } = require('node:worker_threads');
        const b = require(${JSON.stringify(modulePath)});
        b.createCore('{"inMemory":true}').then((core) => {
          core.onEvent(() => {});
          core.query('{}', 'no.such', '{}');
          parentPort.postMessage('ready');
        });
      \`, { eval: true, execArgv: [] });
      await new Promise((r) => w.once('message', r));
      await w.terminate();
    }
    console.log('done');
  `;
  const r = await runChild(code, { env: { XDG_RUNTIME_DIR: runtime }, timeoutMs: 60000 });
  assert.equal(r.code, 0, r.stderr);
  assert.match(r.stdout, /done/);
  assert.deepEqual(fs.readdirSync(runtime).filter((n) => n.startsWith('corvane-core-')), []);
});

test('the last environment to go joins the runtime; the process exits cleanly', async () => {
  const { runChild } = await import('./support.mjs');
  const code = `
    import { Worker } from 'node:worker_threads';
    for (let round = 0; round < 3; round++) {
      const w = new Worker(\`
        const { parentPort } = require('node:worker_threads');
        const b = require(${JSON.stringify(modulePath)});
        b.createCore('{"inMemory":true}').then((core) => {
          core.onEvent(() => {});
          for (let i = 0; i < 100; i++) core.query('{}', 'no.such', '{}');
          parentPort.postMessage('ready');
        });
      \`, { eval: true, execArgv: [] });
      await new Promise((r) => w.once('message', r));
      await w.terminate();
    }
    console.log('done');
  `;
  const r = await runChild(code, { timeoutMs: 20000 });
  assert.equal(r.code, 0, r.stderr);
  assert.equal(r.signal, null);
  assert.match(r.stdout, /done/);
});

test('the daily log and the diagnostics archive', async () => {
  const { runChild } = await import('./support.mjs');
  const dir = tempDir();
  const code = `
    import { createRequire } from 'node:module';
    import fs from 'node:fs';
    import path from 'node:path';
    const b = createRequire(import.meta.url)(${JSON.stringify(modulePath)});
    const dir = ${JSON.stringify(dir)};
    const A = path.join(dir, 'a'), B = path.join(dir, 'b');
    b.writeLog('info', 'js.before', 'never written');
    b.initLogging(A, false);
    b.initLogging(B, true);
    b.writeLog('WARN', 'js.main', 'warned in capitals');
    b.writeLog('debug', 'js.main', 'debug is below info');
    b.writeLog('verbose', 'js.main', 'unknown level as info');
    // The host daemon's log, where the desktop's host home keeps it (release or dev root).
    for (const root of ['.corvane', '.corvane-dev']) {
      fs.mkdirSync(path.join(process.env.HOME, root, 'host'), { recursive: true });
      fs.writeFileSync(path.join(process.env.HOME, root, 'host', 'daemon.log'), 'host daemon line\\n');
    }
    const core = await b.createCore('{"inMemory":true}');
    await core.exportDiagnostics(path.join(dir, 'diag.zip'));
    const bad = await core.exportDiagnostics(path.join(dir, 'missing', 'diag.zip')).then(() => 'resolved', (e) => e.message);
    const logs = fs.readdirSync(A).map((f) => fs.readFileSync(path.join(A, f), 'utf8')).join('');
    console.log(JSON.stringify({ logs, b: fs.existsSync(B), bFiles: fs.readdirSync(B).length,
                                 zip: fs.readFileSync(path.join(dir, 'diag.zip')).subarray(0, 2).toString('latin1'), bad,
                                 hostLog: fs.readFileSync(path.join(dir, 'diag.zip')).includes('logs/corvane-host-daemon.log'),
                                 leftover: fs.existsSync(path.join(dir, 'missing', 'diag.zip')) }));
    await core.shutdown();
  `;
  const r = await runChild(code);
  assert.equal(r.code, 0, r.stderr);
  const out = lastJsonLine(r.stdout);
  assert.match(out.logs, /WARN.*js\.main.*warned in capitals/);
  assert.match(out.logs, /INFO.*js\.main.*unknown level as info/);
  assert.doesNotMatch(out.logs, /debug is below info|never written/);
  assert.equal(out.b, true);
  assert.equal(out.bFiles, 0);
  assert.equal(out.zip, 'PK');
  assert.equal(out.hostLog, true, 'the archive holds the host daemon log');
  assert.match(out.bad, /^diagnostics: /);
  assert.equal(out.leftover, false);
});

// The state files a person may read: indented by two spaces, and the one that
// says what ran last is the person's alone.
test('preferences.json is indented by two spaces and last_run.json is 0600', async () => {
  const data = path.join(tempDir('state-files-'), 'data');
  const core = await bridge.createCore(JSON.stringify({ stage: 'dev', legacyDataDir: data, analytics: 'on' }));
  try {
    const set = JSON.parse(await core.command('{}', 'settings.setAppearance', JSON.stringify({ theme: 'dark' })));
    assert.equal(set.ok, true, JSON.stringify(set));
  } finally {
    await core.shutdown();
  }
  const v2 = path.join(data, 'v2');
  assert.equal(fs.readFileSync(path.join(v2, 'preferences.json'), 'utf8'), '{\n  "locale": "system",\n  "theme": "dark"\n}');
  assert.equal(fs.statSync(path.join(v2, 'last_run.json')).mode & 0o777, 0o600);
});
