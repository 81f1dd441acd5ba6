// Sign-out through the module against the fake API: the account's work ends
// before its token is revoked, and nothing of the account follows the revoke.
import test from 'node:test';
import assert from 'node:assert/strict';
import { fakeApiForCores, isolateHome, loadBridge, ok, signedInFolders, waitUntil } from './support.mjs';

isolateHome();
const bridge = loadBridge();
const api = await fakeApiForCores();
test.after(() => api.stop());

const ctx = JSON.stringify({ windowId: 'w1' });
const revokePath = '/api/app/mobile/token';
const isRevoke = (r) => r.method === 'DELETE' && r.path === revokePath;

test('sign-out ends the hint stream and a send in flight before the revoke, and sends nothing after it', async () => {
  const f = await signedInFolders(api);
  const conv = 'group:gsignout';
  const p = (extra) => JSON.stringify({ workspaceId: 'ws_1', convStreamId: conv, ...extra });
  await api.control({ op: 'messages_reset' });
  const core = await bridge.createCore(f.options);
  try {
    ok(await core.query(ctx, 'inbox.open', JSON.stringify({ workspaceId: 'ws_1' })));
    await waitUntil(async () => ((await api.control({ op: 'stream_state' })).requests['/api/app/events'] ?? 0) > 0,
                    10000, 'the hint stream open');
    ok(await core.query(ctx, 'conv.open', p()));
    await api.control({ op: 'messages_hold', at: 'before_store' });
    ok(await core.command(ctx, 'conv.sendMessage', p({ content: 'in flight at sign-out' })));
    await waitUntil(async () => (await api.control({ op: 'messages_held' })).held > 0, 10000, 'the post at the server');

    await api.control({ op: 'respond', match: { method: 'DELETE', path: revokePath }, hold: 'revoke' });
    const signingOut = core.command(ctx, 'auth.signOut', '{}');
    await waitUntil(() => api.requests().some(isRevoke), 10000, 'the revoke at the server');
    // While the revoke is at the server, nothing else of the account is open there.
    // A connection closed just before it may reach the server just after, so the
    // check waits a little, well inside the revoke's own 2.5 s.
    let open;
    const onlyRevoke = async () => {
      open = (await api.control({ op: 'stream_state' })).requests;
      return JSON.stringify(open) === JSON.stringify({ [revokePath]: 1 });
    };
    const deadline = Date.now() + 1500;
    while (!(await onlyRevoke()) && Date.now() < deadline) await new Promise((r) => setTimeout(r, 25));
    await api.control({ op: 'release', hold: 'revoke' });
    assert.deepEqual(open, { [revokePath]: 1 }, 'open at the server during the revoke');
    assert.equal(ok(await signingOut).data.signed_out, true);
  } finally {
    await core.shutdown();
    await api.control({ op: 'messages_release' });
  }
  const log = api.requests();
  const revoke = log.find(isRevoke);
  assert.equal(revoke.headers.authorization, `Bearer ${f.token}`);
  const after = log.filter((r) => r.seq > revoke.seq && r.headers.authorization === `Bearer ${f.token}`);
  assert.deepEqual(after.map((r) => `${r.method} ${r.path}`), [], 'requests with the revoked token');
  assert.equal(log.filter(isRevoke).length, 1, 'one revoke');
  assert.ok(!(await api.control({ op: 'state' })).tokens.includes(f.token), 'the token is revoked at the server');
});
