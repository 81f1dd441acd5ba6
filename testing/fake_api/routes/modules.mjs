// The feature modules' lists: agents, billing, members, groups, conversation
// preferences and connector accounts, each answered per workspace (the
// x-workspace-id header) from what a test set, else a small default; and an
// inbox with unread deliveries for the notification tests.
//
// Control:
//   modules_set   {path, workspace?, body?, status?}  answers GET path (no query)
//                 for that workspace (none: every workspace) until set again;
//                 a `status` of 400 or above answers an error body instead
//   modules_inbox {workspace, rows, unread_deliveries?}  the first inbox page of
//                 the workspace (taken only when no other route seeded it)
//   modules_reset {}  forgets both

const answers = new Map();  // "<workspace>|<path>" -> {status, body}
const inboxes = new Map();  // workspace -> {rows, unread_deliveries}

const defaults = {
  '/api/app/agents': () => ({ agents: [] }),
  '/api/app/billing/status': () => ({ plan: 'free', credits: 0 }),
  '/api/app/groups': () => ({ groups: [] }),
  '/api/app/conversation-preferences': () => ({ preferences: [] }),
  '/api/app/connector-accounts': () => ({ accounts: [] }),
};

const membersPath = /^\/api\/app\/workspaces\/([A-Za-z0-9_-]{1,128})\/members$/;

function answerFor(ws, p) {
  return answers.get(`${ws}|${p}`) ?? answers.get(`*|${p}`);
}

export function route(ctx, req, res, body, url) {
  const p = url.pathname;
  if (req.method !== 'GET') return false;
  const ws = req.headers['x-workspace-id'] || '';
  if (p === '/api/app/views/inbox') {
    const inbox = inboxes.get(ws);
    if (!inbox || url.searchParams.has('cursor')) return false;
    ctx.json(res, 200, { rows: inbox.rows, unread_deliveries: inbox.unread_deliveries ?? [] });
    return true;
  }
  const set = answerFor(ws, p);
  if (set) {
    if (set.status >= 400) ctx.json(res, set.status, { error: { code: 'scripted', message: `scripted ${set.status}` } });
    else ctx.json(res, set.status, set.body);
    return true;
  }
  if (defaults[p]) {
    ctx.json(res, 200, defaults[p]());
    return true;
  }
  const m = membersPath.exec(p);
  if (m) {
    ctx.json(res, 200, { members: [{ user_id: ctx.user.id, role: 'owner', workspace_id: m[1] }] });
    return true;
  }
  return false;
}

export function control(ctx, cmd) {
  switch (cmd.op) {
    case 'modules_set':
      answers.set(`${cmd.workspace ?? '*'}|${cmd.path}`, { status: cmd.status ?? 200, body: cmd.body ?? {} });
      return {};
    case 'modules_inbox':
      inboxes.set(cmd.workspace, { rows: cmd.rows ?? [], unread_deliveries: cmd.unread_deliveries });
      return {};
    case 'modules_reset':
      answers.clear();
      inboxes.clear();
      return {};
    default:
      return undefined;
  }
}
