// The main screen's layout in the narrow window (800x600), in headless Chromium against astel-testhost
// with the sample mailbox: a row without a snippet keeps no empty line, the hover buttons never lie over
// a row's text, the list's title is not cut, the reader's date keeps clear of its reply button, the
// reader has room, nothing floats over it, the row menu keeps one line an item and marks its row,
// keyboard focus on the list shows, and the link strip goes with the pointer.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { openFakePage, settle } from "./fake_page.mjs";
import { hostAndBrowserForFile } from "./host.mjs";
import { SAMPLE_ACCOUNTS, sampleAnswer } from "./sample_mailbox.mjs";

const peers = hostAndBrowserForFile();

// Message 2 of the sample has no snippet yet, as a message whose body was never fetched.
const NO_SNIPPET = 2;
const WITH_SNIPPET = 3;
const answer = (cmd, args) => {
  if (cmd !== "messages_list") return undefined;
  const a = sampleAnswer(cmd, args, { accounts: SAMPLE_ACCOUNTS.slice(0, 1) });
  for (const m of a.value) if (m.id === NO_SNIPPET) m.snippet = null;
  return a;
};

async function narrowPage(settings = {}) {
  const { page } = await openFakePage(peers.chrome, peers.host, { settings, answer });
  await page.setViewportSize({ width: 800, height: 600 });
  await page.waitForSelector("[data-testid=message-row]");
  await settle(page);
  return page;
}
const row = (page, id) => page.locator(`[data-testid=message-row][data-message-id="${id}"]`);
const height = async (page, id) => (await row(page, id).boundingBox()).height;
// A click that opens the row: on its left end, at the sender's initials. The pointer's arrival draws the
// hover buttons, and in the narrow window they cover the row's middle: a click there archives the
// message whenever they are drawn before the press.
const clickRow = (page, id) => row(page, id).click({ position: { x: 24, y: 24 } });

// Every element of the row that holds text directly, and whether its box meets the hover buttons'.
const textUnderButtons = (page, id) =>
  page.evaluate((id) => {
    const r = document.querySelector(`[data-testid=message-row][data-message-id="${id}"]`);
    const bar = r.querySelector("[data-testid=row-archive]").parentElement.getBoundingClientRect();
    const hits = [];
    for (const el of r.querySelectorAll("*")) {
      if (el.closest("button") || ![...el.childNodes].some((n) => n.nodeType === 3 && n.textContent.trim())) continue;
      const b = el.getBoundingClientRect();
      if (b.right > bar.left && b.left < bar.right && b.bottom > bar.top && b.top < bar.bottom) hits.push(el.textContent);
    }
    return hits;
  }, id);

describe("the narrow window", () => {
  test("a row without a snippet is one line shorter in the comfortable list, and as tall in the compact one", async (t) => {
    for (const [density, shorter] of [["comfortable", true], ["compact", false]]) {
      const page = await narrowPage({ messageListDensity: density });
      t.diagnostic(density);
      const [bare, full] = [await height(page, NO_SNIPPET), await height(page, WITH_SNIPPET)];
      assert.equal(full - bare > 12, shorter, `${density}: ${bare} against ${full}`);
      await page.close();
    }
  });

  test("under the pointer no text of the row lies under its buttons", async () => {
    for (const density of ["comfortable", "compact"]) {
      const page = await narrowPage({ messageListDensity: density });
      for (const id of [NO_SNIPPET, WITH_SNIPPET]) {
        await row(page, id).hover();
        await page.waitForSelector(`[data-testid=message-row][data-message-id="${id}"] [data-testid=row-archive]`);
        assert.deepEqual(await textUnderButtons(page, id), [], `${density}, message ${id}`);
      }
      await page.close();
    }
  });

  test("the list's title is not cut, in a folder and in search results", async () => {
    const page = await narrowPage();
    const cut = () => page.$eval("[data-testid=list-title]", (e) => e.scrollWidth > e.clientWidth);
    assert.equal(await cut(), false);
    await page.fill("[data-testid=search]", "встреча");
    await page.waitForSelector("[data-testid=search-server]");
    assert.equal(await page.textContent("[data-testid=list-title]"), "Результаты поиска");
    assert.equal(await cut(), false);
    await page.close();
  });

  test("the reader's date ends before its reply button", async () => {
    const page = await narrowPage();
    await clickRow(page, WITH_SNIPPET);
    await page.waitForSelector("[data-testid=reader-date]");
    const date = await page.locator("[data-testid=reader-date]").boundingBox();
    const reply = await page.locator("[data-testid=reader-header-reply]").boundingBox();
    assert.ok(date.x + date.width <= reply.x, `${date.x + date.width} > ${reply.x}`);
    await page.close();
  });

  test("the reader gets the room, and nothing floats over it: the theme button is in the title bar", async () => {
    const page = await narrowPage();
    await clickRow(page, WITH_SNIPPET);
    await page.waitForSelector("[data-testid=reader-date]");
    const reader = await page.locator("[data-testid=reader]").boundingBox();
    assert.ok(reader.width >= 350, `the reader is ${reader.width} px wide`);
    assert.equal(await page.locator("[data-testid=titlebar] [data-testid=theme-button]").count(), 1);
    // Its bottom right corner, where the floating button was, shows the reader itself.
    const atCorner = await page.evaluate(([x, y]) => !!document.elementFromPoint(x, y)?.closest("[data-testid=reader]"), [reader.x + reader.width - 20, reader.y + reader.height - 20]);
    assert.equal(atCorner, true);
    await page.close();
  });

  test("the row menu keeps each item on one line and marks the row it acts on", async () => {
    const page = await narrowPage();
    await row(page, WITH_SNIPPET).click({ button: "right" });
    await page.waitForSelector("[data-testid=row-menu]");
    const heights = await page.$$eval("[data-testid=row-menu] [role=menuitem]", (items) => items.map((i) => [i.textContent, i.querySelector("span").getBoundingClientRect().height]));
    assert.ok(heights.some(([t]) => t.startsWith("Отметить")), JSON.stringify(heights));
    for (const [label, h] of heights) assert.ok(h < 22, `${label} wraps (${h} px)`);
    assert.deepEqual(await page.$$eval("[data-testid=message-row][data-menu-open]", (rows) => rows.map((r) => r.dataset.messageId)), [String(WITH_SNIPPET)]);
    await page.keyboard.press("Escape");
    await page.waitForSelector("[data-testid=row-menu]", { state: "detached" });
    assert.equal(await page.locator("[data-testid=message-row][data-menu-open]").count(), 0);
    await page.close();
  });

  test("Tab into the list draws a focus mark over it", async () => {
    const page = await narrowPage();
    const mark = page.locator("[data-testid=list-focus-mark]");
    assert.equal(await mark.isVisible(), false);
    await page.focus("[data-testid=list-refresh]");
    await page.keyboard.press("Tab");
    assert.equal(await page.evaluate(() => document.activeElement?.dataset.testid), "message-scroller");
    assert.equal(await mark.isVisible(), true);
    // Over the whole pane, inside its right border.
    const [box, list] = [await mark.boundingBox(), await page.locator("[data-testid=message-list]").boundingBox()];
    assert.deepEqual([box.x, box.y, box.height], [list.x, list.y, list.height]);
    assert.ok(list.width - box.width <= 1, `${box.width} of ${list.width}`);
    // A click on a row is no keyboard focus: no mark.
    await clickRow(page, WITH_SNIPPET);
    assert.equal(await mark.isVisible(), false);
    await page.close();
  });

  test("the link strip goes when the pointer leaves the link, also straight out of the frame", async () => {
    const page = await narrowPage();
    await clickRow(page, 1);
    const frame = page.frameLocator("[data-testid=message-frame]");
    const link = frame.locator("a", { hasText: "в общей папке" });
    const strip = page.locator("[data-testid=link-hover]");
    for (const away of ["text", "out of the frame"]) {
      await link.hover();
      await strip.waitFor();
      assert.equal(await strip.textContent(), "https://docs.example.ru/reports/q4");
      if (away === "text") await frame.locator("li").first().hover();
      else {
        const box = await link.boundingBox();
        // One jump from the link to the list, with no step inside the frame between.
        await page.mouse.move(box.x + 2, box.y + 2);
        await page.mouse.move(120, 300);
      }
      await strip.waitFor({ state: "detached" });
    }
    await page.close();
  });
});
