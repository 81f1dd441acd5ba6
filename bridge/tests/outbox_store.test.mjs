// What the person wrote and what the store keeps, through the module against
// the fake API: a conversation gone on the server keeps its unsent messages,
// a foreign outbox table does not break sending, and a clean shutdown leaves
// the database whole with no log beside it.
import test from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fakeApiForCores, isolateHome, loadBridge, logToFolder, modulePath, signedInFolders, tempDir, waitUntil } from './support.mjs';

isolateHome();
const bridge = loadBridge();
const api = await fakeApiForCores();
test.after(() => api.stop());
const logText = logToFolder(bridge);

const ctx = JSON.stringify({ windowId: 'w1' });
const ok = (text) => {
  const r = JSON.parse(text);
  assert.equal(r.ok, true, text);
  return r;
};
const sqlite = (db, statement) =>
  execFileSync('sqlite3', ['-cmd', '.timeout 5000', db, statement], { encoding: 'utf8' }).trim();
const dbOf = (f) => path.join(f.data, 'v2/accounts', f.key, 'db.sqlite');

test('a history read answering 404 never deletes the conversation\'s unsent messages', async () => {
  const f = await signedInFolders(api);
  const conv = 'group:g404';
  const p = (extra) => JSON.stringify({ workspaceId: 'ws_1', convStreamId: conv, ...extra });
  let core = await bridge.createCore(f.options);
  try {
    // The post is refused: the message is failed in the outbox.
    await api.control({ op: 'respond', match: { method: 'POST', path: '/api/app/groups/g404/messages' },
                        status: 422, body: { error: { code: 'too_long', message: 'refused' } } });
    ok(await core.query(ctx, 'conv.open', p()));
    ok(await core.command(ctx, 'conv.sendMessage', p({ content: 'keep me' })));
    let items = [];
    for (let i = 0; i < 200 && !(items.length === 1 && items[0].status === 'failed'); i++) {
      items = ok(await core.query(ctx, 'conv.listOutbox', p())).data;
      await new Promise((r) => setTimeout(r, 25));
    }
    assert.equal(items.length, 1, JSON.stringify(items));
    assert.equal(items[0].status, 'failed');
    await core.shutdown();

    // Now the group is gone on the server; the next start opens it and hears 404.
    await api.control({ op: 'clear' });
    await api.control({ op: 'respond', match: { method: 'GET', path: '/api/app/views/group/g404' },
                        status: 404, body: { error: { code: 'not_found', message: 'no such group' } } });
    core = await bridge.createCore(f.options);
    // The follow-up logs the failed read after it has dealt with the outbox.
    const readFailed = () => logText().split('\n').filter((l) => l.includes(`reading ${conv} failed`)).length;
    const before = readFailed();
    ok(await core.query(ctx, 'conv.open', p()));
    await waitUntil(() => readFailed() > before, 10000, 'the 404 history read handled');
    items = ok(await core.query(ctx, 'conv.listOutbox', p())).data;
    assert.deepEqual(items.map((i) => [i.content, i.status]), [['keep me', 'failed']]);
  } finally {
    await core.shutdown();
  }
  assert.equal(sqlite(dbOf(f), `SELECT count(*) FROM outbox WHERE conv_stream_id = '${conv}'`), '1');
});

test('an outbox table with other columns is replaced and sending works again', async () => {
  const f = await signedInFolders(api);
  const db = dbOf(f);
  let core = await bridge.createCore(f.options);
  await waitUntil(() => fs.existsSync(db), 5000, 'account store');
  await core.shutdown();
  // A table another build left at this version, with a row of its own.
  sqlite(db, `DROP TABLE outbox; CREATE TABLE outbox (local_id TEXT, body TEXT);
              INSERT INTO outbox VALUES ('old', 'from another build');`);
  const conv = 'group:gforeign';
  const p = (extra) => JSON.stringify({ workspaceId: 'ws_1', convStreamId: conv, ...extra });
  for (const text of ['first', 'second']) {  // a restart between: every open finds it usable
    core = await bridge.createCore(f.options);
    try {
      ok(await core.query(ctx, 'conv.open', p()));
      const sent = ok(await core.command(ctx, 'conv.sendMessage', p({ content: text }))).data;
      assert.equal(sent.status, 'sending');
      const posted = () => api.requests().some((r) => r.method === 'POST' && r.path === '/api/app/groups/gforeign/messages' &&
                                                  JSON.parse(r.body).content === text);
      await waitUntil(posted, 10000, `the POST of ${text}`);
    } finally {
      await core.shutdown();
    }
  }
  // The foreign row is kept aside, not lost.
  assert.equal(sqlite(db, 'SELECT body FROM outbox_set_aside'), 'from another build');
});

test('a clean shutdown leaves the database whole and no write-ahead log', async () => {
  const f = await signedInFolders(api);
  const db = dbOf(f);
  await api.control({ op: 'history_seed', conversation: 'session:swal',
                      messages: Array.from({ length: 200 }, (_, i) => ({ content: `message ${i} `.padEnd(400, 'x') })) });
  const core = await bridge.createCore(f.options);
  const p = JSON.stringify({ workspaceId: 'ws_1', convStreamId: 'session:swal' });
  try {
    await waitUntil(() => fs.existsSync(db), 5000, 'account store');
    ok(await core.query(ctx, 'conv.open', p));
    await waitUntil(() => Number(sqlite(db, "SELECT count(*) FROM messages WHERE conv_stream_id = 'session:swal'")) > 0,
                    10000, 'history stored');
    ok(await core.command(ctx, 'conv.saveDraft', JSON.stringify({ workspaceId: 'ws_1', convStreamId: 'session:swal',
                                                                  text: 'a draft' })));
    assert.ok(fs.existsSync(`${db}-wal`));
  } finally {
    await core.shutdown();
  }
  assert.equal(fs.existsSync(`${db}-wal`), false, 'the log is checkpointed and removed');
  assert.equal(fs.existsSync(`${db}-shm`), false);
  // The file alone holds what was written.
  const alone = path.join(tempDir('bridge-db-'), 'copy.sqlite');
  fs.copyFileSync(db, alone);
  assert.equal(sqlite(alone, "SELECT text FROM drafts WHERE conv_stream_id = 'session:swal'"), 'a draft');
  assert.ok(Number(sqlite(alone, 'SELECT count(*) FROM messages')) > 0);
});

// A sent item leaves the outbox once the server holds the message, whether a
// window shows the conversation (the window's page shows it) or not; a thread
// has no hint of its own, so without a read after the answer it stayed ~31 s.
test('a sent message leaves the outbox soon after the server holds it, open or not', async () => {
  const f = await signedInFolders(api);
  const core = await bridge.createCore(f.options);
  try {
    for (const [conv, open] of [['group:gquiet', false], ['thread:gquiet:root1', false],
                                ['group:gopen', true], ['thread:gopen:root2', true]]) {
      const p = (extra) => JSON.stringify({ workspaceId: 'ws_1', convStreamId: conv, ...extra });
      if (open) ok(await core.query(ctx, 'conv.open', p()));
      const sent = ok(await core.command(ctx, 'conv.sendMessage', p({ content: `quiet ${conv}` }))).data;
      assert.equal(sent.status, 'sending');
      const posted = () => api.requests().some((r) => r.method === 'POST' && r.body.includes(`quiet ${conv}`));
      await waitUntil(posted, 10000, `the POST to ${conv}`);
      let items = [];
      // Well under the 30 s a periodic refresh would take.
      for (let i = 0; i < 400; i++) {
        items = ok(await core.query(ctx, 'conv.listOutbox', p())).data;
        if (items.length === 0) break;
        await new Promise((r) => setTimeout(r, 25));
      }
      assert.deepEqual(items, [], `${conv} open=${open}`);
      if (open) {
        // The window shows the stored message once it has read it back.
        let shown = '';
        for (let i = 0; i < 400 && !shown.includes(`quiet ${conv}`); i++) {
          shown = JSON.stringify(ok(await core.query(ctx, 'conv.open', p())).data);
          if (!shown.includes(`quiet ${conv}`)) await new Promise((r) => setTimeout(r, 25));
        }
        assert.ok(shown.includes(`quiet ${conv}`), shown.slice(0, 400));
      }
    }
  } finally {
    await core.shutdown();
  }
});

// A damaged page of the cached timeline costs only what the server holds: the
// rebuild carries over the unsent messages and the drafts that still read, and
// the window is told what it carried and what it could not.
test('a damaged timeline page keeps the outbox and the drafts through the rebuild', async () => {
  const f = await signedInFolders(api);
  const db = dbOf(f);
  const seeded = 'session:sdamage';
  const failedConv = 'group:gdamage';
  const p = (conv, extra) => JSON.stringify({ workspaceId: 'ws_1', convStreamId: conv, ...extra });
  await api.control({ op: 'history_seed', conversation: seeded,
                      messages: Array.from({ length: 300 }, (_, i) => ({ content: `stored ${i} `.padEnd(300, 'y') })) });
  await api.control({ op: 'respond', match: { method: 'POST', path: '/api/app/groups/gdamage/messages' },
                      status: 422, body: { error: { code: 'too_long', message: 'refused' } } });
  let core = await bridge.createCore(f.options);
  try {
    ok(await core.query(ctx, 'conv.open', p(seeded)));
    await waitUntil(() => fs.existsSync(db) &&
                    Number(sqlite(db, `SELECT count(*) FROM messages WHERE conv_stream_id = '${seeded}'`)) >= 50,
                    10000, 'history stored');
    ok(await core.command(ctx, 'conv.sendMessage', p(failedConv, { content: 'unsent through damage' })));
    // Refused before the shutdown: one still sending when the core stops is sent again later, not failed.
    const statuses = async () => ok(await core.query(ctx, 'conv.listOutbox', p(failedConv))).data.map((i) => i.status);
    await waitUntil(async () => (await statuses()).join() === 'failed', 10000, 'the refused send failed');
    await waitUntil(() => Number(sqlite(db, `SELECT count(*) FROM outbox WHERE conv_stream_id = '${failedConv}'`)) === 1,
                    10000, 'the outbox row');
    ok(await core.command(ctx, 'conv.saveDraft', p(seeded, { text: 'a draft through damage', entities: [] })));
  } finally {
    await core.shutdown();
  }
  await api.control({ op: 'clear' });
  // One leaf page of the messages table overwritten, the file closed.
  const page = Number(sqlite(db, 'PRAGMA page_size'));
  const leaf = Number(sqlite(db, "SELECT pageno FROM dbstat WHERE name = 'messages' AND pagetype = 'leaf' ORDER BY pageno DESC LIMIT 1"));
  assert.ok(leaf > 1, 'a leaf page of messages');
  const fd = fs.openSync(db, 'r+');
  fs.writeSync(fd, Buffer.alloc(page, 0xa5), 0, page, (leaf - 1) * page);
  fs.closeSync(fd);
  // The first start meets the damage, the next one rebuilds.
  core = await bridge.createCore(f.options);
  try {
    await core.query(ctx, 'conv.open', p(seeded));
    await waitUntil(() => fs.existsSync(`${db}.rebuild`), 10000, 'the damage reported');
  } finally {
    await core.shutdown();
  }
  core = await bridge.createCore(f.options);
  try {
    assert.ok(fs.existsSync(`${db}.corrupt`), 'the damaged store moved aside');
    let items = [];
    for (let i = 0; i < 200 && items.length === 0; i++) {  // the outbox loads in the background
      items = ok(await core.query(ctx, 'conv.listOutbox', p(failedConv))).data;
      if (items.length === 0) await new Promise((r) => setTimeout(r, 25));
    }
    assert.deepEqual(items.map((i) => [i.content, i.status]), [['unsent through damage', 'failed']]);
    const draft = ok(await core.query(ctx, 'conv.getDraft', p(seeded))).data;
    assert.equal(draft.draft?.text, 'a draft through damage', JSON.stringify(draft));
    const boot = ok(await core.query(ctx, 'auth.getBootstrap', '{}')).data;
    assert.deepEqual(boot.store_rebuilt, { unsent_carried: 1, unsent_lost: 0, drafts_carried: 1, drafts_lost: 0,
                                           complete: true });
  } finally {
    await core.shutdown();
  }
});

// Killed with an unsent message and a draft still in the write-ahead log, and
// the log damaged after: SQLite would drop every commit from the damage on
// without a word. The rebuild carries what the log's pages still hold and
// says what it carried and what it could not.
const walDamage = [
  ['the log header\'s checksum', (wal) => flipByte(wal, 24), true],
  ['the first frame\'s checksum', (wal) => flipByte(wal, 32 + 16), true],
  ['the log cut inside its last frame', (wal) => fs.truncateSync(wal, fs.statSync(wal).size - 100), false],
];
function flipByte(file, at) {
  const fd = fs.openSync(file, 'r+');
  const b = Buffer.alloc(1);
  fs.readSync(fd, b, 0, 1, at);
  b[0] ^= 0x5a;
  fs.writeSync(fd, b, 0, 1, at);
  fs.closeSync(fd);
}
for (const [what, damage, whole] of walDamage) {
  test(`a damaged write-ahead log after kill -9 (${what}) keeps the outbox and the draft where they read`, async () => {
    const f = await signedInFolders(api);
    const db = dbOf(f);
    const group = `gwal${walDamage.findIndex((d) => d[0] === what)}`;
    const conv = `group:${group}`;
    const p = (extra) => JSON.stringify({ workspaceId: 'ws_1', convStreamId: conv, ...extra });
    await api.control({ op: 'respond', match: { method: 'POST', path: `/api/app/groups/${group}/messages` },
                        status: 422, body: { error: { code: 'too_long', message: 'refused' } } });
    const code = `
      import { createRequire } from 'node:module';
      const bridge = createRequire(import.meta.url)(${JSON.stringify(modulePath)});
      const core = await bridge.createCore(${JSON.stringify(f.options)});
      const ctx = ${JSON.stringify(ctx)};
      await core.query(ctx, 'conv.open', ${JSON.stringify(p())});
      await core.command(ctx, 'conv.sendMessage', ${JSON.stringify(p({ content: 'unsent through the log' }))});
      for (;;) {
        const items = JSON.parse(await core.query(ctx, 'conv.listOutbox', ${JSON.stringify(p())})).data;
        if (items.length === 1 && items[0].status === 'failed') break;
        await new Promise((r) => setTimeout(r, 25));
      }
      await core.command(ctx, 'conv.saveDraft', ${JSON.stringify(p({ text: 'a draft in the log', entities: [] }))});
      console.log('ready');
      setInterval(() => {}, 1000);`;
    const child = spawn(process.execPath, ['--input-type=module', '-e', code], { stdio: ['ignore', 'pipe', 'inherit'] });
    const exited = new Promise((r) => child.on('exit', r));
    try {
      let out = '';
      child.stdout.on('data', (d) => { out += d; });
      await waitUntil(() => out.includes('ready'), 30000, 'the child wrote its message and draft');
      await waitUntil(() => Number(sqlite(db, `SELECT count(*) FROM drafts WHERE conv_stream_id = '${conv}'`)) === 1,
                      10000, 'the draft committed');
    } finally {
      child.kill('SIGKILL');
      await exited;
    }
    const wal = `${db}-wal`;
    assert.ok(fs.existsSync(wal) && fs.statSync(wal).size > 32, 'the rows are in the log');
    damage(wal);
    await api.control({ op: 'clear' });
    const core = await bridge.createCore(f.options);
    try {
      let items = [];
      await waitUntil(async () => (items = ok(await core.query(ctx, 'conv.listOutbox', p())).data).length > 0, 10000,
                      'the outbox carried');
      assert.deepEqual(items.map((i) => [i.content, i.status]), [['unsent through the log', 'failed']]);
      const boot = ok(await core.query(ctx, 'auth.getBootstrap', '{}')).data;
      assert.ok(boot.store_rebuilt, 'the rebuild is said');
      assert.equal(boot.store_rebuilt.unsent_carried, 1);
      assert.equal(boot.store_rebuilt.complete, whole, JSON.stringify(boot.store_rebuilt));
      if (whole) {
        assert.deepEqual(boot.store_rebuilt, { unsent_carried: 1, unsent_lost: 0, drafts_carried: 1, drafts_lost: 0,
                                               complete: true });
        const draft = ok(await core.query(ctx, 'conv.getDraft', p())).data;
        assert.equal(draft.draft?.text, 'a draft in the log', JSON.stringify(draft));
      }
      assert.match(logText(), /the message store is damaged \(.*log.*\)/);
    } finally {
      await core.shutdown();
      await api.control({ op: 'clear' });
    }
  });
}

// A damaged store that cannot be moved aside stays marked: the rebuild is
// tried again at the next start, never reported done with the file in place.
test('a rebuild whose move aside fails keeps its marker and rebuilds at a later start', async () => {
  const f = await signedInFolders(api);
  const db = dbOf(f);
  const conv = 'group:gaside';
  const p = (extra) => JSON.stringify({ workspaceId: 'ws_1', convStreamId: conv, ...extra });
  await api.control({ op: 'respond', match: { method: 'POST', path: '/api/app/groups/gaside/messages' },
                      status: 422, body: { error: { code: 'too_long', message: 'refused' } } });
  let core = await bridge.createCore(f.options);
  try {
    ok(await core.query(ctx, 'conv.open', p()));
    ok(await core.command(ctx, 'conv.sendMessage', p({ content: 'kept aside' })));
    await waitUntil(async () => ok(await core.query(ctx, 'conv.listOutbox', p())).data.some((i) => i.status === 'failed'),
                    10000, 'the refused send failed');
  } finally {
    await core.shutdown();
  }
  await api.control({ op: 'clear' });
  // Damage reported while running, and a folder with a file in it where the damaged file would go.
  fs.writeFileSync(`${db}.rebuild`, 'database disk image is malformed');
  fs.mkdirSync(`${db}.corrupt`);
  fs.writeFileSync(path.join(`${db}.corrupt`, 'in the way'), '');
  core = await bridge.createCore(f.options);
  try {
    await core.query(ctx, 'conv.listOutbox', p());
  } finally {
    await core.shutdown();
  }
  assert.ok(fs.existsSync(`${db}.rebuild`), 'the marker stays while the damaged file could not move');
  assert.ok(fs.statSync(`${db}.corrupt`).isDirectory());
  assert.match(logText(), /the damaged store at .* cannot be set aside/);
  fs.rmSync(`${db}.corrupt`, { recursive: true });
  core = await bridge.createCore(f.options);
  try {
    let items = [];
    await waitUntil(async () => (items = ok(await core.query(ctx, 'conv.listOutbox', p())).data).length > 0, 10000,
                    'the outbox carried');
    assert.deepEqual(items.map((i) => i.content), ['kept aside']);
    assert.ok(fs.statSync(`${db}.corrupt`).isFile(), 'moved aside now');
    assert.ok(!fs.existsSync(`${db}.rebuild`));
    assert.equal(ok(await core.query(ctx, 'auth.getBootstrap', '{}')).data.store_rebuilt?.unsent_carried, 1);
  } finally {
    await core.shutdown();
  }
});
