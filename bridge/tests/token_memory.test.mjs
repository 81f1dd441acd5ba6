// The session token leaves no copies behind in freed memory: a Node process
// signed in through the module makes api.request calls, then scans its own
// memory (/proc/self/maps and /proc/self/mem) for the token.
//
// The child never holds the token as text: it gets it inverted (every byte
// xor 0xff) and looks for that pattern in inverted chunks of its memory, so
// neither its needle nor its read buffer counts as a copy.
import test from 'node:test';
import assert from 'node:assert/strict';
import { FakeApi, isolateHome, lastJsonLine, modulePath, runChild, signedInFolders } from './support.mjs';

isolateHome();
const api = await FakeApi.start();
test.after(() => api.stop());

const child = (f, calls) => `
  import { createRequire } from 'node:module';
  import fs from 'node:fs';
  const bridge = createRequire(import.meta.url)(${JSON.stringify(modulePath)});
  const inverted = Buffer.from(process.env.TOKEN_INVERTED, 'hex');
  const ctx = JSON.stringify({ windowId: 'w1' });
  const core = await bridge.createCore(${JSON.stringify(f.options)});
  for (let i = 0; i < ${calls}; i++) {
    const r = JSON.parse(await core.command(ctx, 'api.request', '{"method":"GET","path":"/api/app/views/shell"}'));
    if (!r.ok) throw new Error(JSON.stringify(r));
  }
  const count = () => {
    const fd = fs.openSync('/proc/self/mem', 'r');
    const chunk = Buffer.alloc(1 << 20);
    let found = 0;
    for (const line of fs.readFileSync('/proc/self/maps', 'utf8').split('\\n')) {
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
  };
  const signedIn = count();
  await core.shutdown();
  console.log(JSON.stringify({ signedIn, afterShutdown: count() }));
`;

async function scan(calls) {
  const f = await signedInFolders(api);
  const inverted = Buffer.from(f.token).map((b) => b ^ 0xff).toString('hex');
  const r = await runChild(child(f, calls), { env: { TOKEN_INVERTED: inverted, CORVANE_TEST_CA_FILE: api.ca } });
  assert.equal(r.code, 0, r.stderr);
  return lastJsonLine(r.stdout);
}

// What the core owns is wiped: the account's token, the request's headers per
// attempt, curl's header lines and buffers, the vault's file text, and what
// HTTP/2 copies of each request's headers. Signed in, three copies are in use
// (the account's own and the header lists of the hint stream and the computer
// poll, which stay open); after shutdown none is left. Before, 20 calls left
// 30 copies signed in and 25 after shutdown.
test('after api.request calls the token is left only where it is in use', async () => {
  const out = await scan(20);
  console.log('token copies', JSON.stringify(out));
  assert.ok(out.signedIn <= 3, JSON.stringify(out));
  assert.equal(out.afterShutdown, 0, JSON.stringify(out));
});
