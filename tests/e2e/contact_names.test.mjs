// Names in any letter case, Cyrillic ones too, in headless Chromium against astel-testhost's real back
// end: the composer's suggestions and the contacts dialog's filter find a contact by any part of its
// name, however it is typed.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { invokeInPage, startSession } from "./host.mjs";

let session;

before(async () => {
  session = await startSession();
  for (const [email, name] of [["maria.k@example.org", "Мария Кузнецова"], ["mark@example.org", "Марк Лебедев"], ["ivan@example.org", "Ivan Petrov"]]) {
    const r = await invokeInPage(session.page, "contacts_save", { email, name });
    assert.equal(r.kind, "value", JSON.stringify(r));
  }
});

after(() => session?.stop());

// What each text finds, in the suggestions (their addresses, best first) and in the dialog (its names).
const CASES = [
  { text: "Мари", found: ["maria.k@example.org"] },
  { text: "мари", found: ["maria.k@example.org"] },
  { text: "КУЗН", found: ["maria.k@example.org"] },
  { text: "мар", found: ["maria.k@example.org", "mark@example.org"] },
  { text: "PETR", found: ["ivan@example.org"] },
  { text: "Марина", found: [] },
];

// Waits until the elements hold exactly the expected addresses, in any order (the contacts tie in rank).
async function waitForAddresses(page, selector, expected, what) {
  const want = [...expected].sort();
  await page
    .waitForFunction(
      ([selector, want]) => {
        const texts = [...document.querySelectorAll(selector)].map((e) => e.textContent);
        const got = texts.map((t) => want.find((email) => t.includes(email)) ?? t).sort();
        return JSON.stringify(got) === JSON.stringify(want);
      },
      [selector, want],
    )
    .catch(async () => {
      const texts = await page.locator(selector).evaluateAll((els) => els.map((e) => e.textContent));
      assert.fail(`${what}: ${JSON.stringify(texts)} instead of ${JSON.stringify(want)}`);
    });
}

test("the composer suggests a contact by any part of its name in any letter case", async () => {
  const { page } = session;
  await page.click("[data-testid=compose]");
  const to = page.locator("[data-testid=composer-to]");
  for (const c of CASES) {
    const answered = page.waitForResponse((r) => r.url().endsWith("/__astel/invoke") && JSON.parse(r.request().postData()).args?.query === c.text);
    await to.fill(c.text);
    await answered;
    await waitForAddresses(page, "[data-testid=suggestion]", c.found, `suggestions for ${c.text}`);
  }
  await page.click("[data-testid=composer] [aria-label=Закрыть]");
});

test("the contacts dialog's filter keeps the same contacts", async () => {
  const { page } = session;
  await page.click("[data-testid=contacts]");
  await page.waitForSelector("[data-testid=contact]");
  for (const c of CASES) {
    await page.fill("[data-testid=contacts-filter]", c.text);
    await waitForAddresses(page, "[data-testid=contact]", c.found, `the filter ${c.text}`);
  }
});
