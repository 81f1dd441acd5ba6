// One identity through the module against the fake API: the installation's
// id in whichever form it was stored goes out in one spelling, and a sign-in
// whose token no header can carry fails as a sign-in.
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { browse, fakeApiForCores, isolateHome, loadBridge, ok, signedInFolders, tempDir, waitUntil } from './support.mjs';

isolateHome();
const bridge = loadBridge();
const api = await fakeApiForCores();
test.after(() => api.stop());

const ctx = JSON.stringify({ windowId: 'w1' });
const id = '0123abcd-89ab-4def-8123-456789abcdef';

test('an install id stored in any of its four forms is kept and sent lower-case and hyphenated everywhere', async () => {
  const forms = [
    ['hyphenated, upper case', '0123ABCD-89AB-4DEF-8123-456789ABCDEF\n'],
    ['32 digits', '0123abcd89ab4def8123456789ABCDEF'],
    ['braces', '{0123abcd-89ab-4def-8123-456789abcdef}'],
    ['urn:uuid:', 'URN:UUID:0123abcd-89AB-4def-8123-456789abcdef'],
  ];
  for (const [what, stored] of forms) {
    const f = await signedInFolders(api);
    const file = path.join(f.data, 'v2', 'install_id.txt');
    fs.writeFileSync(file, stored);
    const before = api.requests().length;
    const pollsBefore = (await api.control({ op: 'computer_state' })).polls.length;
    const core = await bridge.createCore(f.options);
    try {
      let status;
      await waitUntil(async () => (status = ok(await core.query(ctx, 'computer.getStatus', '{}')).data).online, 30000,
        `${what}: the computer worker polls`);
      assert.equal(status.install_id, id, `${what}: computer.getStatus`);
      const polls = (await api.control({ op: 'computer_state' })).polls.slice(pollsBefore);
      assert.ok(polls.length > 0, what);
      assert.deepEqual([...new Set(polls.map((p) => p.install_id))], [id], `${what}: the poll bodies`);
      const sent = api.requests().slice(before).map((r) => r.headers['x-client-install-id']).filter(Boolean);
      assert.ok(sent.length > 0, what);
      assert.deepEqual([...new Set(sent)], [id], `${what}: the headers`);
      assert.equal(fs.readFileSync(file, 'utf8'), stored, `${what}: the stored id is kept as it was`);
    } finally {
      await core.shutdown();
    }
  }
});

test('a sign-in whose token holds CR, LF or NUL fails as a sign-in and keeps no account', async () => {
  for (const [what, bad] of [['CR LF', 'tok_a\r\nX-Evil: 1'], ['LF', 'tok_b\nb'], ['NUL', 'tok_c\u0000c']]) {
    const root = tempDir('identity-sign-in-');
    const options = JSON.stringify({ legacyDataDir: path.join(root, 'data'), cacheDir: path.join(root, 'cache'), stage: 'dev' });
    const invert = Buffer.from(bad, 'utf8').map((b) => b ^ 0xff);
    await api.control({ op: 'next_token', inverted_hex: Buffer.from(invert).toString('hex') });
    const core = await bridge.createCore(options);
    try {
      const start = ok(await core.command(ctx, 'auth.startBrowserSignIn', JSON.stringify({ origin: api.origin })));
      const reply = JSON.parse(await core.handleAuthCallback(await browse(start.data.authorize_url, api.ca)));
      assert.equal(reply.ok, false, `${what}: ${JSON.stringify(reply)}`);
      assert.equal(reply.error.code, 'invalid_token', what);
      assert.deepEqual(ok(await core.query(ctx, 'auth.getAccounts', '{}')).data, [], `${what}: no account listed`);
      const vault = path.join(root, 'data', 'vault', 'secrets.json');
      assert.ok(!fs.existsSync(vault) || !fs.readFileSync(vault, 'utf8').includes('tok_'), `${what}: nothing stored`);
    } finally {
      await core.shutdown();
    }
  }
});
