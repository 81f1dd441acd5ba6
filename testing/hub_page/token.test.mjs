// The page opened with a wrong or stale token: refused said on the page, in
// its language, with what to do; the bad token never kept.
import { test } from "node:test";
import assert from "node:assert/strict";
import { hubWithPage } from "./support.mjs";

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
