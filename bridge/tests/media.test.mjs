// Media streams against the fake API with a restored account: whole bodies,
// streamed parts, the disk cache, ids, refusals, and streams closed with their
// account scope.
import test from 'node:test';
import assert from 'node:assert/strict';
import { isolateHome, loadBridge, FakeApi, signedInFolders } from './support.mjs';

isolateHome();
const bridge = loadBridge();
const api = await FakeApi.start();
process.env.CORVANE_TEST_CA_FILE = api.ca;
const blob = 'media bytes: ' + 'x'.repeat(5000);
await api.control({ op: 'blob', key: 'k1', text: blob, content_type: 'image/png' });
const url = 'app://corvane/_media/files/k1';

test.after(() => api.stop());

async function signedInCore() {
  const f = await signedInFolders(api);
  const core = await bridge.createCore(f.options);
  return { core, f };
}

async function readAll(core, id) {
  const parts = [];
  for (let i = 0; i < 10000; i++) {
    const chunk = await core.readMedia(id);
    if (chunk === null) return Buffer.concat(parts);
    assert.ok(Buffer.isBuffer(chunk));
    parts.push(chunk);
  }
  throw new Error('stream did not end');
}

test('whole bodies come in the answer, then from the disk cache', async () => {
  const { core } = await signedInCore();
  const first = await core.fetchMedia(null, url, null, null);
  assert.deepEqual(Object.keys(first).slice(0, 4), ['status', 'contentType', 'acceptRanges', 'fromDiskCache']);
  assert.equal(first.status, 200);
  assert.equal(first.fromDiskCache, false);
  assert.equal(first.body.toString(), blob);
  assert.equal('streamId' in first, false);
  const again = await core.fetchMedia(null, url, null, 'app://corvane');
  assert.equal(again.fromDiskCache, true);
  assert.equal(again.acceptRanges, 'bytes');
  assert.equal(again.body.toString(), blob);
  const part = await core.fetchMedia(null, url, 'bytes=0-4', null);
  assert.equal(part.status, 206);
  assert.equal(part.contentRange, `bytes 0-4/${blob.length}`);
  await core.shutdown();
});

test('a streamed answer reads chunk by chunk to null, and shares the id counter', async () => {
  const { core, f } = await signedInCore();
  assert.equal(core.onEvent(() => {}), 1);
  // A ranged answer from the network is streamed.
  const r = await core.fetchMedia(f.key, url, 'bytes=2-4999', null);
  assert.equal(r.status, 206);
  assert.equal(r.streamId, 2);
  assert.equal('body' in r, false);
  const bytes = await readAll(core, r.streamId);
  assert.equal(bytes.toString(), blob.slice(2, 5000));
  assert.equal(await core.readMedia(r.streamId), null);
  assert.equal(core.closeMedia(r.streamId), undefined);
  assert.equal(core.closeMedia(r.streamId), undefined);
  assert.equal(await core.readMedia(12345), null);
  // closeMedia drops an open stream.
  const s = await core.fetchMedia(null, url, 'bytes=0-9', null);
  core.closeMedia(s.streamId);
  assert.equal(await core.readMedia(s.streamId), null);
  await core.shutdown();
});

test('shutdown closes the open streams of the instance', async () => {
  const { core } = await signedInCore();
  const s = await core.fetchMedia(null, url, 'bytes=0-999', null);
  assert.equal(typeof s.streamId, 'number');
  await core.shutdown();
  assert.equal(await core.readMedia(s.streamId), null);
  await assert.rejects(core.fetchMedia(null, url, null, null), { message: '[Auth:unauthenticated] no active account' });
});

test('signing out closes the streams of the account, even without shutdown', async () => {
  const { core } = await signedInCore();
  const ctx = '{"windowId":"w1"}';
  const s = await core.fetchMedia(null, url, 'bytes=0-999', null);
  const first = await core.readMedia(s.streamId);
  assert.ok(Buffer.isBuffer(first) || first === null);
  const open = await core.fetchMedia(null, url, 'bytes=0-999', null);
  assert.match(await core.command(ctx, 'auth.signOut', '{}'), /"ok":true/);
  assert.equal(await core.readMedia(open.streamId), null);
  assert.equal(await core.readMedia(s.streamId), null);
  await core.shutdown();
});

test('start-up migration runs, then the signed-in account shell is loaded again', async () => {
  const { core } = await signedInCore();
  const shells = () => api.requests().filter((r) => r.path === '/api/app/views/shell').length;
  const before = shells();
  assert.equal(await core.runStartupMigration(), undefined);
  assert.ok(shells() > before, `shell requests ${before} -> ${shells()}`);
  await core.shutdown();
  const after = shells();
  assert.equal(await core.runStartupMigration(), undefined);
  assert.equal(shells(), after);
});

test('refusals of fetchMedia', async () => {
  const { core } = await signedInCore();
  const cases = [
    [[null, url, null, 'https://sandbox.example'],
      '[Permission:untrusted_media_initiator] embedded sandbox origins are forbidden from reading app://corvane/_media/*'],
    [[null, url, null, 'app://corvane.evil'], /^\[Permission:untrusted_media_initiator\]/],
    [['0000000000000000', url, null, null], '[Auth:unauthenticated] no active account'],
    [[null, 'app://corvane/_media/files/..%2F..%2Fetc', null, null], /^\[Validation:/],
    [[null, 'app://corvane/elsewhere/k1', null, null], /^\[Validation:/],
    [[null, '', null, null], /^\[Validation:/],
    [[null, 'https://127.0.0.1/_media/files/k1', null, null], /^\[Validation:/],
  ];
  for (const [args, message] of cases) {
    await assert.rejects(core.fetchMedia(...args), (e) => {
      assert.equal(e.code, 'GenericFailure');
      if (typeof message === 'string') assert.equal(e.message, message); else assert.match(e.message, message);
      return true;
    }, JSON.stringify(args));
  }
  // Ranges that make no sense end in an answer or a refusal with its text, never a stall.
  for (const range of ['bytes=5-1', 'lines=0-1', 'bytes=-', 'bytes=99999-', 'x'.repeat(5000), 'bytes=0-1\r\nX: y']) {
    const outcome = await core.fetchMedia(null, url, range, null).then(
      (r) => `status ${r.status}`, (e) => e.message);
    assert.match(outcome, /^(status (200|206)|\[(Validation|Network):[a-z_]+\] .+)$/, range.slice(0, 40));
  }
  assert.equal((await core.fetchMedia(null, url, null, null)).body.toString(), blob);
  await core.shutdown();
});
