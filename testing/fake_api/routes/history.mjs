// Message history: what is posted (ctx.messages, kept by the outbox's routes)
// or seeded here, served in the four history shapes with `before_seq` pages;
// read marks are answered and reactions kept on their messages, as the server
// does; an inbox can be seeded page by page.
//
// ctx.messages: Map "<kind>:<id>" -> array of messages, kind "session",
// "group" or "direct" (by the peer's user id); a thread's messages are kept
// under "thread:<group id>:<root id>" or among its group's with `thread_root_id`.

let pageSize = 50;
const records = new Map();   // "session:<id>" -> session record
const inboxes = new Map();   // workspace id -> array of pages (arrays of rows)

function store(ctx) {
  if (!ctx.messages) ctx.messages = new Map();
  return ctx.messages;
}

function listOf(ctx, key) {
  const m = store(ctx);
  if (!m.has(key)) m.set(key, []);
  return m.get(key);
}

function seqOf(msg, i) {
  return Number.isInteger(msg.seq) ? msg.seq : i + 1;
}

// Messages in seq order, each with its seq.
function ordered(list) {
  return list.map((m, i) => ({ ...m, seq: seqOf(m, i) })).sort((a, b) => a.seq - b.seq);
}

function pageOf(list, beforeSeq) {
  const all = ordered(list);
  const older = beforeSeq === null ? all : all.filter((m) => m.seq < beforeSeq);
  const page = older.slice(Math.max(0, older.length - pageSize));
  const hasOlder = older.length > page.length;
  const hasNewer = beforeSeq !== null && all.some((m) => m.seq >= beforeSeq);
  return { page, hasOlder, hasNewer, all };
}

function textOf(m) {
  if (typeof m.content === 'string') return m.content;
  if (typeof m.text === 'string') return m.text;
  return '';
}

// A message's reactions only once it has some: the other answers stay as they were.
function withReactions(shaped, m) {
  return Array.isArray(m.reactions) ? { ...shaped, reactions: m.reactions } : shaped;
}

function timelineShape(ctx, m) {
  if (Array.isArray(m.blocks)) return m;
  const own = !m.sender || m.sender.kind === 'user';
  return withReactions({
    id: m.id, seq: m.seq, createdAt: m.createdAt ?? m.created_at ?? 0,
    author: own ? 'human' : 'agent', authorName: own ? ctx.user.name : (m.sender.name ?? 'Agent'),
    blocks: [{ type: 'text', text: textOf(m) }],
  }, m);
}

function serverShape(ctx, m) {
  if (m.sender && typeof m.content === 'string') return m;
  return withReactions({
    id: m.id, seq: m.seq, created_at: m.created_at ?? m.createdAt ?? 0,
    sender: { kind: 'user', id: ctx.user.id, name: ctx.user.name },
    content: textOf(m), attachments: m.attachments ?? { files: [], images: [] },
    thread_root_id: m.thread_root_id ?? null, system_event: null, error: null,
  }, m);
}

// The stored message a reaction names: "groups" holds its threads' messages too.
function reactedMessage(ctx, kind, id, messageId) {
  const keys = kind === 'sessions' ? [`session:${id}`]
    : kind === 'direct-conversations' ? [`direct:${id}`]
      : [...store(ctx).keys()].filter((k) => k === `group:${id}` || k.startsWith(`thread:${id}:`));
  for (const k of keys) {
    const found = (store(ctx).get(k) ?? []).find((x) => x.id === messageId);
    if (found) return found;
  }
  return null;
}

// Adds the user under the emoji, or takes them off it (an emoji left with nobody goes).
function react(msg, emoji, userId, remove) {
  const list = Array.isArray(msg.reactions) ? msg.reactions : [];
  let entry = list.find((r) => r.emoji === emoji);
  if (!entry && !remove) list.push(entry = { emoji, by: [] });
  if (entry) {
    entry.by = entry.by.filter((b) => b.id !== userId);
    if (!remove) entry.by.push({ id: userId });
  }
  msg.reactions = list.filter((r) => r.by.length > 0);
}

function beforeSeqOf(url) {
  const v = url.searchParams.get('before_seq');
  if (v === null) return null;
  const n = Number(v);
  return Number.isInteger(n) ? n : NaN;
}

function segment(s) {
  try { return decodeURIComponent(s); } catch { return null; }
}

function bad(ctx, res, message) {
  return ctx.json(res, 400, { error: { code: 'bad_request', message } });
}

export function route(ctx, req, res, body, url) {
  const p = url.pathname;
  const method = req.method;
  let m;

  if (p === '/api/app/views/inbox' && method === 'GET') {
    const ws = req.headers['x-workspace-id'] || '';
    const pages = inboxes.get(ws);
    if (!pages) return false;
    const at = url.searchParams.has('cursor') ? Number(url.searchParams.get('cursor')) : 0;
    if (!Number.isInteger(at) || at < 0 || at >= Math.max(1, pages.length))
      return bad(ctx, res, 'bad cursor'), true;
    const answer = { rows: pages[at] ?? [] };
    if (at + 1 < pages.length) answer.next_cursor = String(at + 1);
    if (at === 0) answer.unread_deliveries = [];
    ctx.json(res, 200, answer);
    return true;
  }

  if ((m = /^\/api\/app\/(sessions|groups|direct-conversations)\/([^/]+)\/read$/.exec(p)) && method === 'POST') {
    ctx.json(res, 200, { ok: true });
    return true;
  }
  if ((m = /^\/api\/app\/(sessions|groups|direct-conversations)\/([^/]+)\/messages\/([^/]+)\/react$/.exec(p)) &&
      method === 'POST') {
    let asked = null;
    try { asked = JSON.parse(body.toString('utf8')); } catch { /* answered like any other */ }
    const id = segment(m[2]);
    const messageId = segment(m[3]);
    const msg = id === null || messageId === null ? null : reactedMessage(ctx, m[1], id, messageId);
    if (msg && asked && typeof asked.emoji === 'string') react(msg, asked.emoji, ctx.user.id, asked.remove === true);
    ctx.json(res, 200, { ok: true });
    return true;
  }
  if (method !== 'GET') return false;

  if ((m = /^\/api\/app\/sessions\/([^/]+)\/messages$/.exec(p))) {
    const id = segment(m[1]);
    const before = beforeSeqOf(url);
    if (id === null || Number.isNaN(before)) return bad(ctx, res, 'bad request'), true;
    const { page, hasOlder, hasNewer, all } = pageOf(listOf(ctx, `session:${id}`), before);
    ctx.json(res, 200, {
      messages: page.map((x) => timelineShape(ctx, x)), has_older: hasOlder, has_newer: hasNewer,
      oldest_seq: all.length ? all[0].seq : null, newest_seq: all.length ? all[all.length - 1].seq : null,
    });
    return true;
  }
  if ((m = /^\/api\/app\/sessions\/([^/]+)$/.exec(p))) {
    const id = segment(m[1]);
    let rec = records.get(`session:${id}`);
    const posted = store(ctx).get(`session:${id}`) ?? [];
    if (!rec && posted.length) rec = { id, title: null, created_at: posted[0].created_at ?? posted[0].createdAt ?? 0 };
    if (!rec) return ctx.json(res, 404, { error: { code: 'not_found', message: 'no such session' } }), true;
    ctx.json(res, 200, rec);
    return true;
  }
  if ((m = /^\/api\/app\/views\/group\/([^/]+)$/.exec(p))) {
    const id = segment(m[1]);
    const list = listOf(ctx, `group:${id}`).filter((x) => !x.thread_root_id);
    const { page, hasOlder } = pageOf(list, null);
    ctx.json(res, 200, {
      id, name: `Group ${id}`,
      messages: { messages: page.map((x) => serverShape(ctx, x)), has_older: hasOlder, has_newer: false },
    });
    return true;
  }
  if ((m = /^\/api\/app\/groups\/([^/]+)\/messages$/.exec(p))) {
    const id = segment(m[1]);
    const before = beforeSeqOf(url);
    if (id === null || Number.isNaN(before)) return bad(ctx, res, 'bad request'), true;
    const thread = url.searchParams.get('thread');
    const all = listOf(ctx, `group:${id}`);
    const list = thread === null ? all.filter((x) => !x.thread_root_id)
      : all.filter((x) => x.thread_root_id === thread).concat(store(ctx).get(`thread:${id}:${thread}`) ?? []);
    const { page, hasOlder, hasNewer } = pageOf(list, before);
    const answer = { messages: page.map((x) => serverShape(ctx, x)), has_older: hasOlder, has_newer: hasNewer };
    if (thread !== null) {
      const root = ordered(all).find((x) => x.id === thread);
      if (root) answer.root = serverShape(ctx, root);
    }
    ctx.json(res, 200, answer);
    return true;
  }
  if ((m = /^\/api\/app\/direct-conversations\/([^/]+)\/messages$/.exec(p))) {
    const peer = segment(m[1]);
    const before = beforeSeqOf(url);
    if (peer === null || Number.isNaN(before)) return bad(ctx, res, 'bad request'), true;
    const { page, hasOlder, hasNewer, all } = pageOf(listOf(ctx, `direct:${peer}`), before);
    ctx.json(res, 200, {
      messages: page.map((x) => timelineShape(ctx, x)), has_older: hasOlder, has_newer: hasNewer,
      oldest_seq: all.length ? all[0].seq : null, newest_seq: all.length ? all[all.length - 1].seq : null,
      direct_id: `dc_${peer}`, peer: { user_id: peer },
    });
    return true;
  }
  return false;
}

// Ops: history_seed {conversation, messages, record?}, history_page_size {size},
// history_get {conversation}, inbox_seed {workspace_id, pages}.
export function control(ctx, cmd) {
  switch (cmd.op) {
    case 'history_seed': {
      const list = listOf(ctx, cmd.conversation);
      for (const msg of cmd.messages ?? []) {
        const seq = Number.isInteger(msg.seq) ? msg.seq : list.length + 1;
        list.push({ id: msg.id ?? `m_${cmd.conversation}_${seq}`, ...msg, seq });
      }
      if (cmd.record) records.set(cmd.conversation, cmd.record);
      return { count: list.length };
    }
    case 'history_page_size':
      pageSize = Math.max(1, cmd.size | 0);
      return {};
    case 'history_get':
      return { messages: ordered(listOf(ctx, cmd.conversation)) };
    case 'inbox_seed':
      inboxes.set(cmd.workspace_id, cmd.pages ?? []);
      return {};
    default:
      return undefined;
  }
}
