// The hint and turn event streams, scripted byte for byte.
//
//   stream_script {path, steps, times?}  the next `times` (default 1) GETs of
//       `path` (no query) answer 200 text/event-stream and play `steps` in order:
//       {write: text} raw bytes as given (CRLF, comments, ids, half lines),
//       {delay_ms: n}, {end: true} ends the body, {reset: true} resets the stream.
//       After the last step the stream stays open and silent (a stall).
//   stream_write {path, text}  raw bytes to every open stream of `path`
//   stream_reset {path}        resets every open stream of `path`
//   stream_state {}            {open: {path: count}, scripted: {path: count left},
//       requests: {path: count}, connections: {path: count}}: `open` counts the
//       streams being played; `requests` every request of the path not yet closed
//       at the server, answered or not (held, delayed, parked behind a script);
//       `connections` the open connections that carried one (a kept-alive
//       connection counts until it closes).
//
// Refusals (401, 503) are the fake's own `respond` scripts, which run first.
import http2 from 'node:http2';

const scripts = new Map(); // path -> [{steps, times}]

function isStreamPath(p) {
  return p === '/api/app/events' || /^\/api\/app\/sessions\/[^/]+\/events$/.test(p);
}

function resetStream(res) {
  const req = res.req;
  if (res.stream) res.stream.close(http2.constants.NGHTTP2_INTERNAL_ERROR);
  else if (req && req.socket) req.socket.destroy();
}

function play(res, steps, i) {
  if (res.destroyed || res.writableEnded) return;
  if (i >= steps.length) return;  // stays open
  const s = steps[i];
  if (s.write !== undefined) {
    res.write(Buffer.from(String(s.write), 'utf8'));
    return play(res, steps, i + 1);
  }
  if (s.delay_ms !== undefined) return setTimeout(() => play(res, steps, i + 1), s.delay_ms);
  if (s.end) return res.end();
  if (s.reset) return resetStream(res);
  return play(res, steps, i + 1);
}

export function route(ctx, req, res, body, url) {
  const p = url.pathname;
  if (req.method !== 'GET' || !isStreamPath(p)) return false;
  const queue = scripts.get(p);
  if (!queue || queue.length === 0) return false;  // the fake's plain stream
  const s = queue[0];
  s.times -= 1;
  if (s.times <= 0) queue.shift();
  res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache' });
  if (!ctx.sseStreams.has(p)) ctx.sseStreams.set(p, new Set());
  ctx.sseStreams.get(p).add(res);
  res.on('close', () => ctx.sseStreams.get(p)?.delete(res));
  play(res, s.steps || [], 0);
  return true;
}

export function control(ctx, cmd) {
  switch (cmd.op) {
    case 'stream_script': {
      if (!scripts.has(cmd.path)) scripts.set(cmd.path, []);
      scripts.get(cmd.path).push({ steps: cmd.steps || [], times: cmd.times ?? 1 });
      return {};
    }
    case 'stream_write': {
      const set = ctx.sseStreams.get(cmd.path) || new Set();
      for (const r of set) r.write(Buffer.from(String(cmd.text), 'utf8'));
      return { delivered: set.size };
    }
    case 'stream_reset': {
      const set = ctx.sseStreams.get(cmd.path) || new Set();
      const n = set.size;
      for (const r of [...set]) resetStream(r);
      return { reset: n };
    }
    case 'stream_state':
      return {
        open: Object.fromEntries([...ctx.sseStreams].map(([k, v]) => [k, v.size])),
        scripted: Object.fromEntries([...scripts].map(([k, v]) => [k, v.reduce((n, s) => n + s.times, 0)])),
        ...ctx.openState(),
      };
    default:
      return undefined;
  }
}
