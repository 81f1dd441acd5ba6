// Reactions through the module against the fake API: a window that reads the
// conversation on each notice finds the message as the reaction left it.
import test from 'node:test';
import assert from 'node:assert/strict';
import { fakeApiForCores, isolateHome, loadBridge, signedInFolders, waitUntil } from './support.mjs';

isolateHome();
const bridge = loadBridge();
const api = await fakeApiForCores();
test.after(() => api.stop());

const ctx = JSON.stringify({ windowId: 'w1' });

// The server's answer is held until the window has had its chance to read: a
// notice sent before the store holds the reaction shows the message without it.
test('a window reading on every notice after a reaction finds the message with the reaction as it now stands', async () => {
  const f = await signedInFolders(api);
  const conv = 'group:greact';
  const reactPath = '/api/app/groups/greact/messages/m1/react';
  const p = (extra) => JSON.stringify({ workspaceId: 'ws_1', convStreamId: conv, ...extra });
  await api.control({ op: 'history_seed', conversation: conv, messages: [{ id: 'm1', seq: 1, content: 'hello' }] });
  const core = await bridge.createCore(f.options);
  const reacted = (data) => {
    const m = data.messages.find((x) => x.id === 'm1');
    return Boolean(m && (m.reactions ?? []).some((r) => r.emoji === '👍' && r.by.some((b) => b.id === 'u_1')));
  };
  // Each notice of the conversation is read at once, marked with the step it came in.
  let step = 'open';
  let notices = 0;
  const reads = [];
  core.onEvent((text) => {
    const e = JSON.parse(text);
    if (e.topic !== `conv:${conv}` || e.kind !== 'messages_changed') return;
    notices += 1;
    const at = step;
    core.query(ctx, 'conv.open', p()).then((answer) => reads.push({ at, data: JSON.parse(answer).data }));
  });
  try {
    assert.equal(JSON.parse(await core.query(ctx, 'conv.open', p())).ok, true);
    await waitUntil(() => reads.some((r) => r.at === 'open' && r.data.messages.some((m) => m.id === 'm1')), 10000,
                    'the window shows the message');
    const steps = [
      { name: 'add', body: { emoji: '👍' }, reacted: true },
      { name: 'remove', body: { emoji: '👍', remove: true }, reacted: false },
    ];
    for (const [i, s] of steps.entries()) {
      await api.control({ op: 'respond', match: { method: 'POST', path: reactPath }, times: 1, hold: s.name });
      step = s.name;
      const toggled = JSON.parse(await core.command(ctx, 'conv.toggleReaction', p({ messageId: 'm1', emoji: '👍' })));
      assert.deepEqual(toggled.data, { toggled: true });
      const posts = () => api.requests().filter((r) => r.method === 'POST' && r.path === reactPath);
      await waitUntil(() => posts().length === i + 1, 10000, `the ${s.name} posted`);
      assert.deepEqual(JSON.parse(posts()[i].body), s.body);
      assert.equal((await api.control({ op: 'release', hold: s.name })).released, 1);
      await waitUntil(() => reads.some((r) => r.at === s.name && reacted(r.data) === s.reacted), 10000,
                      `the window shows the ${s.name}`);
      await waitUntil(() => reads.length === notices, 10000, 'every notice read');
      const mine = reads.filter((r) => r.at === s.name).map((r) => reacted(r.data));
      assert.deepEqual(mine, mine.map(() => s.reacted), `${s.name}: what each notice's read found`);
    }
  } finally {
    await core.shutdown();
  }
});
