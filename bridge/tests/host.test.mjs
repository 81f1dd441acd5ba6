// Host control and the computer worker through the bridge, against the fake
// API: the connect prompt and the refusals of connect, disconnect with its
// stored preference, and queued computer calls run on this machine.
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { isolateHome, loadBridge, FakeApi, browse, waitUntil, modulePath, packageLayout } from './support.mjs';

const home = isolateHome();
// The host our build makes keeps its home here; the core is told the same.
const hostHome = path.join(home, '.corvane', 'host');
process.env.TAVIK_HOME = hostHome;
// Any free port for the daemon, never the shared default.
fs.mkdirSync(hostHome, { recursive: true, mode: 0o700 });
fs.writeFileSync(path.join(hostHome, 'config.json'), '{"port": 0}\n');
// No user service manager, as in CI: `service install` starts the daemon itself.
const fakeBin = path.join(home, 'fake-bin');
fs.mkdirSync(fakeBin, { recursive: true });
fs.writeFileSync(path.join(fakeBin, 'systemctl'), '#!/bin/sh\necho "Failed to connect to bus: No medium found" >&2\nexit 1\n',
  { mode: 0o755 });
process.env.PATH = `${fakeBin}:${process.env.PATH}`;
// The module runs from where the package puts it, carrying our built host as
// the package does: no app bundle, no codesign, no switch naming either.
const build = path.dirname(path.dirname(modulePath));
const bridge = loadBridge(packageLayout(path.join(home, 'pkg'), path.join(build, 'corvane_host/corvane-host')));
const api = await FakeApi.start();
process.env.CORVANE_TEST_CA_FILE = api.ca;
// Tests play the browser themselves; the opener only notes what it was handed.
const opened = path.join(home, 'opened');
fs.writeFileSync(path.join(fakeBin, 'opener'), `#!/bin/sh\necho "$*" >> '${opened}'\n`, { mode: 0o755 });
process.env.CORVANE_TEST_URL_OPENER = path.join(fakeBin, 'opener');
// The daemon reaches the fake's hub paths over its TLS.
process.env.SSL_CERT_FILE = api.ca;
test.after(async () => {
  await stopDaemon();
  api.stop();
  // The host copies are large: nothing of them stays behind.
  fs.rmSync(home, { recursive: true, force: true });
});

// Every process running a host from this test's home: `daemon.json` names
// only the newest daemon, and an earlier one may still be running.
function hostProcesses() {
  const found = [];
  for (const name of fs.readdirSync('/proc')) {
    if (!/^[0-9]+$/.test(name)) continue;
    try {
      if (fs.readFileSync(`/proc/${name}/cmdline`, 'utf8').startsWith(hostHome + path.sep)) found.push(Number(name));
    } catch { /* gone meanwhile */ }
  }
  return found;
}

// Ends the daemons the connects started and waits (at most 10 s) until they are gone.
async function stopDaemon() {
  const pids = hostProcesses();
  for (const pid of pids) try { process.kill(pid, 'SIGTERM'); } catch { /* gone */ }
  const alive = (pid) => { try { process.kill(pid, 0); return true; } catch { return false; } };
  await waitUntil(() => !pids.some(alive), 10000, 'the daemons end').catch(() => {
    for (const pid of pids) try { process.kill(pid, 'SIGKILL'); } catch { /* gone */ }
  });
}

const ctx = JSON.stringify({ windowId: 'w1' });
const dataDir = path.join(home, '.local/share/app.corvane.desktop.dev');
const port = new URL(api.origin).port;

const cores = [];
test.afterEach(async () => {
  while (cores.length) await cores.pop().shutdown();
});

async function signedIn() {
  const core = await bridge.createCore(JSON.stringify({ stage: 'dev' }));
  cores.push(core);
  const events = [];
  core.onEvent((t) => events.push(JSON.parse(t)));
  const start = JSON.parse(await core.command(ctx, 'auth.startBrowserSignIn', JSON.stringify({ origin: api.origin })));
  assert.equal(start.ok, true, JSON.stringify(start));
  const reply = JSON.parse(await core.handleAuthCallback(await browse(start.data.authorize_url, api.ca)));
  assert.equal(reply.ok, true, JSON.stringify(reply));
  return { core, events };
}

const call = async (core, kind, method, params) => JSON.parse(await core[kind](ctx, method, JSON.stringify(params)));
const errorOf = (r) => {
  assert.equal(r.ok, false, JSON.stringify(r));
  return r.error;
};

test('the permission settings on Linux open nothing and say why', async () => {
  const { core } = await signedIn();
  for (const [kind, why] of [['accessibility', /AT-SPI/], ['screen_recording', /X11/]]) {
    const r = await call(core, 'command', 'host.openPermissionSettings', { kind });
    assert.equal(r.ok, true, JSON.stringify(r));
    assert.equal(r.data.opened, false, kind);
    assert.match(r.data.reason, /^no settings pane grants this on Linux: /);
    assert.match(r.data.reason, why);
  }
  const handed = fs.existsSync(opened) ? fs.readFileSync(opened, 'utf8') : '';
  assert.doesNotMatch(handed, /x-apple/);
});

test('connect prompt, refused connects and a disconnect that stores "off"', async () => {
  const { core } = await signedIn();

  // No host on this machine: nothing is linked, so the prompt asks.
  const prompt = await call(core, 'query', 'host.getConnectPrompt', { workspaceId: 'ws_1' });
  assert.deepEqual(prompt.data, { computer_use: false, kind: 'connect', site: `127.0.0.1:${port}`, workspace_name: 'Home' });
  const unknown = await call(core, 'query', 'host.getConnectPrompt', { workspaceId: 'ws_9' });
  assert.equal(unknown.data.workspace_name, null);

  const refusals = [
    // [method, params, code, category, message]
    ['host.getConnectPrompt', {}, 'missing_parameter', 'validation', 'missing `workspaceId`'],
    ['host.getConnectPrompt', { workspaceId: 'a.b' }, 'invalid_workspace_id', 'validation', 'invalid workspace identifier'],
    ['host.connectSpace', { workspaceId: 'a b' }, 'invalid_workspace_id', 'validation', 'invalid workspace identifier'],
    ['host.connectSpace', { workspaceId: 'ws_1' }, 'native_confirm_required', 'permission',
      'connecting this computer requires native OS confirmation dialog'],
    ['host.connectSpace', { workspaceId: 'ws_1', confirmedByMain: 'yes' }, 'native_confirm_required', 'permission',
      'connecting this computer requires native OS confirmation dialog'],
    // The cached space grants nothing at `can/create_agent`.
    ['host.connectSpace', { workspaceId: 'ws_1', confirmedByMain: true }, 'create_agent_forbidden', 'permission',
      'you do not have permission to connect computers in this workspace'],
    ['host.setComputerUse', { workspaceId: 'ws_1', enabled: true }, 'host_not_linked', 'host',
      'this computer is not connected to the workspace'],
    ['computer.setPaused', { paused: 'yes' }, 'invalid_paused', 'validation', 'paused must be a boolean'],
  ];
  for (const [method, params, code, category, message] of refusals) {
    const kind = method === 'host.getConnectPrompt' ? 'query' : 'command';
    const e = errorOf(await call(core, kind, method, params));
    assert.deepEqual([e.code, e.category, e.message], [code, category, message], `${method} ${JSON.stringify(params)}`);
  }
  // A file of a computer that is not this one is never shown.
  const reveal = errorOf(await call(core, 'command', 'host.revealWorkspaceFile', { computerId: 'cmp_x', filePath: '/etc/passwd' }));
  assert.deepEqual([reveal.code, reveal.message],
    ['wrong_computer', 'workspace file belongs to a different computer and cannot be revealed locally']);
  // No host to ask, and Linux has no settings pane to open instead.
  assert.equal((await call(core, 'command', 'host.openPermissionSettings', { kind: 'accessibility' })).data.opened,
    false);
  // No registration went out for any of them.
  assert.equal(api.requests().filter((r) => r.method === 'POST' && r.path === '/api/app/computers').length, 0);

  // Disconnect of a space never linked: no deletion, the choice stored as off.
  const off = await call(core, 'command', 'host.disconnectSpace', { workspaceId: 'ws_1' });
  assert.equal(off.ok, true, JSON.stringify(off));
  assert.equal(off.data.workspace_link.state, 'off');
  assert.equal(api.requests().filter((r) => r.method === 'DELETE').length, 0);
  const prefs = fs.readFileSync(path.join(dataDir, 'v2/host_preferences.json'), 'utf8');
  assert.equal(prefs, `{
  "workspaces": {
    "${api.origin}|ws_1": {
      "computer_id": null,
      "confirmed": false,
      "off": true,
      "computer_use_enabled": false
    }
  }
}`);
  assert.equal(fs.statSync(path.join(dataDir, 'v2/host_preferences.json')).mode & 0o777, 0o600);
  // An "off" choice asks again, without asking the host or the server.
  assert.equal((await call(core, 'query', 'host.getConnectPrompt', { workspaceId: 'ws_1' })).data.kind, 'connect');
});

test('the computer worker runs queued calls, refuses protected paths and pauses', async () => {
  fs.mkdirSync(path.join(home, 'proj'), { recursive: true });
  fs.writeFileSync(path.join(home, 'proj', 'notes.txt'), 'hello');
  fs.mkdirSync(path.join(home, '.ssh'), { recursive: true, mode: 0o700 });
  fs.writeFileSync(path.join(home, '.ssh', 'id_rsa'), 'secret', { mode: 0o600 });

  const { core, events } = await signedIn();
  const status = () => events.filter((e) => e.kind === 'computer_status_changed').map((e) => e.payload);
  // Generous bounds: on a loaded machine the sign-in and the first poll take a while.
  // The account kept from the test before opens with the core, and its worker can be
  // online before this listener is registered: the status is asked for as a window does.
  await waitUntil(async () => status().some((s) => s.online) ||
    (await call(core, 'query', 'computer.getStatus', {})).data.online, 30000, 'worker online');
  const state = () => api.control({ op: 'computer_state' });
  let s = await state();
  const first = s.polls[0];
  assert.equal(first.immediate, true);
  assert.equal(first.platform, 'linux');
  assert.equal(first.protocol, 1);
  // No daemon.json: the six local tools only, and no screen.
  assert.deepEqual(first.capabilities, ['read', 'list_dir', 'search_files', 'write', 'edit', 'exec']);
  assert.equal(first.initial_screen_enabled, false);
  await waitUntil(async () => (s = await state()).held === 1, 30000, 'a long-poll is held');
  assert.equal(s.polls.at(-1).immediate, false);

  await api.control({ op: 'computer_queue', screen_enabled: false, calls: [
    { id: 'c1', tool: 'list_dir', args: { path: '~/proj' } },
    { id: 'c2', tool: 'read', args: { path: '~/.ssh/id_rsa' } },
    { id: 'c3', tool: 'computer_click', args: { x: 1, y: 1 } },
    { id: 'c4', tool: 'no_such_tool', args: {} },
    // The runner's own read tool, in this process.
    { id: 'c5', tool: 'read', args: { path: '~/proj/notes.txt' } },
    // A folder given in another form than a text never reaches the shell.
    { id: 'c6', tool: 'exec', args: { command: 'true', cwd: 7 } },
  ] });
  await waitUntil(async () => (s = await state()).answers.length >= 6, 30000, 'six answers');
  const byId = Object.fromEntries(s.answers.map((a) => [a.id, a.body]));
  assert.ok(JSON.stringify(byId.c1.result).includes('notes.txt'), JSON.stringify(byId.c1));
  assert.equal(byId.c2.error.code, 'path_denied', JSON.stringify(byId.c2));
  assert.equal(byId.c3.error.code, 'path_denied', JSON.stringify(byId.c3));
  assert.equal(byId.c4.error.code, 'invalid_request', JSON.stringify(byId.c4));
  assert.equal(byId.c5.result.content, 'hello', JSON.stringify(byId.c5));
  assert.deepEqual(byId.c6.error, { code: 'invalid_request', message: 'invalid path' });

  // Pausing ends the open long-poll at once and shows the worker offline.
  await waitUntil(async () => (s = await state()).held === 1, 30000, 'a long-poll is held again');
  // The held poll is the last one the server has seen; it holds for 30 s.
  const polled = s.polls.length;
  const paused = await call(core, 'command', 'computer.setPaused', { paused: true });
  assert.equal(paused.ok, true);
  assert.deepEqual([paused.data.paused, paused.data.online, paused.data.connecting], [true, false, false]);
  // Well inside the fake's 30 s hold: the dropped poll closes at the server, not when the hold ends.
  await waitUntil(async () => (s = await state()).held === 0, 10000, 'the held poll ended');
  const resumed = await call(core, 'command', 'computer.setPaused', { paused: false });
  assert.equal(resumed.data.paused, false);
  await waitUntil(() => status().at(-1)?.online && !status().at(-1)?.paused, 30000, 'online again');
  // Resuming polls at once (answered at once), then holds a poll again. The fake answers
  // every poll of an offline worker at once, and the worker sends one poll after the
  // other, so by the time the new one is held every poll made while paused is counted.
  await waitUntil(async () => (s = await state()).held === 1, 30000, 'a long-poll is held after resuming');
  assert.deepEqual(s.polls.slice(polled).map((p) => p.immediate), [true, false], 'no poll while paused');
  assert.equal((await call(core, 'query', 'computer.getStatus', {})).data.online, true);

  // The poll answer is read as sent: a member given twice is refused (a parsed
  // value would have kept the last one), a missing client id too.
  for (const [text, valid] of [
    ['{"client_id":"a","client_id":"b"}', false],
    ['{"client_id":"a","calls":[{"id":"x","id":"y","tool":"read"}]}', false],
    ['{"auto_allow_read":true}', false],
    ['["client_2",true,false,false,[]]', true],
  ]) {
    await waitUntil(async () => (s = await state()).held === 1, 30000, `a long-poll is held before ${text}`);
    const before = status().length;
    await api.control({ op: 'computer_poll_raw', text });
    await api.control({ op: 'computer_release' });
    if (valid) {
      await waitUntil(() => status().slice(before).some((x) => x.client_id === 'client_2' && x.auto_allow_read), 30000,
        `accepted ${text}`);
    } else {
      await waitUntil(() => status().slice(before).some((x) => !x.online), 30000, `refused ${text}`);
      await waitUntil(() => status().at(-1)?.online, 30000, `online after ${text}`);
    }
  }
});

test('connect a space end to end: install, daemon, registration, link; then switch and disconnect', async () => {
  await api.control({ op: 'shell', body: { me: { id: 'u_1', name: 'Ada Lovelace', email: 'ada@example.com', image: null,
    last_workspace_id: 'ws_1' }, workspaces: [{ id: 'ws_1', name: 'Home', role: 'owner', can: { create_agent: true } }] } });
  // Pairing carries no session token: the hub's answer is scripted with one the fake accepts.
  const { token } = await api.control({ op: 'token' });
  await api.control({ op: 'respond', match: { method: 'POST', path: '/api/corvane-host/w/ws_1/machine/pair' },
    status: 200, body: { token } });
  const { core, events } = await signedIn();

  const connected = await call(core, 'command', 'host.connectSpace',
    { workspaceId: 'ws_1', computerUse: false, confirmedByMain: true });
  assert.equal(connected.ok, true, JSON.stringify(connected));
  assert.equal(connected.data.install_state, 'running');
  // `setup` of the carried host copied it into the host home and started it from there.
  const installed = path.join(hostHome, 'bin/corvane-host');
  assert.ok(fs.lstatSync(installed).isFile());
  // and wrote the systemd user unit that starts that copy at the next login.
  const unitDir = path.join(process.env.XDG_CONFIG_HOME || path.join(home, '.config'), 'systemd/user');
  const units = fs.readdirSync(unitDir).filter((n) => /^corvane-host(-dev)?\.service$/.test(n));
  assert.equal(units.length, 1, fs.readdirSync(unitDir).join());
  const unit = fs.readFileSync(path.join(unitDir, units[0]), 'utf8');
  assert.ok(unit.split('\n').some((l) => l === `ExecStart=${installed} daemon` || l === `ExecStart="${installed}" daemon`), unit);
  assert.match(unit, /^WantedBy=default\.target$/m);
  assert.deepEqual(connected.data.workspace_link, { computer_id: 'cmp_1', computer_use_enabled: false, confirmed: true,
    state: 'linked', workspace_id: 'ws_1' });
  await waitUntil(() => events.some((e) => e.kind === 'host_status_changed' &&
    e.payload.workspace_link.state === 'linked'), 5000, 'host_status_changed');
  const hubUrl = `${api.origin}/api/corvane-host/w/ws_1`;
  const config = () => JSON.parse(fs.readFileSync(path.join(hostHome, 'config.json'), 'utf8'));
  const link = config().hubs.find((h) => h.url === hubUrl);
  assert.ok(link, JSON.stringify(config().hubs));
  assert.deepEqual([link.access, link.transport, link.share_local, link.computer_use], ['full', 'http', false, false]);
  const prefsFile = path.join(dataDir, 'v2/host_preferences.json');
  assert.deepEqual(JSON.parse(fs.readFileSync(prefsFile, 'utf8')).workspaces[`${api.origin}|ws_1`],
    { computer_id: 'cmp_1', confirmed: true, off: false, computer_use_enabled: false });
  assert.equal((await call(core, 'query', 'host.getConnectPrompt', { workspaceId: 'ws_1' })).data.kind, 'none');

  // Connecting again while linked needs no confirmation and registers nothing new.
  const again = await call(core, 'command', 'host.connectSpace', { workspaceId: 'ws_1' });
  assert.equal(again.ok, true, JSON.stringify(again));
  assert.equal(api.requests().filter((r) => r.method === 'POST' && r.path === '/api/app/computers').length, 1);

  const on = await call(core, 'command', 'host.setComputerUse', { workspaceId: 'ws_1', enabled: true });
  assert.equal(on.ok, true, JSON.stringify(on));
  assert.equal(on.data.workspace_link.computer_use_enabled, true);
  assert.equal(config().hubs.find((h) => h.url === hubUrl).computer_use, true);

  const off = await call(core, 'command', 'host.disconnectSpace', { workspaceId: 'ws_1' });
  assert.equal(off.ok, true, JSON.stringify(off));
  assert.ok(api.requests().some((r) => r.method === 'DELETE' && r.path === '/api/app/computers/cmp_1'));
  assert.equal(config().hubs.filter((h) => h.url.includes('/w/ws_1')).length, 0);
  assert.deepEqual(JSON.parse(fs.readFileSync(prefsFile, 'utf8')).workspaces[`${api.origin}|ws_1`],
    { computer_id: null, confirmed: false, off: true, computer_use_enabled: false });
});
