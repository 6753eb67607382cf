// The frame with a real account on a real Dovecot, in headless Chromium against astel-testhost (with an
// unlocked gnome-keyring for the password): start-up, the sidebar's folders, new mail without a click,
// the periodic synchronisation, connection states, the account menu with its confirmation, and the
// panes while the account list has not answered yet.
// The suite waits for the account list command: while the back end answers it "not built yet" the
// tests are skipped with that reason.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { animationFrames, noteSentInPage, startBrowser, startHost } from "./host.mjs";
import { waitFor } from "./message_list.mjs";
import { rawMessage, startDovecot } from "./peers.mjs";

const USER = "anna@example.test";
// doveadm takes the names in UTF-8; the server lists them in modified UTF-7, which the page decodes.
const SENT = "Отправленные";
const ARCHIVE = "INBOX/Архив";

let dovecot, host, chrome, accountId, missing;

const call = (cmd, args) => host.invoke(cmd, args);

before(async () => {
  dovecot = await startDovecot();
  await dovecot.request({ op: "add_user", user: USER, password: "secret-1" });
  await dovecot.request({ op: "create_mailbox", user: USER, mailbox: SENT });
  await dovecot.request({ op: "create_mailbox", user: USER, mailbox: ARCHIVE });
  await dovecot.request({ op: "inject", user: USER, mailbox: "INBOX", raw: rawMessage({ subject: "Первое письмо" }) });
  host = await startHost({ keyring: true, env: { ASTEL_TEST_CA: dovecot.ca } });
  const list = await call("accounts_list");
  if (!list.ok && /не реализована/.test(JSON.stringify(list.value))) {
    missing = `the back end does not answer accounts_list yet: ${list.value.message}`;
    return;
  }
  const added = await call("accounts_add_password", {
    params: {
      email: USER, displayName: "Анна", provider: "imap_generic",
      imapHost: dovecot.host, imapPort: dovecot.port, smtpHost: dovecot.host, smtpPort: 465, password: "secret-1",
    },
  });
  assert.equal(added.ok, true, JSON.stringify(added));
  accountId = added.value.id;
  assert.equal((await call("sync_now", { accountId })).ok, true);
  chrome = await startBrowser();
});

after(async () => {
  await chrome?.stop();
  await host?.stop();
  await dovecot?.stop();
});

// A page with every command it sends noted.
async function openPage() {
  const page = await chrome.context.newPage();
  const sent = [];
  page.on("request", (r) => {
    if (r.url().endsWith("/__astel/invoke")) sent.push(JSON.parse(r.postData()));
  });
  await page.goto(host.pageUrl);
  await page.waitForSelector("[data-testid=sidebar]");
  return { page, sent };
}

const setSettings = async (changes) => {
  const current = (await call("settings_get")).value;
  assert.equal((await call("settings_set", { settings: { ...current, ...changes } })).ok, true);
};

// The three places that say there is no account, looked at on every change of the page, so that even a
// moment's showing is caught.
async function watchNoAccountTexts(page) {
  await page.addInitScript(() => {
    const seen = new Set();
    window.__noAccountSeen = seen;
    const text = (id) => document.querySelector(`[data-testid=${id}]`)?.textContent ?? "";
    new MutationObserver(() => {
      if (text("sidebar").includes("Нет аккаунтов")) seen.add("sidebar");
      if (/Нет аккаунтов|Добавьте почтовый ящик/.test(text("list-empty"))) seen.add("list");
      if (text("sidebar-footer").includes("Нет аккаунта")) seen.add("footer");
    }).observe(document, { subtree: true, childList: true, characterData: true });
  });
  return () => page.evaluate(() => [...window.__noAccountSeen].sort());
}

describe("before the account list has answered", () => {
  // The first accounts_list is held back and then answered by the back end itself (with the Dovecot
  // account, or a fresh one with none); a failing back end is scripted, as no real one fails it.
  const FAILED = { ok: false, value: { code: "DB_ERROR", message: "Ошибка базы данных" } };
  const cases = [
    { name: "the account shows once the list has it", fresh: false, seenAfter: [] },
    { name: "an empty list shows the texts of no account", fresh: true, seenAfter: ["footer", "list", "sidebar"] },
    { name: "a failed list shows its toast and no text of no account", fresh: false, answer: FAILED, seenAfter: [] },
  ];
  for (const c of cases) {
    test(c.name, async (t) => {
      if (missing) return t.skip(missing);
      const own = c.fresh ? await startHost() : host;
      const page = await chrome.context.newPage();
      try {
        let release, asked;
        const held = new Promise((r) => (release = r));
        const listAsked = new Promise((r) => (asked = r));
        let firstList = true;
        await page.route("**/__astel/invoke", async (route) => {
          if (JSON.parse(route.request().postData() ?? "{}").cmd !== "accounts_list" || !firstList) return route.continue();
          firstList = false;
          asked();
          await held;
          if (c.answer) await route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(c.answer) });
          else await route.continue();
        });
        const seen = await watchNoAccountTexts(page);
        await page.goto(own.pageUrl);
        await page.waitForSelector("[data-testid=sidebar-footer]");
        // All the page can show without the list: it has asked for it, and drawn what came before.
        await listAsked;
        await animationFrames(page);
        assert.deepEqual(await seen(), [], "shown while the list was held back");
        assert.equal(await page.textContent("[data-testid=sidebar-footer]"), "");
        assert.equal(await page.textContent("[data-testid=list-count]"), "", "an unread count before any row is in");
        release();
        if (c.answer) await page.waitForSelector("[data-testid=toast]:has-text('Не удалось загрузить список аккаунтов')");
        else if (c.fresh) await page.waitForSelector("[data-testid=list-empty]:has-text('Нет аккаунтов')");
        else await page.waitForSelector("[data-testid=message-row]");
        await animationFrames(page);
        assert.deepEqual(await seen(), c.seenAfter);
        if (c.fresh) assert.equal(await page.textContent("[data-testid=sidebar-footer]"), "?Нет аккаунта");
        if (!c.fresh && !c.answer) assert.match(await page.textContent("[data-testid=account]"), new RegExp(USER));
      } finally {
        await page.close();
        if (c.fresh) await own.stop();
      }
    });
  }
});

describe("with a Dovecot account", () => {
  test("start-up opens the first account's inbox, and the folders carry their decoded labels", async (t) => {
    if (missing) return t.skip(missing);
    await setSettings({ unifiedInbox: false });
    const { page } = await openPage();
    await page.waitForSelector("[data-testid=message-row]");
    assert.equal(await page.textContent("[data-testid=list-title]"), "Входящие");
    assert.match(await page.textContent("[data-testid=message-list]"), /Первое письмо/);
    const names = (await call("folders_list", { accountId })).value.map((f) => f.name);
    assert.ok(names.includes("&BB4EQgQ,BEAEMAQyBDsENQQ9BD0ESwQ1-") && names.includes("INBOX/&BBAEQARFBDgEMg-"), names.join());
    const folders = await page.$$eval("[data-testid=folder]", (els) => els.map((e) => [e.textContent, e.title]));
    const labels = folders.map(([label]) => label.replace(/\d+$/, ""));
    assert.equal(labels[0], "Входящие");
    assert.ok(labels.includes("Отправленные"), labels.join());
    assert.deepEqual(folders.find(([, title]) => title === "INBOX/Архив")?.[0].replace(/\d+$/, ""), "Архив");
    assert.equal(await page.locator("[data-testid=view-unified]").count(), 0);
    assert.match(await page.textContent("[data-testid=account]"), new RegExp(`Анна${USER}`));
    await page.close();
  });

  test("with unifiedInbox on, start-up shows the unified view and no folders", async (t) => {
    if (missing) return t.skip(missing);
    await setSettings({ unifiedInbox: true });
    const { page } = await openPage();
    await page.waitForSelector("[data-testid=message-row]");
    assert.equal(await page.textContent("[data-testid=list-title]"), "Все входящие");
    assert.equal(await page.getAttribute("[data-testid=view-unified]", "aria-current"), "page");
    assert.equal(await page.locator("[data-testid=folder]").count(), 0);
    for (const v of ["Непрочитанные", "С вложениями", "Отложенные"]) assert.match(await page.textContent("[data-testid=sidebar]"), new RegExp(v));
    await setSettings({ unifiedInbox: false });
    await page.close();
  });

  test("mail:sync refreshes the list with no click", async (t) => {
    if (missing) return t.skip(missing);
    const { page, sent } = await openPage();
    await page.waitForSelector("[data-testid=message-row]");
    await page.waitForFunction(() => document.querySelector("[data-testid=refresh]")?.disabled === false);
    await dovecot.request({ op: "inject", user: USER, mailbox: "INBOX", raw: rawMessage({ subject: "Новое без клика" }) });
    // The back end's own sender of the event, as an IDLE watcher sends it.
    const r = await host.control("/__astel/test/send_event", { kind: "mail_sync", accountId });
    assert.equal(r.status, 200);
    await page.waitForSelector("[data-testid=message-row]:has-text('Новое без клика')");
    assert.ok(sent.some((c) => c.cmd === "sync_now" && c.args.accountId === accountId));
    await page.close();
  });

  test("syncIntervalSecs 20 gives no periodic synchronisation, 60 one a minute", async (t) => {
    if (missing) return t.skip(missing);
    for (const [secs, expected] of [[20, 0], [60, 3]]) {
      await setSettings({ syncIntervalSecs: secs });
      // Counted in the page: the timers page.clock runs send their sync_now before runFor returns.
      const page = await chrome.context.newPage();
      const notes = await noteSentInPage(page);
      const syncs = async () => (await notes()).filter((c) => c.cmd === "sync_now");
      await page.clock.install();
      await page.goto(host.pageUrl);
      // The start-up lists first and then asks for its synchronisation, after arming the periodic one;
      // counting starts once that sync_now has been answered.
      await waitFor(async () => (await syncs()).some((c) => c.answered), "the start-up's sync_now");
      // The IDLE watcher's news (of mail an earlier test delivered) brings a sync_now of its own.
      await page.evaluate(() => {
        window.__news = 0;
        window.__astelBridge.listen("mail:sync", () => window.__news++);
      });
      const news = () => page.evaluate(() => window.__news);
      const before = (await syncs()).length;
      for (let i = 0; i < 3; i++) await page.clock.runFor(60_000);
      assert.equal((await syncs()).length - before - (await news()), expected, `syncIntervalSecs ${secs}`);
      await page.close();
    }
    await setSettings({ syncIntervalSecs: 300 });
  });

  test("connection states show in the account row; reauth opens the account's settings without switching", async (t) => {
    if (missing) return t.skip(missing);
    const { page } = await openPage();
    await page.waitForSelector("[data-testid=message-row]");
    // The start-up synchronisation ends with "online"; the states below are sent after it.
    await page.waitForFunction(() => document.querySelector("[data-testid=refresh]")?.disabled === false);
    const status = page.locator("[data-testid=account-status]");
    await host.control("/__astel/test/send_event", { kind: "connection_state", accountId, state: "offline" });
    await page.waitForSelector("[data-testid=account-offline]");
    assert.equal(await status.textContent(), "Оффлайн");
    await host.control("/__astel/test/send_event", { kind: "connection_state", accountId, state: "reauth" });
    await page.waitForSelector("[data-testid=account-reauth]");
    assert.equal(await status.textContent(), "Требуется вход");
    const requests = [];
    page.on("request", (r) => r.url().endsWith("/__astel/invoke") && requests.push(JSON.parse(r.postData()).cmd));
    await page.focus("[data-testid=account-reauth]");
    await page.keyboard.press("Enter");
    await page.waitForSelector('[role=dialog][aria-label="Настройки ящика"]');
    assert.match(await page.textContent("[role=dialog]"), new RegExp(USER));
    assert.deepEqual(requests.filter((c) => c === "folders_list"), [], "the warning mark selected the account");
    await page.close();
  });

  test("the account menu asks before removing the account", async (t) => {
    if (missing) return t.skip(missing);
    const { page, sent } = await openPage();
    await page.waitForSelector("[data-testid=message-row]");
    await page.click("[data-testid=account]", { button: "right" });
    await page.waitForSelector("[data-testid=account-menu]");
    assert.deepEqual(await page.$$eval("[data-testid=account-menu] [role=menuitem]", (e) => e.map((x) => x.textContent)), ["Настройки ящика", "Удалить аккаунт"]);
    await page.click("text=Удалить аккаунт");
    const confirm = page.locator("[data-testid=confirm]");
    await confirm.waitFor();
    assert.match(await confirm.textContent(), new RegExp(`Удалить аккаунт ${USER}\\? Неотправленные письма этого ящика будут потеряны\\.`));
    assert.equal(sent.filter((c) => c.cmd === "accounts_remove").length, 0);
    // Cancelled: nothing is removed.
    await page.click("[data-testid=confirm] >> text=Отмена");
    await confirm.waitFor({ state: "detached" });
    assert.equal(sent.filter((c) => c.cmd === "accounts_remove").length, 0);
    // A click elsewhere closes the menu.
    await page.click("[data-testid=account]", { button: "right" });
    await page.mouse.click(600, 400);
    await page.waitForSelector("[data-testid=account-menu]", { state: "detached" });
    // Confirmed: the removal goes out, then the list is asked again; its folders and mail leave the screen.
    await page.click("[data-testid=account]", { button: "right" });
    await page.click("text=Удалить аккаунт");
    const lists = sent.filter((c) => c.cmd === "accounts_list").length;
    await page.click("[data-testid=confirm] >> button:has-text('Удалить')");
    await page.waitForSelector("[data-testid=sidebar] >> text=Нет аккаунтов");
    assert.deepEqual(sent.filter((c) => c.cmd === "accounts_remove").map((c) => c.args), [{ id: accountId }]);
    assert.equal(sent.filter((c) => c.cmd === "accounts_list").length, lists + 1);
    await page.waitForSelector("[data-testid=folder]", { state: "detached" });
    assert.equal(await page.locator("[data-testid=message-row]").count(), 0);
    assert.equal(await page.textContent("[data-testid=list-empty]"), "Нет аккаунтовДобавьте почтовый ящик в боковой панели");
    await page.close();
  });
});
