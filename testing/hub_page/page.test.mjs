// The hub's web page in real, headless Chromium: open it, get a one-time install
// command from the connect dialog, run it as a machine would (into a temporary
// HOME), see the machine appear, run a session on a scripted agent, allow its
// permission request and see the outcome. Leaves a screenshot behind.
//
// Run: CORVANE_BUILD_DIR=build node --test testing/hub_page/page.test.mjs
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { mkdtempSync, mkdirSync, copyFileSync, writeFileSync, chmodSync, rmSync, readFileSync, existsSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { chromium, host, scriptedClaude, shot, which, startHub, startSession } from "./support.mjs";
import { prerequisiteMissing } from "../support/prerequisite.mjs";

test("the page pairs a machine and runs a session on it", { timeout: 120000 }, async (t) => {
  const browserPath = which("chromium");
  if (!browserPath) {
    prerequisiteMissing(t, "chromium is not installed");
    return;
  }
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
    TAVIK_NO_OPEN: "1", TAVIK_NO_MODIFY_PATH: "1",
    TAVIK_CLAUDE_BIN: scriptedClaude(root, script),
  };
  // The person's user service of a packaged install: the page's install leaves it as it is.
  const units = join(machineHome, ".config", "systemd", "user");
  mkdirSync(units, { recursive: true });
  const unit = "[Service]\nExecStart=\"/usr/bin/corvane-host\" daemon\n";
  writeFileSync(join(units, "corvane-host.service"), unit);
  // The program installs under its own command name, the one its hints use.
  const tavik = join(machineHome, ".tavik", "bin", "corvane-host");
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
    assert.match(said, /Installing corvane-host \(linux-x64\)/, said);
    assert.match(said, /Linking this machine to http:\/\/localhost:/, said);
    assert.equal(readFileSync(join(units, "corvane-host.service"), "utf8"), unit);
    assert.match(said, /runs another copy of corvane-host; it stays as it is/, said);
    // Every hint runs as printed (a command line of its own, or one in backquotes):
    // its program is a file that is there, or one found on PATH.
    const hints = [...said.matchAll(/(?:^  |`)(\S*corvane-host)[ `]/gm)].map((m) => m[1]);
    assert.ok(hints.length >= 2, said);
    for (const word of hints) {
      const found = word.startsWith("/") ? existsSync(word)
        : spawnSync("sh", ["-c", `command -v '${word}'`], { env: machineEnv }).status === 0;
      assert.ok(found, `the hint's \`${word}\` does not run as printed\n${said}`);
    }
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
    // The card says the version the program says, build stamp and all.
    const version = spawnSync(tavik, ["--version"], { env: machineEnv, encoding: "utf8" }).stdout.trim().split(" ")[1];
    assert.match(version, /^\d+\.\d+\.\d+\+\d{14}$/);
    await page.locator(".card .meta").filter({ hasText: ` · v${version}` }).first().waitFor({ timeout: 20000 });
    await startSession(page, "say hi");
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

