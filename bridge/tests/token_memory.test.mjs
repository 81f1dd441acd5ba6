// The session token leaves no copies behind in freed memory: a Node process
// signed in through the module (restored from a vault file, or a browser
// sign-in through the product module on either vault) makes api.request
// calls, then scans its own memory (/proc/self/maps and /proc/self/mem) for
// the token.
//
// The child never holds the token as text: it gets it inverted (every byte
// xor 0xff) and looks for that pattern in inverted chunks of its memory, so
// neither its needle nor its read buffer counts as a copy.
import test from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { FakeApi, browse, countInvertedCopies, isolateHome, lastJsonLine, modulePath, privateKeyring, runChild,
         signedInFolders, tempDir } from './support.mjs';

const home = isolateHome();
const api = await FakeApi.start();
test.after(() => api.stop());

const invert = (token) => Buffer.from(token).map((b) => b ^ 0xff).toString('hex');
const calls = 20;
// What a private GNOME Keyring holds for the fake's account, asked through its own client.
const keyringHolds = (keyring) => execFileSync('secret-tool', ['lookup', 'service', 'app.corvane.desktop.dev', 'account',
  `v2:session:${api.origin}:u_1`], { env: { ...process.env, ...keyring.env } }).toString();

const child = (f) => `
  import { createRequire } from 'node:module';
  import fs from 'node:fs';
  const bridge = createRequire(import.meta.url)(${JSON.stringify(modulePath)});
  const inverted = Buffer.from(process.env.TOKEN_INVERTED, 'hex');
  const ctx = JSON.stringify({ windowId: 'w1' });
  const core = await bridge.createCore(${JSON.stringify(f.options)});
  for (let i = 0; i < ${calls}; i++) {
    const r = JSON.parse(await core.command(ctx, 'api.request', '{"method":"GET","path":"/api/app/views/shell"}'));
    if (!r.ok) throw new Error(JSON.stringify(r));
  }
  const count = ${countInvertedCopies.toString()};
  const signedIn = count(inverted);
  await core.shutdown();
  console.log(JSON.stringify({ signedIn, afterShutdown: count(inverted) }));
`;

async function scan() {
  const f = await signedInFolders(api);
  const r = await runChild(child(f), { env: { TOKEN_INVERTED: invert(f.token), CORVANE_TEST_CA_FILE: api.ca } });
  assert.equal(r.code, 0, r.stderr);
  return lastJsonLine(r.stdout);
}

// What the core owns is wiped: the account's token, the request's headers per
// attempt, curl's header lines and buffers, the vault's file text, and what
// HTTP/2 copies of each request's headers. Signed in, three copies are in use
// (the account's own and the header lists of the hint stream and the computer
// poll, which stay open); after shutdown none is left. Before, 20 calls left
// 30 copies signed in and 25 after shutdown.
test('after api.request calls the token is left only where it is in use', async () => {
  const out = await scan();
  console.log('token copies', JSON.stringify(out));
  assert.ok(out.signedIn <= 3, JSON.stringify(out));
  assert.equal(out.afterShutdown, 0, JSON.stringify(out));
});

// The way a person signs in, through the product module: the browser's part
// carries only a code, and the token comes to the core in the exchange's
// answer; the vault stores it. Calls list the account's sessions (their tokens
// shown to JavaScript as handles) and revoke this one. The fake issues a token the test made up, and
// the child gets it only inverted, so JavaScript never holds it as text; after
// the calls, the shutdown and a full collection none is left, and the daily
// log never had it.
const productModule = path.join(path.dirname(modulePath), 'corvane_bridge.node');

const signInChild = (options, logs) => `
  import { createRequire } from 'node:module';
  import fs from 'node:fs';
  import https from 'node:https';
  const bridge = createRequire(import.meta.url)(${JSON.stringify(productModule)});
  const browse = ${browse.toString()};
  const count = ${countInvertedCopies.toString()};
  const inverted = Buffer.from(process.env.TOKEN_INVERTED, 'hex');
  const ctx = JSON.stringify({ windowId: 'w1' });
  bridge.initLogging(${JSON.stringify(logs)}, true);
  const core = await bridge.createCore(${JSON.stringify(options)});
  const start = JSON.parse(await core.command(ctx, 'auth.startBrowserSignIn', ${JSON.stringify(JSON.stringify({ origin: api.origin }))}));
  if (!start.ok) throw new Error(JSON.stringify(start));
  const signedIn = JSON.parse(await core.handleAuthCallback(await browse(start.data.authorize_url, ${JSON.stringify(api.ca)})));
  if (!signedIn.ok) throw new Error(JSON.stringify(signedIn));
  // The shell view, and the account's sessions, whose answer names their tokens;
  // last, this device's session revoked by its handle (the core names the token).
  let own;
  for (let i = 0; i < ${calls} - 1; i++) {
    const path = i % 2 ? '/api/auth/list-sessions' : '/api/app/views/shell';
    const r = JSON.parse(await core.command(ctx, 'api.request', JSON.stringify({ method: 'GET', path })));
    if (!r.ok) throw new Error(JSON.stringify(r));
    if (i % 2) own = r.data.find((d) => d.current).token;
  }
  const revoked = JSON.parse(await core.command(ctx, 'api.request',
    JSON.stringify({ method: 'POST', path: '/api/auth/revoke-session', body: { token: own } })));
  if (!revoked.ok) throw new Error(JSON.stringify(revoked));
  const inUse = count(inverted);
  await core.shutdown();
  global.gc();
  console.log(JSON.stringify({ inUse, afterShutdown: count(inverted) }));
`;

// Runs the sign-in child with `env` added; answers its counts, the token and the data folder.
async function signInScan(env) {
  const root = tempDir('token-sign-in-');
  // The product opens the sign-in page with xdg-open; the test plays the browser.
  const bin = path.join(root, 'bin');
  fs.mkdirSync(bin);
  fs.writeFileSync(path.join(bin, 'xdg-open'), '#!/bin/sh\nexit 0\n', { mode: 0o755 });
  const data = path.join(root, 'data');
  const logs = path.join(root, 'logs');
  const options = JSON.stringify({ legacyDataDir: data, cacheDir: path.join(root, 'cache'), stage: 'dev' });
  const token = 'tok_' + crypto.randomBytes(18).toString('base64url');
  await api.control({ op: 'next_token', inverted_hex: invert(token) });
  const r = await runChild(signInChild(options, logs), {
    nodeArgs: ['--expose-gc'],
    env: { ...env, TOKEN_INVERTED: invert(token), SSL_CERT_FILE: api.ca, PATH: `${bin}:${process.env.PATH}` },
  });
  assert.equal(r.code, 0, r.stderr);
  const issued = api.requests().find((q) => q.path === '/api/app/mobile/token');
  assert.ok(issued, 'the sign-in exchanged its code');
  assert.ok(!(await api.control({ op: 'state' })).tokens.includes(token), 'the session was revoked by its handle');
  const logged = fs.readdirSync(logs).map((n) => fs.readFileSync(path.join(logs, n), 'utf8')).join('');
  assert.ok(logged.length > 0, 'the core wrote its log');
  assert.ok(!logged.includes(token) && !r.stdout.includes(token) && !r.stderr.includes(token), 'the token is never logged');
  return { out: lastJsonLine(r.stdout), token, data };
}

// The file vault: no session bus, so no Secret Service.
test('a sign-in through the product module leaves no copy of the token after shutdown (file vault)', async () => {
  const { out, token, data } = await signInScan({});
  console.log('token copies (file vault)', JSON.stringify(out));
  assert.ok(fs.readFileSync(path.join(data, 'vault', 'secrets.json'), 'utf8').includes(token), 'the file vault holds it');
  assert.ok(out.inUse >= 1, JSON.stringify(out));
  assert.equal(out.afterShutdown, 0, JSON.stringify(out));
});

// The Secret Service of a private GNOME Keyring, reached through libsecret.
test('a sign-in through the product module leaves no copy of the token after shutdown (keyring)', async () => {
  const keyring = await privateKeyring(home);
  try {
    const { out, token, data } = await signInScan(keyring.env);
    console.log('token copies (keyring)', JSON.stringify(out));
    assert.equal(keyringHolds(keyring), token, 'the keyring holds the token');
    const file = path.join(data, 'vault', 'secrets.json');
    assert.ok(!fs.existsSync(file) || !fs.readFileSync(file, 'utf8').includes(token), 'and the file does not');
    assert.ok(out.inUse >= 1, JSON.stringify(out));
    assert.equal(out.afterShutdown, 0, JSON.stringify(out));
  } finally {
    keyring.stop();
  }
});
