// What browser tests do with the message list of a page.
import { WAIT_MS } from "./host.mjs";

// Scrolls the message list until it says it is complete and its last rows are drawn (the footer can
// come while the rows of the last page still lie below the view).
export async function scrollToEnd(page) {
  const scroller = page.locator("[data-testid=message-scroller]");
  for (let i = 0; i < 200; i++) {
    const footer = await page.locator("[data-testid=list-footer]").textContent().catch(() => "");
    const atEnd = await scroller.evaluate((el) => el.scrollTop + el.clientHeight >= el.scrollHeight - 1);
    if (footer === "Это все письма" && atEnd) return;
    await scroller.evaluate((el) => el.scrollTo(0, el.scrollHeight));
    await page.waitForTimeout(100);
  }
  throw new Error("the list never said it was complete");
}

export const rowByText = (page, text) => page.locator(`[data-testid=message-row]:has-text("${text}")`).first();

// Waits until the list's count says (found true) or no longer says (false) what a search found.
const countShowsFound = (page, found) =>
  page.waitForFunction((found) => /^Найдено /.test(document.querySelector("[data-testid=list-count]")?.textContent ?? "") === found, found);

// Types into the search field and waits for the count of what was found. A count already shown belongs
// to the search before: the field is cleared first, so the count waited for is this search's own.
export async function search(page, text) {
  if ((await page.inputValue("[data-testid=search]")) !== "") {
    await page.fill("[data-testid=search]", "");
    await countShowsFound(page, false);
  }
  await page.fill("[data-testid=search]", text);
  await countShowsFound(page, true);
}

// Polls f every 100 ms until it holds, failing after ms.
export const waitFor = async (f, what, ms = WAIT_MS) => {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (await f()) return;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`timed out waiting for ${what}`);
};

// Right-clicks the lowest row whose middle lies above the height y, near its bottom: the row menu opens
// there and reaches down as far as the window lets it.
export async function rightClickRowAbove(page, y) {
  const rows = await page.locator("[data-testid=message-row]").evaluateAll((els) => els.map((e) => e.getBoundingClientRect().toJSON()));
  const row = rows.filter((r) => r.y + r.height / 2 < y).at(-1);
  if (!row) throw new Error(`no row above ${y}`);
  await page.mouse.click(row.x + 40, Math.min(row.y + row.height - 4, y - 4), { button: "right" });
}
