// The hint stream through the module against the fake API: a server that
// sends a line longer than any event may be is not reconnected to at the
// first delay again and again, but with a growing back-off.
import test from 'node:test';
import assert from 'node:assert/strict';
import { fakeApiForCores, isolateHome, loadBridge, signedInFolders, waitUntil } from './support.mjs';

isolateHome();
const bridge = loadBridge();
const api = await fakeApiForCores();
test.after(() => api.stop());

test('an event line over 1 MiB ends the stream, and each reconnect waits longer than the one before', async () => {
  const f = await signedInFolders(api);
  const path = '/api/app/events';
  await api.control({ op: 'stream_script', path, times: 50,
                      steps: [{ write: `data: ${'x'.repeat((1 << 20) + 4096)}\n` }] });
  const before = api.requests().length;
  const opens = () => api.requests().slice(before).filter((r) => r.method === 'GET' && r.path === path);
  const core = await bridge.createCore(f.options);
  // A window on the space opens the account's streams.
  await core.query(JSON.stringify({ windowId: 'w1' }), 'inbox.open', JSON.stringify({ workspaceId: 'ws_1' }));
  try {
    await waitUntil(() => opens().length >= 5, 60000, 'five connections to the hint stream');
    const at = opens().slice(0, 5).map((r) => r.at);
    const gaps = at.slice(1).map((t, i) => t - at[i]);
    // Delays of 1, 2, 4 and 8 s, each jittered down to half at most: the
    // fourth wait is two seconds or more, where the first delay again and
    // again never reaches one.
    assert.ok(gaps[3] >= 1900, `the waits between connections: ${gaps.join(', ')} ms`);
    assert.ok(gaps[3] > gaps[0], `the waits between connections: ${gaps.join(', ')} ms`);
  } finally {
    await core.shutdown();
    await api.control({ op: 'clear' });
  }
});
