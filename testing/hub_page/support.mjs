// Shared by the hub page tests: the built host, a hub it runs, and headless
// Debian chromium through playwright-core.
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { chmodSync, mkdtempSync, mkdirSync, writeFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve, dirname } from "node:path";
import { createRequire } from "node:module";
import { fileURLToPath } from "node:url";
import { prerequisiteMissing } from "../support/prerequisite.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const require = createRequire(join(here, "..", "peers", "package.json"));
export const { chromium } = require("playwright-core");

export const build = resolve(process.env.CORVANE_BUILD_DIR || "build");
export const host = join(build, "corvane_host", "corvane-host");
export const fakeClaude = join(build, "testing", "fakes", "fake-claude");
export const shot = process.env.HUB_PAGE_SCREENSHOT || join(tmpdir(), "hub-page.png");

// `fake-claude` playing `script`, as a program of its own: the agent of a
// hub's session gets no variable of the daemon's it was not meant to have.
export function scriptedClaude(dir, script) {
  const wrapper = join(dir, "scripted-claude");
  writeFileSync(wrapper, `#!/bin/sh\nexec '${fakeClaude}' --fake-script '${script}' "$@"\n`);
  chmodSync(wrapper, 0o755);
  return wrapper;
}

export function which(cmd) {
  const r = spawnSync("sh", ["-c", `command -v ${cmd}`], { encoding: "utf8" });
  return r.status === 0 ? r.stdout.trim() : null;
}

// Resolves with the page address once the hub prints it.
export function startHub(env, args) {
  const child = spawn(host, ["hub", ...args], { env, stdio: ["ignore", "pipe", "pipe"] });
  let out = "";
  const url = new Promise((ok, fail) => {
    const timer = setTimeout(() => fail(new Error("hub did not start: " + out)), 10000);
    child.stdout.on("data", (d) => {
      out += d;
      const m = out.match(/web UI: (\S+)/);
      if (m) { clearTimeout(timer); ok(m[1]); }
    });
    child.on("exit", (code) => fail(new Error(`hub exited ${code}: ${out}`)));
  });
  child.stderr.on("data", (d) => (out += d));
  return { child, url };
}

// Through the page: a new claude session on the first online machine, and a
// first prompt sent with Enter.
export async function startSession(page, prompt) {
  await page.locator('button[data-act="new"]').click();
  await page.locator('form.create select[name="agent"]').selectOption("claude");
  await page.locator('form.create button[type="submit"]').click();
  await page.locator("#t1").filter({ hasText: "claude" }).waitFor({ timeout: 20000 });
  await page.locator("#input").fill(prompt);
  await page.locator("#input").press("Enter");
}

// A hub with a browser page, and machines of this host linked to it the way
// `tavik connect` leaves them (a hub entry with a one-time code), each with its
// own home. Everything is stopped and removed by `close`.
export async function hubWithPage(t) {
  const browserPath = which("chromium");
  if (!browserPath) { prerequisiteMissing(t, "chromium is not installed"); return null; }
  const root = mkdtempSync(join(tmpdir(), "hub-page-"));
  const base = { PATH: process.env.PATH, LANG: "C.UTF-8" };
  const hub = startHub({ ...base, TAVIK_HOME: join(root, "hub") }, ["--listen", "127.0.0.1:0", "--release-url", ""]);
  const browser = await chromium.launch({ executablePath: browserPath, headless: true, args: ["--no-sandbox"] });
  const machines = [];
  const h = {
    root, browser,
    url: await hub.url,
    hubUrl: null,
    page: await browser.newPage({ viewport: { width: 1280, height: 800 } }),
    async link(name, extra = {}) {
      const code = (await h.page.evaluate(() => request(null, "pairing.create", {}))).code;
      const home = join(root, name);
      mkdirSync(join(home, "tavik"), { recursive: true });
      const env = {
        ...base, HOME: home, TAVIK_HOME: join(home, "tavik"), TAVIK_ALLOW_ROOT: "1", TAVIK_NO_SERVICE: "1",
        TAVIK_NO_OPEN: "1", TAVIK_CLAUDE_BIN: fakeClaude, ...extra,
      };
      if (extra.FAKE_CLAUDE_SCRIPT) env.TAVIK_CLAUDE_BIN = scriptedClaude(home, extra.FAKE_CLAUDE_SCRIPT);
      writeFileSync(join(home, "tavik", "config.json"), JSON.stringify({ hubs: [{ url: h.hubUrl, pair_code: code }] }));
      const m = {
        env,
        start() {
          const st = spawnSync(host, ["start"], { env, encoding: "utf8", timeout: 30000 });
          assert.equal(st.status, 0, st.stdout + st.stderr);
        },
        stop() { spawnSync(host, ["stop"], { env, timeout: 30000 }); },
      };
      machines.push(m);
      m.start();
      return m;
    },
    async close() {
      await browser.close();
      for (const m of machines) m.stop();
      hub.child.kill("SIGTERM");
      if (!process.env.HUB_PAGE_KEEP) rmSync(root, { recursive: true, force: true });
    },
  };
  h.hubUrl = h.url.replace(/\/\?token=.*$/, "");
  return h;
}
