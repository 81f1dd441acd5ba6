// The desktop core's session tokens in a real GNOME Keyring on a private
// session bus: a file vault's token moves into it at start, sign-out deletes
// it there, a new sign-in stores it there and not in the file, and a token
// the server refuses goes from it.
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import { isolateHome, loadBridge, FakeApi, signedInFolders, browse, waitUntil, privateKeyring } from './support.mjs';

const home = isolateHome();
const keyring = await privateKeyring(home);
Object.assign(process.env, keyring.env);

const bridge = loadBridge();
const api = await FakeApi.start();
process.env.CORVANE_TEST_CA_FILE = api.ca;
process.env.CORVANE_TEST_URL_OPENER = 'true';
test.after(() => {
  api.stop();
  keyring.stop();
});

const ctx = JSON.stringify({ windowId: 'w1' });
const service = 'app.corvane.desktop.dev';
// What the keyring holds for an account, asked through its own client.
const held = (account) => {
  try {
    return execFileSync('secret-tool', ['lookup', 'service', service, 'account', account]).toString();
  } catch {
    return '';
  }
};
const fileHas = (data, token) => {
  const f = path.join(data, 'vault', 'secrets.json');
  return fs.existsSync(f) && fs.readFileSync(f, 'utf8').includes(token);
};

test('tokens move into the Secret Service, leave it on sign-out and on a 401, and a sign-in stores there', async () => {
  const f = await signedInFolders(api);
  const account = `v2:session:${api.origin}:u_1`;
  const core = await bridge.createCore(f.options);
  await waitUntil(() => held(account) === f.token, 10000, 'the restored token in the keyring');
  assert.equal(fileHas(f.data, f.token), false, 'the file no longer holds the moved token');

  assert.match(await core.command(ctx, 'auth.signOut', '{}'), /"ok":true/);
  await waitUntil(() => held(account) === '', 5000, 'the token gone from the keyring after sign-out');

  const start = JSON.parse(await core.command(ctx, 'auth.startBrowserSignIn', JSON.stringify({ origin: api.origin })));
  assert.equal(start.ok, true, JSON.stringify(start));
  await core.handleAuthCallback(await browse(start.data.authorize_url, api.ca));
  await waitUntil(() => held(account) !== '', 5000, 'the new token in the keyring');
  const token = held(account);
  assert.ok((await api.control({ op: 'state' })).tokens.includes(token));
  assert.equal(fileHas(f.data, token), false, 'one home for a token');

  // The server refuses the token: it goes from the keyring too.
  await api.control({ op: 'respond', match: { method: 'GET', path: '/api/app/refused' }, status: 401,
                      body: { error: { code: 'unauthorized', message: 'sign in again' } } });
  await core.command(ctx, 'api.request', '{"method":"GET","path":"/api/app/refused"}');
  await waitUntil(() => held(account) === '', 5000, 'the refused token gone from the keyring');
  await core.shutdown();
});

// A keyring that is gone at sign-out still holds the token: the answer says
// so, and the token goes once the keyring answers again.
test('a sign-out while the keyring is down deletes the token when it is back, and says so until then', async () => {
  const f = await signedInFolders(api);
  const account = `v2:session:${api.origin}:u_1`;
  const core = await bridge.createCore(f.options);
  try {
    await waitUntil(() => held(account) === f.token, 10000, 'the restored token in the keyring');
    await keyring.killService();
    const out = JSON.parse(await core.command(ctx, 'auth.signOut', '{}'));
    assert.equal(out.ok, true, JSON.stringify(out));
    assert.deepEqual(out.data, { signed_out: true, token_deletion_pending: true });
    await keyring.startService();
    await waitUntil(() => held(account) === '', 20000, 'the token deleted once the keyring answers');
    const again = JSON.parse(await core.command(ctx, 'auth.signOut', '{}'));
    assert.deepEqual(again.data, { signed_out: true });
  } finally {
    await core.shutdown();
  }
});
