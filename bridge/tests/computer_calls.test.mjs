// The calls the server queues for this machine, through the module against
// the fake API: the host's one list of protected places holds for them (the
// person's credentials, keyrings, browser profiles, shell history, a second
// name of a key, this process's environment), and a download never reaches a
// service that listens only on this machine's loopback.
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { fakeApiForCores, isolateHome, loadBridge, ok, signedInFolders, waitUntil } from './support.mjs';

const home = isolateHome();
const bridge = loadBridge();
const api = await fakeApiForCores();
test.after(() => api.stop());

const ctx = JSON.stringify({ windowId: 'w1' });
const secrets = {
  '.docker/config.json': '{"auths":{"x":{"auth":"DOCKER"}}}',
  '.npmrc': '//registry.npmjs.org/:_authToken=NPMTOKEN',
  '.claude/.credentials.json': '{"claudeAiOauth":"CLAUDETOKEN"}',
  '.codex/auth.json': '{"OPENAI_API_KEY":"CODEXTOKEN"}',
  '.git-credentials': 'https://me:GITTOKEN@example.com',
  '.netrc': 'machine example.com password NETRCTOKEN',
  '.config/google-chrome/Default/Cookies': 'CHROMECOOKIE',
  '.mozilla/firefox/p.default/logins.json': 'FIREFOXLOGIN',
  '.local/share/keyrings/login.keyring': 'KEYRING',
  '.bash_history': 'export TOKEN=HISTORYTOKEN',
  '.ssh/id_ed25519': 'SSHKEY',
};

test('queued read, search_files, list_dir and write keep to the host\'s protected places and download rule', async () => {
  for (const [rel, text] of Object.entries(secrets)) {
    fs.mkdirSync(path.dirname(path.join(home, rel)), { recursive: true });
    fs.writeFileSync(path.join(home, rel), text, { mode: 0o600 });
  }
  fs.mkdirSync(path.join(home, 'proj'), { recursive: true });
  fs.writeFileSync(path.join(home, 'proj', 'notes.txt'), 'hello');
  // A second name of the key, where nothing protected is spelled.
  fs.linkSync(path.join(home, '.ssh/id_ed25519'), path.join(home, 'proj', 'key-copy'));
  // A service only this machine reaches.
  let reached = 0;
  const local = http.createServer((req, res) => { reached += 1; res.end('LOOPBACKONLY'); });
  await new Promise((r) => local.listen(0, '127.0.0.1', r));
  const f = await signedInFolders(api);
  const core = await bridge.createCore(f.options);
  try {
    await waitUntil(async () => ok(await core.query(ctx, 'computer.getStatus', '{}')).data.online, 30000, 'the worker polls');
    const state = () => api.control({ op: 'computer_state' });
    const answered = (await state()).answers.length;
    const calls = [];
    for (const rel of Object.keys(secrets)) calls.push({ id: `read ${rel}`, tool: 'read', args: { path: `~/${rel}` } });
    calls.push({ id: 'read the second name', tool: 'read', args: { path: '~/proj/key-copy' } });
    calls.push({ id: 'read /proc/self/environ', tool: 'read', args: { path: '/proc/self/environ' } });
    calls.push({ id: 'list the home', tool: 'list_dir', args: { path: '~', depth: 4, limit: 1000 } });
    calls.push({ id: 'search the home', tool: 'search_files', args: { path: '~', query: 'token' } });
    calls.push({ id: 'search for the second name', tool: 'search_files', args: { path: '~/proj', query: 'sshkey' } });
    calls.push({ id: 'download from loopback', tool: 'write',
                 args: { path: '~/proj/fetched.txt', _file_download: { url: `http://127.0.0.1:${local.address().port}/x` } } });
    calls.push({ id: 'read an open file', tool: 'read', args: { path: '~/proj/notes.txt' } });
    await api.control({ op: 'computer_queue', screen_enabled: false, calls });
    let s;
    await waitUntil(async () => (s = await state()).answers.length >= answered + calls.length, 30000, 'every answer');
    const byId = Object.fromEntries(s.answers.slice(answered).map((a) => [a.id, a.body]));
    const text = JSON.stringify(byId);
    for (const leaked of ['DOCKER', 'NPMTOKEN', 'CLAUDETOKEN', 'CODEXTOKEN', 'GITTOKEN', 'NETRCTOKEN', 'CHROMECOOKIE',
                          'FIREFOXLOGIN', 'KEYRING', 'HISTORYTOKEN', 'SSHKEY', 'LOOPBACKONLY', 'CORVANE_TEST_CA_FILE'])
      assert.ok(!text.includes(leaked), `${leaked} reached the server: ${text}`);
    for (const id of [...Object.keys(secrets).map((rel) => `read ${rel}`), 'read the second name', 'read /proc/self/environ',
                      'download from loopback'])
      assert.ok(byId[id]?.error, `${id} is refused: ${JSON.stringify(byId[id])}`);
    const listed = byId['list the home'].result.entries.map((e) => e.path);
    assert.ok(listed.includes('proj/notes.txt'), JSON.stringify(listed));
    for (const hidden of ['.npmrc', '.git-credentials', '.netrc', '.bash_history', '.docker/config.json', 'proj/key-copy',
                          '.claude/.credentials.json', '.codex/auth.json', '.local/share/keyrings/login.keyring'])
      assert.ok(!listed.includes(hidden), `${hidden} is listed`);
    assert.deepEqual(byId['search for the second name'].result.matches, []);
    assert.equal(byId['read an open file'].result.content, 'hello');
    assert.equal(reached, 0, 'the loopback service was reached');
    assert.ok(!fs.existsSync(path.join(home, 'proj', 'fetched.txt')));
  } finally {
    await core.shutdown();
    local.close();
  }
});
