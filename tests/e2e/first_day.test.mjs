// What a new user meets on the first day, with two real accounts on a real Dovecot, in headless
// Chromium against astel-testhost (gnome-keyring keeps the passwords): a refused password adds no
// account, search treats ё as е, unread counts follow at once, lists start at the top, wide mail fits,
// a reply's quote raises no attachment warning, a refresh keeps a message that new mail pushed down,
// a failed attachment list is not a complete message, the composer keeps its account, only a known
// trash deletes for good, reply-all leaves out the message's own account, a thread line reads as a
// whole, and j and k walk the rows on screen.
// Answers are scripted (page.route) only for failures a real server does not give: a failing
// attachment list and a failing folder list.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { addAccountByHand } from "./account_dialog.mjs";
import { animationFrames, noteSentInPage, pagesClosedAfterEach, startBrowser, startHost } from "./host.mjs";
import { mimeMessage, startDovecot } from "./peers.mjs";
import { rowByText, scrollToEnd, search, waitFor } from "./message_list.mjs";

const ANNA = "anna.day@example.test";
const BORIS = "boris.day@example.test";
const BULK = 120;
const HOUR = 3600 * 1000;
const WIDE = 576;

let dovecot, host, chrome, anna, boris, missing;

const call = (cmd, args) => host.invoke(cmd, args);
const notBuilt = (envelope) => !envelope.ok && /не реализован/i.test(JSON.stringify(envelope.value));

const inject = (user, m, mailbox = "INBOX") => dovecot.request({ op: "inject", user, mailbox, raw: mimeMessage(m) });

async function addAccount(email, password, name) {
  const added = await call("accounts_add_password", {
    params: {
      email, displayName: name, provider: "imap_generic",
      imapHost: dovecot.host, imapPort: dovecot.port, smtpHost: dovecot.host, smtpPort: 465, password,
    },
  });
  assert.equal(added.ok, true, JSON.stringify(added));
  assert.equal((await call("sync_now", { accountId: added.value.id })).ok, true);
  const folders = (await call("folders_list", { accountId: added.value.id })).value;
  return { id: added.value.id, folders, folder: (role) => folders.find((f) => f.role === role).id };
}

before(async () => {
  dovecot = await startDovecot();
  for (const [user, pw] of [[ANNA, "anna-pw"], [BORIS, "boris-pw"]]) {
    await dovecot.request({ op: "add_user", user, password: pw });
    for (const m of ["Trash", "Archive", "Sent"]) await dovecot.request({ op: "create_mailbox", user, mailbox: m });
  }
  const start = Date.now() - 48 * HOUR;
  const raws = Array.from({ length: BULK }, (_, i) =>
    mimeMessage({ subject: `Рассылка ${String(i).padStart(3, "0")}`, date: new Date(start - i * HOUR), text: `Выпуск ${i}` }),
  ).reverse();
  await dovecot.request({ op: "inject_bulk", user: ANNA, mailbox: "INBOX", raws });
  for (let i = 0; i < 30; i++) await inject(ANNA, { subject: `Отправлено ${i}`, date: new Date(start - i * HOUR) }, "Sent");
  const now = Date.now();
  await inject(ANNA, { subject: "Отчёт за квартал", text: "Итоги квартала", date: new Date(now - 10 * HOUR) });
  await inject(ANNA, {
    subject: "Широкая рассылка",
    date: new Date(now - 9 * HOUR),
    // What is left of a fixed-width newsletter after sanitising: a header image and a rule of that width
    // (the WebKit of the real window does not shrink the image inside its table; no engine shrinks the rule).
    html:
      `<table><tr><td><img width="${WIDE}" height="40" alt="шапка" src="data:image/gif;base64,R0lGODlhAQABAIAAAAUEBAAAACwAAAAAAQABAAACAkQBADs=">` +
      `<p>Новости недели</p><hr width="${WIDE}"></td></tr></table>`,
  });
  await inject(ANNA, { subject: "Договор", text: "Во вложении договор, прикрепляю и акт.", date: new Date(now - 8 * HOUR) });
  // A thread whose newest message is read (marked below) and whose older ones are not.
  await inject(ANNA, { subject: "План", text: "Первое", messageId: "<plan-1@example.test>", date: new Date(now - 7 * HOUR) });
  await inject(ANNA, { subject: "Re: План", text: "Второе", messageId: "<plan-2@example.test>", references: "<plan-1@example.test>", date: new Date(now - 6 * HOUR) });
  await inject(ANNA, { subject: "Re: План", text: "Третье", messageId: "<plan-3@example.test>", references: "<plan-1@example.test> <plan-2@example.test>", date: new Date(now - 5 * HOUR) });
  await inject(BORIS, {
    subject: "Всем привет",
    from: `Вера <vera@example.test>`,
    to: `${BORIS}, ${ANNA}`,
    cc: "gleb@example.test",
    date: new Date(now - 4 * HOUR),
  });

  host = await startHost({ keyring: true, env: { ASTEL_TEST_CA: dovecot.ca } });
  const list = await call("accounts_list");
  if (notBuilt(list)) {
    missing = `the back end does not answer accounts_list yet: ${list.value.message}`;
    return;
  }
  anna = await addAccount(ANNA, "anna-pw", "Анна");
  boris = await addAccount(BORIS, "boris-pw", "Борис");
  const newest = (await call("messages_list", { folderId: anna.folder("inbox"), offset: 0, limit: 10 })).value.find((m) => m.messageId?.includes("plan-3"));
  assert.equal((await call("messages_set_flags", { ids: [newest.id], flag: "seen", value: true })).ok, true);
  const settings = (await call("settings_get")).value;
  await call("settings_set", { settings: { ...settings, unifiedInbox: false, threadsEnabled: true, undoSendSecs: 30 } });
  chrome = await startBrowser();
});

after(async () => {
  await chrome?.stop();
  await host?.stop();
  await dovecot?.stop();
});

const pages = pagesClosedAfterEach();

// A page with every command it sends noted; answer(cmd, args) may script an envelope, or a promise of
// one (undefined: the back end answers).
async function openPage({ answer, unified = false } = {}) {
  const settings = (await call("settings_get")).value;
  if (settings.unifiedInbox !== unified) await call("settings_set", { settings: { ...settings, unifiedInbox: unified } });
  const page = await chrome.context.newPage();
  pages.push(page);
  const sent = [];
  const notes = await noteSentInPage(page);
  await page.route("**/__astel/invoke", async (route) => {
    const { cmd, args } = JSON.parse(route.request().postData() ?? "{}");
    sent.push({ cmd, args });
    const reply = (a) => (a === undefined ? route.continue() : route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(a) }));
    const a = answer?.(cmd, args);
    // A held answer comes later; the handler returns at once so other requests are not queued behind it.
    if (a instanceof Promise) return void a.then(reply).catch(() => {});
    await reply(a);
  });
  await page.goto(host.pageUrl);
  await page.waitForSelector("[data-testid=message-row]");
  await page.waitForFunction(() => document.querySelector("[data-testid=list-refresh]")?.disabled === false);
  return { page, sent, notes };
}

const selectedText = (page) => page.locator("[data-testid=message-row][aria-selected=true]").textContent().catch(() => null);
const scrollTop = (page) => page.locator("[data-testid=message-scroller]").evaluate((el) => el.scrollTop);

const folderCount = (page, folderId) =>
  page.locator(`[data-testid=folder][data-folder-id="${folderId}"] [data-testid=unread-count]`).textContent({ timeout: 500 }).then(Number).catch(() => 0);

describe("the first day", () => {
  test("a refresh keeps a message that new mail pushed below the page", async (t) => {
    if (missing) return t.skip(missing);
    const { page, sent, notes } = await openPage();
    // Everything cached is on screen; the oldest message is selected.
    await scrollToEnd(page);
    const cached = (await call("messages_list", { folderId: anna.folder("inbox"), offset: 0, limit: 1000 })).value;
    const id = String(cached[cached.length - 1].id);
    await page.click(`[data-testid=message-row][data-message-id="${id}"]`);
    await page.waitForSelector(`[data-testid=open-message][data-message-id="${id}"]`);
    const shown = sent.filter((c) => c.cmd === "messages_list").reduce((n, c) => Math.max(n, c.args.offset), 0);
    const mark = sent.length;
    for (let i = 0; i < 3; i++) await inject(ANNA, { subject: `Свежее ${i}` });
    // The refresh (this one, or the one the server's news of the new mail brings first): the page of as
    // many rows as were shown no longer holds the message, so the next one is read.
    // A synchronisation already running when the button is pressed may end before the new mail is in,
    // so the button is pressed again until a refresh has seen it.
    const readOn = () => sent.slice(mark).some((c) => c.cmd === "messages_list" && c.args.offset >= shown && c.args.offset > 0);
    for (let i = 0; i < 3 && !readOn(); i++) {
      await page.click("[data-testid=list-refresh]");
      await waitFor(readOn, "the next page", 10000).catch(() => {});
    }
    assert.ok(readOn(), "no refresh read past the page");
    // Once the page has taken in every list it asked for, and drawn them.
    await waitFor(async () => (await notes()).every((c) => c.cmd !== "messages_list" || c.answered), "the lists' answers");
    await animationFrames(page);
    assert.equal(await page.locator("[data-testid=toast]").count(), 0, "no deletion notice");
    assert.equal(await page.getAttribute("[data-testid=open-message]", "data-message-id"), id);
    assert.equal(await page.getAttribute(`[data-testid=message-row][data-message-id="${id}"]`, "aria-selected"), "true");
  });

  test("a refused password keeps the dialog open with the server's line and adds nothing", async (t) => {
    if (missing) return t.skip(missing);
    const { page, sent } = await openPage();
    await addAccountByHand(page, { email: "gleb@example.test", password: "wrong", host: dovecot.host, port: dovecot.port });
    const line = page.locator("[data-testid=test-line]");
    await line.waitFor();
    assert.equal(await line.count(), 1, "only the IMAP line");
    assert.equal(await line.getAttribute("data-ok"), "false");
    assert.match(await line.textContent(), /^IMAP \(входящие\): Ошибка аутентификации/);
    assert.equal(await page.locator('[role=dialog][aria-label="Добавить аккаунт"]').count(), 1);
    assert.equal(sent.filter((c) => c.cmd === "accounts_add_password").length, 0);
    assert.deepEqual(sent.find((c) => c.cmd === "accounts_test_connection").args.params.smtpHost, "");
    assert.equal((await call("accounts_list")).value.length, 2);
  });

  test("search finds «Отчёт» for «Отчет» and marks the word", async (t) => {
    if (missing) return t.skip(missing);
    const { page, sent } = await openPage();
    for (const q of ["Отчет", "отчёт", "ОТЧЕТ"]) {
      await search(page, q);
      assert.ok(sent.some((c) => c.cmd === "search" && c.args.query === q), `the search for ${q}`);
      assert.equal(await page.locator("[data-testid=message-row]").count(), 1, q);
      assert.equal(await rowByText(page, "за квартал").locator("mark").textContent(), "Отчёт", q);
    }
    // Whole words still: a part of the word finds nothing.
    await page.fill("[data-testid=search]", "Отче");
    await page.waitForSelector("[data-testid=list-empty]:has-text('Ничего не найдено')");
  });

  test("reading, unreading, archiving and deleting change the unread counts at once", async (t) => {
    if (missing) return t.skip(missing);
    const inbox = anna.folder("inbox");
    const archive = anna.folder("archive");
    // Once the start-up has its counts, the back end's counts are held back: what changes on screen is
    // the store's own doing.
    let hold = false;
    const held = [];
    const { page, notes } = await openPage({ answer: (cmd) => (cmd === "folders_unread_counts" && hold ? new Promise((r) => held.push(r)) : undefined) });
    const counts = async () => (await notes()).filter((c) => c.cmd === "folders_unread_counts" && c.answered).length;
    // The opened account's, then every account's after the start-up synchronisation, all taken in.
    await waitFor(async () => (await counts()) >= 3, "the start-up's counts");
    hold = true;
    const start = await folderCount(page, inbox);
    assert.ok(start > 0);
    const archived = await folderCount(page, archive);
    await rowByText(page, "Рассылка 000").click();
    await waitFor(async () => (await folderCount(page, inbox)) === start - 1, "the count after reading");
    await rowByText(page, "Рассылка 000").hover();
    await page.click("[data-testid=message-row]:has-text('Рассылка 000') [data-testid=row-read]");
    await waitFor(async () => (await folderCount(page, inbox)) === start, "the count after unreading");
    await rowByText(page, "Рассылка 001").hover();
    await page.click("[data-testid=message-row]:has-text('Рассылка 001') [data-testid=row-archive]");
    await waitFor(async () => (await folderCount(page, inbox)) === start - 1 && (await folderCount(page, archive)) === archived + 1, "the counts after archiving");
    await rowByText(page, "Рассылка 002").hover();
    await page.click("[data-testid=message-row]:has-text('Рассылка 002') [data-testid=row-delete]");
    await waitFor(async () => (await folderCount(page, inbox)) === start - 2, "the count after deleting");
    held.forEach((release) => release(undefined));
    // The back end agrees.
    const truth = new Map((await call("folders_unread_counts", { accountId: anna.id })).value);
    assert.equal(truth.get(inbox), start - 2);
  });

  test("another folder and a search result start at the top, the first row clear of the day heading", async (t) => {
    if (missing) return t.skip(missing);
    const { page } = await openPage();
    const scroller = page.locator("[data-testid=message-scroller]");
    await scroller.evaluate((el) => el.scrollTo(0, 1500));
    await waitFor(async () => (await scrollTop(page)) > 1000, "the scrolled inbox");
    await page.click(`[data-testid=folder][data-folder-id="${anna.folder("sent")}"]`);
    await page.waitForFunction(() => document.querySelector("[data-testid=list-title]")?.textContent === "Отправленные");
    await waitFor(async () => (await page.locator("[data-testid=message-row]").first().textContent()).includes("Отправлено 0"), "the sent rows");
    assert.equal(await scrollTop(page), 0);
    // Both read at one moment, once the list has laid them out.
    const { heading, first } = await page
      .waitForFunction(() => {
        const box = (sel) => {
          const r = document.querySelector(sel)?.getBoundingClientRect();
          return r && r.height > 0 ? { y: r.y, height: r.height } : null;
        };
        const [heading, first] = [box("[data-testid=day-group]"), box("[data-testid=message-row]")];
        return heading && first && { heading, first };
      })
      .then((h) => h.jsonValue());
    assert.ok(first.y >= heading.y + heading.height - 1, `first row at ${first.y}, heading ends at ${heading.y + heading.height}`);
    await scroller.evaluate((el) => el.scrollTo(0, 800));
    await search(page, "Рассылка");
    await waitFor(async () => (await scrollTop(page)) === 0, "the search result at the top");
  });

  test("wide mail is fitted to the frame, which keeps its height", async (t) => {
    if (missing) return t.skip(missing);
    const { page } = await openPage();
    await page.setViewportSize({ width: 1100, height: 700 });
    // A slow machine's pace, every time: the frame's load event then comes before its content is laid
    // out, and a fit run only at load found nothing to fit.
    const cdp = await page.context().newCDPSession(page);
    await cdp.send("Emulation.setCPUThrottlingRate", { rate: 20 });
    await rowByText(page, "Широкая рассылка").click();
    const frame = page.frameLocator("[data-testid=message-frame]");
    await frame.locator("hr").waitFor();
    const fits = () => frame.locator("html").evaluate((el) => el.scrollWidth <= el.clientWidth + 1);
    await waitFor(fits, "the wide mail to fit");
    const box = await page.locator("[data-testid=message-frame]").boundingBox();
    assert.ok(box.width < WIDE, `the frame is ${box.width} px wide`);
    assert.equal(Math.round(box.height), Math.round(Math.min(820, Math.max(280, 0.55 * 700))));
    for (const sel of ["img", "hr"]) {
      const edge = await frame.locator(sel).boundingBox();
      assert.ok(edge.x + edge.width <= box.x + box.width + 1, `the ${sel} ends at ${edge.x + edge.width}, the frame at ${box.x + box.width}`);
    }
  });

  test("a reply quoting an attachment mention sends without the warning; a mention of one's own warns", async (t) => {
    if (missing) return t.skip(missing);
    const { page } = await openPage();
    await rowByText(page, "Договор").click();
    await page.waitForSelector("[data-testid=open-message][data-loaded]");
    await page.click("[data-testid=reader-reply]");
    await page.waitForSelector("[data-testid=composer]");
    await page.keyboard.type("Спасибо, получил.");
    await page.click("[data-testid=composer-send]");
    await page.waitForSelector("[data-testid=undo-bar]");
    assert.equal(await page.locator("[data-testid=composer-warnings]").count(), 0);
    await page.click("[data-testid=undo-bar] button");
    await page.click("[data-testid=reader-reply]");
    await page.waitForSelector("[data-testid=composer]");
    await page.keyboard.type("Прикрепляю свой вариант.");
    await page.click("[data-testid=composer-send]");
    await page.waitForSelector("[data-testid=composer-warnings]:has-text('Вы упомянули вложение')");
  });

  test("a failed attachment list shows its error and «Повторить», and the message is marked read only once it loads", async (t) => {
    if (missing) return t.skip(missing);
    let failing = true;
    const { page, sent } = await openPage({
      answer: (cmd) => (cmd === "messages_attachments_list" && failing ? { ok: false, value: { code: "IMAP_ERROR", message: "Ошибка соединения с почтовым сервером" } } : undefined),
    });
    await search(page, "005");
    await rowByText(page, "Рассылка 005").click();
    await page.waitForSelector("[data-testid=reader-error]:has-text('Ошибка соединения с почтовым сервером')");
    // The body is there above the error.
    await page.frameLocator("[data-testid=message-frame]").locator("body:has-text('Выпуск 5')").waitFor();
    assert.equal(sent.filter((c) => c.cmd === "messages_set_flags").length, 0);
    assert.equal(await rowByText(page, "Рассылка 005").getAttribute("data-unread"), "true");
    failing = false;
    await page.click("[data-testid=reader-retry]");
    await page.waitForSelector("[data-testid=reader-error]", { state: "detached" });
    await waitFor(() => sent.some((c) => c.cmd === "messages_set_flags" && c.args.flag === "seen"), "the seen flag");
  });

  test("the composer keeps the account it opened with when another account is clicked", async (t) => {
    if (missing) return t.skip(missing);
    const { page } = await openPage();
    await page.click("[data-testid=compose]");
    await page.waitForSelector("[data-testid=composer]");
    assert.match(await page.textContent("[data-testid=composer-from]"), new RegExp(ANNA));
    await page.locator("[data-testid=account]", { hasText: BORIS }).click();
    await page.waitForSelector("[data-testid=message-row]:has-text('Всем привет')");
    assert.match(await page.textContent("[data-testid=composer-from]"), new RegExp(ANNA));
  });

  test("a row whose folder is unknown is deleted the ordinary way, without «навсегда»", async (t) => {
    if (missing) return t.skip(missing);
    // The unified view, with the folder list of Boris's account failing.
    const { page, sent } = await openPage({
      unified: true,
      answer: (cmd, args) => (cmd === "folders_list" && args.accountId === boris.id ? { ok: false, value: { code: "DB_ERROR", message: "Ошибка базы данных" } } : undefined),
    });
    await rowByText(page, "Всем привет").hover();
    await page.click("[data-testid=message-row]:has-text('Всем привет') [data-testid=row-delete]");
    await waitFor(() => sent.some((c) => c.cmd === "messages_delete"), "the delete");
    assert.equal(await page.locator("[data-testid=confirm]").count(), 0);
    assert.deepEqual(sent.find((c) => c.cmd === "messages_delete").args.expunge, false);
    await page.waitForSelector("[data-testid=message-row]:has-text('Всем привет')", { state: "detached" });
    // It goes to Boris's trash, not away for good, once the queue has carried it out.
    await waitFor(async () => {
      await call("sync_now", { accountId: boris.id });
      const trash = (await call("messages_list", { folderId: boris.folder("trash"), offset: 0, limit: 10 })).value;
      return trash.some((m) => m.subject === "Всем привет");
    }, "the message in Boris's trash");
  });

  test("reply-all in the unified view leaves out the address of the message's own account", async (t) => {
    if (missing) return t.skip(missing);
    await inject(BORIS, { subject: "Ещё раз всем", from: "Вера <vera@example.test>", to: `${BORIS}, ${ANNA}`, cc: "gleb@example.test" });
    await call("sync_now", { accountId: boris.id });
    const { page } = await openPage({ unified: true });
    await rowByText(page, "Ещё раз всем").click();
    await page.waitForSelector("[data-testid=open-message][data-loaded]");
    await page.click("[data-testid=reader-reply-all]");
    await page.waitForSelector("[data-testid=composer]");
    assert.equal(await page.inputValue("[data-testid=composer-to]"), `vera@example.test, ${ANNA}`);
    assert.equal(await page.inputValue("[data-testid=composer-cc]"), "gleb@example.test");
    assert.match(await page.textContent("[data-testid=composer-from]"), new RegExp(BORIS));
  });

  test("a thread line shown unread marks every unread message of it read", async (t) => {
    if (missing) return t.skip(missing);
    const { page, sent } = await openPage();
    const line = page.locator("[data-testid=message-row]:has([data-testid=thread-toggle])").filter({ hasText: "План" });
    assert.equal(await line.getAttribute("data-unread"), "true");
    await line.hover();
    assert.equal(await line.locator("[data-testid=row-read]").getAttribute("title"), "Отметить прочитанным");
    await line.locator("[data-testid=row-read]").click();
    await waitFor(async () => (await line.getAttribute("data-unread")) === null, "the thread to read as read");
    const flags = sent.filter((c) => c.cmd === "messages_set_flags");
    assert.equal(flags.length, 1);
    assert.equal(flags[0].args.ids.length, 2);
    assert.equal(flags[0].args.value, true);
    const inbox = (await call("messages_list", { folderId: anna.folder("inbox"), offset: 0, limit: 20 })).value;
    const plan = inbox.filter((m) => /План/.test(m.subject ?? ""));
    assert.equal(plan.length, 3);
    for (const m of plan) assert.ok(JSON.parse(m.flags).includes("seen"), m.subject);
  });

  test("j and k walk the rows on screen: search results, and a collapsed thread as one line", async (t) => {
    if (missing) return t.skip(missing);
    const { page } = await openPage();
    await search(page, "План");
    await page.locator("body").click({ position: { x: 5, y: 500 } });
    await page.keyboard.press("j");
    assert.match((await selectedText(page)) ?? "", /План/);
    await page.fill("[data-testid=search]", "");
    await page.waitForFunction(() => !/^Найдено /.test(document.querySelector("[data-testid=list-count]")?.textContent ?? ""));
    await page.locator("body").click({ position: { x: 5, y: 500 } });
    // Every press lands on a row that is on screen.
    const lines = await page.locator("[data-testid=message-row]").count();
    for (let i = 0; i < Math.min(lines, 10); i++) {
      await page.keyboard.press("j");
      assert.notEqual(await selectedText(page), null, `press ${i + 1}`);
    }
  });
});
