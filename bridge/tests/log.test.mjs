// The daily log as JavaScript writes it through `writeLog`: the records of the
// core's own golden file, written from here, give the same file (times masked),
// and a line over the limit is cut where the core cuts it.
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { isolateHome, loadBridge, tempDir } from './support.mjs';

isolateHome();
const bridge = loadBridge();
const here = path.dirname(fileURLToPath(import.meta.url));
const golden = path.join(here, '..', '..', 'desktop-core', 'telemetry', 'tests', 'golden', 'daily_log.txt');

const maskTimes = (text) => text.replace(/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z/gm, 'T');

function todaysFile(folder) {
  const files = fs.readdirSync(folder).filter((n) => /^corvane-\d{4}-\d\d-\d\d\.log$/.test(n));
  assert.equal(files.length, 1, `log files: ${files}`);
  return path.join(folder, files[0]);
}

test('writeLog lines match the golden file and are cut at the limit', () => {
  const folder = path.join(tempDir('bridge-log-'), 'logs');
  bridge.initLogging(folder, true);
  assert.equal(fs.statSync(folder).mode & 0o777, 0o700);
  bridge.writeLog('info', 'desktop_core::net', 'GET /x authorization: Bearer sk_abc.def\nnext');
  bridge.writeLog('warn', 'js', 'reply {"token":"t0k","refreshToken":"r1","user":"u"}');
  bridge.writeLog('info', 'js', 'callback https://app/cb?state=s&code=c0de&x=1');
  bridge.writeLog('ERROR', 'js', 'cfg accessToken=aa&apiKey=bb&client_secret=cc');
  bridge.writeLog('Info', 'js', 'from Alice.Smith@Example.ORG, to bob@example.org.');
  bridge.writeLog('debug', 'js', 'storage https://s/blob?sig=zz&e=1 postgres://u:pw@db/x');
  bridge.writeLog('info', 'js', 'y'.repeat(16380) + ' carol@example.com');
  const file = todaysFile(folder);
  assert.equal(fs.statSync(file).mode & 0o777, 0o600);
  const want = fs.readFileSync(golden, 'utf8');
  assert.equal(maskTimes(fs.readFileSync(file, 'utf8')), want);

  // 16,385 bytes: one over the limit, so the last byte goes and the marker follows.
  bridge.writeLog('warn', 'renderer', 'z'.repeat(16385));
  const lines = maskTimes(fs.readFileSync(file, 'utf8')).split('\n');
  assert.equal(lines.at(-1), '');
  assert.equal(lines.at(-2), 'T WARN  renderer: ' + 'z'.repeat(16384) + ' \u2026[cut]');
});
