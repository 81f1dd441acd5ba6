// Three machines of one host: each card reads differently.
import { test } from "node:test";
import assert from "node:assert/strict";
import { hubWithPage } from "./support.mjs";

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
