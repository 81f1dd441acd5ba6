// Event listeners: what they are called with, their bounded queues, a listener
// that throws, and how listeners and pending promises hold the process.
import test from 'node:test';
import assert from 'node:assert/strict';
import { isolateHome, loadBridge, runChild, waitUntil, modulePath, lastJsonLine } from './support.mjs';

isolateHome();
const bridge = loadBridge();
const memory = JSON.stringify({ inMemory: true });
const load = `import { createRequire } from 'node:module';
  const b = createRequire(import.meta.url)(${JSON.stringify(modulePath)});`;

test('each listener gets every later event as one JSON text', async () => {
  const core = await bridge.createCore(memory);
  const a = [];
  const b = [];
  core.onEvent((t) => a.push(t));
  await core.networkChanged(false);
  // One batch keeps the newest item per topic and kind: wait for the first.
  await waitUntil(() => a.length === 1, 5000, 'first event');
  core.onEvent((t) => b.push(t));
  await core.networkChanged(true);
  await waitUntil(() => a.length >= 2 && b.length >= 1, 5000, 'events');
  const first = JSON.parse(a[0]);
  assert.deepEqual(Object.keys(first).sort(), ['kind', 'payload', 'rev', 'topic']);
  assert.equal(first.kind, 'connectivity_changed');
  assert.equal(first.topic, 'network');
  assert.deepEqual(first.payload, { online: false });
  assert.ok(JSON.parse(a[1]).rev > first.rev);
  // The later listener never saw the event sent before it registered.
  assert.equal(b.length, 1);
  assert.deepEqual(JSON.parse(b[0]).payload, { online: true });
  await core.shutdown();
});

test('bursts reach every listener whole, in revision order, with the same text for the same revision', async () => {
  const core = await bridge.createCore(memory);
  const got = [[], [], []];
  const ids = got.map((g) => core.onEvent((t) => g.push(t)));
  // Bursts of distinct topics: the batches carry hundreds of texts each.
  const run = await bridge.__benchEvents(core, 3000, 3000, 0);
  await waitUntil(() => got.every((g) => g.length >= 3000 || g.some((t) => t.includes('"resync_required"'))),
                  60000, 'deliveries');
  ids.forEach((id) => core.removeEventListener(id));
  const byRev = new Map();
  for (const texts of got) {
    let last = -1;
    for (const t of texts) {
      const e = JSON.parse(t);
      assert.deepEqual(Object.keys(e).sort(), ['kind', 'payload', 'rev', 'topic']);
      // A resync names the revision the window reads again at, which leads the older
      // items of its batch; the items themselves keep their order.
      if (e.kind === 'resync_required') continue;
      assert.ok(e.rev > last, `rev ${e.rev} after ${last}`);
      last = e.rev;
      assert.equal(e.topic, `conv:group:t${e.rev - run.firstRev}`);
      const seen = byRev.get(e.rev);
      if (seen === undefined) byRev.set(e.rev, t);
      else assert.equal(t, seen);
    }
  }
  // A listener that fell behind was told so; one that did not got every revision.
  for (const texts of got) {
    if (texts.some((t) => t.includes('"resync_required"'))) continue;
    assert.equal(texts.length, 3000);
  }
  assert.ok(byRev.size >= 1, 'no revision delivered');
  await core.shutdown();
});

test('listeners of two cores in one process get only their own core\'s events, whole and in order', async () => {
  // All the listeners of a process share one hand-over, and identical texts one string.
  const a = await bridge.createCore(memory);
  const b = await bridge.createCore(memory);
  const onA = [[], [], [], []];
  const onB = [[], []];
  const idsA = onA.map((g) => a.onEvent((t) => g.push(t)));
  const idsB = onB.map((g) => b.onEvent((t) => g.push(t)));
  // Same counts, other topics: a text of the wrong core names the wrong topic.
  const [runA, runB] = await Promise.all([bridge.__benchEvents(a, 3000, 3000, 0), bridge.__benchEvents(b, 3000, 7, 0)]);
  const done = (texts, n) => texts.length >= n || texts.some((t) => t.includes('"resync_required"'));
  // B's last event is the newest of its topic: it always arrives, unless a resync came instead.
  const lastOfB = `"rev":${runB.firstRev + 2999},`;
  await waitUntil(() => onA.every((g) => done(g, 3000)) && onB.every((g) => g.some((t) => t.includes(lastOfB)) || done(g, Infinity)),
                  60000, 'deliveries');
  idsA.forEach((id) => a.removeEventListener(id));
  idsB.forEach((id) => b.removeEventListener(id));
  const check = (texts, run, topics) => {
    let last = -1;
    for (const t of texts) {
      const e = JSON.parse(t);
      if (e.kind === 'resync_required') continue;
      assert.ok(e.rev > last, `rev ${e.rev} after ${last}`);
      last = e.rev;
      const i = e.rev - run.firstRev;
      assert.ok(i >= 0 && i < 3000, `rev ${e.rev} outside its core's run`);
      assert.equal(e.topic, `conv:group:t${i % topics}`);
    }
  };
  for (const texts of onA) {
    check(texts, runA, 3000);
    if (!texts.some((t) => t.includes('"resync_required"'))) assert.equal(texts.length, 3000);
  }
  for (const texts of onB) {
    check(texts, runB, 7);
    assert.ok(texts.length >= 1);
  }
  // The listeners of one core saw the same texts where neither fell behind.
  const clean = onA.filter((g) => !g.some((t) => t.includes('"resync_required"')));
  for (const g of clean.slice(1)) assert.deepEqual(g, clean[0]);
  await a.shutdown();
  await b.shutdown();
});

test('a listener that throws is logged and cleared; others go on', async () => {
  const code = `${load}
    process.on('uncaughtException', (e) => { console.log('UNCAUGHT ' + e.message); process.exit(3); });
    const core = await b.createCore('{"inMemory":true}');
    let thrown = 0; const seen = [];
    core.onEvent(() => { thrown++; throw new Error('boom from listener'); });
    core.onEvent((t) => seen.push(JSON.parse(t).payload.online));
    await core.networkChanged(false);
    let deadline = Date.now() + 5000;
    // Both have had the first event: one still in a listener's open batch would be
    // replaced there by the second, the newer state of the same topic.
    while ((seen.length < 1 || thrown < 1) && Date.now() < deadline) await new Promise((r) => setTimeout(r, 10));
    await core.networkChanged(true);
    deadline = Date.now() + 5000;
    // Each listener has its own queue: wait for both to have had the second event.
    while ((seen.length < 2 || thrown < 2) && Date.now() < deadline) await new Promise((r) => setTimeout(r, 10));
    console.log(JSON.stringify({ thrown, seen }));
    await core.shutdown();
  `;
  const r = await runChild(code);
  assert.equal(r.code, 0, r.stdout + r.stderr);
  const out = lastJsonLine(r.stdout);
  assert.equal(out.thrown, 2);
  assert.deepEqual(out.seen, [false, true]);
  assert.match(r.stderr, /an event listener threw: Error: boom from listener/);
});

test('a busy JavaScript thread fills the bounded queue; the next batch leads with resync_required', async () => {
  // A small queue makes the bound visible within two seconds of events.
  const code = `${load}
    const core = await b.createCore('{"inMemory":true}');
    const got = [];
    core.onEvent((t) => got.push(JSON.parse(t)));
    const rss0 = process.memoryUsage().rss;
    const end = Date.now() + 2000;
    let sent = 0; let online = true;
    const calls = [];
    while (Date.now() < end) {
      if (sent < 100000) { online = !online; calls.push(core.networkChanged(online)); sent++; }
    }
    const busyRss = process.memoryUsage().rss;
    // Every call answered: the runtime is done with them. Then one more event:
    // the batch it rides in reports what the full queue refused. A listener
    // that registers now sees it first and tells its revision; delivered in
    // revision order, the rest came before it.
    await Promise.all(calls);
    const later = [];
    core.onEvent((t) => later.push(JSON.parse(t)));
    // The calls ran on the runtime's threads, so either state may be the last:
    // of these two, at least one is a change.
    await core.networkChanged(false);
    await core.networkChanged(true);
    const sleep = () => new Promise((r) => setTimeout(r, 10));
    const deadline = Date.now() + 20000;
    while (later.length === 0 && Date.now() < deadline) await sleep();
    const next = later.length ? later[0].rev : Infinity;
    while (!got.some((e) => e.rev >= next) && Date.now() < deadline) await sleep();
    console.log(JSON.stringify({ sent, before: got.filter((e) => e.rev < next).map((e) => e.kind),
                                 after: got.filter((e) => e.rev >= next).map((e) => e.kind),
                                 next, later, grewMb: (busyRss - rss0) / 1048576 }));
    await core.shutdown();
  `;
  const r = await runChild(code, { env: { CORVANE_BRIDGE_LISTENER_QUEUE: '4' }, timeoutMs: 60000 });
  assert.equal(r.code, 0, r.stderr);
  const out = lastJsonLine(r.stdout);
  assert.ok(out.sent > 1000, `sent ${out.sent}`);
  // While JavaScript was busy only the queue's four items waited, though about
  // forty batches were offered; the losses are reported, at the latest in the
  // batch of the next event.
  const all = [...out.before, ...out.after];
  assert.ok(out.before.length >= 1 && out.before.length <= 8, JSON.stringify(out));
  assert.ok(all.indexOf('resync_required', 1) >= 1, JSON.stringify(out));
  assert.ok(out.after.length >= 1, JSON.stringify(out));
  assert.ok(out.grewMb < 256, `rss grew ${out.grewMb} MB`);
});

test('a listener that fell behind at the end of a burst is told so without waiting for another event', async () => {
  // 3,000 topics into a queue of four: the burst's last batch loses items, and nothing follows it.
  const code = `${load}
    const core = await b.createCore('{"inMemory":true}');
    const got = [];
    core.onEvent((t) => got.push(JSON.parse(t)));
    await b.__benchEvents(core, 3000, 3000, 0);
    const told = () => got.length > 0 && got[got.length - 1].kind === 'resync_required';
    const deadline = Date.now() + 20000;
    while (!told() && Date.now() < deadline) await new Promise((r) => setTimeout(r, 10));
    console.log(JSON.stringify({ last: got[got.length - 1], count: got.length }));
    await core.shutdown();
  `;
  const r = await runChild(code, { env: { CORVANE_BRIDGE_LISTENER_QUEUE: '4' }, timeoutMs: 60000 });
  assert.equal(r.code, 0, r.stderr);
  const out = lastJsonLine(r.stdout);
  assert.equal(out.last.kind, 'resync_required', JSON.stringify(out));
  assert.ok(out.last.payload.missed > 0, JSON.stringify(out));
});

test('registered listeners keep Node alive; shutdown lets it exit by itself', async () => {
  const held = `${load}
    const core = await b.createCore('{"inMemory":true}');
    core.onEvent(() => {});
    console.log('registered');
  `;
  await assert.rejects(runChild(held, { timeoutMs: 1500 }), /did not exit/);
  const released = `${load}
    const core = await b.createCore('{"inMemory":true}');
    core.onEvent(() => {});
    core.onEvent(() => {});
    await core.networkChanged(false);
    await core.shutdown();
    globalThis.t0 = Date.now();
  `;
  const r = await runChild(released, { timeoutMs: 5000 });
  assert.equal(r.code, 0, r.stderr);
  // Settled calls hold nothing: without listeners the process ends even without shutdown.
  const idle = `${load}
    const core = await b.createCore('{"inMemory":true}');
    await core.query('{}', 'no.such', '{}');
    await core.networkChanged(false);
  `;
  const i = await runChild(idle, { timeoutMs: 5000 });
  assert.equal(i.code, 0, i.stderr);
  // A pending call keeps it alive until it settles.
  const pending = `${load}
    const core = await b.createCore('{"inMemory":true}');
    core.query('{}', 'no.such', '{}').then((t) => console.log(JSON.parse(t).error.code));
  `;
  const p = await runChild(pending, { timeoutMs: 5000 });
  assert.equal(p.code, 0, p.stderr);
  assert.match(p.stdout, /unknown_query/);
});

// What a child's listeners saw, as event revisions; a resync_required (the
// forwarder itself may lag on a loaded machine) is kept as -1, and the marker
// event sent after the burst as 0, so every list ends once the burst is drained.
const record = `
  const busy = (us) => { const end = performance.now() + us / 1000; while (performance.now() < end); };
  const rev = (t) => { const e = JSON.parse(t); return e.kind === 'resync_required' ? -1 : e.kind === 'connectivity_changed' ? 0 : e.rev; };
  const drained = async (lists) => {
    await core.networkChanged(false);
    const deadline = Date.now() + 60000;
    while (!lists.every((l) => l.includes(0)) && Date.now() < deadline) await new Promise((r) => setTimeout(r, 10));
  };`;
const burst = (l) => l.filter((r) => r !== 0);
const clean = (l) => !l.includes(-1);

test('listeners that throw, remove themselves or add another mid hand-over get exactly their texts, in order', async () => {
  // A queue that never fills and a slow listener: each hand-over carries thousands of texts.
  const code = `${load}
    const core = await b.createCore('{"inMemory":true}');
    ${record}
    const full = []; const throwing = []; const leaving = []; const added = [];
    let thrown = 0; let leaveId = 0; let adding = true;
    core.onEvent((t) => { full.push(rev(t)); busy(20); });
    core.onEvent((t) => { throwing.push(rev(t)); if (throwing.length % 3 === 0) { thrown++; throw new Error('every third'); } });
    leaveId = core.onEvent((t) => {
      leaving.push(rev(t));
      if (leaving.length === 500) core.removeEventListener(leaveId);
    });
    core.onEvent(() => {
      if (!adding) return;
      adding = false;
      core.onEvent((t) => added.push(rev(t)));
    });
    const run = await b.__benchEvents(core, 3000, 3000, 0);
    await drained([full, throwing, added]);
    console.log(JSON.stringify({ firstRev: run.firstRev, full, throwing, thrown, leaving, added }));
    await core.shutdown();
  `;
  const r = await runChild(code, { env: { CORVANE_BRIDGE_LISTENER_QUEUE: '100000' }, timeoutMs: 90000 });
  assert.equal(r.code, 0, r.stderr);
  const out = lastJsonLine(r.stdout);
  const every = Array.from({ length: 3000 }, (_, i) => out.firstRev + i);
  for (const l of [out.full, out.throwing, out.leaving, out.added]) {
    const revs = burst(l).filter((x) => x > 0);
    revs.forEach((x, i) => assert.ok(i === 0 || x > revs[i - 1], `rev ${x} after ${revs[i - 1]}`));
  }
  if (clean(out.full)) assert.deepEqual(burst(out.full), every);
  // A throw is logged and ends only that call.
  if (clean(out.throwing)) assert.deepEqual(burst(out.throwing), every);
  assert.equal(out.thrown, Math.floor(out.throwing.length / 3));
  assert.match(r.stderr, /an event listener threw: Error: every third/);
  // Removed in its 500th call: never called again, though its hand-over held more.
  assert.equal(out.leaving.length, 500);
  if (clean(out.leaving)) assert.deepEqual(out.leaving, every.slice(0, 500));
  // Added mid hand-over: every event from some point after it was added, none skipped.
  assert.equal(out.added[out.added.length - 1], 0);
  if (clean(out.added) && burst(out.added).length > 0)
    assert.deepEqual(burst(out.added), every.slice(every.indexOf(out.added[0])));
});

test('a long burst is handed over in slices: timers and immediates run before it ends', async () => {
  const code = `${load}
    const core = await b.createCore('{"inMemory":true}');
    ${record}
    // Calls since the event loop last got a turn, and the most seen in a row.
    let since = 0; let most = 0; let spinning = true;
    const spin = () => { since = 0; if (spinning) setImmediate(spin); };
    setImmediate(spin);
    const got = [[], [], [], []];
    let timerAt = -1;
    got.forEach((g, l) => core.onEvent((t) => {
      busy(20);
      g.push(rev(t));
      most = Math.max(most, ++since);
      if (l === 0 && g.length === 1000) setTimeout(() => { timerAt = got[0].length; }, 0);
    }));
    await b.__benchEvents(core, 3000, 3000, 0);
    await drained(got);
    spinning = false;
    console.log(JSON.stringify({ got, most, timerAt }));
    await core.shutdown();
  `;
  const r = await runChild(code, { env: { CORVANE_BRIDGE_LISTENER_QUEUE: '100000' }, timeoutMs: 90000 });
  assert.equal(r.code, 0, r.stderr);
  const out = lastJsonLine(r.stdout);
  for (const g of out.got) if (clean(g)) assert.equal(burst(g).length, 3000);
  // 12,000 calls of at least 20 µs each: one hand-over of them all would hold the
  // thread for a quarter of a second; a slice holds it a few milliseconds.
  assert.ok(out.most <= 1000, `${out.most} listener calls without a turn of the event loop`);
  const total = burst(out.got[0]).length;
  assert.ok(out.timerAt >= 1000 && out.timerAt < total, `the timer ran after ${out.timerAt} of ${total} texts`);
});
