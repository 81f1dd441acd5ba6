// The product artifacts: what `cmake --install` and the Debian package hold, and
// what they do when run from there. The test variants (corvane-host-test,
// corvane_bridge_test.node) carry the switches; the product ones must not.
import test, { after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const build = process.env.CORVANE_BUILD_DIR;
const version = process.env.CORVANE_VERSION;
const libdir = process.env.CORVANE_LIBDIR || 'lib';
assert.ok(build && version, 'CORVANE_BUILD_DIR and CORVANE_VERSION are set by ctest');

const kExports = ['writeLog', 'createCore', 'initLogging', 'setCrashUser', 'initCrashReporting', 'DesktopCoreBridge'];
// Test switches and hooks, and the analytics service a build once sent to by default.
const kTestOnly = ['TAVIK_COMPUTER_FAKE', 'CORVANE_TEST_CA_FILE', 'CORVANE_TEST_URL_OPENER',
  'CORVANE_TEST_APP_EXECUTABLE', 'CORVANE_TEST_CODESIGN', '__benchEvents', 'CORVANE_BRIDGE_LISTENER_QUEUE',
  'CORVANE_BRIDGE_FIRST_ID', 'FakeDesktop'];
// A project key is "phc_" and 43 letters and digits; the prefix alone turns up by chance
// among a large binary's bytes, so a key is matched by its whole shape.
const kBuiltInDestinations = [/posthog\.com/, /phc_[A-Za-z0-9]{32,}/];
// Programs of macOS that Linux does not have: nothing of the product names one to run.
const kMacOnlyPrograms = ['codesign'];

function strings(file) {
  return execFileSync('strings', ['-a', '-n', '4', file], { maxBuffer: 1 << 30 }).toString();
}
function symbols(file) {
  return execFileSync('nm', ['-C', '--defined-only', file], { maxBuffer: 1 << 30 }).toString();
}
function found(text, words) {
  return words.filter((w) => (typeof w === 'string' ? text.includes(w) : w.test(text))).map(String);
}
function exportsOf(modulePath) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'product-home-'));
  try {
    const out = execFileSync(process.execPath, ['-e',
      'const m = require(process.argv[1]); console.log(JSON.stringify([Object.keys(m), Object.getOwnPropertyNames(m)]))',
      modulePath], { env: { ...process.env, HOME: home } });
    return JSON.parse(out.toString());
  } finally {
    fs.rmSync(home, { recursive: true, force: true });
  }
}

const host = path.join(build, 'corvane_host/corvane-host');
const helper = path.join(build, 'corvane_host/corvane-computer');
const module = path.join(build, 'bridge/corvane_bridge.node');

test('the product executable and module hold no test switch, hook or built-in analytics destination', () => {
  for (const file of [host, helper, module]) {
    const text = strings(file) + symbols(file);
    assert.deepEqual(found(text, kTestOnly), [], `${file} holds test-only code`);
    assert.deepEqual(found(strings(file), kBuiltInDestinations), [], `${file} holds an analytics destination`);
  }
  // The check finds what it looks for: the test variants hold the switches.
  assert.ok(strings(path.join(build, 'corvane_host/corvane-host-test')).includes('TAVIK_COMPUTER_FAKE'));
  const hooks = strings(path.join(build, 'bridge/corvane_bridge_test.node'));
  for (const w of ['CORVANE_TEST_CA_FILE', 'CORVANE_TEST_URL_OPENER', '__benchEvents']) assert.ok(hooks.includes(w), w);
});

test('the product names no macOS-only program to run', () => {
  for (const file of [host, helper, module]) assert.deepEqual(found(strings(file), kMacOnlyPrograms), [], file);
});

test('the product module exports exactly its six names', () => {
  const [keys, own] = exportsOf(module);
  assert.deepEqual(keys, kExports);
  assert.deepEqual(own, kExports);
  // The test variant adds its hook, not enumerable.
  const [testKeys, testOwn] = exportsOf(path.join(build, 'bridge/corvane_bridge_test.node'));
  assert.deepEqual(testKeys, kExports);
  assert.ok(testOwn.includes('__benchEvents'));
});

// The Debian package built into `work`: its path.
function packageIn(work) {
  execFileSync('cpack', ['-G', 'DEB', '-B', work, '--config', path.join(build, 'CPackConfig.cmake')],
    { stdio: 'pipe', cwd: work });
  const debs = fs.readdirSync(work).filter((f) => f.endsWith('.deb'));
  assert.equal(debs.length, 1, `one package: ${debs}`);
  return path.join(work, debs[0]);
}
// One package for the tests that only install it: built once, removed at the end.
let shared;
function sharedPackage() {
  if (!shared) shared = packageIn(fs.mkdtempSync(path.join(os.tmpdir(), 'corvane-deb-shared-')));
  return shared;
}
after(() => { if (shared) fs.rmSync(path.dirname(shared), { recursive: true, force: true }); });
// Running, and no zombie waiting to be reaped.
function runs(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    return !/^\S+ \(.*\) [ZX]/s.test(stat);
  } catch {
    return false;
  }
}
async function until(cond, ms, what) {
  const end = Date.now() + ms;
  while (!cond()) {
    if (Date.now() > end) assert.fail(`timed out: ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

test('cmake --install lays out the product files only', () => {
  const prefix = fs.mkdtempSync(path.join(os.tmpdir(), 'corvane-install-'));
  try {
    execFileSync('cmake', ['--install', build, '--prefix', prefix], { stdio: 'pipe' });
    const files = execFileSync('find', ['.', '-type', 'f'], { cwd: prefix }).toString().trim().split('\n').sort();
    assert.deepEqual(files, ['./bin/corvane-host', './bin/corvane-computer', './bin/corvane-updater',
      `./${libdir}/corvane/corvane_bridge.node`, `./${libdir}/corvane/corvane-host.sha256`,
      './lib/systemd/user/corvane-host.service',
      './share/doc/corvane/copyright', './share/doc/corvane/changelog.gz', './share/man/man1/corvane-host.1.gz',
      './share/man/man1/corvane-computer.1.gz', './share/man/man1/corvane-updater.1.gz'].sort());
    const unit = fs.readFileSync(path.join(prefix, 'lib/systemd/user/corvane-host.service'), 'utf8');
    assert.ok(unit.includes(`\nExecStart="${prefix}/bin/corvane-host" daemon\n`), unit);
    // The manual page says what each command does, in the words of its help.
    const page = execFileSync('zcat', [path.join(prefix, 'share/man/man1/corvane-host.1.gz')]).toString();
    const shown = execFileSync('man', ['-l', path.join(prefix, 'share/man/man1/corvane-host.1.gz')],
      { env: { ...process.env, MANWIDTH: '100', MAN_KEEP_FORMATTING: '' } }).toString().replace(/.\x08/g, '');
    for (const [command, says] of [['run', 'Send one prompt to an agent and stream the reply'],
      ['agents', 'Detect installed agents'], ['service install', 'Write the user service'],
      ['migrate', 'Move the hub links of the legacy agent-runner home'], ['setup', 'Install or update the host']]) {
      assert.ok(page.includes(`.SS ${command}\n`), `no section of ${command}`);
      assert.ok(shown.includes(says), `${command}: ${says}\n${shown}`);
    }
    assert.match(shown, /--access ACCESS\s+full \| edit \| ask \| read_only/);
  } finally {
    fs.rmSync(prefix, { recursive: true, force: true });
  }
});

test('the Debian package installs into a root and runs from there', () => {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'corvane-deb-'));
  try {
    const deb = sharedPackage();
    const info = execFileSync('dpkg-deb', ['-f', deb, 'Package', 'Version']).toString();
    assert.equal(info, `Package: corvane\nVersion: ${version}\n`);
    const listing = execFileSync('dpkg-deb', ['-c', deb]).toString();
    assert.doesNotMatch(listing, /-test\b|_test\.node|tests?\//);
    const root = path.join(work, 'root');
    execFileSync('dpkg-deb', ['-x', deb, root]);
    const exe = path.join(root, 'usr/bin/corvane-host');
    const out = execFileSync(exe, ['--version'], { env: { PATH: '/usr/bin:/bin', HOME: root } }).toString();
    assert.equal(out, `corvane-host ${version}\n`);
    const unit = fs.readFileSync(path.join(root, 'usr/lib/systemd/user/corvane-host.service'), 'utf8');
    assert.match(unit, /^ExecStart="\/usr\/bin\/corvane-host" daemon$/m);
    assert.ok(fs.existsSync(path.join(root, 'usr/bin/corvane-updater')));
    // The daemon hands the computer-use mode to the helper beside it.
    assert.ok(fs.existsSync(path.join(root, 'usr/bin/corvane-computer')));
    // The desktop installs the host it carries only when it matches the checksum beside the module.
    const sum = fs.readFileSync(path.join(root, 'usr', libdir, 'corvane/corvane-host.sha256'), 'utf8');
    assert.equal(sum, `${crypto.createHash('sha256').update(fs.readFileSync(exe)).digest('hex')}  corvane-host\n`);
    const [keys] = exportsOf(path.join(root, 'usr', libdir, 'corvane/corvane_bridge.node'));
    assert.deepEqual(keys, kExports);
  } finally {
    fs.rmSync(work, { recursive: true, force: true });
  }
});

test('lintian finds no error or warning in the package', (t) => {
  const lintian = ['/usr/bin/lintian'].find((p) => fs.existsSync(p));
  if (!lintian) {
    // The test command installs lintian (scripts/setup.sh) and requires this test to run.
    if (process.env.CORVANE_REQUIRE_PREREQUISITES) assert.fail('lintian is not installed (a prerequisite: CORVANE_REQUIRE_PREREQUISITES is set)');
    t.skip('lintian is not installed');
    return;
  }
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'corvane-lintian-'));
  try {
    const deb = sharedPackage();
    let out;
    try {
      out = execFileSync(lintian, ['--tag-display-limit', '0', deb], { stdio: ['ignore', 'pipe', 'pipe'], maxBuffer: 1 << 26 }).toString();
    } catch (e) {
      out = `${e.stdout}`;  // lintian exits non-zero for its errors: they are listed below
    }
    const errors = out.split('\n').filter((l) => l.startsWith('E: ') || l.startsWith('W: '));
    assert.deepEqual(errors, [], out);
    // What lintian warned of once: the description and a call of ldconfig with no library.
    for (const tag of ['description-starts-with-package-name', 'package-has-unnecessary-activation-of-ldconfig-trigger'])
      assert.ok(!out.includes(tag), `${tag}\n${out}`);
  } finally {
    fs.rmSync(work, { recursive: true, force: true });
  }
});

// dpkg installs into a root of its own and runs the maintainer scripts there
// (not chrooted; DPKG_ROOT names the root), with a user whose daemon runs
// from the package's program and who enabled the package's user service.
function dpkgRoot(work) {
  const root = path.join(work, 'root');
  for (const d of ['var/lib/dpkg/info', 'var/lib/dpkg/updates', 'etc', 'home/alice']) fs.mkdirSync(path.join(root, d), { recursive: true });
  fs.writeFileSync(path.join(root, 'var/lib/dpkg/status'), '');
  fs.writeFileSync(path.join(root, 'etc/passwd'), 'root:x:0:0:root:/root:/bin/sh\nalice:x:1000:1000:Alice:/home/alice:/bin/sh\n');
  const dpkg = (...args) => execFileSync('dpkg', ['--root', root, '--force-script-chrootless', '--force-depends',
    '--force-not-root', '--log', path.join(work, 'dpkg.log'), ...args], { stdio: ['ignore', 'pipe', 'pipe'] }).toString();
  return { root, dpkg, alice: path.join(root, 'home/alice'), exe: path.join(root, 'usr/bin/corvane-host') };
}
// A daemon of alice's from the installed program, serving.
async function startDaemon(exe, alice) {
  const daemon = spawn(exe, ['daemon'], { env: { HOME: alice, PATH: '/usr/bin:/bin', TAVIK_NO_LOGIN_SHELL: '1' }, stdio: 'ignore' });
  const daemonJson = path.join(alice, '.corvane/host/daemon.json');
  await until(() => fs.existsSync(daemonJson) && fs.readFileSync(daemonJson, 'utf8').includes(`"pid":${daemon.pid},`), 20000,
    'the daemon from the installed package serves');
  return daemon;
}
// The same package rebuilt with a higher version, as the next release is.
function higherVersion(deb, work) {
  const tree = path.join(work, 'next');
  execFileSync('dpkg-deb', ['-R', deb, tree]);
  const control = path.join(tree, 'DEBIAN/control');
  fs.writeFileSync(control, fs.readFileSync(control, 'utf8').replace(/^Version: .*$/m, `Version: ${version}.1`));
  const next = path.join(work, 'next.deb');
  execFileSync('dpkg-deb', ['--root-owner-group', '-b', tree, next], { stdio: 'pipe' });
  return next;
}

test('removing the package stops the daemons running its program and says once what it left in homes', async () => {
  const work = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'corvane-dpkg-')));
  let daemon;
  try {
    const deb = sharedPackage();
    const { dpkg, alice, exe } = dpkgRoot(work);
    dpkg('-i', deb);
    assert.ok(fs.existsSync(exe));

    const wants = path.join(alice, '.config/systemd/user/default.target.wants');
    fs.mkdirSync(wants, { recursive: true });
    fs.symlinkSync('/usr/lib/systemd/user/corvane-host.service', path.join(wants, 'corvane-host.service'));
    daemon = await startDaemon(exe, alice);

    // Purged, not only removed: the list of what stays is said once all the same.
    const out = dpkg('-P', 'corvane');
    assert.ok(!runs(daemon.pid), `the daemon still runs from the removed program\n${out}`);
    assert.match(out, new RegExp(`corvane: stopping corvane-host \\(pid ${daemon.pid}, user `));
    assert.match(out, /corvane: left in the home of alice:\n/);
    assert.equal(out.split('left in the home of alice').length, 2, out);
    assert.ok(out.includes('/home/alice/.corvane: '), out);
    assert.ok(out.includes('/home/alice/.config/systemd/user/default.target.wants/corvane-host.service: the user service is still enabled'), out);
    assert.ok(!out.includes('home of root'), out);
    assert.ok(!fs.existsSync(exe));
    assert.ok(fs.existsSync(path.join(alice, '.corvane/host')), 'the user\'s data stays');
  } finally {
    if (daemon && runs(daemon.pid)) daemon.kill('SIGKILL');
    fs.rmSync(work, { recursive: true, force: true });
  }
});

// An upgrade replaces the program under a running daemon: /proc/PID/exe then
// reads "… (deleted)", and the daemon is still the package's.
test('an upgrade says which daemons run the replaced program, and a removal after it stops them', async () => {
  const work = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'corvane-upgrade-')));
  let daemon;
  try {
    const deb = sharedPackage();
    const next = higherVersion(deb, work);
    const { root, dpkg, alice, exe } = dpkgRoot(work);
    dpkg('-i', deb);
    daemon = await startDaemon(exe, alice);

    const upgraded = dpkg('-i', next);
    assert.equal(fs.readlinkSync(`/proc/${daemon.pid}/exe`), `${exe} (deleted)`);
    assert.match(execFileSync('dpkg-query', ['--admindir', path.join(root, 'var/lib/dpkg'), '-W', 'corvane']).toString(),
      new RegExp(`\\t${version.replace(/\+/g, '\\+')}\\.1\\n$`));
    assert.ok(runs(daemon.pid), 'an upgrade stops no daemon it only reports');
    assert.match(upgraded, new RegExp(`corvane: corvane-host \\(pid ${daemon.pid}, user \\S+\\) still runs the program of version ${version.replace(/\+/g, '\\+')}, which the upgrade replaced; restart it as \\S+ to run this one: \`corvane-host stop && corvane-host start\``));
    assert.doesNotMatch(upgraded, /each user starts their own daemon/);

    const removed = dpkg('-r', 'corvane');
    assert.ok(!runs(daemon.pid), `the daemon on the replaced program still runs after the removal\n${removed}`);
    assert.match(removed, new RegExp(`corvane: stopping corvane-host \\(pid ${daemon.pid}, user `));
    // It ended as a plain stop ends it: no daemon.json is left naming it.
    assert.ok(!fs.existsSync(path.join(alice, '.corvane/host/daemon.json')), 'daemon.json stays after the removal');
  } finally {
    if (daemon && runs(daemon.pid)) daemon.kill('SIGKILL');
    fs.rmSync(work, { recursive: true, force: true });
  }
});
