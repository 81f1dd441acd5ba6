// The host update at start-up: an installed host older than the one the
// package carries is replaced only when the carried host is what its package
// says (its checksum beside the module). Each case runs a core in a child
// process of its own, with stand-in hosts that print their version and note
// their `setup`.
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { tempDir, runChild, packageLayout } from './support.mjs';

const host = (version) => `#!/bin/sh
case "$1" in
  --version) echo "corvane-host ${version}" ;;
  setup) echo "$*" > "$SETUP_MARKER" ;;
  *) exit 2 ;;
esac
`;

const child = `
  import { createRequire } from 'node:module';
  import fs from 'node:fs';
  import path from 'node:path';
  const b = createRequire(import.meta.url)(process.env.CORVANE_BRIDGE_MODULE);
  const logs = process.env.TEST_LOG_DIR;
  b.initLogging(logs, false);
  const core = await b.createCore(JSON.stringify({ stage: 'dev', legacyDataDir: process.env.TEST_DATA_DIR }));
  await core.runStartupMigration();
  await core.runStartupMigration();  // a second start-up call starts no second loop
  const logText = () => fs.readdirSync(logs).map((f) => fs.readFileSync(path.join(logs, f), 'utf8')).join('');
  const deadline = Date.now() + 20000;
  // The outcome's log line comes after the stand-in's setup has run: wait for the line, not the marker.
  while (Date.now() < deadline && !/installed the carried Corvane Host|not updating Corvane Host/.test(logText()))
    await new Promise((r) => setTimeout(r, 20));
  console.log(JSON.stringify({ marker: fs.existsSync(process.env.SETUP_MARKER)
    ? fs.readFileSync(process.env.SETUP_MARKER, 'utf8') : null, log: logText() }));
  await core.shutdown();
`;

// The package carries the host: usr/bin/corvane-host, and beside the module
// its checksum (`checksum` replaces the one the package writes). No test
// switch: the module finds both from where it was loaded. The installed host
// is the copy in the host home's bin.
function packaged(checksum) {
  return (root, hostHome) => {
    fs.mkdirSync(path.join(hostHome, 'bin'), { recursive: true });
    fs.writeFileSync(path.join(hostHome, 'bin/corvane-host'), host('0.9.0'), { mode: 0o755 });
    const carried = path.join(root, 'carried-host');
    fs.writeFileSync(carried, host('1.0.0'), { mode: 0o755 });
    return { CORVANE_BRIDGE_MODULE: packageLayout(path.join(root, 'pkg'), carried, checksum) };
  };
}

test('an older installed host is updated only from a carried host that is what its package says', async () => {
  const cases = [
    // [name, layout, setup arguments or null, log line]
    ['packaged, matching its checksum', packaged(), 'setup --rename\n', /installed the carried Corvane Host/],
    ['packaged, another checksum', packaged(`${'0'.repeat(64)}  corvane-host\n`), null,
      /host: not updating Corvane Host: the carried one does not match its checksum in .*corvane-host\.sha256/],
    ['packaged, no checksum', packaged(''), null,
      /host: not updating Corvane Host: no checksum to check the carried one against/],
  ];
  for (const [name, layout, setup, line] of cases) {
    const root = tempDir('host-update-');
    const home = path.join(root, 'home');
    const hostHome = path.join(home, '.corvane-dev', 'host');
    fs.mkdirSync(hostHome, { recursive: true });
    const r = await runChild(child, {
      timeoutMs: 60000,
      env: {
        HOME: home, TAVIK_HOME: hostHome, XDG_DATA_HOME: path.join(home, '.local/share'),
        XDG_CACHE_HOME: path.join(home, '.cache'), XDG_RUNTIME_DIR: '',
        ...layout(root, hostHome),
        SETUP_MARKER: path.join(root, 'setup-ran'),
        TEST_LOG_DIR: path.join(root, 'logs'), TEST_DATA_DIR: path.join(root, 'data'),
      },
    });
    fs.rmSync(root, { recursive: true, force: true });
    assert.equal(r.code, 0, `${name}: ${r.stderr}`);
    const out = JSON.parse(r.stdout.trim().split('\n').pop());
    assert.equal(out.marker, setup, `${name}: ${out.log}`);
    assert.match(out.log, line, name);
    // One loop: its first update runs once, however often start-up is called.
    assert.equal((out.log.match(/installed the carried Corvane Host|not updating Corvane Host/g) || []).length, 1,
      `${name}: ${out.log}`);
  }
});

// A stand-in daemon: `daemon.json` in the host home names a loopback
// WebSocket that answers `daemon.status` with the `busy` count it is given.
const busyDaemon = `
  import http from 'node:http';
  import crypto from 'node:crypto';
  import fs from 'node:fs';
  import path from 'node:path';
  export function startDaemon(home, token, state) {
    const server = http.createServer((req, res) => { res.writeHead(404); res.end(); });
    server.on('upgrade', (req, sock) => {
      if (req.headers.authorization !== 'Bearer ' + token) { sock.end('HTTP/1.1 401 Unauthorized\\r\\n\\r\\n'); return; }
      const accept = crypto.createHash('sha1')
        .update(req.headers['sec-websocket-key'] + '258EAFA5-E914-47DA-95CA-C5AB0DC85B11').digest('base64');
      sock.write('HTTP/1.1 101 Switching Protocols\\r\\nUpgrade: websocket\\r\\nConnection: Upgrade\\r\\n' +
        'Sec-WebSocket-Accept: ' + accept + '\\r\\n\\r\\n');
      let buf = Buffer.alloc(0);
      sock.on('data', (d) => {
        buf = Buffer.concat([buf, d]);
        if (buf.length > 1 << 20) { sock.destroy(); return; }
        while (buf.length >= 2) {
          const op = buf[0] & 15;
          let len = buf[1] & 127, at = 2;
          if (len === 126) { if (buf.length < 4) return; len = buf.readUInt16BE(2); at = 4; }
          else if (len === 127) { sock.destroy(); return; }
          if (buf.length < at + 4 + len) return;
          const mask = buf.subarray(at, at + 4);
          const body = Buffer.from(buf.subarray(at + 4, at + 4 + len));
          for (let i = 0; i < body.length; i++) body[i] ^= mask[i & 3];
          buf = buf.subarray(at + 4 + len);
          if (op === 8) { sock.end(); return; }
          if (op !== 1) continue;
          const msg = JSON.parse(body.toString('utf8'));
          if (msg.method === 'daemon.status') state.statusCalls += 1;
          const result = msg.method === 'daemon.status' ? { version: '0.9.0', busy: state.busy, hubs: [] } : {};
          const out = Buffer.from(JSON.stringify({ type: 'response', id: msg.id, result }));
          const head = out.length < 126 ? Buffer.from([0x81, out.length])
            : Buffer.from([0x81, 126, out.length >> 8, out.length & 255]);
          sock.write(Buffer.concat([head, out]));
        }
      });
      sock.on('error', () => {});
    });
    return new Promise((resolve) => server.listen(0, '127.0.0.1', () => {
      fs.writeFileSync(path.join(home, 'daemon.json'),
        JSON.stringify({ pid: process.pid, port: server.address().port, token }), { mode: 0o600 });
      resolve(server);
    }));
  }
`;

test('a busy host is updated only once it is idle, and nothing of it is replaced before', async () => {
  const root = tempDir('host-update-busy-');
  const home = path.join(root, 'home');
  const hostHome = path.join(home, '.corvane-dev', 'host');
  fs.mkdirSync(hostHome, { recursive: true });
  const layout = packaged()(root, hostHome);
  const daemonModule = path.join(root, 'busy_daemon.mjs');
  fs.writeFileSync(daemonModule, busyDaemon);
  const script = `
    import { createRequire } from 'node:module';
    import fs from 'node:fs';
    import path from 'node:path';
    const { startDaemon } = await import(process.env.BUSY_DAEMON_MODULE);
    const b = createRequire(import.meta.url)(process.env.CORVANE_BRIDGE_MODULE);
    const logs = process.env.TEST_LOG_DIR;
    const state = { busy: 2, statusCalls: 0 };
    const server = await startDaemon(process.env.TAVIK_HOME, 'tok-busy', state);
    b.initLogging(logs, false);
    const core = await b.createCore(JSON.stringify({ stage: 'dev', legacyDataDir: process.env.TEST_DATA_DIR }));
    const logText = () => fs.readdirSync(logs).map((f) => fs.readFileSync(path.join(logs, f), 'utf8')).join('');
    const until = async (done, ms) => {
      const deadline = Date.now() + ms;
      while (Date.now() < deadline && !done()) await new Promise((r) => setTimeout(r, 20));
      return done();
    };
    await core.runStartupMigration();
    const deferred = await until(() => /Corvane Host is busy; updating it once it is idle/.test(logText()), 20000);
    // Two more checks while still busy: the loop asks again every 5 s.
    const seen = state.statusCalls;
    await until(() => state.statusCalls >= seen + 2, 20000);
    const markerWhileBusy = fs.existsSync(process.env.SETUP_MARKER);
    const installedWhileBusy = fs.readFileSync(process.env.INSTALLED_EXE, 'utf8');
    state.busy = 0;
    await until(() => /installed the carried Corvane Host/.test(logText()), 20000);
    console.log(JSON.stringify({ deferred, markerWhileBusy, installedWhileBusy,
      marker: fs.existsSync(process.env.SETUP_MARKER) ? fs.readFileSync(process.env.SETUP_MARKER, 'utf8') : null,
      log: logText() }));
    await core.shutdown();
    server.close();
  `;
  const r = await runChild(script, {
    timeoutMs: 90000,
    env: {
      HOME: home, TAVIK_HOME: hostHome, XDG_DATA_HOME: path.join(home, '.local/share'),
      XDG_CACHE_HOME: path.join(home, '.cache'), XDG_RUNTIME_DIR: '',
      ...layout, BUSY_DAEMON_MODULE: daemonModule,
      SETUP_MARKER: path.join(root, 'setup-ran'),
      INSTALLED_EXE: path.join(hostHome, 'bin/corvane-host'),
      TEST_LOG_DIR: path.join(root, 'logs'), TEST_DATA_DIR: path.join(root, 'data'),
    },
  });
  fs.rmSync(root, { recursive: true, force: true });
  assert.equal(r.code, 0, r.stderr);
  const out = JSON.parse(r.stdout.trim().split('\n').pop());
  assert.ok(out.deferred, out.log);
  assert.equal(out.markerWhileBusy, false, 'no setup while the host is busy');
  assert.equal(out.installedWhileBusy, host('0.9.0'), 'the installed host stays as it was while busy');
  assert.equal(out.marker, 'setup --rename\n', out.log);
  assert.equal((out.log.match(/Corvane Host is busy; updating it once it is idle/g) || []).length, 1, out.log);
  assert.equal((out.log.match(/installed the carried Corvane Host/g) || []).length, 1, out.log);
});
