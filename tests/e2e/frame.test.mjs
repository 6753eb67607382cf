// The page's frame in headless Chromium against astel-testhost: the title bar's window commands, the
// theme button, the keyboard shortcuts and their help, and the empty state of a new user.
import assert from "node:assert/strict";
import { beforeEach, describe, test } from "node:test";
import { animationFrames, hostAndBrowserForFile, noteSentInPage } from "./host.mjs";
import { waitFor } from "./message_list.mjs";

const peers = hostAndBrowserForFile();

let page, notes;

// A fresh page for each test; every command the page sends is noted in the page as it is sent, so a
// count read after a click or a key press already holds what its handler sent.
beforeEach(async () => {
  await page?.close();
  page = await peers.chrome.context.newPage();
  notes = await noteSentInPage(page);
  await page.goto(peers.host.pageUrl);
  await page.waitForSelector("[data-testid=sidebar]");
});

const count = async (name) => (await notes()).filter((c) => c.cmd === name).length;
// What a press or a media change did is on screen once the page has drawn its next frames.
const settle = () => animationFrames(page);

describe("a new user", () => {
  test("sees the empty state, not a list that loads for ever", async () => {
    await page.waitForSelector("[data-testid=list-empty]");
    await page.waitForFunction(() => !document.body.textContent.includes("Загрузка писем…"));
    assert.match(await page.textContent("[data-testid=list-empty]"), /Нет аккаунтов/);
    assert.match(await page.textContent("[data-testid=sidebar]"), /Нет аккаунтов/);
    assert.equal(await page.textContent("[data-testid=sidebar-footer]"), "?Нет аккаунта");
    // No account: the refresh has nothing to do.
    assert.equal(await page.isDisabled("[data-testid=refresh]"), true);
  });
});

describe("title bar", () => {
  test("a press on the bar drags, a double click maximises, the buttons keep their presses", async () => {
    const bar = page.locator("[data-testid=titlebar]");
    const box = await bar.boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.down();
    await page.mouse.up();
    assert.equal(await count("win_start_drag"), 1);
    await page.mouse.dblclick(box.x + box.width / 2, box.y + box.height / 2);
    assert.equal(await count("win_toggle_maximize"), 1);

    const before = await count("win_start_drag");
    for (const [id, cmd] of [["minimize", "win_minimize"], ["maximize", "win_toggle_maximize"], ["close", "win_close"]]) {
      const n = await count(cmd);
      await page.click(`[data-testid=${id}]`);
      assert.equal(await count(cmd), n + 1, cmd);
    }
    await page.dblclick("[data-testid=minimize]");
    assert.equal(await count("win_start_drag"), before, "a button press reached the bar");
    // Every window command answered: a failure's toast would be on screen by now.
    await waitFor(async () => (await notes()).every((c) => c.answered), "the window commands' answers");
    // Window commands that fail answer a text; the page shows nothing for it.
    assert.equal(await page.locator("[data-testid=toast]").filter({ hasText: "win_" }).count(), 0);
  });

  test("Настройки opens the settings dialog", async () => {
    await page.click("[data-testid=settings]");
    await page.waitForSelector('[role=dialog][aria-label="Настройки"]');
  });
});

describe("theme", () => {
  test("the button cycles light, dark, system and writes local storage only", async () => {
    const button = page.locator("[data-testid=theme-button]");
    assert.equal(await button.getAttribute("title"), "Системная тема");
    const seen = [];
    for (let i = 0; i < 3; i++) {
      await button.click();
      seen.push({
        title: await button.getAttribute("title"),
        stored: await page.evaluate(() => localStorage.getItem("astel-theme")),
        dark: await page.evaluate(() => document.documentElement.classList.contains("dark")),
      });
    }
    await page.emulateMedia({ colorScheme: "light" });
    assert.deepEqual(seen.slice(0, 2), [
      { title: "Светлая тема", stored: "light", dark: false },
      { title: "Тёмная тема", stored: "dark", dark: true },
    ]);
    assert.equal(seen[2].title, "Системная тема");
    assert.equal(seen[2].stored, "system");
    assert.equal(await count("settings_set"), 0);
  });

  test("system follows the desktop's preference while it is the theme, and a stored theme applies at start", async () => {
    await page.emulateMedia({ colorScheme: "dark" });
    await page.waitForFunction(() => document.documentElement.classList.contains("dark"));
    await page.emulateMedia({ colorScheme: "light" });
    await page.waitForFunction(() => !document.documentElement.classList.contains("dark"));
    await page.evaluate(() => localStorage.setItem("astel-theme", "dark"));
    await page.reload();
    await page.waitForSelector("[data-testid=sidebar]");
    assert.equal(await page.evaluate(() => document.documentElement.classList.contains("dark")), true);
    await page.emulateMedia({ colorScheme: "light" });
    await settle();
    assert.equal(await page.evaluate(() => document.documentElement.classList.contains("dark")), true);
    await page.evaluate(() => localStorage.removeItem("astel-theme"));
  });
});

// A key press as a Russian layout sends it: the character differs, the physical key does not.
const pressRu = (key, code, extra = {}) =>
  page.evaluate(
    ([key, code, extra]) => document.activeElement.dispatchEvent(new KeyboardEvent("keydown", { key, code, bubbles: true, cancelable: true, ...extra })),
    [key, code, extra],
  );

describe("shortcuts", () => {
  test("c opens the composer, also on a Russian layout; ? toggles the help and Escape closes it", async () => {
    await pressRu("с", "KeyC");
    await page.waitForSelector("[data-testid=composer]");
    assert.match(await page.textContent("[data-testid=composer]"), /Новое письмо/);
    // With the composer open, letters do nothing, "?" still opens the help.
    await page.click("[data-testid=composer] [aria-label=Закрыть]");
    await page.keyboard.press("?");
    await page.waitForSelector("[data-testid=shortcut-help]");
    const help = await page.textContent("[data-testid=shortcut-help]");
    for (const t of ["Горячие клавиши", "Навигация", "Следующее письмо", "Действия", "Архивировать", "Прочее", "Показать эту справку"])
      assert.ok(help.includes(t), t);
    await page.keyboard.press("Escape");
    await page.waitForSelector("[data-testid=shortcut-help]", { state: "detached" });
  });

  test("with a dialog or the composer open, or in a text field, the letters do nothing", async () => {
    await page.click("[data-testid=settings]");
    await page.waitForSelector("[role=dialog]");
    await pressRu("c", "KeyC");
    await settle();
    assert.equal(await page.locator("[data-testid=composer]").count(), 0);
    await page.keyboard.press("Escape");
    await page.waitForSelector("[role=dialog]", { state: "detached" });

    await page.keyboard.press("c");
    await page.waitForSelector("[data-testid=composer]");
    // The composer puts the cursor into To; outside a text field "?" is the help.
    await page.click("[data-testid=composer-title]");
    await page.keyboard.press("?");
    await page.waitForSelector("[data-testid=shortcut-help]");
    await page.keyboard.press("Escape");

    // "?" typed into a text field is text, not the help.
    await page.evaluate(() => {
      const i = document.createElement("input");
      i.id = "probe";
      document.body.appendChild(i);
    });
    await page.focus("#probe");
    await page.keyboard.press("?");
    await settle();
    assert.equal(await page.locator("[data-testid=shortcut-help]").count(), 0);
    assert.equal(await page.inputValue("#probe"), "?");
  });

  test("a press with Ctrl, Alt or Meta is no shortcut", async () => {
    for (const mod of [{ ctrlKey: true }, { altKey: true }, { metaKey: true }]) await pressRu("c", "KeyC", mod);
    await settle();
    assert.equal(await page.locator("[data-testid=composer]").count(), 0);
  });
});
