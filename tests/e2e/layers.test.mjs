// What floats over the panes, in headless Chromium against astel-testhost with the sample mailbox: the
// amber bar of a message waiting for its next try stays for hours, so the row menu opened next to it
// and the dialogs stand above it, and every item of the menu takes its click.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { ok, openFakePage } from "./fake_page.mjs";
import { hostAndBrowserForFile } from "./host.mjs";
import { rightClickRowAbove, waitFor } from "./message_list.mjs";

const peers = hostAndBrowserForFile();

const SIZES = [
  [1200, 800],
  [800, 600],
];
// The row menu's actions, answered as the back end answers them when they succeed.
const ACTIONS = new Set(["messages_set_flags", "messages_snooze", "messages_move", "messages_delete"]);

// A page at the size with the amber bar up, as the outbox worker reports a message put off.
async function pageWithBar([width, height]) {
  const opened = await openFakePage(peers.chrome, peers.host, { answer: (cmd) => (ACTIONS.has(cmd) ? ok(null) : undefined) });
  await opened.page.setViewportSize({ width, height });
  await opened.page.waitForSelector("[data-testid=message-row]");
  const retryAt = Math.floor(Date.now() / 1000) + 3600;
  await peers.host.control("/__astel/test/send_event", { kind: "outbox_queued", id: 7, error: "Connection error: Connection refused (os error 111)", retryAt });
  await opened.page.waitForSelector("[data-testid=send-result][data-status=queued]");
  return opened;
}

const bar = (page) => page.locator("[data-testid=send-result]").boundingBox();
const meet = (a, b) => a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;

// The row menu opened with a right click on the lowest row above the bar, so that it opens over it.
async function menuOverBar(page) {
  const b = await bar(page);
  await rightClickRowAbove(page, b.y);
  const menu = page.locator("[data-testid=row-menu]");
  await menu.waitFor();
  assert.ok(meet(await menu.boundingBox(), b), "the menu does not reach the bar: the case shows nothing");
  return menu;
}

// Which element the pointer meets at the middle of each item: the item itself, or what lies over it.
const topmostAtItems = (menu) =>
  menu.evaluate((m) =>
    [...m.querySelectorAll("[role=menuitem]")].map((item) => {
      const r = item.getBoundingClientRect();
      const hit = document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2);
      // The label without its hint (a snooze's time, which moves on between pages).
      return [item.querySelector("span").textContent, hit?.closest("[role=menuitem]") === item ? "item" : (hit?.closest("[data-testid]")?.dataset.testid ?? hit?.tagName)];
    }),
  );

describe("the bar of a message waiting to be sent", () => {
  for (const size of SIZES) {
    test(`stands under the row menu opened next to it, every item of which takes its click, at ${size.join("x")}`, async () => {
      const { page } = await pageWithBar(size);
      const hits = await topmostAtItems(await menuOverBar(page));
      assert.deepEqual(hits.filter(([, on]) => on !== "item"), [], "items under something else");
      await page.close();
      // Each item clicked as the user clicks it, on a fresh page, since most of them take the row away.
      for (const [label] of hits) {
        const { page, calls } = await pageWithBar(size);
        const menu = await menuOverBar(page);
        const actions = () => calls.filter((c) => ACTIONS.has(c.cmd)).length;
        await menu.locator("[role=menuitem]", { hasText: label }).click();
        await menu.waitFor({ state: "detached" });
        await waitFor(() => actions() > 0, `the command of «${label}»`);
        await page.close();
      }
    });

    test(`stands under the settings, the contacts and the composer at ${size.join("x")}`, async () => {
      // A dialog's backdrop covers the whole page; the composer only its own box.
      for (const [open, opened, whole] of [
        ["settings", "[role=dialog]", true],
        ["contacts", "[role=dialog]", true],
        ["compose", "[data-testid=composer]", false],
      ]) {
        const { page } = await pageWithBar(size);
        await page.click(`[data-testid=${open}]`);
        await page.locator(opened).waitFor();
        const cover = whole ? { x: 0, y: 0, width: size[0], height: size[1] } : await page.locator(opened).boundingBox();
        const b = await bar(page);
        assert.ok(meet(cover, b), `${open}: what opened does not reach the bar: the case shows nothing`);
        // A grid of points over the bar where what opened lies: none of them reaches the bar.
        const reached = await page.evaluate(
          ([b, c]) => {
            const out = [];
            for (let i = 1; i < 8; i++)
              for (let j = 1; j < 4; j++) {
                const x = b.x + (b.width * i) / 8, y = b.y + (b.height * j) / 4;
                if (x < c.x || x > c.x + c.width || y < c.y || y > c.y + c.height) continue;
                const hit = document.elementFromPoint(x, y);
                if (hit?.closest("[data-testid=send-result]")) out.push([i, j]);
              }
            return out;
          },
          [b, cover],
        );
        assert.deepEqual(reached, [], `${open}: the bar shows through what the user opened`);
        await page.close();
      }
    });
  }
});
