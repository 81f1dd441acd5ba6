// The analytics service's batch endpoint: POST /batch/ with {api_key, batch}.
// Each accepted batch is kept: its key, its records' uuids and event names, and
// whether every record and property map came with its keys in ascending order.
//   analytics_batches  answers {batches: [{api_key, uuids, events, sorted, content_type}]}
//   analytics_clear    forgets them
const batches = [];

function sortedKeys(o) {
  const k = Object.keys(o);
  for (let i = 1; i < k.length; i++) if (!(k[i - 1] < k[i])) return false;
  return true;
}

export function route(ctx, req, res, body, url) {
  if (url.pathname !== '/batch/' || req.method !== 'POST') return false;
  let v;
  try { v = JSON.parse(body.toString()); } catch { ctx.json(res, 400, { error: 'body is not JSON' }); return true; }
  const records = Array.isArray(v.batch) ? v.batch : [];
  const sorted = sortedKeys(v) && records.every((r) => sortedKeys(r) && r.properties && sortedKeys(r.properties));
  batches.push({ api_key: v.api_key, uuids: records.map((r) => r.uuid), events: records.map((r) => r.event),
                 sorted, content_type: req.headers['content-type'] || '' });
  ctx.json(res, 200, { status: 1 });
  return true;
}

export function control(ctx, cmd) {
  if (cmd.op === 'analytics_batches') return { batches };
  if (cmd.op === 'analytics_clear') { batches.length = 0; return {}; }
  return undefined;
}
