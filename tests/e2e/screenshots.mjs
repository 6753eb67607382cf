// Writes screenshots of the main screen's states to <build>/screenshots, at 1200x800 and 800x600, in
// headless Chromium against astel-testhost. The page talks to the real back end; for the states with
// accounts the account, folder and message lists are answered from the sample mailbox below, so the
// pictures do not depend on a mail server.
// Usage: node tests/e2e/screenshots.mjs   (ASTEL_BUILD_DIR selects the build folder, ASTEL_SHOTS the states)
import { mkdirSync } from "node:fs";
import { join, resolve } from "node:path";
import { startBrowser, startHost } from "./host.mjs";
import { rightClickRowAbove } from "./message_list.mjs";
import { SAMPLE_ACCOUNTS, sampleAnswer } from "./sample_mailbox.mjs";

const root = resolve(new URL("../..", import.meta.url).pathname);
const buildDir = process.env.ASTEL_BUILD_DIR ? resolve(process.env.ASTEL_BUILD_DIR) : join(root, "build");
const outDir = join(buildDir, "screenshots");
mkdirSync(outDir, { recursive: true });

const SIZES = [
  [1200, 800],
  [800, 600],
];

// name, accounts shown, settings overrides, theme, what to do once the page is up
const STATES = [
  { name: "no-account", accounts: 0 },
  { name: "one-account-syncing", accounts: 1, syncForever: true },
  { name: "several-accounts", accounts: 3, select: 2 },
  { name: "unified-view", accounts: 3, settings: { unifiedInbox: true } },
  { name: "dark", accounts: 3, theme: "dark", select: 1 },
  { name: "dark-no-account", accounts: 0, theme: "dark" },
  { name: "reader-html", accounts: 2, select: 0 },
  { name: "reader-attachments", accounts: 1, pick: "Выписка по счёту" },
  { name: "dark-reader-html", accounts: 2, theme: "dark", select: 0 },
  { name: "dark-reader-attachments", accounts: 1, theme: "dark", pick: "Выписка по счёту" },
  { name: "thread-expanded", accounts: 1, select: 0, expand: true },
  { name: "row-hover-and-menu", accounts: 1, menu: 2 },
  { name: "dark-row-menu", accounts: 1, theme: "dark", menu: 2 },
  { name: "search", accounts: 1, search: "встреча" },
  { name: "search-nothing", accounts: 1, search: "абракадабра" },
  { name: "search-refused", accounts: 1, search: "отчёт ".repeat(21).trim() },
  { name: "search-refused-dark", accounts: 1, theme: "dark", search: "отчёт ".repeat(21).trim() },
  { name: "compact", accounts: 2, settings: { messageListDensity: "compact" }, select: 1 },
  { name: "reader-wide-html", accounts: 1, pick: "Встреча в четверг", answer: (cmd, args) => (cmd === "messages_get_body" && args.messageId === 3 ? WIDE_BODY : undefined) },
  { name: "dark-reader-wide-html", accounts: 1, theme: "dark", pick: "Встреча в четверг", answer: (cmd, args) => (cmd === "messages_get_body" && args.messageId === 3 ? WIDE_BODY : undefined) },
  { name: "reader-attachments-failed", accounts: 1, pick: "Выписка по счёту", fail: "messages_attachments_list" },
  { name: "dark-reader-attachments-failed", accounts: 1, theme: "dark", pick: "Выписка по счёту", fail: "messages_attachments_list" },
  { name: "thread-hover", accounts: 1, hover: 0 },
];

// The composer and the dialogs, in both themes.
const typeTo = async (page) => {
  await page.click("[data-testid=compose]");
  await page.fill("[data-testid=composer-subject]", "Встреча в четверг");
  await page.click("[data-testid=editor]");
  await page.keyboard.type("Привет! Давай обсудим план на квартал.");
  await page.click("[data-testid=composer-to]");
  await page.keyboard.type("мар");
  await page.waitForSelector("[data-testid=suggestion]");
};
const warn = async (page) => {
  await page.click("[data-testid=compose]");
  await page.fill("[data-testid=composer-to]", "igor@example.ru");
  await page.click("[data-testid=editor]");
  await page.keyboard.type("Прикрепляю отчёт.");
  await page.click("[data-testid=composer-signature]");
  await page.click("[data-testid=composer-send]");
  await page.waitForSelector("[data-testid=composer-warnings]");
};
const addAccount = async (page) => {
  await page.click("[data-testid=add-account]");
  await page.fill("[data-testid=account-email]", "anna@gmail.com");
  await page.click("[data-testid=advanced-toggle]");
};
const addAccountManual = async (page) => {
  await page.click("[data-testid=add-account]");
  await page.fill("[data-testid=account-email]", "anna@example.org");
  await page.fill("[data-testid=account-password]", "secret");
  await page.click("[data-testid=add-account-submit]");
  await page.waitForSelector("[data-testid=advanced]");
};
const removeAccount = async (page) => {
  await page.click("[data-testid=account]", { button: "right" });
  await page.click("text=Удалить аккаунт");
  await page.waitForSelector("[data-testid=confirm]");
};
const listFocus = async (page) => {
  await page.focus("[data-testid=list-refresh]");
  await page.keyboard.press("Tab");
};
// A login the server refused, as the back end answers the check before adding.
const refusedLogin = {
  imapOk: false, smtpOk: false, smtpError: "Не указан SMTP-сервер",
  imapError: "Ошибка аутентификации: проверьте логин и пароль (для Яндекс/Gmail — пароль приложения)",
};
const addRefused = async (page) => {
  await page.click("[data-testid=add-account]");
  await page.fill("[data-testid=account-email]", "anna@example.org");
  await page.fill("[data-testid=account-password]", "неверный");
  await page.click("[data-testid=advanced-toggle]");
  await page.fill("[data-testid=imap-host]", "imap.example.org");
  await page.fill("[data-testid=smtp-host]", "smtp.example.org");
  await page.click("[data-testid=add-account-submit]");
  await page.waitForSelector("[data-testid=test-line]");
};
// A message put off for its next try, as the outbox worker reports it (the next try at 14:30 local time).
const queuedBar = async (page) => {
  const retryAt = await page.evaluate(() => { const d = new Date(); d.setHours(14, 30, 0, 0); return d.getTime() / 1000; });
  await host.control("/__astel/test/send_event", { kind: "outbox_queued", id: 7, error: "Connection error: Connection refused (os error 111)", retryAt });
  await page.waitForSelector("[data-testid=send-result][data-status=queued]");
};
// The same bar with the row menu opened next to it, over it.
const queuedBarAndMenu = async (page) => {
  await queuedBar(page);
  const bar = await page.locator("[data-testid=send-result]").boundingBox();
  await rightClickRowAbove(page, bar.y);
  await page.waitForSelector("[data-testid=row-menu]");
};
// The same bar with the composer opened over it.
const queuedBarAndComposer = async (page) => {
  await queuedBar(page);
  await typeTo(page);
};
// A server whose certificate the program does not trust, as the back end answers the check before adding.
const untrustedServer = { ...refusedLogin, imapError: "Ошибка защищённого соединения (TLS)" };
const WIDE_BODY = {
  messageId: 3, textPlain: "",
  htmlSanitized:
    '<table width="640" style="width:640px;background:#f4f1ea"><tr><td style="padding:24px">' +
    '<h1 style="margin:0 0 12px;font-size:26px">Лучшее за неделю</h1>' +
    "<p>Десять статей, которые стоит прочитать на выходных: от устройства почтовых протоколов до вёрстки писем, " +
    "которые одинаково выглядят в любом клиенте.</p></td></tr></table>",
};
// A delete the server refused for good, told by the back end's own sender as the queue worker tells
// it: the sample inbox's UIDVALIDITY moved on from 1 before the delete reached it.
const changeRefused = async (page) => {
  const event = {
    kind: "ops_failed", accountId: 1, messageId: null, opKind: "delete",
    error: "UIDVALIDITY папки «INBOX» изменился (1 → 2): UID 7 адресует другое письмо, операция отменена",
  };
  // The page's event stream opens a moment after the page: send until the toast shows.
  for (let i = 0; i < 20 && (await page.locator("[data-testid=toast]").count()) === 0; i++) {
    await host.control("/__astel/test/send_event", event);
    await page.waitForTimeout(250);
  }
};
const OVERLAYS = [
  { name: "toast-change-refused", accounts: 1, open: changeRefused },
  { name: "dialog-add-account-manual", accounts: 3, open: addAccountManual },
  { name: "confirm-remove-account", accounts: 3, open: removeAccount },
  { name: "list-keyboard-focus", accounts: 1, select: 1, open: listFocus },
  { name: "composer", accounts: 3, open: typeTo },
  { name: "composer-warnings", accounts: 3, open: warn },
  { name: "send-queued", accounts: 3, open: queuedBar },
  { name: "send-queued-row-menu", accounts: 3, open: queuedBarAndMenu },
  { name: "send-queued-composer", accounts: 3, open: queuedBarAndComposer },
  { name: "dialog-add-account", accounts: 3, open: addAccount },
  { name: "dialog-add-account-refused", accounts: 3, open: addRefused, answer: (cmd) => (cmd === "accounts_test_connection" ? refusedLogin : undefined) },
  { name: "dialog-add-account-untrusted", accounts: 3, open: addRefused, answer: (cmd) => (cmd === "accounts_test_connection" ? untrustedServer : undefined) },
  { name: "dialog-account-settings", accounts: 3, open: (p) => p.click("[data-testid=account]", { button: "right" }).then(() => p.click("text=Настройки ящика")) },
  { name: "dialog-settings", accounts: 3, open: (p) => p.click("[data-testid=settings]") },
  { name: "dialog-rules", accounts: 3, open: (p) => p.click("[data-testid=settings]").then(() => p.click("[data-testid=settings-row]:has-text('Правила фильтрации входящих') button")) },
  { name: "dialog-contacts", accounts: 3, open: (p) => p.click("[data-testid=contacts]") },
  { name: "dialog-about", accounts: 3, open: (p) => p.click("[data-testid=settings]").then(() => p.click("[data-testid=settings-row]:has-text('О программе и обновления') button")) },
];
for (const o of OVERLAYS) {
  STATES.push({ ...o, name: o.name, theme: "light" });
  STATES.push({ ...o, name: `${o.name}-dark`, theme: "dark" });
}

const host = await startHost();
const chrome = await startBrowser();
try {
  // ASTEL_SHOTS: a comma-separated list of the state names to take, when not all of them.
  const only = process.env.ASTEL_SHOTS ? new Set(process.env.ASTEL_SHOTS.split(",")) : null;
  for (const state of STATES.filter((x) => !only || only.has(x.name))) {
    for (const [w, h] of SIZES) {
      const page = await chrome.context.newPage();
      const held = [];
      await page.setViewportSize({ width: w, height: h });
      if (state.accounts > 0) {
        await page.route("**/__astel/invoke", async (route) => {
          const { cmd, args } = JSON.parse(route.request().postData() ?? "{}");
          const own = state.answer?.(cmd, args);
          const answer =
            cmd === state.fail
              ? { ok: false, value: { code: "IMAP_ERROR", message: "Ошибка соединения с почтовым сервером" } }
              : own !== undefined
                ? { ok: true, value: own }
                : sampleAnswer(cmd, args, { ...state, accounts: SAMPLE_ACCOUNTS.slice(0, state.accounts) });
          if (answer === undefined) return route.continue();
          if (answer === "never") return void held.push(route); // a synchronisation that is still running
          await route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(answer) });
        });
      }
      await page.addInitScript((theme) => localStorage.setItem("astel-theme", theme), state.theme ?? "light");
      await page.goto(host.pageUrl);
      await page.waitForSelector("[data-testid=sidebar]");
      await page.waitForTimeout(600);
      const rows = page.locator("[data-testid=message-row]");
      if (state.select !== undefined) {
        if ((await rows.count()) > state.select) await rows.nth(state.select).click();
      }
      if (state.pick) await rows.filter({ hasText: state.pick }).first().click();
      if (state.expand) await page.locator("[data-testid=thread-toggle]").first().click();
      if (state.search) {
        await page.fill("[data-testid=search]", state.search);
        await page.waitForTimeout(500);
      }
      if (state.hover !== undefined) await rows.nth(state.hover).hover();
      if (state.menu !== undefined) {
        await rows.nth(state.menu + 1).hover();
        const box = await rows.nth(state.menu).boundingBox();
        await page.mouse.click(box.x + 120, box.y + 30, { button: "right" });
      }
      if (state.open) {
        await state.open(page);
        await page.waitForTimeout(300);
      }
      await page.waitForTimeout(state.select !== undefined || state.pick ? 600 : 200);
      // A message's frame paints its body a moment after the reader: wait for it, up to 5 s.
      if ((await page.locator("[data-testid=message-frame]").count()) > 0)
        await page.frameLocator("[data-testid=message-frame]").locator("body p").first().waitFor({ timeout: 5000 }).catch(() => {});
      const file = join(outDir, `chromium-${state.name}-${w}x${h}.png`);
      await page.screenshot({ path: file });
      console.log(file);
      await Promise.all(held.map((r) => r.abort().catch(() => {})));
      await page.close();
    }
  }
} finally {
  await chrome.stop();
  await host.stop();
}
