// Each message once, through the module against the fake API: a lost answer
// is looked up on the server's clock, whatever the machine's says.
import test from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { fakeApiForCores, isolateHome, loadBridge, modulePath, ok, signedInFolders, waitUntil } from './support.mjs';

isolateHome();
const bridge = loadBridge();
const api = await fakeApiForCores();
test.after(() => api.stop());

const ctx = JSON.stringify({ windowId: 'w1' });
const stored = async (conv) => (await api.control({ op: 'messages_list', conv })).messages;
const outboxOf = async (core, p) => ok(await core.query(ctx, 'conv.listOutbox', p())).data;
async function waitOutboxEmpty(core, p, what) {
  const deadline = Date.now() + 20000;
  for (;;) {
    const items = await outboxOf(core, p);
    if (items.length === 0) return;
    if (Date.now() > deadline) throw new Error(`${what}: the outbox still holds ${JSON.stringify(items)}`);
    await new Promise((r) => setTimeout(r, 25));
  }
}

// The machine's clock ahead of the server's is the server's clock behind; a
// negative figure puts the machine's clock behind.
for (const aheadMs of [2500, 5000, 180000, -180000]) {
  const off = aheadMs > 0 ? `${aheadMs} ms ahead` : `${-aheadMs} ms behind`;
  test(`a lost answer with the machine's clock ${off} stores the message once`, async () => {
    const f = await signedInFolders(api);
    const conv = `group:gdrift${aheadMs}`;
    const p = (extra) => JSON.stringify({ workspaceId: 'ws_1', convStreamId: conv, ...extra });
    await api.control({ op: 'messages_reset' });
    await api.control({ op: 'messages_clock', offset_ms: -aheadMs });
    const core = await bridge.createCore(f.options);
    try {
      ok(await core.query(ctx, 'conv.open', p()));
      await api.control({ op: 'messages_hold', at: 'after_store', lose: true });
      ok(await core.command(ctx, 'conv.sendMessage', p({ content: `drift ${aheadMs}` })));
      await waitOutboxEmpty(core, p, 'the message settled');
      assert.equal((await stored(conv)).length, 1, 'stored once');
    } finally {
      await core.shutdown();
      await api.control({ op: 'messages_reset' });
    }
  });
}

test('a core killed between the server\'s store and its answer, the clock 5 s ahead, sends once after a restart', async () => {
  const f = await signedInFolders(api);
  const conv = 'group:gdriftkill';
  const p = (extra) => JSON.stringify({ workspaceId: 'ws_1', convStreamId: conv, ...extra });
  await api.control({ op: 'messages_reset' });
  await api.control({ op: 'messages_clock', offset_ms: -5000 });
  await api.control({ op: 'messages_hold', at: 'after_store' });
  const code = `
    import { createRequire } from 'node:module';
    const bridge = createRequire(import.meta.url)(${JSON.stringify(modulePath)});
    const core = await bridge.createCore(${JSON.stringify(f.options)});
    const ctx = ${JSON.stringify(ctx)};
    const p = ${JSON.stringify(p({ content: 'killed once' }))};
    await core.query(ctx, 'conv.open', p);
    console.log(await core.command(ctx, 'conv.sendMessage', p));
    setInterval(() => {}, 1000);`;
  const child = spawn(process.execPath, ['--input-type=module', '-e', code], { stdio: ['ignore', 'pipe', 'inherit'] });
  const exited = new Promise((r) => child.on('exit', r));
  try {
    const deadline = Date.now() + 20000;
    while ((await api.control({ op: 'messages_held' })).held < 1) {
      if (Date.now() > deadline) throw new Error('the POST never reached the server');
      await new Promise((r) => setTimeout(r, 25));
    }
  } finally {
    child.kill('SIGKILL');
    await exited;
  }
  await api.control({ op: 'messages_release' });
  const core = await bridge.createCore(f.options);
  try {
    ok(await core.query(ctx, 'conv.open', p()));
    await waitOutboxEmpty(core, p, 'the message found after the restart');
    assert.deepEqual((await stored(conv)).map((m) => m.content), ['killed once']);
  } finally {
    await core.shutdown();
    await api.control({ op: 'messages_reset' });
  }
});

// More sends than the newest page holds: every answered one settles within
// seconds, not only those the last read of the newest page shows.
test('120 messages sent at once in an open conversation all settle soon', async () => {
  const f = await signedInFolders(api);
  const conv = 'group:gmany';
  const p = (extra) => JSON.stringify({ workspaceId: 'ws_1', convStreamId: conv, ...extra });
  await api.control({ op: 'messages_reset' });
  const core = await bridge.createCore(f.options);
  try {
    ok(await core.query(ctx, 'conv.open', p()));
    await Promise.all(Array.from({ length: 120 }, (_, i) => core.command(ctx, 'conv.sendMessage', p({ content: `many ${i}` }))));
    const deadline = Date.now() + 30000;
    let items = await outboxOf(core, p);
    while (items.length > 0 && Date.now() < deadline) {
      await new Promise((r) => setTimeout(r, 100));
      items = await outboxOf(core, p);
    }
    assert.deepEqual(items.map((i) => [i.content, i.status]), [], 'every answered send settled');
    assert.equal((await stored(conv)).length, 120);
  } finally {
    await core.shutdown();
    await api.control({ op: 'messages_reset' });
  }
});
