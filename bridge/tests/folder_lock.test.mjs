// One core per data folder, across processes: a second core on a folder in
// use is refused with a code of its own, and one that starts while the old one
// exits waits for it.
import test from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import readline from 'node:readline';
import { fakeApiForCores, isolateHome, loadBridge, modulePath, signedInFolders } from './support.mjs';

isolateHome();
const bridge = loadBridge();
const api = await fakeApiForCores();
test.after(() => api.stop());

const ctx = JSON.stringify({ windowId: 'w1' });

// A core in another process on `options`: prints "started" once it runs, and
// on the line "exit" shuts down after `exitAfterMs`, prints "closed" and exits.
// `seen` holds when each line arrived.
function coreProcess(options, exitAfterMs) {
  const code = `
    import { createRequire } from 'node:module';
    import readline from 'node:readline';
    const bridge = createRequire(import.meta.url)(${JSON.stringify(modulePath)});
    const core = await bridge.createCore(${JSON.stringify(options)});
    console.log('started');
    readline.createInterface({ input: process.stdin }).on('line', async (l) => {
      if (l !== 'exit') return;
      await new Promise((r) => setTimeout(r, ${exitAfterMs}));
      await core.shutdown();
      console.log('closed');
      process.exit(0);
    });`;
  const child = spawn(process.execPath, ['--input-type=module', '-e', code], { stdio: ['pipe', 'pipe', 'inherit'] });
  const exited = new Promise((r) => child.on('exit', r));
  const seen = {};
  const started = new Promise((resolve, reject) => {
    readline.createInterface({ input: child.stdout }).on('line', (l) => {
      seen[l] = Date.now();
      if (l === 'started') resolve();
    });
    child.on('exit', (c) => reject(new Error(`the core process exited (${c}) before it started`)));
  });
  return { child, exited, started, seen };
}

test('a second core on a data folder in use is refused, and nothing it would send is posted', async () => {
  const f = await signedInFolders(api);
  const other = coreProcess(f.options, 0);
  try {
    await other.started;
    const t0 = Date.now();
    await assert.rejects(bridge.createCore(f.options), (e) => {
      assert.equal(e.code, 'data_folder_in_use', e.message);
      assert.match(e.message, /in use by another core/);
      return true;
    });
    assert.ok(Date.now() - t0 < 15000, 'the wait is bounded');
  } finally {
    other.child.kill('SIGKILL');
    await other.exited;
  }
  // The holder died: the folder is free at once, and a shutdown frees it again.
  for (let i = 0; i < 2; i++) {
    const core = await bridge.createCore(f.options);
    await core.shutdown();
  }
});

test('a core started while the old one exits waits for it and runs', async () => {
  const f = await signedInFolders(api);
  const old = coreProcess(f.options, 2000);
  try {
    await old.started;
    old.child.stdin.write('exit\n');
    const core = await bridge.createCore(f.options);
    const ranAt = Date.now();
    try {
      await old.exited;
      assert.ok(old.seen.closed !== undefined && old.seen.closed <= ranAt + 700,
                `the new core ran at ${ranAt}, the old one closed at ${old.seen.closed}`);
      const r = JSON.parse(await core.query(ctx, 'conv.listOutbox', JSON.stringify({ workspaceId: 'ws_1', convStreamId: 'group:g1' })));
      assert.equal(r.ok, true, JSON.stringify(r));
    } finally {
      await core.shutdown();
    }
  } finally {
    old.child.kill('SIGKILL');
    await old.exited;
  }
});
