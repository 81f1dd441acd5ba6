// Voice input through the real bridge: a realtime recording fed by `pushAudio`
// (espeak-ng speech as 16 kHz mono PCM from sox) to our WebSocket fake, a
// burst past the backlog, and a recorded file through the upload slot and PUT.
import test from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';
import { isolateHome, loadBridge, FakeApi, signedInFolders, tempDir, waitUntil, withTimeout, modulePath } from './support.mjs';

isolateHome();
const bridge = loadBridge();
const api = await FakeApi.start();
process.env.CORVANE_TEST_CA_FILE = api.ca;
const buildDir = path.dirname(path.dirname(path.resolve(modulePath)));
const fakeBinary = path.join(buildDir, 'testing/speech_fake/speech_fake');

// The realtime fake as a child: its port, and what each connection carried.
class SpeechFake {
  static async start(script = {}) {
    const child = spawn(fakeBinary, [JSON.stringify(script)], { stdio: ['pipe', 'pipe', 'inherit'] });
    const fake = new SpeechFake(child);
    fake.port = (await withTimeout(fake.#next(), 10000, 'speech fake start')).port;
    return fake;
  }
  constructor(child) {
    this.child = child;
    this.waiters = [];
    this.lines = [];
    readline.createInterface({ input: child.stdout }).on('line', (line) => {
      const msg = JSON.parse(line);
      const w = this.waiters.shift();
      if (w) w(msg); else this.lines.push(msg);
    });
  }
  #next() {
    if (this.lines.length) return Promise.resolve(this.lines.shift());
    return new Promise((resolve) => this.waiters.push(resolve));
  }
  async sessions() {
    this.child.stdin.write('sessions\n');
    return withTimeout(this.#next(), 5000, 'speech fake sessions');
  }
  async waitSessions(pred, what) {
    const deadline = Date.now() + 15000;
    for (;;) {
      const s = await this.sessions();
      if (pred(s)) return s;
      if (Date.now() > deadline) throw new Error(`timed out: ${what}: ${JSON.stringify(s)}`);
      await new Promise((r) => setTimeout(r, 20));
    }
  }
  stop() { this.child.stdin.end(); }
}

function spokenPcm() {
  const dir = tempDir('speech-pcm-');
  const wav = path.join(dir, 'say.wav');
  const raw = path.join(dir, 'say.pcm');
  execFileSync('espeak-ng', ['-w', wav, 'hello world'], { timeout: 20000 });
  execFileSync('sox', [wav, '-r', '16000', '-c', '1', '-b', '16', '-e', 'signed-integer', '-t', 'raw', raw],
               { timeout: 20000 });
  const pcm = fs.readFileSync(raw);
  const wavBytes = fs.readFileSync(wav);
  fs.rmSync(dir, { recursive: true, force: true });
  return { pcm, wav: wavBytes };
}

const { pcm, wav } = spokenPcm();
const sha = (b) => crypto.createHash('sha256').update(b).digest('hex');
const ctx = JSON.stringify({ windowId: 'main', traceId: 'node-speech-1' });
const conv = { workspaceId: 'ws_1', convStreamId: 'session:s1' };
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

test.after(() => api.stop());

async function openCore() {
  const f = await signedInFolders(api);
  const core = await bridge.createCore(f.options);
  // The main window shows the conversation the text is for.
  const opened = JSON.parse(await core.query(ctx, 'conv.open', JSON.stringify(conv)));
  assert.equal(opened.ok, true, JSON.stringify(opened));
  return core;
}

test('paced pushAudio chunks reach the stream byte for byte and the final text lands on the draft', async () => {
  assert.ok(pcm.length > 32000, 'espeak-ng and sox made no audio');
  const fake = await SpeechFake.start({ final_text: 'hello world' });
  await api.control({ op: 'speech_set', stream: { url: `ws://127.0.0.1:${fake.port}/v1/stream` } });
  const core = await openCore();
  const started = core.command(ctx, 'speech.start', JSON.stringify({ ...conv, streamId: 'node-rt-1' }));
  await fake.waitSessions((s) => s.length === 1, 'the stream connects');
  for (let off = 0; off < pcm.length; off += 3200) {
    assert.equal(core.pushAudio('node-rt-1', pcm.subarray(off, off + 3200)), undefined);
    await sleep(100);
  }
  const fin = JSON.parse(await core.command(ctx, 'speech.finish', '{"streamId":"node-rt-1"}'));
  assert.deepEqual(fin.data, { finishing: true });
  const reply = JSON.parse(await withTimeout(started, 20000, 'speech.start'));
  assert.equal(reply.ok, true, JSON.stringify(reply));
  assert.equal(reply.data.draft.text, 'hello world');
  assert.equal(reply.data.draft.conv_stream_id, 'session:s1');
  const draft = JSON.parse(await core.query(ctx, 'conv.getDraft', JSON.stringify(conv)));
  assert.equal(draft.data.draft.text, 'hello world');

  const [s] = await fake.waitSessions((x) => x.length === 1 && x[0].ended, 'the stream ends');
  assert.equal(s.bytes, pcm.length);
  assert.equal(s.sha256, sha(pcm));
  assert.ok(s.frames.every((n) => n <= 32000), JSON.stringify(s.frames));
  assert.equal(s.finishes, 1);
  // Audio for a recording that has ended is dropped without a word.
  assert.equal(core.pushAudio('node-rt-1', Buffer.alloc(3200)), undefined);
  fake.stop();
  await core.shutdown();
});

test('a burst past the backlog ends the recording', async () => {
  const fake = await SpeechFake.start({ send_ready: false });
  await api.control({ op: 'speech_set', stream: { url: `ws://127.0.0.1:${fake.port}/v1/stream` } });
  const core = await openCore();
  const started = core.command(ctx, 'speech.start', JSON.stringify({ ...conv, streamId: 'node-burst' }));
  await fake.waitSessions((s) => s.length === 1, 'the stream connects');
  const chunk = Buffer.alloc(3200, 1);
  for (let i = 0; i < 61; i++) core.pushAudio('node-burst', chunk);
  const reply = JSON.parse(await withTimeout(started, 10000, 'speech.start'));
  assert.equal(reply.ok, false);
  assert.equal(reply.error.code, 'speech_backlog_exceeded');
  assert.equal(reply.error.message, 'the connection to the speech server failed');
  fake.stop();
  await core.shutdown();
});

test('a recorded file goes through the upload slot and the storage PUT onto the draft', async () => {
  await api.control({ op: 'speech_set', transcript: ' from the file ' });
  const core = await openCore();
  const params = { ...conv, streamId: 'node-file-1', mimeType: 'audio/webm;codecs=opus',
                   data: wav.toString('base64'), durationMs: 1500 };
  const reply = JSON.parse(await core.command(ctx, 'speech.transcribeFile', JSON.stringify(params)));
  assert.equal(reply.ok, true, JSON.stringify(reply));
  assert.match(reply.data.draft.text, /from the file$/);
  const state = await api.control({ op: 'speech_state' });
  const slot = state.slots.at(-1);
  assert.equal(slot.mime_type, 'audio/webm');
  assert.equal(slot.size, wav.length);
  const uploads = (await api.control({ op: 'state' })).uploads;
  const put = Object.values(uploads).find((u) => u.len === wav.length);
  assert.ok(put, JSON.stringify(uploads));
  assert.equal(put.sha256, sha(wav));

  // Bad base64 is refused before anything is sent.
  const before = (await api.control({ op: 'speech_state' })).slots.length;
  const bad = JSON.parse(await core.command(ctx, 'speech.transcribeFile',
    JSON.stringify({ ...params, streamId: 'node-file-2', data: 'QQ' })));
  assert.equal(bad.ok, false);
  assert.equal(bad.error.code, 'invalid_audio_data');
  assert.equal(bad.error.message, 'invalid base64: length is not a multiple of 4');
  assert.equal((await api.control({ op: 'speech_state' })).slots.length, before);
  await core.shutdown();
});
