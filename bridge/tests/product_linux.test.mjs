// The module as the package ships it (corvane_bridge.node, no test hooks) on
// this Linux machine against the fake API, trusted the way a person's machine
// is made to trust a CA (SSL_CERT_FILE): it reports itself as this Linux and
// this machine, and holds its data folder against a second core.
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { FakeApi, isolateHome, loadBridge, modulePath, ok, signedInFolders, waitUntil } from './support.mjs';

isolateHome();
const api = await FakeApi.start();
test.after(() => api.stop());
process.env.SSL_CERT_FILE = api.ca;
const bridge = loadBridge(path.join(path.dirname(modulePath), 'corvane_bridge.node'));
assert.equal(bridge.__benchEvents, undefined, 'the shipped module, not the test one');

const ctx = JSON.stringify({ windowId: 'w1' });
function osRelease() {
  const text = ['/etc/os-release', '/usr/lib/os-release'].map((f) => { try { return fs.readFileSync(f, 'utf8'); } catch { return ''; } })
    .find((t) => t !== '') ?? '';
  const value = (key) => {
    const m = new RegExp(`^${key}=(.*)$`, 'm').exec(text);
    return m ? m[1].replace(/^"(.*)"$/, '$1') : undefined;
  };
  return { name: value('NAME'), version: value('VERSION_ID') };
}

test('the shipped module reports this Linux machine to the API and keeps one core per data folder', async () => {
  const f = await signedInFolders(api);
  const core = await bridge.createCore(f.options);
  try {
    ok(await core.query(ctx, 'inbox.open', JSON.stringify({ workspaceId: 'ws_1' })));
    const mine = () => api.requests().filter((r) => r.headers.authorization === `Bearer ${f.token}`);
    await waitUntil(() => mine().some((r) => r.path === '/api/app/computer/poll') &&
                          mine().some((r) => r.path === '/api/app/events'), 10000, 'the poll and the hint stream');
    const release = osRelease();
    assert.ok(release.name, 'this machine names its system in os-release');
    for (const r of mine()) {
      const h = r.headers;
      assert.equal(h['x-client-platform'], 'linux', r.path);
      assert.equal(h['x-client-device-type'], 'desktop', r.path);
      assert.equal(h['x-client-os-version'], release.version, r.path);
      assert.ok(h['user-agent'].includes(`(${release.name} ${release.version ?? ''}`.trimEnd()), h['user-agent']);
      assert.doesNotMatch(h['user-agent'], /mac|darwin/i);
    }
    const poll = JSON.parse(mine().find((r) => r.path === '/api/app/computer/poll').body);
    assert.equal(poll.platform, 'linux');
    assert.equal(poll.name, os.hostname());
    assert.equal(poll.home_dir, os.homedir());

    await assert.rejects(bridge.createCore(f.options), (e) => {
      assert.equal(e.code, 'data_folder_in_use', e.message);
      assert.match(e.message, /in use by another core/);
      return true;
    });
  } finally {
    await core.shutdown();
  }
  const again = await bridge.createCore(f.options);
  await again.shutdown();
});
