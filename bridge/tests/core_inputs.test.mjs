// Input from outside, through the module: where the diagnostics archive may
// go, which origins a sign-in may use, and what local search takes and skips.
import test from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { fakeApiForCores, isolateHome, loadBridge, logToFolder, signedInFolders, tempDir, waitUntil } from './support.mjs';

isolateHome();
const bridge = loadBridge();
const api = await fakeApiForCores();
test.after(() => api.stop());
const logText = logToFolder(bridge);

const ctx = JSON.stringify({ windowId: 'w1' });
const parse = (text) => JSON.parse(text);
const ok = (text) => {
  const r = parse(text);
  assert.equal(r.ok, true, text);
  return r;
};
const sqlite = (db, statement) =>
  execFileSync('sqlite3', ['-cmd', '.timeout 5000', db, statement], { encoding: 'utf8' }).trim();

// Every kind of thing at a destination that no writer may replace, made in
// `dir`: [name, what the refusal calls it]. `close` ends the socket's server.
async function refusedDestinations(dir) {
  fs.mkdirSync(path.join(dir, 'folder'));
  execFileSync('mkfifo', [path.join(dir, 'fifo')]);
  const server = net.createServer();
  await new Promise((resolve) => server.listen(path.join(dir, 'sock'), resolve));
  fs.writeFileSync(path.join(dir, 'target'), 'kept');
  fs.symlinkSync(path.join(dir, 'target'), path.join(dir, 'link'));
  const refused = [['folder', 'a folder'], ['fifo', 'a FIFO'], ['sock', 'a socket'], ['link', 'a symbolic link']];
  // A device node only where this process may make one (as root).
  try {
    execFileSync('mknod', [path.join(dir, 'null'), 'c', '1', '3']);
    refused.push(['null', 'a device']);
  } catch { /* not allowed here: the other kinds still run */ }
  return { refused, close: () => server.close() };
}
const kindOf = (p) => {
  const s = fs.lstatSync(p);
  return [s.isFIFO(), s.isSocket(), s.isDirectory(), s.isCharacterDevice(), s.isSymbolicLink(), s.isFile()].join();
};

test('exportDiagnostics replaces only a regular file or nothing', async () => {
  const core = await bridge.createCore(JSON.stringify({ inMemory: true }));
  const dir = tempDir('bridge-diag-');
  try {
    const { refused, close } = await refusedDestinations(dir);
    for (const [name, what] of refused) {
      const dest = path.join(dir, name);
      const before = kindOf(dest);
      await assert.rejects(core.exportDiagnostics(dest),
        { message: `diagnostics: ${dest} is ${what}: only a regular file is replaced` }, name);
      assert.equal(kindOf(dest), before, name);
    }
    close();
    assert.equal(fs.readFileSync(path.join(dir, 'target'), 'utf8'), 'kept');
    // A regular file and a free name are written.
    fs.writeFileSync(path.join(dir, 'old.zip'), 'old');
    for (const name of ['old.zip', 'new.zip']) {
      await core.exportDiagnostics(path.join(dir, name));
      assert.equal(fs.readFileSync(path.join(dir, name)).subarray(0, 2).toString('latin1'), 'PK', name);
    }
    assert.deepEqual(fs.readdirSync(dir).filter((n) => n.includes('.part-')), []);
  } finally {
    await core.shutdown();
  }
});

test('downloadAttachment replaces only a regular file or nothing', async () => {
  const f = await signedInFolders(api);
  await api.control({ op: 'blob', key: 'kdest', text: 'downloaded bytes', content_type: 'text/plain' });
  const core = await bridge.createCore(f.options);
  const dir = tempDir('bridge-download-');
  const download = async (dest) => parse(await core.command(ctx, 'system.downloadAttachment',
    JSON.stringify({ url: 'app://corvane/_media/files/kdest', suggestedName: 'x.txt', destPath: dest })));
  try {
    const { refused, close } = await refusedDestinations(dir);
    for (const [name, what] of refused) {
      const dest = path.join(dir, name);
      const before = kindOf(dest);
      const r = await download(dest);
      assert.equal(r.ok, false, `${name}: ${JSON.stringify(r)}`);
      assert.equal(r.error.code, 'invalid_download_path', name);
      assert.match(r.error.message, new RegExp(`is ${what}: only a regular file is replaced`), name);
      assert.equal(kindOf(dest), before, name);
    }
    close();
    assert.equal(fs.readFileSync(path.join(dir, 'target'), 'utf8'), 'kept');
    fs.writeFileSync(path.join(dir, 'old.txt'), 'old');
    for (const name of ['old.txt', 'new.txt']) {
      const r = await download(path.join(dir, name));
      assert.equal(r.ok, true, `${name}: ${JSON.stringify(r)}`);
      assert.equal(fs.readFileSync(path.join(dir, name), 'utf8'), 'downloaded bytes', name);
    }
    assert.deepEqual(fs.readdirSync(dir).filter((n) => n.endsWith('.download')), []);
  } finally {
    await core.shutdown();
  }
});

test('a sign-in over plain http is refused unless the origin is this machine', async () => {
  const core = await bridge.createCore(JSON.stringify({ stage: 'dev', inMemory: true }));
  try {
    for (const origin of ['http://corvane.example', 'http://10.1.2.3:8443', 'http://192.168.0.7']) {
      const r = parse(await core.command(ctx, 'auth.startBrowserSignIn', JSON.stringify({ origin })));
      assert.equal(r.ok, false, origin);
      assert.equal(r.error.code, 'invalid_origin', origin);
    }
    for (const origin of ['http://127.0.0.1:9', 'http://localhost:9', api.origin]) {
      const r = parse(await core.command(ctx, 'auth.startBrowserSignIn', JSON.stringify({ origin })));
      assert.equal(r.ok, true, `${origin}: ${JSON.stringify(r)}`);
    }
  } finally {
    await core.shutdown();
  }
});

test('local search bounds its query and skips a stored row that is not UTF-8', async () => {
  const f = await signedInFolders(api);
  const core = await bridge.createCore(f.options);
  try {
    const db = path.join(f.data, 'v2/accounts', f.key, 'db.sqlite');
    await waitUntil(() => fs.existsSync(db), 5000, 'account store');
    sqlite(db, `INSERT INTO conversations (conv_stream_id, workspace_id, kind, meta_json, updated_at)
                VALUES ('group:gs', 'ws_1', 'group', '{}', 0);
                INSERT INTO messages (conv_stream_id, message_id, position, created_at, plain_text, message_json)
                VALUES ('group:gs', 'good', 1, 10, 'needle in text', '{}'),
                       ('group:gs', 'bad', 2, 20, CAST(X'6e6565646c65ff' AS TEXT), '{}');`);
    const search = async (query) =>
      parse(await core.query(ctx, 'search.queryLocal', JSON.stringify({ workspaceId: 'ws_1', query })));
    for (const query of ['needle', 'ne']) {
      const r = await search(query);
      assert.equal(r.ok, true, JSON.stringify(r));
      assert.deepEqual(r.data.map((h) => h.message_id), ['good'], query);
    }
    assert.match(logText(), /search skipped 1 stored messages that do not read back/);

    const long = await search('x'.repeat(1001));
    assert.equal(long.ok, false);
    assert.equal(long.error.code, 'query_too_long');
    assert.equal(long.error.message, 'a search query has at most 1000 characters');
    assert.equal((await search('ab '.repeat(1 << 20))).error.code, 'query_too_long');
    assert.equal((await search('é'.repeat(1000))).ok, true);
  } finally {
    await core.shutdown();
  }
});

// A media type becomes the upload's Content-Type header: one that is not a
// media type is refused before anything is uploaded, on both ways in.
test('a staged or uploaded file whose mimeType is not a media type is refused before any upload', async () => {
  const f = await signedInFolders(api);
  const core = await bridge.createCore(f.options);
  const p = (extra) => JSON.stringify({ workspaceId: 'ws_1', convStreamId: 'group:gmime', ...extra });
  const data = Buffer.from('file bytes').toString('base64');
  try {
    const bad = ['text/plain\r\nX-Injected: yes', 'text/plain\nX-Injected: yes', 'text/plain\u0000tail', 'text',
                 'text/plain; charset="a\r\nb"', 'tëxt/plain', '/plain', 'text/plain;'];
    for (const mimeType of bad) {
      const before = api.requests().length;
      const calls = [
        ['conv.stageAttachment', p({ files: [{ name: 'a.txt', mimeType, data }] })],
        ['transfer.upload', JSON.stringify({ workspaceId: 'ws_1', name: 'a.png', mimeType, data })],
      ];
      for (const [method, params] of calls) {
        const r = parse(await core.command(ctx, method, params));
        assert.equal(r.ok, false, `${method} ${JSON.stringify(mimeType)}: ${JSON.stringify(r)}`);
        assert.equal(r.error.code, 'invalid_mime_type', `${method} ${JSON.stringify(mimeType)}`);
        assert.match(r.error.message, /is not a media type/);
      }
      const uploads = api.requests().slice(before).filter((q) => q.path === '/api/app/uploads' || q.origin !== 'api');
      assert.deepEqual(uploads.map((q) => q.path), [], JSON.stringify(mimeType));
    }
    // A type with parameters goes through, as the storage server sees it.
    const staged = parse(await core.command(ctx, 'conv.stageAttachment',
      p({ files: [{ name: 'b.txt', mimeType: 'text/plain; charset="utf-8"', data }] })));
    assert.equal(staged.ok, true, JSON.stringify(staged));
    await waitUntil(() => api.requests().some((q) => q.origin === 'storage' && q.method === 'PUT'), 10000, 'the upload');
    const put = api.requests().find((q) => q.origin === 'storage' && q.method === 'PUT');
    assert.equal(put.headers['content-type'], 'text/plain; charset="utf-8"');
    assert.equal(put.headers['x-injected'], undefined);
  } finally {
    await core.shutdown();
  }
});

// JSON.stringify of a string cut inside an emoji writes a lone surrogate
// escape: the text reads as U+FFFD, as JavaScript shows it, and no parameter
// goes missing.
test('a lone surrogate in a call\'s text reads as U+FFFD and the other params stay', async () => {
  const f = await signedInFolders(api);
  const core = await bridge.createCore(f.options);
  const conv = 'group:gsurrogate';
  const cut = (s) => s.slice(0, -1);  // the last code unit of the emoji dropped
  try {
    ok(await core.query(ctx, 'conv.open', JSON.stringify({ workspaceId: 'ws_1', convStreamId: conv })));
    const cases = [
      ['a leading half at the end', cut('half 😀'), 'half \uFFFD'],
      ['a trailing half alone', 'x\uDE00y', 'x\uFFFDy'],
      ['a leading half before text', '\uD83Dz', '\uFFFDz'],
      ['a whole pair', 'whole 😀', 'whole 😀'],
    ];
    for (const [what, text, want] of cases) {
      const params = JSON.stringify({ workspaceId: 'ws_1', convStreamId: conv, text, entities: [] });
      const saved = parse(await core.command(ctx, 'conv.saveDraft', params));
      assert.equal(saved.ok, true, `${what}: ${JSON.stringify(saved)}`);
      const draft = parse(await core.query(ctx, 'conv.getDraft', JSON.stringify({ workspaceId: 'ws_1', convStreamId: conv })));
      assert.equal(draft.data.draft.text, want, what);
    }
    const sent = parse(await core.command(ctx, 'conv.sendMessage',
      JSON.stringify({ workspaceId: 'ws_1', convStreamId: conv, content: cut('sent 😀') })));
    assert.equal(sent.ok, true, JSON.stringify(sent));
    const posted = () => api.requests().find((r) => r.method === 'POST' && r.path === '/api/app/groups/gsurrogate/messages');
    await waitUntil(posted, 10000, 'the POST');
    assert.equal(JSON.parse(posted().body).content, 'sent \uFFFD');
  } finally {
    await core.shutdown();
  }
});
