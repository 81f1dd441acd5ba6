// Shared pieces of the bridge's Node tests: the built module, a temporary HOME,
// the fake API as a child process, and bounded waits.
import { createRequire } from 'node:module';
import { spawn, execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import assert from 'node:assert/strict';

export const modulePath = process.env.CORVANE_BRIDGE_MODULE;
export const fakeApiScript = process.env.CORVANE_FAKE_API;
if (!modulePath) throw new Error('CORVANE_BRIDGE_MODULE is not set');

// Removed when the test process exits, whatever the outcome.
const made = [];
process.on('exit', () => {
  for (const dir of made) fs.rmSync(dir, { recursive: true, force: true });
});

export function tempDir(prefix = 'bridge-test-') {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  made.push(dir);
  return dir;
}

// A fresh HOME (and XDG folders inside it) before the module is loaded, so the
// persistent defaults never touch the real user's folders.
export function isolateHome() {
  const home = tempDir('bridge-home-');
  process.env.HOME = home;
  process.env.XDG_DATA_HOME = path.join(home, '.local/share');
  process.env.XDG_CACHE_HOME = path.join(home, '.cache');
  delete process.env.XDG_RUNTIME_DIR;
  return home;
}

export function loadBridge(file = modulePath) {
  const require = createRequire(import.meta.url);
  return require(file);
}

// Lays out under `root` what the package installs: the host `hostExe` (a
// script or our build's) in usr/bin, this module under usr/<libdir>/corvane
// and beside it the host's checksum as the package writes it (`checksum`
// replaces the file's text). Gives the module's path there.
export function packageLayout(root, hostExe, checksum) {
  const libdir = process.env.CORVANE_LIBDIR || 'lib';
  const bin = path.join(root, 'usr/bin');
  const lib = path.join(root, 'usr', libdir, 'corvane');
  fs.mkdirSync(bin, { recursive: true });
  fs.mkdirSync(lib, { recursive: true });
  const place = (from, to) => {
    try { fs.linkSync(from, to); } catch { fs.copyFileSync(from, to); }  // a link where it can be: both are large
    fs.chmodSync(to, 0o755);
  };
  const host = path.join(bin, 'corvane-host');
  place(hostExe, host);
  const module = path.join(lib, path.basename(modulePath));
  place(modulePath, module);
  const sum = crypto.createHash('sha256').update(fs.readFileSync(host)).digest('hex');
  fs.writeFileSync(path.join(lib, 'corvane-host.sha256'), checksum ?? `${sum}  corvane-host\n`);
  return module;
}

// A call's reply text, parsed, when it succeeded; fails the test with the text otherwise.
export function ok(text) {
  const r = JSON.parse(text);
  assert.equal(r.ok, true, text);
  return r;
}

export function withTimeout(promise, ms, what) {
  let timer;
  const t = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`timed out after ${ms} ms: ${what}`)), ms);
  });
  return Promise.race([promise, t]).finally(() => clearTimeout(timer));
}

// Waits until `pred()` holds, polling; throws after `ms`.
// `pred` may answer a promise (a question to the fake API, say).
export async function waitUntil(pred, ms, what) {
  const deadline = Date.now() + ms;
  while (!(await pred())) {
    if (Date.now() > deadline) throw new Error(`timed out after ${ms} ms: ${what}`);
    await new Promise((r) => setTimeout(r, 10));
  }
}

// Runs a Node child with `code` as an ES module (after `nodeArgs`); answers {code, signal, stdout, stderr, ms}.
export function runChild(code, { env = {}, timeoutMs = 30000, nodeArgs = [] } = {}) {
  return new Promise((resolve, reject) => {
    const started = Date.now();
    const child = spawn(process.execPath, [...nodeArgs, '--input-type=module', '-e', code], {
      env: { ...process.env, ...env },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (d) => { stdout += d; });
    child.stderr.on('data', (d) => { stderr += d; });
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      reject(new Error(`child did not exit within ${timeoutMs} ms\nstdout: ${stdout}\nstderr: ${stderr}`));
    }, timeoutMs);
    child.on('exit', (code, signal) => {
      clearTimeout(timer);
      resolve({ code, signal, stdout, stderr, ms: Date.now() - started });
    });
  });
}

// The fake product API as a child process, scripted over its stdin.
export class FakeApi {
  static async start() {
    const dir = tempDir('bridge-fake-');
    const child = spawn(process.execPath, [fakeApiScript, '--dir', dir], { stdio: ['pipe', 'pipe', 'inherit'] });
    const api = new FakeApi(child, dir);
    api.ready = await withTimeout(api.#nextLine(), 20000, 'fake API start');
    api.origin = `https://127.0.0.1:${api.ready.api_port}`;
    api.ca = api.ready.ca;
    return api;
  }
  constructor(child, dir) {
    this.child = child;
    this.dir = dir;
    this.nextId = 1;
    this.waiters = [];
    this.lines = [];
    readline.createInterface({ input: child.stdout }).on('line', (line) => {
      let msg;
      try { msg = JSON.parse(line); } catch { return; }
      const w = this.waiters.shift();
      if (w) w(msg); else this.lines.push(msg);
    });
  }
  #nextLine() {
    if (this.lines.length) return Promise.resolve(this.lines.shift());
    return new Promise((resolve) => this.waiters.push(resolve));
  }
  async control(op) {
    const id = this.nextId++;
    this.child.stdin.write(JSON.stringify({ id, ...op }) + '\n');
    const reply = await withTimeout(this.#nextLine(), 5000, `fake API control ${op.op}`);
    if (!reply.ok) throw new Error(`fake API refused ${op.op}: ${reply.error}`);
    return reply;
  }
  requests() {
    const file = this.ready.log;
    if (!fs.existsSync(file)) return [];
    // The fake appends as requests come; a line it is still writing has no newline yet.
    const lines = fs.readFileSync(file, 'utf8').split('\n');
    lines.pop();
    return lines.filter(Boolean).map((l) => JSON.parse(l));
  }
  stop() {
    this.child.kill('SIGTERM');
  }
}

// The account key of an origin and user: the first 8 bytes of SHA-256 over "origin|user", as hex.
export function accountKey(origin, userId) {
  return crypto.createHash('sha256').update(`${origin}|${userId}`).digest('hex').slice(0, 16);
}

// Data folders of a signed-in account that the core restores at start: the
// accounts index and the file vault holding a token the fake API accepts.
export async function signedInFolders(api, { userId = 'u_1' } = {}) {
  const root = tempDir('bridge-data-');
  const data = path.join(root, 'data');
  const v2 = path.join(data, 'v2');
  fs.mkdirSync(v2, { recursive: true });
  fs.mkdirSync(path.join(data, 'vault'), { recursive: true, mode: 0o700 });
  const { token } = await api.control({ op: 'token' });
  const key = accountKey(api.origin, userId);
  const index = {
    active_account_key: key,
    accounts: [{ account_key: key, origin: api.origin, user_id: userId, name: 'Ada Lovelace',
                 email: 'ada@example.com', last_workspace_id: 'ws_1', expires_at: Date.now() + 86400000 }],
  };
  fs.writeFileSync(path.join(v2, 'accounts_index.json'), JSON.stringify(index, null, 2));
  fs.writeFileSync(path.join(data, 'vault', 'secrets.json'),
    JSON.stringify({ items: { [`v2:session:${api.origin}:${userId}`]: token } }), { mode: 0o600 });
  return { root, data, cache: path.join(root, 'cache'), key, token,
           options: JSON.stringify({ legacyDataDir: data, cacheDir: path.join(root, 'cache'), stage: 'dev' }) };
}

// The browser's part of a sign-in: follows the authorize URL to the callback
// the fake's page redirects to.
export function browse(url, ca) {
  return new Promise((resolve, reject) => {
    const req = https.get(url, { ca: fs.readFileSync(ca), timeout: 5000 }, (res) => {
      res.resume();
      resolve(res.headers.location ?? `status ${res.statusCode}`);
    });
    req.on('timeout', () => req.destroy(new Error('browser timed out')));
    req.on('error', reject);
  });
}

// The last line of a child's output that holds a JSON object: the core's log
// lines may come after it on the same stream.
export function lastJsonLine(text) {
  const line = text.split('\n').filter((l) => l.startsWith('{')).pop();
  if (line === undefined) throw new Error(`no JSON line in: ${text}`);
  return JSON.parse(line);
}

// The daily log started in a folder of its own; answers a reader of all it holds.
export function logToFolder(bridge) {
  const logs = path.join(tempDir('bridge-logs-'), 'logs');
  bridge.initLogging(logs, true);
  return () => fs.readdirSync(logs).map((n) => fs.readFileSync(path.join(logs, n), 'utf8')).join('');
}

// A signed-in core's surroundings for the tests that talk to the fake API:
// the CA and URL opener the module's test hooks take, stopped after the file.
export async function fakeApiForCores() {
  const api = await FakeApi.start();
  process.env.CORVANE_TEST_CA_FILE = api.ca;
  process.env.CORVANE_TEST_URL_OPENER = 'true';
  return api;
}

// A session bus of our own with GNOME Keyring's Secret Service on it, unlocked
// with a password on its input. `env` is what a process needs to reach it
// (the bus address and a runtime folder in `home`); `killService` and
// `startService` end and restart the keyring, `stop` ends both.
export async function privateKeyring(home) {
  const run = path.join(home, 'run');
  fs.mkdirSync(run, { recursive: true, mode: 0o700 });
  const bus = spawn('dbus-daemon', ['--session', '--nofork', '--nopidfile', '--print-address=1'],
                    { stdio: ['ignore', 'pipe', 'ignore'], detached: true });
  let address = '';
  bus.stdout.on('data', (b) => { address += b.toString(); });
  await waitUntil(() => address.includes('\n'), 10000, 'dbus-daemon (the dbus package) printing its address');
  const env = { DBUS_SESSION_BUS_ADDRESS: address.trim(), XDG_RUNTIME_DIR: run };
  const withBus = { ...process.env, ...env };
  let keyring;
  const owned = () => {
    try {
      execFileSync('dbus-send', ['--session', '--print-reply', '--dest=org.freedesktop.DBus', '/org/freedesktop/DBus',
                                 'org.freedesktop.DBus.GetNameOwner', 'string:org.freedesktop.secrets'],
                   { stdio: 'ignore', env: withBus });
      return true;
    } catch {
      return false;
    }
  };
  const kill = (c, signal) => {
    try { process.kill(-c.pid, signal); } catch { /* already gone */ }
  };
  const startService = async () => {
    keyring = spawn('gnome-keyring-daemon', ['--foreground', '--unlock', '--components=secrets'],
                    { stdio: ['pipe', 'ignore', 'ignore'], detached: true, env: withBus });
    keyring.stdin.end('test-password');
    await waitUntil(owned, 10000, 'gnome-keyring-daemon (the gnome-keyring package) on the bus');
  };
  const killService = async () => {
    kill(keyring, 'SIGKILL');
    await waitUntil(() => !owned(), 10000, 'the keyring gone from the bus');
  };
  await startService();
  return { env, owned, startService, killService, stop: () => { kill(keyring, 'SIGTERM'); kill(bus, 'SIGTERM'); } };
}

// How many copies of a secret the calling process holds in its readable and
// writable memory (/proc/self/maps and /proc/self/mem: heap, stacks and
// anonymous mappings, freed chunks included). The caller gives the secret
// inverted (every byte xor 0xff) and it is looked for in inverted chunks, so
// neither the needle nor the read buffer counts as a copy. Self-contained: a
// child embeds its text (`countInvertedCopies.toString()`), with `fs` in scope.
export function countInvertedCopies(inverted) {
  const fd = fs.openSync('/proc/self/mem', 'r');
  const chunk = Buffer.alloc(1 << 20);
  let found = 0;
  for (const line of fs.readFileSync('/proc/self/maps', 'utf8').split('\n')) {
    const m = /^([0-9a-f]+)-([0-9a-f]+) (r.-.)/.exec(line);
    if (!m || !m[3].startsWith('rw')) continue;
    const end = parseInt(m[2], 16);
    // Chunks overlap by the needle's length; a copy in the overlap counts in the next chunk.
    const step = chunk.length - inverted.length;
    for (let at = parseInt(m[1], 16); at < end; at += step) {
      const want = Math.min(chunk.length, end - at);
      let got = 0;
      try { got = fs.readSync(fd, chunk, 0, want, at); } catch { break; }
      const last = got < want || at + got >= end;
      for (let i = 0; i < got; i++) chunk[i] ^= 0xff;
      const view = chunk.subarray(0, got);
      for (let k = view.indexOf(inverted); k >= 0; k = view.indexOf(inverted, k + 1))
        if (last || k < step) found++;
      chunk.fill(0);
      if (last) break;
    }
  }
  fs.closeSync(fd);
  return found;
}
