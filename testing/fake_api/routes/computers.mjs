// This machine as a computer of a space, and the computer-call long-poll.
//
//   GET    /api/app/computers                 {computers: [...]} of the request's workspace
//   POST   /api/app/computers                 registers: {tavik_url, code, computer_id}
//   DELETE /api/app/computers/{id}            204, or 404 when unknown
//   POST   /api/app/computers/{id}/reconnect  a new pairing code for the same id
//   POST   /api/app/computer/poll             answers at once when calls are queued or the
//                                             body says `immediate`; else held until a call is
//                                             queued (or `hold_ms`, default 30 s)
//   POST   /api/app/computer/calls/{id}       the answer of one call, recorded
//   POST   {hub link}/machine/send, /machine/poll  a minimal hub under each space's link
//                                             paths (/api/corvane-host/w/{ws}, /api/tavik/w/{ws}):
//                                             sends are kept, polls answer no messages after
//                                             at most 2 s. Pairing (/machine/pair) carries no
//                                             session token, so a test answers it with a
//                                             `respond` script giving a token the fake accepts.
//
// Control ops:
//   computers_set {workspace, computers}     replaces the workspace's list
//   computers_get {workspace}                {computers}
//   computer_register_reply {reply}          the next registration answers `reply` as is
//   computer_queue {calls, screen_enabled?}  queues calls for the next poll (ends a held one)
//   computer_poll_raw {text}                 the next poll answers this exact body
//   computer_state {}                        {polls: [bodies], held, answers: [{id, body}]}
//   computer_release {}                      ends every held poll with no calls
//   hub_state {}                             {sends: [{ws, body}], polls: count}
const lists = new Map();   // workspace -> [computer]
const queued = [];         // calls for the next poll
const answers = [];        // {id, body}
const polls = [];          // poll bodies, parsed
const held = new Set();    // open long-polls: {res, timer}
let rawNext = null;
let registerReply = null;
let screenEnabled = false;
let holdMs = 30000;
let seq = 0;
const hubSends = [];
let hubPolls = 0;

function workspaceOf(req) {
  return req.headers['x-workspace-id'] || req.headers['x-corvane-workspace'] || '';
}

function originOf(req) {
  return `https://${req.headers[':authority'] || req.headers.host}`;
}

function pollAnswer() {
  const calls = queued.splice(0, queued.length);
  return { client_id: 'client_1', auto_allow_read: false, auto_allow_all: false, screen_enabled: screenEnabled, calls };
}

function releaseHeld(ctx) {
  for (const h of held) {
    clearTimeout(h.timer);
    if (!h.res.writableEnded && !h.res.destroyed) ctx.json(h.res, 200, pollAnswer());
  }
  held.clear();
}

function parse(body) {
  try { return JSON.parse(body.toString('utf8') || 'null'); } catch { return undefined; }
}

export function route(ctx, req, res, body, url) {
  const p = url.pathname;
  const m = req.method;
  if (p === '/api/app/computers' && m === 'GET') {
    ctx.json(res, 200, { computers: lists.get(workspaceOf(req)) || [] });
    return true;
  }
  if (p === '/api/app/computers' && m === 'POST') {
    const ws = workspaceOf(req);
    if (registerReply !== null) {
      const r = registerReply;
      registerReply = null;
      if (typeof r === 'string') {
        res.writeHead(200, { 'content-type': 'application/json' });
        res.end(r);
      } else {
        ctx.json(res, 200, r);
      }
      return true;
    }
    const id = `cmp_${++seq}`;
    if (!lists.has(ws)) lists.set(ws, []);
    lists.get(ws).push({ id, machine_id: null, state: 'offline' });
    ctx.json(res, 200, { tavik_url: `${originOf(req)}/api/corvane-host/w/${ws}`, code: `pair_${seq}`, computer_id: id });
    return true;
  }
  let hit = /^\/api\/app\/computers\/([^/]+)$/.exec(p);
  if (hit && m === 'DELETE') {
    const ws = workspaceOf(req);
    const list = lists.get(ws) || [];
    const i = list.findIndex((c) => c.id === decodeURIComponent(hit[1]));
    if (i < 0) {
      ctx.json(res, 404, { error: { code: 'not_found', message: 'no such computer', category: 'not_found' } });
      return true;
    }
    list.splice(i, 1);
    res.writeHead(204);
    res.end();
    return true;
  }
  hit = /^\/api\/app\/computers\/([^/]+)\/reconnect$/.exec(p);
  if (hit && m === 'POST') {
    const ws = workspaceOf(req);
    const id = decodeURIComponent(hit[1]);
    ctx.json(res, 200, { tavik_url: `${originOf(req)}/api/corvane-host/w/${ws}`, code: `pair_${++seq}`, computer_id: id });
    return true;
  }
  if (p === '/api/app/computer/poll' && m === 'POST') {
    const b = parse(body);
    polls.push(b === undefined ? null : b);
    if (polls.length > 1000) polls.shift();
    if (rawNext !== null) {
      const text = rawNext;
      rawNext = null;
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(text);
      return true;
    }
    if (queued.length > 0 || (b && b.immediate)) {
      ctx.json(res, 200, pollAnswer());
      return true;
    }
    const h = { res, timer: null };
    h.timer = setTimeout(() => {
      held.delete(h);
      if (!res.writableEnded && !res.destroyed) ctx.json(res, 200, pollAnswer());
    }, holdMs);
    res.on('close', () => { clearTimeout(h.timer); held.delete(h); });
    held.add(h);
    return true;
  }
  hit = /^\/api\/app\/computer\/calls\/([^/]+)$/.exec(p);
  if (hit && m === 'POST') {
    const b = parse(body);
    answers.push({ id: decodeURIComponent(hit[1]), body: b === undefined ? null : b });
    if (answers.length > 1000) answers.shift();
    ctx.json(res, 200, { ok: true });
    return true;
  }
  hit = /^\/api\/(?:corvane-host|tavik)\/w\/([^/]+)\/machine\/(send|poll)$/.exec(p);
  if (hit && m === 'POST') {
    if (hit[2] === 'send') {
      hubSends.push({ ws: hit[1], body: body.toString('utf8').slice(0, 65536) });
      if (hubSends.length > 1000) hubSends.shift();
      ctx.json(res, 200, { ok: true });
      return true;
    }
    hubPolls += 1;
    const b = parse(body);
    const wait = Math.min(2000, Math.max(0, Number((b && b.wait_ms) || 0)));
    const timer = setTimeout(() => {
      if (!res.writableEnded && !res.destroyed) ctx.json(res, 200, { messages: [] });
    }, wait);
    res.on('close', () => clearTimeout(timer));
    return true;
  }
  return false;
}

export function control(ctx, cmd) {
  switch (cmd.op) {
    case 'computers_set':
      lists.set(cmd.workspace || '', Array.isArray(cmd.computers) ? cmd.computers : []);
      return { ok: true };
    case 'computers_get':
      return { ok: true, computers: lists.get(cmd.workspace || '') || [] };
    case 'computer_register_reply':
      registerReply = cmd.reply === undefined ? null : cmd.reply;
      return { ok: true };
    case 'computer_queue':
      if (Array.isArray(cmd.calls)) queued.push(...cmd.calls);
      if (typeof cmd.screen_enabled === 'boolean') screenEnabled = cmd.screen_enabled;
      if (typeof cmd.hold_ms === 'number') holdMs = cmd.hold_ms;
      if (queued.length > 0) releaseHeld(ctx);
      return { ok: true };
    case 'computer_poll_raw':
      rawNext = String(cmd.text);
      return { ok: true };
    case 'computer_state':
      return { ok: true, polls, held: held.size, answers };
    case 'computer_release':
      releaseHeld(ctx);
      return { ok: true };
    case 'hub_state':
      return { ok: true, sends: hubSends, polls: hubPolls };
    default:
      return undefined;
  }
}
