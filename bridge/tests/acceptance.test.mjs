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

// Hint streams open at the fake, whichever core opened them.
const hintStreams = async () => (await api.control({ op: 'stream_state' })).open['/api/app/events'] ?? 0;
// A shut-down core's stream ends at the fake a moment after its shutdown
// resolves: a test that counts streams starts once they are all gone.
const earlierStreamsGone = () => waitUntil(async () => (await hintStreams()) === 0, 10000, 'earlier hint streams released');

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

// Offline, the hint stream is not only left unread: its HTTP/2 stream is
// released at the server, and opened again when the network returns.
test('the hint stream is released at the server while offline and opened again online', async () => {
  await earlierStreamsGone();
  const core = await bridge.createCore(JSON.stringify({ stage: 'dev', legacyDataDir: path.join(home, 'offline') }));
  try {
    await signIn(core);
    const open = hintStreams;
    await waitUntil(async () => (await open()) === 1, 10000, 'hint stream open');
    await core.networkChanged(false);
    await waitUntil(async () => (await open()) === 0, 10000, 'hint stream released while offline');
    await core.networkChanged(true);
    await waitUntil(async () => (await open()) === 1, 10000, 'hint stream open again');
  } finally {
    await core.shutdown();
  }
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

test('a staged file on disk is uploaded, sent with its message once, and read back as media', async () => {
  const core = await bridge.createCore(JSON.stringify({ stage: 'dev', legacyDataDir: path.join(home, 'send') }));
  try {
    const events = [];
    core.onEvent((t) => events.push(JSON.parse(t)));
    await signIn(core);
    const conv = 'group:g1';
    const p = (extra) => JSON.stringify({ workspaceId: 'ws_1', convStreamId: conv, ...extra });
    ok(await core.query(ctx, 'conv.open', p()));
    ok(await core.command(ctx, 'conv.saveDraft', p({ text: 'draft text' })));

    const text = 'file on disk: ' + 'y'.repeat(3000);
    const file = path.join(home, 'notes.txt');
    fs.writeFileSync(file, text);
    const staging = events.length;
    const staged = ok(await core.command(ctx, 'conv.stageAttachment',
      p({ files: [{ name: 'notes.txt', mimeType: 'text/plain', localPath: file }] }))).data;
    assert.equal(staged.length, 1);
    assert.equal(staged[0].status, 'uploading');
    const draftChanged = (from) => events.slice(from).some((e) => e.kind === 'draft_changed' && e.topic === `conv:${conv}`);
    await waitUntil(() => draftChanged(staging), 5000, 'draft_changed for the upload');
    let entry;
    for (let i = 0; i < 200; i++) {
      entry = ok(await core.query(ctx, 'conv.getDraft', p())).data.staged[0];
      if (entry.status !== 'uploading') break;
      await new Promise((r) => setTimeout(r, 25));
    }
    assert.equal(entry.status, 'uploaded', JSON.stringify(entry));
    const uploadId = entry.attachment_id;
    assert.equal((await api.control({ op: 'state' })).uploads[uploadId].len, text.length);

    const before = events.length;
    const sent = ok(await core.command(ctx, 'conv.sendMessage',
      p({ content: 'with a file', attachmentIds: [uploadId], clearDraft: true }))).data;
    assert.equal(sent.status, 'sending');
    const after = () => events.slice(before);
    await waitUntil(() => after().some((e) => e.kind === 'outbox_changed'), 5000, 'outbox_changed');
    const firstDraft = after().findIndex((e) => e.kind === 'draft_changed');
    const firstOutbox = after().findIndex((e) => e.kind === 'outbox_changed');
    assert.ok(firstDraft >= 0 && firstDraft <= firstOutbox, JSON.stringify(after().map((e) => e.kind)));

    // One POST naming the uploaded file, the outbox empty again and the message stored.
    const posts = () => api.requests().filter((r) => r.method === 'POST' && r.path === '/api/app/groups/g1/messages');
    await waitUntil(() => posts().length >= 1, 10000, 'the message POST');
    assert.deepEqual(JSON.parse(posts()[0].body).attachment_ids, [uploadId]);
    let listed;
    for (let i = 0; i < 200; i++) {
      listed = ok(await core.query(ctx, 'conv.listOutbox', p())).data;
      if (listed.length === 0) break;
      await new Promise((r) => setTimeout(r, 50));
    }
    assert.deepEqual(listed, []);
    assert.equal(posts().length, 1);
    await waitUntil(() => after().some((e) => e.kind === 'messages_changed'), 5000, 'messages_changed');
    const shown = ok(await core.query(ctx, 'conv.open', p())).data;
    assert.ok(shown.messages.some((m) => JSON.stringify(m).includes('with a file')), JSON.stringify(shown.messages));
    const revs = events.map((e) => e.rev);
    assert.deepEqual(revs, [...revs].sort((a, b) => a - b));
    assert.equal(ok(await core.query(ctx, 'conv.getDraft', p())).data.draft, null);

    // The file read back through the media path: streamed from the network,
    // then whole from the disk cache.
    await api.control({ op: 'blob', key: uploadId, text, content_type: 'text/plain' });
    const url = `app://corvane/_media/files/${uploadId}`;
    const streamed = await core.fetchMedia(key, url, 'bytes=0-', null);
    assert.equal(streamed.status, 206);
    const parts = [];
    for (let chunk; (chunk = await core.readMedia(streamed.streamId)) !== null;) parts.push(chunk);
    assert.equal(Buffer.concat(parts).toString(), text);
    const whole = await core.fetchMedia(key, url, null, null);
    assert.equal(whole.body.toString(), text);
    const cached = await core.fetchMedia(key, url, null, null);
    assert.equal(cached.fromDiskCache, true);
    assert.equal(cached.body.toString(), text);
  } finally {
    await core.shutdown();
  }
});

test('hints, history gaps and turn previews: a hint refreshes the inbox, loadOlder fills a gap, a turn streams previews',
  async () => {
    const history = Array.from({ length: 12 }, (_, i) => ({ content: `m${i + 1}` }));
    await api.control({ op: 'history_seed', conversation: 'session:s3', messages: history });
    await api.control({ op: 'history_page_size', size: 5 });
    await earlierStreamsGone();
    const core = await bridge.createCore(JSON.stringify({ stage: 'dev', legacyDataDir: path.join(home, 'hints') }));
    const events = [];
    core.onEvent((t) => events.push(JSON.parse(t)));
    const inbox = async () => {
      const r = ok(await core.query(ctx, 'inbox.open', '{"workspaceId":"ws_1"}'));
      return { ids: r.data.rows.map((row) => row.session_id), rev: r.rev };
    };
    try {
      // What the server lists before the hint, stored by the refresh that
      // opening the inbox starts. Seeded while that refresh ran, the hint's row
      // would be read and announced by it instead of by the hint.
      const agent = { id: 'ag_1', name: 'Helper' };
      await api.control({ op: 'inbox_seed', workspace_id: 'ws_1',
                          pages: [[{ kind: 'session', session_id: 's0', title: 'Earlier session', unread: 0, agent }]] });
      await signIn(core);
      await waitUntil(async () => (await hintStreams()) >= 1, 5000, 'hint stream open');
      let before;
      await waitUntil(async () => (before = await inbox()).ids.join() === 's0', 10000, 'the inbox as the server had it');

      // A hint names the space's inbox: the core reads it again and announces
      // it (a notice newer than the read that showed the earlier list).
      // A refresh begun before the seed (sign-in's catch-up, an open) may still
      // store and announce the earlier list after it: the hint's is the one that
      // asks the server after the hint was written and brings the new row.
      const row = { kind: 'session', session_id: 's3', title: 'Gap session', unread: 1, agent };
      await api.control({ op: 'inbox_seed', workspace_id: 'ws_1', pages: [[row]] });
      const seenBeforeHint = api.requests().length;
      await api.control({ op: 'stream_write', path: '/api/app/events',
                          text: 'data: {"type":"inbox_changed","workspace_id":"ws_1"}\n\n' });
      await waitUntil(() => api.requests().slice(seenBeforeHint).some((r) => r.path.startsWith('/api/app/views/inbox')),
                      5000, 'the hint reads the inbox again');
      await waitUntil(async () => events.some((e) => e.kind === 'inbox_updated' && e.rev > before.rev) &&
                                  (await inbox()).ids.join() === 's3', 5000, 'inbox_updated with the hinted row');

      // The first page is the newest five; loadOlder fetches below it.
      const texts = async () => ok(await core.query(ctx, 'conv.open', '{"workspaceId":"ws_1","convStreamId":"session:s3"}'))
        .data.messages.map((m) => m.blocks[0].text);
      let shown = [];
      for (let i = 0; i < 100 && shown.length < 5; i++) {
        shown = await texts();
        if (shown.length < 5) await new Promise((r) => setTimeout(r, 50));
      }
      assert.deepEqual(shown, ['m8', 'm9', 'm10', 'm11', 'm12']);
      const changed = events.length;
      ok(await core.command(ctx, 'conv.loadOlder', '{"workspaceId":"ws_1","convStreamId":"session:s3"}'));
      assert.ok(api.requests().some((r) => r.path.startsWith('/api/app/sessions/s3/messages?') &&
                                           r.path.includes('before_seq=8')), 'a page below the gap was asked for');
      assert.deepEqual(await texts(), ['m3', 'm4', 'm5', 'm6', 'm7', 'm8', 'm9', 'm10', 'm11', 'm12']);
      await waitUntil(() => events.slice(changed).some((e) => e.kind === 'messages_changed'), 5000, 'messages_changed');

      // A turn that starts in the shown session streams its previews.
      const turnPath = '/api/app/sessions/s3/events';
      const frame = (id, data) => `id: ${id}\ndata: ${JSON.stringify(data)}\n\n`;
      await api.control({ op: 'stream_script', path: turnPath, steps: [
        { write: frame(1, { type: 'status', stage: 'reading' }) },
        { write: frame(2, { type: 'message_delta', id: 'r1', delta: 'Hel' }) },
        { delay_ms: 50 },
        { write: frame(3, { type: 'message_delta', id: 'r1', delta: 'lo' }) },
      ] });
      await api.control({ op: 'stream_write', path: '/api/app/events',
                          text: 'data: {"type":"turn_started","workspace_id":"ws_1","session_id":"s3"}\n\n' });
      const previews = () => events.filter((e) => e.kind === 'preview_snapshot');
      await waitUntil(() => previews().length >= 1, 5000, 'preview_snapshot');
      assert.ok(previews().every((e) => e.topic === 'conv:session:s3'), JSON.stringify(previews()));
      assert.ok(api.requests().some((r) => r.path.startsWith(turnPath)));
      const revs = events.map((e) => e.rev);
      assert.deepEqual(revs, [...revs].sort((a, b) => a - b));
    } finally {
      await api.control({ op: 'history_page_size', size: 50 });
      await core.shutdown();
    }
  });

test('the account shell task reloads the shell when the hint stream comes back; a pin reaches the server', async () => {
  const core = await bridge.createCore(JSON.stringify({ stage: 'dev', legacyDataDir: path.join(home, 'shell-task') }));
  core.onEvent(() => {});
  try {
    await signIn(core);
    const open = async () => (await api.control({ op: 'stream_state' })).open['/api/app/events'] ?? 0;
    for (let i = 0; (await open()) < 1; i++) {
      if (i === 250) throw new Error('hint stream not open');
      await new Promise((r) => setTimeout(r, 20));
    }
    // A reconnect after one the task has seen reloads the shell; the first
    // may have come before the task listened, so up to three are made.
    const count = (p) => api.requests().filter((r) => r.method === 'GET' && r.path === p).length;
    const before = count('/api/app/views/shell');
    for (let i = 0; i < 3 && count('/api/app/views/shell') === before; i++) {
      const opened = count('/api/app/events');
      await api.control({ op: 'stream_reset', path: '/api/app/events' });
      await waitUntil(() => count('/api/app/events') > opened, 10000, 'the hint stream back');
      for (let t = 0; t < 100 && count('/api/app/views/shell') === before; t++) await new Promise((r) => setTimeout(r, 20));
    }
    assert.ok(count('/api/app/views/shell') > before, 'a shell reload after the reconnects');

    ok(await core.command(ctx, 'inbox.setPreference', '{"workspaceId":"ws_1","rowKey":"group:g1","pinned":true}'));
    const patch = () => api.requests().find((r) => r.method === 'PATCH' && r.path === '/api/app/conversation-preferences');
    await waitUntil(() => patch(), 5000, 'the preference PATCH');
    assert.deepEqual(JSON.parse(patch().body), { kind: 'group', id: 'g1', pinned_override: true });
  } finally {
    await core.shutdown();
  }
});
