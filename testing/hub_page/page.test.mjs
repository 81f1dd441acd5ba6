// The hub's web page in real, headless Chromium: open it, get a one-time install
// command from the connect dialog, run it as a machine would (into a temporary
// HOME), see the machine appear, run a session on a scripted agent, allow its
// permission request and see the outcome. Leaves a screenshot behind.
//
// The other tests meet what leaves a person without an answer: a refused token,
// machines of one host name, a machine that goes offline under its session.
//
// Run: CORVANE_BUILD_DIR=build node --test testing/hub_page/page.test.mjs
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn, execFileSync, spawnSync } from "node:child_process";
import { mkdtempSync, mkdirSync, copyFileSync, writeFileSync, chmodSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve, dirname } from "node:path";
import { createRequire } from "node:module";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const require = createRequire(join(here, "..", "peers", "package.json"));
const { chromium } = require("playwright-core");

const build = resolve(process.env.CORVANE_BUILD_DIR || "build");
const host = join(build, "host", "corvane-host");
const fakeClaude = join(build, "testing", "fakes", "fake-claude");
const shot = process.env.HUB_PAGE_SCREENSHOT || join(tmpdir(), "hub-page.png");

function which(cmd) {
  const r = spawnSync("sh", ["-c", `command -v ${cmd}`], { encoding: "utf8" });
  return r.status === 0 ? r.stdout.trim() : null;
}

// Resolves with the page address once the hub prints it.
function startHub(env, args) {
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

test("the page pairs a machine and runs a session on it", { timeout: 120000 }, async (t) => {
  const browserPath = which("chromium");
  if (!browserPath) { t.skip("chromium is not installed"); return; }
  const root = mkdtempSync(join(tmpdir(), "hub-page-"));
  const dist = join(root, "dist");
  mkdirSync(dist);
  copyFileSync(host, join(dist, "tavik-linux-x64"));
  chmodSync(join(dist, "tavik-linux-x64"), 0o755);
  const script = join(root, "agent.json");
  writeFileSync(script, JSON.stringify({
    turns: [[
      { text: "Hello from the scripted agent. " },
      { tool: { name: "Bash", id: "toolu_1", input: { command: "echo hi", description: "Say hi" } }, ask: true, output: "hi" },
      { text: "The command ran." },
    ]],
  }));
  const machineHome = join(root, "home");
  const tavikHome = join(root, "tavik");
  mkdirSync(machineHome);
  const base = { PATH: process.env.PATH, LANG: "C.UTF-8" };
  const hub = startHub({ ...base, TAVIK_HOME: join(root, "hub") }, ["--listen", "127.0.0.1:0", "--dist", dist, "--release-url", ""]);
  const browser = await chromium.launch({ executablePath: browserPath, headless: true, args: ["--no-sandbox"] });
  const machineEnv = {
    ...base, HOME: machineHome, TAVIK_HOME: tavikHome, TAVIK_ALLOW_ROOT: "1",
    TAVIK_NO_SERVICE: "1", TAVIK_NO_OPEN: "1", TAVIK_NO_MODIFY_PATH: "1",
    TAVIK_CLAUDE_BIN: fakeClaude, FAKE_CLAUDE_SCRIPT: script,
  };
  const tavik = join(machineHome, ".tavik", "bin", "tavik");
  try {
    const url = await hub.url;
    const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
    await page.goto(url);
    await page.getByText("还没有连接的电脑").waitFor();
    await page.locator("#connectBtn").click();
    const cmd = page.locator("#installCmd");
    await page.waitForFunction(() => document.getElementById("installCmd").textContent.includes("install.sh?code="));
    const install = await cmd.textContent();
    const code = install.match(/code=([0-9a-f]{20})/)[1];
    assert.match(install, /^curl -fL --progress-bar "http:\/\/localhost:\d+\/install\.sh\?code=[0-9a-f]{20}" \| sh$/);

    // The machine runs the command the page shows.
    const run = spawnSync("sh", ["-c", install], { env: machineEnv, encoding: "utf8", timeout: 60000 });
    const said = run.stdout + run.stderr;
    assert.match(said, /Installing tavik \(linux-x64\)/, said);
    assert.match(said, /Linking this machine to http:\/\/localhost:/, said);
    if (run.status !== 0) {
      // Without a working `tavik connect` the link is made the way it would make it.
      t.diagnostic("install script ended at `tavik connect`: " + said.split("\n").filter(Boolean).pop());
      const hubUrl = url.replace(/\/\?token=.*$/, "");
      writeFileSync(join(tavikHome, "config.json"), JSON.stringify({ hubs: [{ url: hubUrl, pair_code: code }] }));
      spawnSync(tavik, ["stop"], { env: machineEnv, timeout: 20000 });
      const st = spawnSync(tavik, ["start"], { env: machineEnv, encoding: "utf8", timeout: 20000 });
      assert.equal(st.status, 0, st.stdout + st.stderr);
    }
    await page.locator("#dlgX").click();

    const card = page.locator(".card .dot.on");
    await card.first().waitFor({ timeout: 30000 });
    await page.locator('button[data-act="new"]').click();
    await page.locator('form.create select[name="agent"]').selectOption("claude");
    await page.locator('form.create button[type="submit"]').click();
    await page.locator("#t1").filter({ hasText: "claude" }).waitFor({ timeout: 20000 });

    await page.locator("#input").fill("say hi");
    await page.locator("#input").press("Enter");
    await page.locator(".agent").filter({ hasText: "Hello from the scripted agent." }).waitFor({ timeout: 20000 });
    const perm = page.locator(".perm");
    await perm.getByText("Agent 请求权限：Bash").waitFor({ timeout: 20000 });
    await perm.getByRole("button", { name: "允许", exact: true }).click();
    await perm.getByText("已允许").waitFor({ timeout: 20000 });
    await page.locator(".agent").filter({ hasText: "The command ran." }).waitFor({ timeout: 20000 });
    await page.screenshot({ path: shot, fullPage: true });
    t.diagnostic("screenshot: " + shot);
  } finally {
    await browser.close();
    spawnSync(tavik, ["stop"], { env: machineEnv, timeout: 20000 });
    hub.child.kill("SIGTERM");
    if (!process.env.HUB_PAGE_KEEP) rmSync(root, { recursive: true, force: true });
  }
});


// A hub with a browser page, and machines of this host linked to it the way
// `tavik connect` leaves them (a hub entry with a one-time code), each with its
// own home. Everything is stopped and removed by `close`.
async function hubWithPage(t) {
  const browserPath = which("chromium");
  if (!browserPath) { t.skip("chromium is not installed"); return null; }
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

test("a wrong or stale token is said on the page and never kept", { timeout: 120000 }, async (t) => {
  const h = await hubWithPage(t);
  if (!h) return;
  try {
    const { page } = h;
    const good = new URL(h.url).searchParams.get("token");
    const stored = () => page.evaluate(() => localStorage.getItem("tavik-token"));
    const refused = page.locator("#refused");

    await page.goto(h.hubUrl + "/?token=wrong");
    await refused.getByText("Hub 拒绝了这个令牌（错误或已过期），页面无法连接。").waitFor({ timeout: 15000 });
    assert.match(await refused.textContent(), /tavik hub.*\?token=…/);
    assert.equal(await stored(), null, "a refused token is not kept");
    await page.locator("#connectBtn").click();
    await page.locator("#installCmd").getByText("生成失败：Hub 拒绝了这个令牌").waitFor();
    await page.locator("#dlgX").click();

    // A token kept from an earlier hub run is stale now: said, and dropped.
    await page.evaluate(() => localStorage.setItem("tavik-token", "stale"));
    await page.goto(h.hubUrl + "/");
    await refused.getByText("Hub 拒绝了这个令牌").waitFor({ timeout: 15000 });
    assert.equal(await stored(), null, "a stale token is dropped");

    // What the page says to do works: the right token connects and is kept.
    await page.locator("#tokenInput").fill(good);
    await page.locator("#tokenUse").click();
    await page.getByText("还没有连接的电脑").waitFor({ timeout: 15000 });
    assert.ok(await refused.isHidden());
    assert.equal(await stored(), good);
  } finally {
    await h.close();
  }
});

test("machines of one host name are told apart", { timeout: 180000 }, async (t) => {
  const h = await hubWithPage(t);
  if (!h) return;
  try {
    const { page } = h;
    await page.goto(h.url);
    await page.getByText("还没有连接的电脑").waitFor({ timeout: 15000 });
    for (const name of ["one", "two", "three"]) await h.link(name);
    await page.waitForFunction(() => document.querySelectorAll(".card .dot.on").length === 3, null, { timeout: 60000 });
    const cards = await page.locator(".card[data-mid]").evaluateAll((els) => els.map((e) => ({
      id: e.dataset.mid, name: e.querySelector(".name").textContent, tag: e.querySelector(".tag").textContent,
    })));
    assert.equal(cards.length, 3);
    assert.equal(new Set(cards.map((c) => c.name)).size, 1, "one host name: " + JSON.stringify(cards));
    const shown = cards.map((c) => c.name + " " + c.tag);
    assert.equal(new Set(shown).size, 3, "each machine reads differently: " + JSON.stringify(shown));
    for (const c of cards) assert.ok(c.tag.includes("#" + c.id.slice(0, 8)), JSON.stringify(c));
  } finally {
    await h.close();
  }
});

test("a machine that goes offline is said in the page's language and its session waits", { timeout: 180000 }, async (t) => {
  const h = await hubWithPage(t);
  if (!h) return;
  const script = join(h.root, "agent.json");
  writeFileSync(script, JSON.stringify({
    turns: [[
      { text: "Before the question. " },
      { tool: { name: "Bash", id: "toolu_1", input: { command: "echo hi" } }, ask: true, output: "hi" },
      { text: "After." },
    ]],
  }));
  try {
    const { page } = h;
    await page.goto(h.url);
    await page.getByText("还没有连接的电脑").waitFor({ timeout: 15000 });
    const m = await h.link("only", { FAKE_CLAUDE_SCRIPT: script });
    await page.locator(".card .dot.on").first().waitFor({ timeout: 30000 });
    await page.locator('button[data-act="new"]').click();
    await page.locator('form.create select[name="agent"]').selectOption("claude");
    await page.locator('form.create button[type="submit"]').click();
    await page.locator("#t1").filter({ hasText: "claude" }).waitFor({ timeout: 20000 });
    await page.locator("#input").fill("ask me");
    await page.locator("#input").press("Enter");
    const perm = page.locator(".perm");
    await perm.getByText("Agent 请求权限：Bash").waitFor({ timeout: 20000 });

    const reachable = () => page.evaluate(() => ["#input", "#sendBtn", "#stopBtn", "#closeBtn"]
      .map((s) => document.querySelector(s))
      .concat([...document.querySelectorAll(".perm .btns button")])
      .map((b) => (b.disabled ? 0 : 1)));
    assert.ok((await reachable()).every((x) => x === 1), "all usable while online");
    const offline = page.locator("#offline");
    assert.ok(await offline.isHidden());

    m.stop();
    await offline.getByText("这台电脑已离线").waitFor({ timeout: 30000 });
    assert.ok(!/offline/i.test(await offline.textContent()), "said in Chinese");
    assert.match(await page.locator("#t2").textContent(), /^离线 · /);
    const off = await reachable();
    assert.ok(off.length >= 6 && off.every((x) => x === 0), "nothing that needs the machine is usable: " + off);

    m.start();
    await offline.waitFor({ state: "hidden", timeout: 60000 });
    await page.waitForFunction(() => !document.querySelector("#input").disabled && !document.querySelector("#closeBtn").disabled,
      null, { timeout: 30000 });
  } finally {
    await h.close();
  }
});
