// query and command: the reply texts, and how broken caller contexts and
// parameters are replaced rather than refused.
import test from 'node:test';
import assert from 'node:assert/strict';
import { isolateHome, loadBridge } from './support.mjs';

isolateHome();
const bridge = loadBridge();
const ctx = JSON.stringify({ windowId: 'w1' });

const unknown = (kind, name) =>
  `{"error":{"category":"validation","code":"unknown_${kind}","message":"unknown ${kind} \`${name}\`","retryable":false},"ok":false}`;

test('exact error replies', async () => {
  const core = await bridge.createCore('{"inMemory":true}');
  const cases = [
    // [kind, caller, method, params, reply]
    ['query', '', 'no.such', '', unknown('query', 'no.such')],
    ['command', ctx, 'no.such', '{}', unknown('command', 'no.such')],
    ['query', ctx, 'Inbox.Open', '{}', unknown('query', 'Inbox.Open')],
    ['query', ctx, ' inbox.open', '{}', unknown('query', ' inbox.open')],
    // A broken context (a key twice under both spellings, trailing text, no
    // windowId) runs with the empty one; cut params run as {}.
    ['query', '{"windowId":"a","window_id":"b"}', 'no.such', '{}', unknown('query', 'no.such')],
    ['query', '{"windowId":"a"} x', 'no.such', '{}', unknown('query', 'no.such')],
    ['query', '{"traceId":"t"}', 'no.such', '{}', unknown('query', 'no.such')],
    ['command', ctx, 'no.such', '{"files":[1,', unknown('command', 'no.such')],
    ['command', ctx, 'no.such', '['.repeat(100000), unknown('command', 'no.such')],
  ];
  for (const [kind, caller, method, params, reply] of cases) {
    assert.equal(await core[kind](caller, method, params), reply, `${kind} ${method} ${caller}`);
  }
  await core.shutdown();
});

test('calls run side by side and still answer after shutdown', async () => {
  const core = await bridge.createCore('{"inMemory":true}');
  const many = await Promise.all(Array.from({ length: 200 }, (_, i) => core.query(ctx, `x.${i}`, '{}')));
  many.forEach((r, i) => assert.equal(r, unknown('query', `x.${i}`)));
  await core.shutdown();
  await core.shutdown();
  assert.equal(await core.query(ctx, 'no.such', '{}'), unknown('query', 'no.such'));
});

test('a burst of ready answers and running calls gives each call its own reply', async () => {
  const core = await bridge.createCore('{"inMemory":true}');
  const info = await core.query(ctx, 'system.getAppInfo', '{}');
  assert.match(info, /^\{"data":\{.*"platform":"linux".*\},"ok":true,"rev":\d+\}$/);
  // Run as a task on the runtime, not answered where it is asked.
  const boot = await core.query(ctx, 'auth.getBootstrap', '{}');
  assert.match(boot, /^\{"data":\{.*\},"ok":true,"rev":\d+\}$/);
  // Unknown names of both kinds, a query answered at once and one run as a
  // task, interleaved in one burst; the larger burst outlasts what one worker
  // takes on and is shared out.
  const norev = (t) => t.replace(/"rev":\d+\}$/, '"rev":N}');
  for (const size of [300, 6000]) {
    const calls = Array.from({ length: size }, (_, i) => {
      if (i % 4 === 0) return ['query', 'system.getAppInfo', info];
      if (i % 4 === 1) return ['query', `q.${i}`, unknown('query', `q.${i}`)];
      if (i % 4 === 2) return ['query', 'auth.getBootstrap', boot];
      return ['command', `c.${i}`, unknown('command', `c.${i}`)];
    });
    const replies = await Promise.all(calls.map(([kind, name]) => core[kind](ctx, name, '{}')));
    assert.equal(replies.length, size);
    replies.forEach((r, i) => assert.equal(norev(r), norev(calls[i][2]), calls[i][1]));
  }
  // Answers come through the event loop, never inside the call.
  let settled = false;
  const p = core.query(ctx, 'no.such', '{}').then(() => { settled = true; });
  await Promise.resolve();
  assert.equal(settled, false);
  await p;
  assert.equal(settled, true);
  await core.shutdown();
});

test('texts of any length and any characters reach the core whole', async () => {
  const core = await bridge.createCore('{"inMemory":true}');
  // Around the lengths read in one pass (250 bytes and more): one- to four-byte
  // characters and a lone surrogate (read as U+FFFD) at every offset there.
  const pieces = ['a', '\u00e9', '\u20ac', '\u{1F600}', '\ud800'];
  const names = [];
  for (const p of pieces)
    for (let len = 236; len <= 262; ++len) names.push('n'.repeat(len) + p + 'z', p.repeat(len / p.length | 0));
  names.push('x'.repeat(100000), '\u{1F600}'.repeat(70));
  const replies = await Promise.all(names.map((n) => core.query(ctx, n, '{}')));
  replies.forEach((r, i) => assert.equal(JSON.parse(r).error.message, `unknown query \`${names[i].toWellFormed()}\``,
                                         `name ${i} of ${names[i].length} units`));
  await core.shutdown();
});
