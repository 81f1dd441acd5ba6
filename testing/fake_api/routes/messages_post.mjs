// Message posts: what is posted is kept in ctx.messages (conversation stream
// id -> array, oldest first), shared with the history routes, and the newest
// page of each conversation kind is served from it when no other module does.
//
// Control ops:
//   messages_hold    {at: "before_store"|"after_store"|"after_answer", times?, lose?}
//                    holds the next `times` (default 1) posts at that point; with
//                    `lose` an "after_store" post is stored and its answer lost
//                    at once (the stream reset)
//   messages_held    answers {held, reached}: posts waiting now, hold points reached so far
//   messages_release releases every held post and drops the holds and failures still set
//   messages_fail    {times, status?} answers the next posts with status (500), storing nothing
//   messages_clock   {offset_ms} runs the server's clock this far from the real one:
//                    stored messages and every answer's Date header
//   messages_list    {conv?} answers {messages} of one conversation, or {all} of every one
//   messages_reset   forgets everything of this module
const kMaxHeld = 64;
const kMaxKept = 100000;

let holds = [];   // {at, times}
let held = [];    // {release: () => void}
let reached = 0;
let fails = { times: 0, status: 500 };
let seq = 0;
let kept = 0;

function store(ctx) {
  if (!ctx.messages) ctx.messages = new Map();
  return ctx.messages;
}

function takeHold() {
  const h = holds[0];
  if (!h) return null;
  h.times -= 1;
  if (h.times <= 0) holds.shift();
  return h.lose ? 'lose' : h.at;
}

function hold(fn) {
  reached += 1;
  if (held.length >= kMaxHeld) return fn();
  held.push({ release: fn });
}

function conversationOf(p, body) {
  let m = p.match(/^\/api\/app\/sessions\/([^/]+)\/messages$/);
  if (m) return { conv: `session:${decodeURIComponent(m[1])}`, shape: 'timeline', wrap: true };
  m = p.match(/^\/api\/app\/groups\/([^/]+)\/messages$/);
  if (m) {
    const g = decodeURIComponent(m[1]);
    const root = typeof body.thread_root_id === 'string' ? body.thread_root_id : null;
    return { conv: root ? `thread:${g}:${root}` : `group:${g}`, shape: 'server', wrap: false };
  }
  m = p.match(/^\/api\/app\/direct-conversations\/([^/]+)\/messages$/);
  if (m) return { conv: `direct:${decodeURIComponent(m[1])}`, shape: 'timeline', wrap: false };
  return null;
}

function view(ctx, rec, shape) {
  if (shape === 'timeline')
    return { id: rec.id, seq: rec.seq, createdAt: rec.created_at, author: 'human', authorName: null,
             blocks: [{ type: 'text', text: rec.content }] };
  return { id: rec.id, seq: rec.seq, created_at: rec.created_at, content: rec.content,
           sender: { kind: 'user', id: ctx.user.id, name: ctx.user.name }, attachments: { files: [], images: [] } };
}

function page(ctx, conv, shape, beforeSeq) {
  let list = store(ctx).get(conv) || [];
  if (beforeSeq !== null) list = list.filter((r) => r.seq < beforeSeq);
  const newest = list.slice(-50);
  return { messages: newest.map((r) => view(ctx, r, shape)), has_older: list.length > newest.length,
           has_newer: false, oldest_seq: newest.length ? newest[0].seq : null,
           newest_seq: newest.length ? newest[newest.length - 1].seq : null };
}

function beforeSeqOf(url) {
  const v = url.searchParams.get('before_seq');
  if (v === null || !/^-?\d{1,18}$/.test(v)) return null;
  return Number(v);
}

export function route(ctx, req, res, body, url) {
  const p = url.pathname;
  if (req.method === 'GET') {
    let m = p.match(/^\/api\/app\/sessions\/([^/]+)\/messages$/);
    if (m) return ctx.json(res, 200, page(ctx, `session:${decodeURIComponent(m[1])}`, 'timeline', beforeSeqOf(url))), true;
    m = p.match(/^\/api\/app\/direct-conversations\/([^/]+)\/messages$/);
    if (m) return ctx.json(res, 200, page(ctx, `direct:${decodeURIComponent(m[1])}`, 'timeline', beforeSeqOf(url))), true;
    m = p.match(/^\/api\/app\/views\/group\/([^/]+)$/);
    if (m) {
      const g = decodeURIComponent(m[1]);
      return ctx.json(res, 200, { group: { id: g }, messages: page(ctx, `group:${g}`, 'server', null) }), true;
    }
    m = p.match(/^\/api\/app\/groups\/([^/]+)\/messages$/);
    if (m) {
      const g = decodeURIComponent(m[1]);
      const root = url.searchParams.get('thread');
      const conv = root ? `thread:${g}:${root}` : `group:${g}`;
      return ctx.json(res, 200, page(ctx, conv, 'server', beforeSeqOf(url))), true;
    }
    return false;
  }
  if (req.method !== 'POST') return false;
  let v;
  try { v = JSON.parse(body.toString() || 'null'); } catch { v = null; }
  if (!v || typeof v !== 'object' || Array.isArray(v)) {
    const c = conversationOf(p, {});
    if (!c) return false;
    return ctx.json(res, 400, { error: { code: 'bad_json', message: 'body is not a JSON object' } }), true;
  }
  const c = conversationOf(p, v);
  if (!c) return false;
  if (fails.times > 0) {
    fails.times -= 1;
    return ctx.json(res, fails.status, { error: { code: 'server_error', message: 'try again' } }), true;
  }
  const at = takeHold();
  const save = () => {
    if (kept >= kMaxKept) return null;
    kept += 1;
    const rec = { id: `msg_${++seq}`, seq, conv: c.conv, content: typeof v.content === 'string' ? v.content : '',
                  attachment_ids: Array.isArray(v.attachment_ids) ? v.attachment_ids : [],
                  entities: Array.isArray(v.entities) ? v.entities : [], reply_to_id: v.reply_to_id ?? null,
                  thread_root_id: v.thread_root_id ?? null, agent_id: v.agent_id ?? null,
                  created_at: Date.now() + ctx.clockOffsetMs };
    const s = store(ctx);
    if (!s.has(c.conv)) s.set(c.conv, []);
    s.get(c.conv).push(rec);
    return rec;
  };
  const answer = (rec) => {
    if (res.destroyed || res.writableEnded) return;
    if (!rec) return ctx.json(res, 507, { error: { code: 'full', message: 'the fake keeps no more messages' } });
    const out = view(ctx, rec, c.shape);
    ctx.json(res, 200, c.wrap ? { message: out } : out);
  };
  if (at === 'before_store') {
    hold(() => answer(save()));
  } else if (at === 'lose') {
    save();
    reached += 1;
    ctx.resetRequest(req, res);
  } else if (at === 'after_store') {
    const rec = save();
    hold(() => answer(rec));
  } else {
    answer(save());
    if (at === 'after_answer') reached += 1;
  }
  return true;
}

export function control(ctx, cmd) {
  switch (cmd.op) {
    case 'messages_hold':
      holds.push({ at: String(cmd.at), times: Math.max(1, Number(cmd.times ?? 1)),
                   lose: cmd.lose === true && cmd.at === 'after_store' });
      return {};
    case 'messages_held':
      return { held: held.length, reached };
    case 'messages_release': {
      const all = held;
      held = [];
      holds = [];
      fails = { times: 0, status: 500 };
      for (const h of all) h.release();
      return { released: all.length };
    }
    case 'messages_fail':
      fails = { times: Math.max(0, Number(cmd.times ?? 1)), status: Number(cmd.status ?? 500) };
      return {};
    case 'messages_clock':
      ctx.clockOffsetMs = Number(cmd.offset_ms ?? 0);
      return {};
    case 'messages_list': {
      const s = store(ctx);
      if (cmd.conv !== undefined) return { messages: s.get(String(cmd.conv)) || [] };
      return { all: Object.fromEntries(s) };
    }
    case 'messages_reset':
      holds = []; held = []; reached = 0; fails = { times: 0, status: 500 }; ctx.clockOffsetMs = 0; kept = 0;
      store(ctx).clear();
      return {};
    default:
      return undefined;
  }
}
