// The desktop core end to end in Node against the fake API: browser sign-in,
// inbox and conversations, the exact error replies, and a process that ends by
// itself after shutdown.
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { isolateHome, loadBridge, FakeApi, browse, waitUntil, runChild, modulePath, accountKey } from './support.mjs';

const home = isolateHome();
const bridge = loadBridge();
const api = await FakeApi.start();
process.env.CORVANE_TEST_CA_FILE = api.ca;
process.env.CORVANE_TEST_URL_OPENER = 'true';
test.after(() => api.stop());

const ctx = JSON.stringify({ windowId: 'w1' });
const dataDir = path.join(home, '.local/share/app.corvane.desktop.dev');
const key = accountKey(api.origin, 'u_1');

async function signIn(core) {
  const start = JSON.parse(await core.command(ctx, 'auth.startBrowserSignIn', JSON.stringify({ origin: api.origin })));
  assert.equal(start.ok, true, JSON.stringify(start));
  const callback = await browse(start.data.authorize_url, api.ca);
  assert.match(callback, /^corvane-desktop-dev:\/\/auth\/callback\?/);
  return core.handleAuthCallback(callback);
}

const ok = (text) => {
  const r = JSON.parse(text);
  assert.equal(r.ok, true, text);
  return r;
};

test('browser sign-in, inbox and conversation calls', async () => {
  const core = await bridge.createCore(JSON.stringify({ stage: 'dev' }));
  const events = [];
  core.onEvent((t) => events.push(JSON.parse(t)));

  const reply = await signIn(core);
  assert.match(reply, /^\{"data":\{.*\},"ok":true,"rev":\d+\}$/);
  const shell = JSON.parse(reply).data;
  assert.equal(shell.identity.account_key, key);
  assert.equal(shell.identity.origin, api.origin);
  assert.equal(shell.auth_state, 'confirmed');

  // The index and the vault are written under the XDG data folder.
  const index = JSON.parse(fs.readFileSync(path.join(dataDir, 'v2/accounts_index.json'), 'utf8'));
  assert.equal(index.active_account_key, key);
  const vault = JSON.parse(fs.readFileSync(path.join(dataDir, 'vault/secrets.json'), 'utf8'));
  const token = vault.items[`v2:session:${api.origin}:u_1`];
  assert.ok((await api.control({ op: 'state' })).tokens.includes(token));

  await waitUntil(() => events.some((e) => e.kind === 'shell_updated'), 5000, 'shell_updated');
  const revs = events.map((e) => e.rev);
  assert.deepEqual(revs, [...revs].sort((a, b) => a - b), JSON.stringify(events.map((e) => [e.rev, e.kind])));

  const inbox = ok(await core.query(ctx, 'inbox.open', '{"workspaceId":"ws_1"}'));
  assert.ok(Array.isArray(inbox.data.rows));
  ok(await core.command(ctx, 'inbox.loadMore', '{"workspaceId":"ws_1"}'));
  const conv = ok(await core.query(ctx, 'conv.open', '{"workspaceId":"ws_1","convStreamId":"session:s1"}'));
  assert.equal(conv.data.conv_stream_id, 'session:s1');
  assert.deepEqual(ok(await core.query(ctx, 'conv.listOutbox', '{"workspaceId":"ws_1","convStreamId":"session:s1"}')).data, []);
  ok(await core.query(ctx, 'search.queryLocal', '{"query":"hello"}'));

  // Shutdown aborts the listeners first, then closes the account: the core
  // stays usable, signed out.
  await core.shutdown();
  assert.match(await core.query(ctx, 'inbox.open', '{"workspaceId":"ws_1"}'), /"code":"not_signed_in"/);
  const later = [];
  core.onEvent((t) => later.push(JSON.parse(t)));
  await signIn(core);
  ok(await core.command(ctx, 'auth.signOut', '{}'));
  const signedOut = (e) => e.kind === 'auth_state_changed' && e.payload.state === 'signed_out';
  await waitUntil(() => later.some(signedOut), 5000, 'signed_out');
  await core.shutdown();
});

test('the account\'s streams and tasks: hint stream, inbox refresh, history and read marks reach the fake', async () => {
  await api.control({ op: 'history_seed', conversation: 'session:s2',
                      messages: [{ content: 'one' }, { content: 'two' }, { content: 'three' }] });
  const core = await bridge.createCore(JSON.stringify({ stage: 'dev', legacyDataDir: path.join(home, 'flows') }));
  const events = [];
  core.onEvent((t) => events.push(JSON.parse(t)));
  await signIn(core);
  const seen = (pathname) => api.requests().some((r) => r.path === pathname);
  await waitUntil(() => seen('/api/app/events'), 5000, 'hint stream open');
  ok(await core.query(ctx, 'inbox.open', '{"workspaceId":"ws_1"}'));
  ok(await core.query(ctx, 'conv.open', '{"workspaceId":"ws_1","convStreamId":"session:s2"}'));
  await waitUntil(() => events.some((e) => e.kind === 'messages_changed'), 5000, 'messages_changed');
  await waitUntil(() => seen('/api/app/views/inbox'), 10000,
    'inbox refresh');
  let conv;
  for (let i = 0; i < 100; i++) {
    conv = ok(await core.query(ctx, 'conv.open', '{"workspaceId":"ws_1","convStreamId":"session:s2"}'));
    if (conv.data.messages.length === 3) break;
    await new Promise((r) => setTimeout(r, 50));
  }
  assert.deepEqual(conv.data.messages.map((m) => m.blocks[0].text), ['one', 'two', 'three']);
  ok(await core.command(ctx, 'conv.loadOlder', '{"workspaceId":"ws_1","convStreamId":"session:s2"}'));
  ok(await core.command(ctx, 'inbox.markRead', '{"workspaceId":"ws_1","convStreamId":"session:s2"}'));
  await waitUntil(() => seen('/api/app/sessions/s2/read'), 5000, 'read mark at the fake');
  const revs = events.map((e) => e.rev);
  assert.deepEqual(revs, [...revs].sort((a, b) => a - b));
  await core.shutdown();
});

test('exact error replies', async () => {
  const core = await bridge.createCore(JSON.stringify({ stage: 'dev', legacyDataDir: path.join(home, 'errors') }));
  const notSignedIn =
    '{"error":{"category":"auth","code":"not_signed_in","message":"no signed-in account","retryable":false},"ok":false}';
  const unknown = (kind, name) =>
    `{"error":{"category":"validation","code":"unknown_${kind}","message":"unknown ${kind} \`${name}\`","retryable":false},"ok":false}`;
  const signedOut = [
    ['query', ctx, 'inbox.open', '{"workspaceId":"ws_1"}', notSignedIn],
    ['query', '', 'inbox.open', '', notSignedIn],
    ['query', ctx, 'conv.open', '{"convStreamId":"session:s1"', notSignedIn],
    ['query', ctx, 'INBOX.OPEN', '{}', unknown('query', 'INBOX.OPEN')],
    ['command', ctx, 'inbox.open', '{}', unknown('command', 'inbox.open')],
    ['query', ctx, 'auth.startBrowserSignIn', '{}', unknown('query', 'auth.startBrowserSignIn')],
    // Names the desktop main process answers itself.
    ['query', ctx, 'system.getUpdateState', '{}', unknown('query', 'system.getUpdateState')],
    ['command', ctx, 'window.openDetached', '{}', unknown('command', 'window.openDetached')],
  ];
  for (const [kind, caller, method, params, want] of signedOut)
    assert.equal(await core[kind](caller, method, params), want, `${kind} ${method}`);

  // A call held across a sign-out answers account_changed.
  await signIn(core);
  await api.control({ op: 'respond', match: { method: 'GET', path: '/api/app/slow' }, delay_ms: 1500, status: 200,
                      body: { slow: true } });
  const held = core.command(ctx, 'api.request', '{"method":"GET","path":"/api/app/slow"}');
  await waitUntil(() => api.requests().some((r) => r.path === '/api/app/slow'), 5000, 'slow request sent');
  ok(await core.command(ctx, 'auth.signOut', '{}'));
  assert.equal(await held,
    '{"error":{"category":"auth","code":"account_changed","message":"the account changed while this ran","retryable":false},"ok":false}');
  await core.shutdown();
});

test('a Node process that signed in and shut down exits by itself within 5 s', async () => {
  const code = `
    import { createRequire } from 'node:module';
    import { browse } from ${JSON.stringify(new URL('./support.mjs', import.meta.url).href)};
    const b = createRequire(import.meta.url)(${JSON.stringify(modulePath)});
    const core = await b.createCore(JSON.stringify({ stage: 'dev' }));
    core.onEvent(() => {});
    const ctx = '{"windowId":"w1"}';
    const start = JSON.parse(await core.command(ctx, 'auth.startBrowserSignIn', JSON.stringify({ origin: ${JSON.stringify(api.origin)} })));
    const reply = JSON.parse(await core.handleAuthCallback(await browse(start.data.authorize_url, ${JSON.stringify(api.ca)})));
    if (!reply.ok) throw new Error(JSON.stringify(reply));
    await core.query(ctx, 'inbox.open', '{"workspaceId":"ws_1"}');
    await core.query(ctx, 'conv.open', '{"workspaceId":"ws_1","convStreamId":"session:s1"}');
    await core.shutdown();
    console.log('shut down at ' + Date.now());
  `;
  const childHome = fs.mkdtempSync(path.join(home, 'child-'));
  const r = await runChild(code, { env: { HOME: childHome, XDG_DATA_HOME: path.join(childHome, 'data'),
                                          XDG_CACHE_HOME: path.join(childHome, 'cache') }, timeoutMs: 30000 });
  assert.equal(r.code, 0, r.stderr);
  const shutAt = Number(/shut down at (\d+)/.exec(r.stdout)[1]);
  const exitedAfter = Date.now() - shutAt;
  assert.ok(exitedAfter < 5000, `exited ${exitedAfter} ms after shutdown`);
});
