// A fake of the product's web API for tests: HTTPS on 127.0.0.1 (ALPN h2 and
// http/1.1) with a second origin for storage, a plain-http storage origin for
// the tests of the https-only rule, and a small CONNECT proxy.
//
//   node fake_api.mjs --dir DIR
//
// Makes a CA and a leaf for 127.0.0.1 in DIR with the openssl tool, then prints
// one JSON line: {"ready":true,"api_port":..,"storage_port":..,"storage_http_port":..,
// "proxy_port":..,"ca":"DIR/ca.pem","log":"DIR/requests.jsonl"}.
//
// Control: one JSON object per stdin line, {"id":n,"op":...}; the answer is one
// stdout line {"id":n,"ok":true,...} or {"id":n,"ok":false,"error":"..."}.
//   respond  {match:{method?,path,origin?}, times?, status?, headers?, body?, text?,
//             delay_ms?, hang?, reset?, slow_bps?, drop_after?, hold?}
//            scripts the next `times` (default: all) requests that match; `path`
//            ends in "*" for a prefix. Without `status` the built-in answer is
//            given after the delay (a plain delay). `hold` (a name) parks each
//            matching request, logged, until `release` of that name.
//   release  {hold} answers the requests parked under that name; answers {released}
//   clear    drops every scripted answer
//   blob     {key, text?|b64?, content_type?} puts a file into storage
//   shell    {body} replaces the shell view's answer
//   sse      {path, data, event?, id?} writes one event to the open streams of path
//   sse_end  {path} ends them
//   next_token {inverted_hex} the token the next sign-in issues, each byte xor 0xff
//   state    answers {uploads, tokens, sse_open}
//
// Every request is appended to the log before it is answered: {seq, origin,
// method, path, headers, body (text, first 64 KiB), body_len, alpn, http, conn,
// at (the fake's Date.now() when its body ended)}.
import http2 from 'node:http2';
import http from 'node:http';
import net from 'node:net';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';
import { execFileSync } from 'node:child_process';

const args = process.argv.slice(2);
const dir = args[args.indexOf('--dir') + 1];
if (!dir) { console.error('usage: fake_api.mjs --dir DIR'); process.exit(2); }
fs.mkdirSync(dir, { recursive: true });

const kLogCap = 64 * 1024;       // body bytes kept per log line
const kApiBodyCap = 4 << 20;     // an API body beyond this is refused with 413

function makeCerts() {
  const p = (n) => path.join(dir, n);
  const run = (...a) => execFileSync('openssl', a, { stdio: ['ignore', 'ignore', 'pipe'] });
  run('req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes',
      '-keyout', p('ca.key'), '-out', p('ca.pem'), '-days', '2', '-subj', '/CN=corvane test ca',
      '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign,cRLSign');
  run('req', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes',
      '-keyout', p('leaf.key'), '-out', p('leaf.csr'), '-subj', '/CN=127.0.0.1');
  fs.writeFileSync(p('leaf.ext'),
      'subjectAltName=IP:127.0.0.1,DNS:localhost,DNS:api.proxied.test,DNS:speech.proxied.test\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n');
  run('x509', '-req', '-in', p('leaf.csr'), '-CA', p('ca.pem'), '-CAkey', p('ca.key'), '-CAcreateserial',
      '-out', p('leaf.pem'), '-days', '2', '-extfile', p('leaf.ext'));
  return { key: fs.readFileSync(p('leaf.key')), cert: fs.readFileSync(p('leaf.pem')) };
}

const tls = makeCerts();
const logPath = path.join(dir, 'requests.jsonl');
fs.writeFileSync(logPath, '');
let seq = 0;
let connSeq = 0;
const connIds = new WeakMap();

const scripts = [];        // scripted answers, first match wins
const held = new Map();    // hold name -> answers of the requests parked under it
const blobs = new Map();   // storage key -> {body: Buffer, type}
const uploads = {};        // upload id -> {len, sha256, content_type}
const codes = new Map();   // authorization code -> {challenge, redirect}
const tokens = new Set();
let nextSignInToken = null;
const sseStreams = new Map(); // path -> Set of responses
let uploadSeq = 0;
let shellBody = null;
const user = { id: 'u_1', name: 'Ada Lovelace', email: 'ada@example.com', image: null, last_workspace_id: 'ws_1' };
let ports = {};

// Areas of the API live in route modules beside this file (routes/*.mjs, loaded
// in name order). Each exports route(ctx, req, res, body, url) -> true when it
// answered, and may export control(ctx, cmd) -> an answer object, or undefined
// when the op is not its own.
const routeDir = path.join(path.dirname(new URL(import.meta.url).pathname), 'routes');
const routeModules = [];
if (fs.existsSync(routeDir)) {
  for (const f of fs.readdirSync(routeDir).filter((n) => n.endsWith('.mjs')).sort())
    routeModules.push(await import(path.join(routeDir, f)));
}
// `clockOffsetMs`: how far the fake server's clock (its Date headers and
// message times) runs from the machine's.
// What is open at the server, whether answered or not: each request from its
// head until its stream (or HTTP/1.1 exchange) closes, and each connection
// until it closes, with the paths it carried.
const openRequests = new Map();   // path -> count
const openConns = new Map();      // connection (h2 session or socket) -> Set of paths
function track(req, res) {
  const p = req.url.split('?')[0];
  openRequests.set(p, (openRequests.get(p) ?? 0) + 1);
  res.once('close', () => openRequests.set(p, openRequests.get(p) - 1));
  const conn = req.stream ? req.stream.session : req.socket;
  if (!conn || conn.destroyed) return;
  if (!openConns.has(conn)) {
    openConns.set(conn, new Set());
    conn.once('close', () => openConns.delete(conn));
  }
  openConns.get(conn).add(p);
}
// {requests: {path: open requests}, connections: {path: open connections that carried one}}
function openState() {
  const connections = {};
  for (const [conn, paths] of openConns) {
    if (conn.destroyed) continue;  // its 'close' may never come (see the pings below)
    for (const p of paths) connections[p] = (connections[p] ?? 0) + 1;
  }
  return { requests: Object.fromEntries([...openRequests].filter(([, n]) => n > 0)), connections };
}
const ctx = { json, log, bearer, tokens, sseStreams, user, dir, ports: () => ports, resetRequest, clockOffsetMs: 0,
              openState };
const serverDate = () => new Date(Date.now() + ctx.clockOffsetMs).toUTCString();

function connOf(req) {
  // A stream whose client already closed its connection has no session any more.
  const key = req.stream ? req.stream.session || req.stream : req.socket;
  if (!connIds.has(key)) connIds.set(key, ++connSeq);
  return connIds.get(key);
}

function alpnOf(req) {
  if (req.stream) return req.stream.session?.alpnProtocol || null;
  return req.socket?.alpnProtocol || null;
}

function pathMatches(pattern, p) {
  const bare = p.split('?')[0];
  if (pattern.endsWith('*')) return bare.startsWith(pattern.slice(0, -1));
  return bare === pattern;
}

function takeScript(origin, method, p) {
  for (let i = 0; i < scripts.length; i++) {
    const s = scripts[i];
    const m = s.match || {};
    if ((m.origin || 'api') !== origin) continue;
    if (m.method && m.method.toUpperCase() !== method) continue;
    if (!pathMatches(m.path || '*', p)) continue;
    if (s.times !== undefined) {
      s.times -= 1;
      if (s.times <= 0) scripts.splice(i, 1);
    }
    return s;
  }
  return null;
}

function log(entry) {
  fs.appendFileSync(logPath, JSON.stringify(entry) + '\n');
}

function json(res, status, value, headers = {}) {
  const body = Buffer.from(JSON.stringify(value));
  res.writeHead(status, { 'content-type': 'application/json', 'content-length': body.length, date: serverDate(), ...headers });
  res.end(body);
}

function resetRequest(req, res) {
  if (req.stream) req.stream.close(http2.constants.NGHTTP2_INTERNAL_ERROR);
  else req.socket.destroy();
}

function sendScripted(req, res, s) {
  if (s.hang) return;  // never answered; the client's limit ends it
  if (s.reset) return resetRequest(req, res);
  let body = Buffer.alloc(0);
  if (s.body !== undefined) body = Buffer.from(JSON.stringify(s.body));
  else if (s.text !== undefined) body = Buffer.from(s.text);
  const headers = { date: serverDate(), ...(s.headers || {}) };
  if (s.body !== undefined && !Object.keys(headers).some((h) => h.toLowerCase() === 'content-type'))
    headers['content-type'] = 'application/json';
  headers['content-length'] = body.length;
  res.writeHead(s.status, headers);
  if (s.drop_after !== undefined) {
    res.write(body.subarray(0, s.drop_after), () => setTimeout(() => resetRequest(req, res), 20));
    return;
  }
  if (s.slow_bps) {
    let off = 0;
    const step = Math.max(1, Math.floor(s.slow_bps / 10));
    const timer = setInterval(() => {
      if (res.destroyed || res.writableEnded) return clearInterval(timer);
      if (off >= body.length) { clearInterval(timer); res.end(); return; }
      res.write(body.subarray(off, off + step));
      off += step;
    }, 100);
    res.on('close', () => clearInterval(timer));
    return;
  }
  res.end(body);
}

function bearer(req) {
  const a = req.headers['authorization'] || '';
  return a.startsWith('Bearer ') ? a.slice(7) : null;
}

function b64url(buf) {
  return buf.toString('base64').replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
}

function defaultShell() {
  return { me: user, workspaces: [{ id: 'ws_1', name: 'Home', role: 'owner' }] };
}

function apiRoute(req, res, body) {
  const url = new URL(req.url, 'https://127.0.0.1');
  const p = url.pathname;
  const method = req.method;
  if (p === '/app/desktop/authorize' && method === 'GET') {
    const q = url.searchParams;
    const redirect = q.get('redirect_uri');
    if (!redirect || q.get('code_challenge_method') !== 'S256' || !q.get('code_challenge') || !q.get('state'))
      return json(res, 400, { error: { code: 'bad_authorize', message: 'missing parameters' } });
    const code = b64url(crypto.randomBytes(16));
    codes.set(code, { challenge: q.get('code_challenge') });
    const loc = new URL(redirect);
    loc.searchParams.set('code', code);
    loc.searchParams.set('state', q.get('state'));
    res.writeHead(302, { location: loc.toString(), 'content-length': 0 });
    return res.end();
  }
  if (p === '/api/app/mobile/token' && method === 'POST') {
    let v;
    try { v = JSON.parse(body.toString()); } catch { return json(res, 400, { error: { code: 'bad_json', message: 'body is not JSON' } }); }
    const entry = codes.get(v.code);
    if (!entry) return json(res, 400, { error: { code: 'invalid_grant', message: 'unknown code' } });
    codes.delete(v.code);
    const challenge = b64url(crypto.createHash('sha256').update(String(v.code_verifier || '')).digest());
    if (challenge !== entry.challenge)
      return json(res, 400, { error: { code: 'invalid_grant', message: 'verifier does not match' } });
    const token = nextSignInToken ?? 'tok_' + b64url(crypto.randomBytes(18));
    nextSignInToken = null;
    tokens.add(token);
    return json(res, 200, { token, expires_at: Math.floor(Date.now() / 1000) + 30 * 86400, me: user });
  }
  if (p.startsWith('/api/')) {
    const t = bearer(req);
    if (!t || !tokens.has(t)) return json(res, 401, { error: { code: 'unauthorized', message: 'sign in again' } });
  }
  // Sign-out's revocation: the token is refused from here on.
  if (p === '/api/app/mobile/token' && method === 'DELETE') {
    tokens.delete(bearer(req));
    return json(res, 200, { ok: true });
  }
  for (const m of routeModules) if (m.route && m.route(ctx, req, res, body, url)) return;
  if (p === '/api/app/views/shell' && method === 'GET') return json(res, 200, shellBody ?? defaultShell());
  if (p === '/api/app/views/inbox' && method === 'GET') return json(res, 200, { rows: [], has_more: false });
  if (p === '/api/app/me/locale') {
    if (method === 'GET') return json(res, 200, { locale: 'en' });
    let v = {};
    try { v = JSON.parse(body.toString() || '{}'); } catch { /* answered below */ }
    return json(res, 200, { locale: v.locale ?? null });
  }
  if (p === '/api/app/uploads' && method === 'POST') {
    let v;
    try { v = JSON.parse(body.toString()); } catch { return json(res, 400, { error: { code: 'bad_json', message: 'body is not JSON' } }); }
    const files = Array.isArray(v.files) ? v.files : [];
    const out = files.map(() => {
      const id = 'upl_' + (++uploadSeq);
      return { id, upload_url: `https://127.0.0.1:${ports.storage_port}/upload/${id}`, file_url: `/api/app/files/${id}` };
    });
    return json(res, 200, { uploads: out });
  }
  if (p.startsWith('/api/app/files/') && method === 'GET') {
    const key = p.slice('/api/app/files/'.length);
    res.writeHead(302, { location: `https://127.0.0.1:${ports.storage_port}/blob/${key}`, 'content-length': 0 });
    return res.end();
  }
  if (p === '/api/auth/list-sessions' && method === 'GET')
    return json(res, 200, [...tokens].map((t) => ({ token: t.split('.')[0], created_at: 0 })));
  if (p === '/api/auth/revoke-session' && method === 'POST') {
    let v = {};
    try { v = JSON.parse(body.toString()); } catch { /* below */ }
    tokens.delete(v.token);
    return json(res, 200, { ok: true });
  }
  if ((p === '/api/app/events' || /^\/api\/app\/sessions\/[^/]+\/events$/.test(p)) && method === 'GET') {
    res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache' });
    res.write(': open\n\n');
    if (!sseStreams.has(p)) sseStreams.set(p, new Set());
    sseStreams.get(p).add(res);
    res.on('close', () => sseStreams.get(p)?.delete(res));
    return;
  }
  return json(res, 404, { error: { code: 'not_found', message: `no route ${method} ${p}` } });
}

// Answers a storage request, or for an upload PUT hands back what to record.
function storageRoute(req, res) {
  const url = new URL(req.url, 'https://127.0.0.1');
  const p = url.pathname;
  if (p.startsWith('/upload/') && req.method === 'PUT') {
    const id = p.slice('/upload/'.length);
    return { id, type: req.headers['content-type'] || null };
  }
  if (p.startsWith('/blob/') && (req.method === 'GET' || req.method === 'HEAD')) {
    const b = blobs.get(decodeURIComponent(p.slice('/blob/'.length)));
    if (!b) { res.writeHead(404, { 'content-length': 0 }); res.end(); return null; }
    const size = b.body.length;
    const range = req.headers['range'];
    const m = range && /^bytes=(\d*)-(\d*)$/.exec(range);
    if (m && (m[1] !== '' || m[2] !== '')) {
      let first, last;
      if (m[1] === '') { first = Math.max(0, size - Number(m[2])); last = size - 1; }
      else { first = Number(m[1]); last = m[2] === '' ? size - 1 : Math.min(Number(m[2]), size - 1); }
      if (first >= size || last < first) {
        res.writeHead(416, { 'content-range': `bytes */${size}`, 'content-length': 0 });
        res.end();
        return null;
      }
      const part = b.body.subarray(first, last + 1);
      res.writeHead(206, { 'content-type': b.type, 'content-length': part.length,
        'content-range': `bytes ${first}-${last}/${size}`, 'accept-ranges': 'bytes' });
      res.end(req.method === 'HEAD' ? undefined : part);
      return null;
    }
    res.writeHead(200, { 'content-type': b.type, 'content-length': size, 'accept-ranges': 'bytes' });
    res.end(req.method === 'HEAD' ? undefined : b.body);
    return null;
  }
  res.writeHead(404, { 'content-length': 0 });
  res.end();
  return null;
}

function handler(origin) {
  return (req, res) => {
    track(req, res);
    const s = takeScript(origin, req.method, req.url);
    const upload = origin !== 'api' && req.method === 'PUT';
    const chunks = [];
    let len = 0;
    const hash = crypto.createHash('sha256');
    let tooBig = false;
    req.on('data', (c) => {
      len += c.length;
      if (upload) hash.update(c);
      if (len <= kLogCap || (!upload && len <= kApiBodyCap)) chunks.push(c);
      else if (!upload) tooBig = true;
    });
    req.on('end', () => {
      const body = Buffer.concat(chunks);
      log({ seq: ++seq, origin, method: req.method, path: req.url, headers: req.headers,
            body: body.subarray(0, kLogCap).toString('utf8'), body_len: len, alpn: alpnOf(req),
            http: req.httpVersion, conn: connOf(req), at: Date.now() });
      const go = () => {
        if (s && s.status !== undefined || s && (s.hang || s.reset)) return sendScripted(req, res, s);
        if (tooBig) return json(res, 413, { error: { code: 'too_large', message: 'body too large' } });
        if (origin === 'api') return apiRoute(req, res, body);
        const up = storageRoute(req, res);
        if (up) {
          uploads[up.id] = { len, sha256: hash.digest('hex'), content_type: up.type };
          res.writeHead(200, { 'content-length': 0 });
          res.end();
        }
      };
      if (s && s.hold !== undefined) {
        if (!held.has(s.hold)) held.set(s.hold, []);
        held.get(s.hold).push(go);
      } else if (s && s.delay_ms) {
        setTimeout(go, s.delay_ms);
      } else {
        go();
      }
    });
  };
}

// Node's HTTP/2 session misses a connection its client reset right after a
// request (the client closed it with our answer unread): the socket is gone at
// the kernel, the session and its streams stay open, counted as open streams
// for as long as the fake runs, its writes queued and never tried. Every
// session is pinged ten times a second; one whose ping fails is ended with its
// streams, as a real server ends a connection it can no longer write to.
const sessions = new Set();
setInterval(() => {
  for (const session of sessions) {
    if (session.destroyed || session.closed || session.connecting) continue;
    try {
      session.ping((err) => { if (err && !session.destroyed) session.destroy(); });
    } catch { /* not ready for a ping yet */ }
  }
}, 100).unref();

function secureServer(origin) {
  const server = http2.createSecureServer({ ...tls, allowHTTP1: true, ALPNProtocols: ['h2', 'http/1.1'] });
  server.on('request', handler(origin));
  server.on('session', (session) => {
    sessions.add(session);
    session.once('close', () => sessions.delete(session));
  });
  server.on('sessionError', () => {});
  server.on('tlsClientError', () => {});
  return server;
}

function listen(server) {
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server.address().port)));
}

const proxy = http.createServer((req, res) => { res.writeHead(405); res.end(); });
proxy.on('connect', (req, client, head) => {
  log({ seq: ++seq, origin: 'proxy', method: 'CONNECT', path: req.url, headers: req.headers, body: '', body_len: 0,
        alpn: null, http: req.httpVersion, conn: 0 });
  const [host, port] = req.url.split(':');
  // "api.proxied.test" is a name only the proxy knows: a request that reaches
  // it went through the proxy (loopback itself never does).
  if (host !== '127.0.0.1' && host !== 'localhost' && host !== 'api.proxied.test') {
    client.end('HTTP/1.1 403 Forbidden\r\n\r\n');
    return;
  }
  const up = net.connect(Number(port), '127.0.0.1', () => {
    client.write('HTTP/1.1 200 Connection Established\r\n\r\n');
    if (head.length) up.write(head);
    up.pipe(client);
    client.pipe(up);
  });
  up.on('error', () => client.destroy());
  client.on('error', () => up.destroy());
});

const api = secureServer('api');
const storage = secureServer('storage');
const storagePlain = http.createServer(handler('storage_http'));
ports = {
  api_port: await listen(api),
  storage_port: await listen(storage),
  storage_http_port: await listen(storagePlain),
  proxy_port: await listen(proxy),
};

function control(cmd) {
  switch (cmd.op) {
    case 'respond':
      scripts.push({ ...cmd, id: undefined, op: undefined });
      return {};
    case 'clear':
      scripts.length = 0;
      return {};
    case 'release': {
      const parked = held.get(cmd.hold) ?? [];
      held.delete(cmd.hold);
      for (const go of parked) go();
      return { released: parked.length };
    }
    case 'blob': {
      const body = cmd.b64 !== undefined ? Buffer.from(cmd.b64, 'base64') : Buffer.from(cmd.text ?? '');
      blobs.set(cmd.key, { body, type: cmd.content_type || 'application/octet-stream' });
      return {};
    }
    case 'shell':
      shellBody = cmd.body;
      return {};
    case 'sse': {
      let frame = '';
      if (cmd.event_id !== undefined) frame += `id: ${cmd.event_id}\n`;
      if (cmd.event) frame += `event: ${cmd.event}\n`;
      for (const line of String(cmd.data).split('\n')) frame += `data: ${line}\n`;
      frame += '\n';
      const set = sseStreams.get(cmd.path) || new Set();
      for (const r of set) r.write(frame);
      return { delivered: set.size };
    }
    case 'sse_end': {
      const set = sseStreams.get(cmd.path) || new Set();
      for (const r of set) r.end();
      return { ended: set.size };
    }
    case 'token': {
      const token = cmd.token || 'tok_' + b64url(crypto.randomBytes(18));
      tokens.add(token);
      return { token };
    }
    case 'next_token':
      // Given inverted (every byte xor 0xff, as hex): a test that scans its own
      // memory for the token never holds it as text.
      nextSignInToken = Buffer.from(cmd.inverted_hex, 'hex').map((b) => b ^ 0xff).toString('latin1');
      return {};
    case 'state':
      return { uploads, tokens: [...tokens],
               sse_open: Object.fromEntries([...sseStreams].map(([k, v]) => [k, v.size])) };
    default:
      for (const m of routeModules) {
        const answer = m.control ? m.control(ctx, cmd) : undefined;
        if (answer !== undefined) return answer;
      }
      throw new Error(`unknown op ${cmd.op}`);
  }
}

const rl = readline.createInterface({ input: process.stdin });
rl.on('line', (line) => {
  let cmd;
  try { cmd = JSON.parse(line); } catch { return; }
  try {
    process.stdout.write(JSON.stringify({ id: cmd.id, ok: true, ...control(cmd) }) + '\n');
  } catch (e) {
    process.stdout.write(JSON.stringify({ id: cmd.id, ok: false, error: String(e.message) }) + '\n');
  }
});
rl.on('close', () => process.exit(0));

process.stdout.write(JSON.stringify({ ready: true, ...ports, ca: path.join(dir, 'ca.pem'), log: logPath }) + '\n');

// A fault in one handler shows on stderr and leaves the servers running.
process.on('uncaughtException', (e) => console.error('fake api:', e));
