// "Sent" only when the server has it, through the module against the fake
// API: a redirect stores nothing, and a POST whose answer never came is in
// doubt until the server can no longer store it.
import test from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { fakeApiForCores, isolateHome, loadBridge, modulePath, ok, signedInFolders, waitUntil } from './support.mjs';

isolateHome();
const bridge = loadBridge();
const api = await fakeApiForCores();
test.after(() => api.stop());

const ctx = JSON.stringify({ windowId: 'w1' });
const stored = async (conv) => (await api.control({ op: 'messages_list', conv })).messages.map((m) => m.content);
const outboxOf = async (core, p) => ok(await core.query(ctx, 'conv.listOutbox', p())).data;

for (const status of [301, 302, 307]) {
  test(`a post answered ${status} is not sent: it stays failed with the reason, after a restart too, and a retry sends it once`, async () => {
    const f = await signedInFolders(api);
    const group = `gredirect${status}`;
    const conv = `group:${group}`;
    const p = (extra) => JSON.stringify({ workspaceId: 'ws_1', convStreamId: conv, ...extra });
    await api.control({ op: 'messages_reset' });
    await api.control({ op: 'respond', match: { method: 'POST', path: `/api/app/groups/${group}/messages` },
                        status, headers: { location: `${api.origin}/elsewhere` }, body: {} });
    let core = await bridge.createCore(f.options);
    try {
      ok(await core.query(ctx, 'conv.open', p()));
      ok(await core.command(ctx, 'conv.sendMessage', p({ content: `moved ${status}` })));
      let items;
      await waitUntil(async () => (items = await outboxOf(core, p)).some((i) => i.status !== 'sending'), 30000,
        'the redirected send settles');
      assert.deepEqual(items.map((i) => [i.content, i.status, i.error?.code]),
        [[`moved ${status}`, 'failed', 'unexpected_redirect']]);
      await core.shutdown();
      core = await bridge.createCore(f.options);
      ok(await core.query(ctx, 'conv.open', p()));
      items = await outboxOf(core, p);
      assert.deepEqual(items.map((i) => [i.status, i.error?.code]), [['failed', 'unexpected_redirect']],
        'still unsent after a restart');
      assert.deepEqual(await stored(conv), []);
      await api.control({ op: 'clear' });
      ok(await core.command(ctx, 'conv.retryOutbox', JSON.stringify({ workspaceId: 'ws_1', localId: items[0].local_id })));
      await waitUntil(async () => (await outboxOf(core, p)).length === 0, 30000, 'the retried send settles');
      assert.deepEqual(await stored(conv), [`moved ${status}`]);
    } finally {
      await core.shutdown();
      await api.control({ op: 'clear' });
      await api.control({ op: 'messages_reset' });
    }
  });
}

// The first POST waits at the server, unstored, while the app goes: shut down
// or killed. Started again, the look-up finds nothing yet; the server stores
// that first POST within its time limit, and the message is there once, before
// the one written after the restart.
for (const end of ['shutdown', 'SIGKILL']) {
  test(`a post held at the server across a restart (${end}) is stored once and in order`, async () => {
    const f = await signedInFolders(api);
    const group = `gdoubt${end}`;
    const conv = `group:${group}`;
    const p = (extra) => JSON.stringify({ workspaceId: 'ws_1', convStreamId: conv, ...extra });
    await api.control({ op: 'messages_reset' });
    await api.control({ op: 'messages_hold', at: 'before_store' });
    const code = `
      import { createRequire } from 'node:module';
      const bridge = createRequire(import.meta.url)(${JSON.stringify(modulePath)});
      const core = await bridge.createCore(${JSON.stringify(f.options)});
      const ctx = ${JSON.stringify(ctx)};
      const p = ${JSON.stringify(p({ content: 'one' }))};
      await core.query(ctx, 'conv.open', p);
      await core.command(ctx, 'conv.sendMessage', p);
      process.stdin.on('data', async () => { await core.shutdown(); process.exit(0); });`;
    const child = spawn(process.execPath, ['--input-type=module', '-e', code], { stdio: ['pipe', 'ignore', 'inherit'] });
    const exited = new Promise((r) => child.on('exit', r));
    try {
      await waitUntil(async () => (await api.control({ op: 'messages_held' })).held === 1, 20000,
        'the POST reached the server');
    } finally {
      if (end === 'shutdown') child.stdin.write('\n');
      else child.kill('SIGKILL');
      await exited;
    }
    const before = api.requests().length;
    const looked = () => api.requests().slice(before).some((r) => r.method === 'GET' && r.path.includes(group));
    const core = await bridge.createCore(f.options);
    try {
      // The restarted core looks for the first message (it has not seen the
      // conversation opened yet, so only its look-up reads the page).
      await waitUntil(looked, 20000, 'the look-up after the restart');
      ok(await core.query(ctx, 'conv.open', p()));
      ok(await core.command(ctx, 'conv.sendMessage', p({ content: 'two' })));
      await api.control({ op: 'messages_release' });
      await waitUntil(async () => (await outboxOf(core, p)).length === 0, 90000, 'both messages settle');
      assert.deepEqual(await stored(conv), ['one', 'two']);
      assert.equal(ok(await core.query(ctx, 'auth.getBootstrap', '{}')).data.store_rebuilt, undefined,
        'the log a kill leaves is no damage');
    } finally {
      await core.shutdown();
      await api.control({ op: 'messages_reset' });
    }
  });
}
