// A session whose machine goes offline: said in the page's language where the
// person looks; what needs the machine waits until it is back.
import { test } from "node:test";
import assert from "node:assert/strict";
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { hubWithPage, startSession } from "./support.mjs";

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
    await startSession(page, "ask me");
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
