// The host update at start-up: an installed host older than the one the app
// carries is replaced only when the carried bundle is signed like the
// installed one. Each case runs a core in a child process of its own, with
// stand-in hosts that print their version and note their `setup`.
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { tempDir, runChild, modulePath } from './support.mjs';

const src = path.resolve(path.dirname(new URL(import.meta.url).pathname), '../..');

function bundle(dir, requirement, script) {
  fs.mkdirSync(path.join(dir, 'Contents/MacOS'), { recursive: true });
  fs.mkdirSync(path.join(dir, 'Contents/_CodeSignature'), { recursive: true });
  fs.writeFileSync(path.join(dir, 'Contents/_CodeSignature/requirement'), `${requirement}\n`);
  if (script) fs.writeFileSync(path.join(dir, 'Contents/MacOS/corvane-host'), script, { mode: 0o755 });
}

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

test('an older installed host is updated only from a carried bundle signed like it', async () => {
  const cases = [
    // [name, installed requirement, carried requirement, setup arguments or null, log line]
    ['signed alike', 'anchor corvane', 'anchor corvane', 'setup --rename\n', /installed the carried Corvane Host/],
    ['signed otherwise', 'anchor corvane', 'anchor someone-else', null,
      /host: not updating Corvane Host: the carried one is not signed like .*Corvane Host Dev\.app/],
  ];
  for (const [name, installedReq, carriedReq, setup, line] of cases) {
    const root = tempDir('host-update-');
    const home = path.join(root, 'home');
    const hostHome = path.join(home, '.corvane-dev', 'host');
    fs.mkdirSync(hostHome, { recursive: true });
    bundle(path.join(hostHome, 'Corvane Host Dev.app'), installedReq, host('0.9.0'));
    const app = path.join(root, 'Corvane.app');
    bundle(app, 'anchor corvane-app', null);
    fs.writeFileSync(path.join(app, 'Contents/MacOS/Corvane'), '');
    bundle(path.join(app, 'Contents/Helpers/Corvane Host.app'), carriedReq, host('1.0.0'));
    const r = await runChild(child, {
      timeoutMs: 60000,
      env: {
        HOME: home, TAVIK_HOME: hostHome, XDG_DATA_HOME: path.join(home, '.local/share'),
        XDG_CACHE_HOME: path.join(home, '.cache'), XDG_RUNTIME_DIR: '',
        CORVANE_BRIDGE_MODULE: modulePath,
        CORVANE_TEST_APP_EXECUTABLE: path.join(app, 'Contents/MacOS/Corvane'),
        CORVANE_TEST_CODESIGN: path.join(src, 'desktop-core/host/linux/codesign'),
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
