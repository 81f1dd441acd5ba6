// The product artifacts: what `cmake --install` and the Debian package hold, and
// what they do when run from there. The test variants (corvane-host-test,
// corvane_bridge_test.node) carry the switches; the product ones must not.
import test from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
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
const kBuiltInDestinations = ['posthog.com', 'phc_'];

function strings(file) {
  return execFileSync('strings', ['-a', '-n', '4', file], { maxBuffer: 1 << 30 }).toString();
}
function symbols(file) {
  return execFileSync('nm', ['-C', '--defined-only', file], { maxBuffer: 1 << 30 }).toString();
}
function found(text, words) { return words.filter((w) => text.includes(w)); }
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

const host = path.join(build, 'host/corvane-host');
const helper = path.join(build, 'host/corvane-computer');
const module = path.join(build, 'bridge/corvane_bridge.node');

test('the product executable and module hold no test switch, hook or built-in analytics destination', () => {
  for (const file of [host, helper, module]) {
    const text = strings(file) + symbols(file);
    assert.deepEqual(found(text, kTestOnly), [], `${file} holds test-only code`);
    assert.deepEqual(found(strings(file), kBuiltInDestinations), [], `${file} holds an analytics destination`);
  }
  // The check finds what it looks for: the test variants hold the switches.
  assert.ok(strings(path.join(build, 'host/corvane-host-test')).includes('TAVIK_COMPUTER_FAKE'));
  const hooks = strings(path.join(build, 'bridge/corvane_bridge_test.node'));
  for (const w of ['CORVANE_TEST_CA_FILE', 'CORVANE_TEST_URL_OPENER', '__benchEvents']) assert.ok(hooks.includes(w), w);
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

test('cmake --install lays out the product files only', () => {
  const prefix = fs.mkdtempSync(path.join(os.tmpdir(), 'corvane-install-'));
  try {
    execFileSync('cmake', ['--install', build, '--prefix', prefix], { stdio: 'pipe' });
    const files = execFileSync('find', ['.', '-type', 'f'], { cwd: prefix }).toString().trim().split('\n').sort();
    assert.deepEqual(files, ['./bin/corvane-host', './bin/corvane-computer', './bin/corvane-updater',
      `./${libdir}/corvane/corvane_bridge.node`, `./${libdir}/corvane/corvane-host.sha256`,
      './lib/systemd/user/corvane-host.service'].sort());
    const unit = fs.readFileSync(path.join(prefix, 'lib/systemd/user/corvane-host.service'), 'utf8');
    assert.ok(unit.includes(`\nExecStart="${prefix}/bin/corvane-host" daemon\n`), unit);
  } finally {
    fs.rmSync(prefix, { recursive: true, force: true });
  }
});

test('the Debian package installs into a root and runs from there', () => {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'corvane-deb-'));
  try {
    execFileSync('cpack', ['-G', 'DEB', '-B', work, '--config', path.join(build, 'CPackConfig.cmake')],
      { stdio: 'pipe', cwd: work });
    const debs = fs.readdirSync(work).filter((f) => f.endsWith('.deb'));
    assert.equal(debs.length, 1, `one package: ${debs}`);
    const deb = path.join(work, debs[0]);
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
