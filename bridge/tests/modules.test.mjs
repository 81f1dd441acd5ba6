// The feature modules through the real bridge against the fake API: the agents,
// billing and members queries with their announcements and exact errors, and
// the notifications of an inbox whose deliveries grow.
import test from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { isolateHome, loadBridge, FakeApi, browse, waitUntil } from './support.mjs';

const home = isolateHome();
const bridge = loadBridge();
const api = await FakeApi.start();
process.env.CORVANE_TEST_CA_FILE = api.ca;
process.env.CORVANE_TEST_URL_OPENER = 'true';
test.after(() => api.stop());

const ctx = JSON.stringify({ windowId: 'main' });

async function signedInCore(folder) {
  const core = await bridge.createCore(JSON.stringify({ stage: 'dev', legacyDataDir: path.join(home, folder) }));
  const events = [];
  core.onEvent((t) => events.push(JSON.parse(t)));
  const start = JSON.parse(await core.command(ctx, 'auth.startBrowserSignIn', JSON.stringify({ origin: api.origin })));
  assert.equal(start.ok, true, JSON.stringify(start));
  const reply = JSON.parse(await core.handleAuthCallback(await browse(start.data.authorize_url, api.ca)));
  assert.equal(reply.ok, true, JSON.stringify(reply));
  return { core, events };
}

const ok = (text) => {
  const r = JSON.parse(text);
  assert.equal(r.ok, true, text);
  return r;
};
const requestsTo = (p) => api.requests().filter((r) => r.path.split('?')[0] === p);

test('agents, billing and members: the server list, its announcement, and refused ids', async () => {
  const { core, events } = await signedInCore('lists');
  const lists = [
    ['agents.get', '/api/app/agents', { agents: [{ id: 'a1', name: 'Builder' }] }],
    ['billing.get', '/api/app/billing/status', { plan: 'team', credits: 12 }],
    ['members.get', '/api/app/workspaces/ws_7/members', { members: [{ user_id: 'u_1' }, { user_id: 'u_2' }] }],
  ];
  for (const [method, p, body] of lists) {
    await api.control({ op: 'modules_set', path: p, workspace: 'ws_7', body });
    const got = ok(await core.query(ctx, method, '{"workspaceId":"ws_7"}'));
    assert.deepEqual(got.data, body, method);
    const topic = `${method.split('.')[0]}:ws_7`;
    await waitUntil(() => events.some((e) => e.kind === 'module_changed' && e.topic === topic), 5000, topic);
    const e = events.find((x) => x.topic === topic);
    assert.deepEqual(e.payload, { workspaceId: 'ws_7' });
    assert.equal(requestsTo(p).length, 1, method);
    // A second query is answered from the copy.
    assert.deepEqual(ok(await core.query(ctx, method, '{"workspaceId":"ws_7"}')).data, body);
    assert.equal(requestsTo(p).length, 1, method);
  }
  assert.equal(requestsTo('/api/app/agents')[0].path, '/api/app/agents?limit=100');

  const refused = (code, message) =>
    `{"error":{"category":"validation","code":"${code}","message":"${message}","retryable":false},"ok":false}`;
  const cases = [
    ['agents.get', '{}', refused('missing_parameter', 'missing `workspaceId`')],
    ['billing.get', '{"workspace_id":"ws_7"}', refused('missing_parameter', 'missing `workspaceId`')],
    ['members.get', '{"workspaceId":""}', refused('missing_parameter', 'missing `workspaceId`')],
    ['members.get', '{"workspaceId":"../billing/status"}', refused('invalid_workspace_id', 'invalid workspace identifier')],
    ['members.get', '{"workspaceId":"ws_7/members/u_2"}', refused('invalid_workspace_id', 'invalid workspace identifier')],
    ['members.get', '{"workspaceId":"ws%2F7"}', refused('invalid_workspace_id', 'invalid workspace identifier')],
  ];
  for (const [method, params, want] of cases) assert.equal(await core.query(ctx, method, params), want, params);
  assert.equal(api.requests().filter((r) => r.path.startsWith('/api/app/workspaces/') && !r.path.includes('ws_7')).length, 0);
  assert.equal(requestsTo('/api/app/billing/status').length, 1);

  // A billing write marks the copy stale: the next query asks the server again.
  await api.control({ op: 'respond', match: { method: 'POST', path: '/api/app/billing/coupon' }, status: 200,
                      body: { ok: true } });
  await api.control({ op: 'modules_set', path: '/api/app/billing/status', workspace: 'ws_7', body: { plan: 'pro' } });
  ok(await core.command(ctx, 'api.request', '{"method":"POST","path":"/api/app/billing/coupon","workspaceId":"ws_7","body":{"code":"X"}}'));
  let again;
  await waitUntil(() => requestsTo('/api/app/billing/coupon').length === 1, 5000, 'coupon write');
  for (let i = 0; i < 100; i++) {
    again = ok(await core.query(ctx, 'billing.get', '{"workspaceId":"ws_7"}'));
    if (again.data.plan === 'pro') break;
    await new Promise((r) => setTimeout(r, 20));
  }
  assert.deepEqual(again.data, { plan: 'pro' });
  assert.equal(requestsTo('/api/app/billing/status').length, 2);
  await core.shutdown();
});

test('notifications: the badge, a silent first look, growth announced, many collapsed', async () => {
  const deliveries = (seq, count = 1) =>
    Array.from({ length: count }, (_, i) => ({ session_id: `s${i + 1}`, agent: { id: `a${i + 1}`, name: 'Builder' },
                                               preview: 'done', last_delivery_seq: seq }));
  const rows = [
    { kind: 'group', group_id: 'g1', name: 'Team', unread: true, preview_sender: { kind: 'user', id: 'u_1' } },
    { kind: 'session', agent: { id: 'a1' }, session_id: 's1', unread: true },
    { kind: 'direct', direct_id: 'd1', peer: { name: 'Bo' }, unread: true, notify_seq: 0 },
  ];
  await api.control({ op: 'modules_inbox', workspace: 'ws_1', rows, unread_deliveries: deliveries(5) });
  const { core, events } = await signedInCore('notify');
  const due = () => events.filter((e) => e.kind === 'notification_due');
  const hint = async () => {
    await api.control({ op: 'sse', path: '/api/app/events', data: JSON.stringify({ type: 'inbox_changed', workspace_id: 'ws_1' }) });
  };
  await waitUntil(() => api.requests().some((r) => r.path === '/api/app/events'), 5000, 'hint stream open');
  ok(await core.query(ctx, 'inbox.open', '{"workspaceId":"ws_1"}'));

  // The group and the session count; the direct row without a pending sequence does not.
  await waitUntil(() => events.some((e) => e.kind === 'badge_changed'), 10000, 'badge');
  assert.deepEqual(events.find((e) => e.kind === 'badge_changed').payload, { count: 2 });
  assert.equal(events.find((e) => e.kind === 'badge_changed').topic, 'badge');
  await waitUntil(() => requestsTo('/api/app/conversation-preferences').length === 1, 10000, 'first look');
  await waitUntil(() => requestsTo('/api/app/groups').length === 1, 10000, 'groups of the first look');

  // 5 -> 6: one notification for the session.
  await api.control({ op: 'modules_inbox', workspace: 'ws_1', rows, unread_deliveries: deliveries(6) });
  await hint();
  await waitUntil(() => due().length === 1, 10000, 'notification_due');
  assert.deepEqual(due()[0].payload,
    { kind: 'agent', workspaceId: 'ws_1', convStreamId: 'session:s1', name: 'Builder', preview: 'done' });
  assert.equal(due()[0].topic, 'notification:ws_1:session:s1');

  // Four sessions grow at once: one "many"; the badge follows the rows.
  await api.control({ op: 'modules_inbox', workspace: 'ws_1', rows: rows.slice(1), unread_deliveries: deliveries(9, 4) });
  await hint();
  await waitUntil(() => due().length === 2, 10000, 'many');
  assert.deepEqual(due()[1].payload, { kind: 'many', workspaceId: 'ws_1', count: 4 });
  assert.equal(due()[1].topic, 'notification:ws_1:many');
  await waitUntil(() => events.filter((e) => e.kind === 'badge_changed').length === 2, 10000, 'badge 1');
  assert.deepEqual(events.filter((e) => e.kind === 'badge_changed')[1].payload, { count: 1 });
  await core.shutdown();
});
