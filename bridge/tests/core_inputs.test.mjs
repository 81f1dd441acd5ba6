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
const sqlite = (db, statement) =>
  execFileSync('sqlite3', ['-cmd', '.timeout 5000', db, statement], { encoding: 'utf8' }).trim();

test('exportDiagnostics replaces only a regular file or nothing', async () => {
  const core = await bridge.createCore(JSON.stringify({ inMemory: true }));
  const dir = tempDir('bridge-diag-');
  try {
    fs.mkdirSync(path.join(dir, 'folder'));
    execFileSync('mkfifo', [path.join(dir, 'fifo')]);
    const server = net.createServer();
    await new Promise((resolve) => server.listen(path.join(dir, 'sock'), resolve));
    const refused = [['folder', 'a folder'], ['fifo', 'a FIFO'], ['sock', 'a socket']];
    // A device node only where this process may make one (as root).
    try {
      execFileSync('mknod', [path.join(dir, 'null'), 'c', '1', '3']);
      refused.push(['null', 'a device']);
    } catch { /* not allowed here: the other kinds still run */ }
    for (const [name, what] of refused) {
      const dest = path.join(dir, name);
      const kind = (s) => [s.isFIFO(), s.isSocket(), s.isDirectory(), s.isCharacterDevice(), s.isFile()].join();
      const before = kind(fs.lstatSync(dest));
      await assert.rejects(core.exportDiagnostics(dest),
        { message: `diagnostics: ${dest} is ${what}: only a regular file is replaced` }, name);
      assert.equal(kind(fs.lstatSync(dest)), before, name);
    }
    server.close();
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
