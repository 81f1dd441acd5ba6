// Voice input's routes: the capabilities, the realtime stream ticket, the
// upload slot of a recorded file (its PUT lands on the storage origin's
// /upload/<id>) and the transcription, which echoes the request id.
//   speech_set    {capabilities?, stream?, transcript?}  what the next answers hold
//                 (stream: the ticket answer, e.g. {url, request_id, max_duration_ms};
//                 transcript: the text the transcription answers)
//   speech_state  answers {slots: [slot request bodies], transcriptions: [request bodies]}
const state = {
  capabilities: { enabled: true, realtime: { enabled: true } },
  stream: null,
  transcript: 'hello world',
  slots: [],
  transcriptions: [],
  seq: 0,
};

function parse(body) {
  try { return JSON.parse(body.toString()); } catch { return null; }
}

export function route(ctx, req, res, body, url) {
  const p = url.pathname;
  if (!p.startsWith('/api/app/speech/')) return false;
  if (p === '/api/app/speech/capabilities' && req.method === 'GET') {
    ctx.json(res, 200, state.capabilities);
    return true;
  }
  if (p === '/api/app/speech/streams' && req.method === 'POST') {
    if (!state.stream) ctx.json(res, 503, { error: { code: 'speech_unavailable', message: 'no stream set' } });
    else ctx.json(res, 200, state.stream);
    return true;
  }
  if (p === '/api/app/speech/uploads' && req.method === 'POST') {
    const v = parse(body);
    state.slots.push(v);
    const id = `sp_${++state.seq}`;
    const port = ctx.ports().storage_port;
    ctx.json(res, 200, { upload_id: id, upload_url: `https://127.0.0.1:${port}/upload/${id}`,
                         headers: { 'x-upload-token': `t_${id}`, 'x-ignored': 7 } });
    return true;
  }
  if (p === '/api/app/speech/transcriptions' && req.method === 'POST') {
    const v = parse(body);
    state.transcriptions.push(v);
    if (!v || typeof v.upload_id !== 'string') {
      ctx.json(res, 400, { error: { code: 'bad_request', message: 'no upload_id' } });
      return true;
    }
    ctx.json(res, 200, { client_request_id: v.client_request_id, text: state.transcript });
    return true;
  }
  return false;
}

export function control(ctx, cmd) {
  if (cmd.op === 'speech_set') {
    if (cmd.capabilities !== undefined) state.capabilities = cmd.capabilities;
    if (cmd.stream !== undefined) state.stream = cmd.stream;
    if (cmd.transcript !== undefined) state.transcript = cmd.transcript;
    return {};
  }
  if (cmd.op === 'speech_state') return { slots: state.slots, transcriptions: state.transcriptions };
  return undefined;
}
