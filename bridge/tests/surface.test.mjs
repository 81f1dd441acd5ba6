// The module's JavaScript surface: exports, the class, argument conversion and
// its codes, `DesktopCoreOptions` refusals, and listener ids.
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { isolateHome, loadBridge, runChild, modulePath } from './support.mjs';

isolateHome();
const bridge = loadBridge();
const memory = JSON.stringify({ inMemory: true });

const kMethods = [
  'appActive', 'closeMedia', 'command', 'debugPanic', 'exportDiagnostics', 'fetchMedia', 'flushAnalytics',
  'foregrounded', 'handleAuthCallback', 'networkChanged', 'notificationOpened', 'onEvent', 'powerChanged',
  'pushAudio', 'query', 'readCardHtml', 'readMedia', 'removeEventListener', 'runStartupMigration',
  'setSystemLanguages', 'shutdown', 'windowClosed', 'windowFocused',
];

test('exports and class surface', () => {
  assert.deepEqual(Object.keys(bridge),
    ['writeLog', 'createCore', 'initLogging', 'setCrashUser', 'initCrashReporting', 'DesktopCoreBridge']);
  assert.deepEqual(Object.keys(bridge.DesktopCoreBridge.prototype), kMethods);
  for (const name of kMethods) {
    const d = Object.getOwnPropertyDescriptor(bridge.DesktopCoreBridge.prototype, name);
    assert.ok(d.writable && d.enumerable && d.configurable, name);
  }
  assert.throws(() => new bridge.DesktopCoreBridge(), { message: 'Class contains no `constructor`, can not new it!' });
});

test('wrong argument types throw synchronously with their codes', async () => {
  const core = await bridge.createCore(memory);
  assert.ok(core instanceof bridge.DesktopCoreBridge);
  const buf = Buffer.from('ab');
  const cases = [
    ['query', [1, 'm', '{}'], 'StringExpected'],
    ['query', ['{}', 'm'], 'StringExpected'],  // one too few
    ['command', ['{}', null, '{}'], 'StringExpected'],
    ['onEvent', ['not a function'], 'FunctionExpected'],
    ['removeEventListener', ['1'], 'NumberExpected'],
    ['closeMedia', [undefined], 'NumberExpected'],
    ['readMedia', [true], 'NumberExpected'],
    ['appActive', ['yes'], 'BooleanExpected'],
    ['networkChanged', [1], 'BooleanExpected'],
    ['powerChanged', [], 'BooleanExpected'],
    ['setSystemLanguages', ['en'], 'ArrayExpected'],
    ['setSystemLanguages', [['en', 7]], 'StringExpected'],
    ['pushAudio', ['s', 'not a buffer'], 'InvalidArg'],
    ['pushAudio', [1, buf], 'StringExpected'],
    ['fetchMedia', [null, 5, null, null], 'StringExpected'],
    ['fetchMedia', [7, 'app://corvane/_media/files/k', null, null], 'StringExpected'],
    ['readCardHtml', [null, 'c', 'm', 'x'], 'NumberExpected'],
    ['windowFocused', [3], 'StringExpected'],
    ['windowClosed', [null], 'StringExpected'],
    ['handleAuthCallback', [{}], 'StringExpected'],
    ['exportDiagnostics', [undefined], 'StringExpected'],
  ];
  for (const [name, args, code] of cases) {
    let result;
    assert.throws(() => { result = core[name](...args); }, (e) => e.code === code, `${name}(${JSON.stringify(args)})`);
    assert.equal(result, undefined, `${name} returned no promise`);
  }
  const fnCases = [
    [() => bridge.createCore(5), 'StringExpected'],
    [() => bridge.initLogging('/tmp', 'no'), 'BooleanExpected'],
    [() => bridge.setCrashUser(5), 'StringExpected'],
    [() => bridge.writeLog('info', 'js'), 'StringExpected'],
    [() => bridge.initCrashReporting('dsn', 1, 'prod'), 'StringExpected'],
  ];
  for (const [f, code] of fnCases) assert.throws(f, (e) => e.code === code);
  // Surplus arguments are ignored; string? accepts absent values.
  assert.equal(core.windowFocused(undefined, 'extra'), undefined);
  assert.equal(core.notificationOpened(), undefined);
  await core.shutdown();
});

test('methods on something that is not an instance throw before any promise', async () => {
  // Node refuses a foreign receiver itself (TypeError); anything that gets past
  // it meets the instance check (InvalidArg).
  const refused = (e) => e instanceof TypeError || e.code === 'InvalidArg';
  const proto = bridge.DesktopCoreBridge.prototype;
  for (const self of [{}, Object.create(proto), undefined]) {
    let r;
    assert.throws(() => { r = proto.query.call(self, '{}', 'm', '{}'); }, refused);
    assert.equal(r, undefined);
    assert.throws(() => proto.onEvent.call(self, () => {}), refused);
    assert.throws(() => proto.shutdown.call(self), refused);
  }
});

test('DesktopCoreOptions refusals and accepted forms', async () => {
  const p = 'invalid DesktopCoreOptions: ';
  const refused = [
    ['{"in_memory":true,"inMemory":false}', p + 'duplicate field `inMemory` at line 1 column 28'],
    ['{"inMemory":true,"in_memory":true}', p + 'duplicate field `inMemory` at line 1 column 28'],
    ['{"cacheDir":"/a","cache_dir":"/b"}', p + 'duplicate field `cacheDir` at line 1 column 28'],
    ['{"inMemory":null}', p + 'invalid type: null, expected a boolean at line 1 column 16'],
    ['{"systemLanguages":null}', p + 'invalid type: null, expected a sequence at line 1 column 23'],
    ['{"stage":"staging"}', p + 'unknown variant `staging`, expected one of `dev`, `beta`, `prod` at line 1 column 18'],
    ['{"build":-1}', p + 'invalid value: integer `-1`, expected u64 at line 1 column 11'],
    ['{"build":1.5}', p + 'invalid type: floating point `1.5`, expected u64 at line 1 column 12'],
    ['{"version":5}', p + 'invalid type: integer `5`, expected a string at line 1 column 12'],
    ['{"inMemory":true} x', p + 'trailing characters at line 1 column 19'],
    ['{"inMemory":', p + 'EOF while parsing a value at line 1 column 12'],
  ];
  for (const [text, message] of refused) {
    await assert.rejects(bridge.createCore(text), { code: 'GenericFailure', message }, text);
  }
  // No options, blank options: every default, the folders under the XDG data and cache folders.
  for (const text of [undefined, null, '  ', '\n\t ']) {
    const core = await bridge.createCore(text);
    assert.ok(fs.existsSync(path.join(process.env.XDG_DATA_HOME, 'app.corvane.desktop/v2')), String(text));
    assert.equal(fs.existsSync(path.join(process.env.HOME, 'Library')), false, String(text));
    assert.throws(() => core.debugPanic(), { message: 'debug_panic is for dev builds only' });
    await core.shutdown();
  }
  const dev = await bridge.createCore('{"stage":"dev"}');
  assert.ok(fs.existsSync(path.join(process.env.XDG_DATA_HOME, 'app.corvane.desktop.dev/v2')));
  await dev.shutdown();
  const accepted = [
    '{"inMemory":true,"cacheDir":null,"stage":null,"version":null}',
    '{"in_memory":true,"other":[{"deep":[1,{"x":null}]}],"build":7}',
    '{"inMemory":true,"stage":"dev","systemLanguages":["en-GB"],"analytics":"id-1"}',
  ];
  for (const text of accepted) {
    const core = await bridge.createCore(text);
    await core.shutdown();
  }
});

test('listener ids come from one counter, skip removed ones and never answer twice', async () => {
  const core = await bridge.createCore(memory);
  assert.equal(core.removeEventListener(0), false);
  assert.equal(core.onEvent(() => {}), 1);
  assert.equal(core.onEvent(() => {}), 2);
  assert.equal(core.removeEventListener(1), true);
  assert.equal(core.removeEventListener(1), false);
  assert.equal(core.onEvent(() => {}), 3);
  await core.shutdown();
  assert.equal(core.removeEventListener(2), false);
  assert.equal(core.removeEventListener(3), false);
  assert.equal(core.onEvent(() => {}), 4);
  await core.shutdown();
});

test('a wrapped counter skips 0 and the ids still in use', async () => {
  const code = `
    import { createRequire } from 'node:module';
    const b = createRequire(import.meta.url)(${JSON.stringify(modulePath)});
    const core = await b.createCore('{"inMemory":true}');
    const ids = [core.onEvent(() => {}), core.onEvent(() => {}), core.onEvent(() => {})];
    console.log(JSON.stringify(ids));
    await core.shutdown();
  `;
  const r = await runChild(code, { env: { CORVANE_BRIDGE_FIRST_ID: '4294967295' } });
  assert.equal(r.code, 0, r.stderr);
  assert.deepEqual(JSON.parse(r.stdout.trim()), [4294967295, 1, 2]);
});
