// readCardHtml over what the account's store holds: the fragment walk, and
// every kind of miss (broken stored JSON included) answered with null.
import test from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { isolateHome, loadBridge, FakeApi, signedInFolders, waitUntil } from './support.mjs';
import fs from 'node:fs';

isolateHome();
const bridge = loadBridge();
const api = await FakeApi.start();
process.env.CORVANE_TEST_CA_FILE = api.ca;
test.after(() => api.stop());

const html = (h) => ({ type: 'html', html: h });
const messages = {
  // Two card blocks; a text block between them does not count.
  two_blocks: { blocks: [{ type: 'ui', spec: html('<a>') }, { type: 'text', text: 'x' }, { type: 'ui', spec: html('<b>') }] },
  // `blocks` is an array without a card block: the top-level `ui` is not used.
  no_ui_block: { blocks: [{ type: 'text' }], ui: html('<top>') },
  // Only the exact type "ui" selects a block.
  wrong_case: { blocks: [{ type: 'UI', spec: html('<x>') }, { type: ' ui', spec: html('<y>') }] },
  // No blocks: the top-level card tree.
  top_level: { ui: { type: 'column', children: [html('<c1>')] } },
  // A node's own fragment, then its children's, then its tabs'; a tab's own html is not a node.
  order: { blocks: [{ type: 'ui', spec: {
    type: 'html', html: '<own>',
    children: [html('<child>')],
    tabs: [{ type: 'html', html: '<tab-self>', children: [html('<in-tab>')] }],
  } }] },
  // A number where the html text belongs contributes nothing and shifts nothing.
  numeric: { blocks: [{ type: 'ui', spec: { type: 'stack', children: [{ type: 'html', html: 7 }, html(''), html('<z>')] } }] },
  block_without_spec: { blocks: [{ type: 'ui' }, { type: 'ui', spec: html('<after>') }] },
};

function sql(db, statement) {
  execFileSync('sqlite3', ['-cmd', '.timeout 5000', db, statement], { stdio: ['ignore', 'pipe', 'pipe'] });
}
const quote = (t) => `'${t.replaceAll("'", "''")}'`;

test('fragments by position, and null for every miss', async () => {
  const f = await signedInFolders(api);
  const core = await bridge.createCore(f.options);
  const db = path.join(f.data, 'v2/accounts', f.key, 'db.sqlite');
  await waitUntil(() => fs.existsSync(db), 5000, 'account store');
  const rows = Object.entries(messages).map(([id, m], i) => [id, JSON.stringify(m), i]);
  rows.push(['broken', '{"blocks":[{"type":"ui","spec":{"type":"html","html":"<never>"}', 100]);
  rows.push(['not_object', '[1,2,3]', 101]);
  for (const [id, text, pos] of rows)
    sql(db, `INSERT INTO messages (conv_stream_id, message_id, position, created_at, message_json)
             VALUES ('group:g', ${quote(id)}, ${pos}, 0, ${quote(text)})`);

  const cases = [
    ['two_blocks', 0, '<a>'], ['two_blocks', 1, '<b>'], ['two_blocks', 2, null],
    ['no_ui_block', 0, null],
    ['wrong_case', 0, null],
    ['top_level', 0, '<c1>'],
    ['order', 0, '<own>'], ['order', 1, '<child>'], ['order', 2, '<in-tab>'], ['order', 3, null],
    ['numeric', 0, ''], ['numeric', 1, '<z>'], ['numeric', 2, null],
    ['block_without_spec', 0, '<after>'],
    ['broken', 0, null], ['not_object', 0, null], ['missing', 0, null],
    ['two_blocks', 4294967295, null],
  ];
  for (const [id, index, want] of cases)
    assert.equal(await core.readCardHtml(null, 'group:g', id, index), want, `${id}[${index}]`);
  assert.equal(await core.readCardHtml(f.key, 'group:g', 'two_blocks', 0), '<a>');
  assert.equal(await core.readCardHtml('0000000000000000', 'group:g', 'two_blocks', 0), null);
  assert.equal(await core.readCardHtml(null, 'group:other', 'two_blocks', 0), null);
  await core.shutdown();
  assert.equal(await core.readCardHtml(null, 'group:g', 'two_blocks', 0), null);
});
