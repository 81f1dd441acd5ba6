// The legacy carry-over at start-up through the module: the computer settings
// reach the host preferences and the launch-at-login wish becomes the XDG
// autostart entry; a step that cannot do its work is recorded as not done, with
// the reason, never as done.
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { isolateHome, loadBridge, logToFolder, tempDir } from './support.mjs';

const home = isolateHome();
const bridge = loadBridge();
const logText = logToFolder(bridge);

const legacyFiles = {
  'local-computer.json': JSON.stringify({ workspaces: { 'https://corvane.app|ws_1': { computer_id: 'cmp_9' },
    'https://corvane.app|ws_2': { computer_id: null, off: true } } }),
  'launch-at-login-default': '1\n',
};

test('legacy computer settings and launch at login are carried over, or recorded as not done', async () => {
  const cases = [
    // [name, make the autostart folder impossible]
    ['both done', false],
    ['no autostart folder', true],
  ];
  for (const [name, blocked] of cases) {
    const root = tempDir('migration-');
    const legacy = path.join(root, 'legacy');
    fs.mkdirSync(legacy);
    for (const [file, text] of Object.entries(legacyFiles)) fs.writeFileSync(path.join(legacy, file), text);
    const config = path.join(root, 'config');
    // A file where the config folder should be: nothing can be created under it.
    if (blocked) fs.writeFileSync(config, '');
    process.env.XDG_CONFIG_HOME = config;
    const core = await bridge.createCore(JSON.stringify({ stage: 'dev', legacyDataDir: legacy }));
    try {
      assert.equal(await core.runStartupMigration(), undefined);
    } finally {
      await core.shutdown();
    }
    const v2 = path.join(legacy, 'v2');
    const marker = JSON.parse(fs.readFileSync(path.join(v2, 'migration_v2.json'), 'utf8'));
    const prefs = JSON.parse(fs.readFileSync(path.join(v2, 'host_preferences.json'), 'utf8'));
    assert.deepEqual(prefs.workspaces['https://corvane.app|ws_1'],
      { computer_id: 'cmp_9', confirmed: false, off: false, computer_use_enabled: false }, name);
    assert.equal(prefs.workspaces['https://corvane.app|ws_2'].off, true, name);
    assert.equal(marker.local_computer_imported, true, name);
    const entry = path.join(config, 'autostart', 'app.corvane.desktop.dev.desktop');
    if (!blocked) {
      assert.equal(marker.imported_launch_at_login, true, name);
      assert.equal(marker.misc_settings_imported, true, name);
      assert.equal(marker.completed, true, name);
      assert.equal(marker.not_done, undefined, name);
      const text = fs.readFileSync(entry, 'utf8');
      assert.match(text, /^\[Desktop Entry\]\nType=Application\n/);
      assert.ok(text.includes(`\nExec="${process.execPath}"\n`), text);
    } else {
      assert.equal(marker.imported_launch_at_login, undefined, name);
      assert.equal(marker.misc_settings_imported, false, name);
      assert.equal(marker.completed, false, name);
      assert.match(marker.not_done.launch_at_login, /^create .*config\/autostart: /, name);
    }
    delete process.env.XDG_CONFIG_HOME;
  }
});

// An autostart folder that can never be made: the step is tried at a few
// starts, then not again, and its reason stays in the marker.
test('a migration step that can never succeed stops after a few tries and keeps its reason', async () => {
  const root = tempDir('migration-stuck-');
  const legacy = path.join(root, 'legacy');
  fs.mkdirSync(legacy);
  for (const [file, text] of Object.entries(legacyFiles)) fs.writeFileSync(path.join(legacy, file), text);
  const config = path.join(root, 'config');
  fs.writeFileSync(config, '');
  process.env.XDG_CONFIG_HOME = config;
  const warnings = () => logText().split('\n').filter((l) => l.includes('migration: launch_at_login not done')).length;
  const marker = () => JSON.parse(fs.readFileSync(path.join(legacy, 'v2', 'migration_v2.json'), 'utf8'));
  try {
    const seen = [];
    for (let start = 1; start <= 5; start++) {
      const before = warnings();
      const core = await bridge.createCore(JSON.stringify({ stage: 'dev', legacyDataDir: legacy }));
      try {
        assert.equal(await core.runStartupMigration(), undefined);
      } finally {
        await core.shutdown();
      }
      seen.push([warnings() - before, marker().tries?.launch_at_login ?? 0, marker().completed]);
    }
    assert.deepEqual(seen, [[1, 1, false], [1, 2, false], [1, 3, true], [0, 3, true], [0, 3, true]]);
    const m = marker();
    assert.equal(m.misc_settings_imported, false, 'never counted as done');
    assert.match(m.not_done.launch_at_login, /^create .*config\/autostart: /);
    assert.equal(m.local_computer_imported, true);
  } finally {
    delete process.env.XDG_CONFIG_HOME;
  }
});
