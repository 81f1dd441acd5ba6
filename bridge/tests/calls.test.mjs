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
