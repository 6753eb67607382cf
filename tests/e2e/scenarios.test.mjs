// The whole client end to end, driving only the page as a user would, in headless Chromium against
// astel-testhost with Dovecot, an aiosmtpd server and gnome-keyring: adding an account through the
// dialog, mail arriving while the page is open, sending with undo (and cancelling in time), a draft on
// the server, the address book in the composer and in vCard files, moving, deleting, starring and
// marking read by hand, searching locally and on the server, and an account signed in with OAuth
// against a scripted token endpoint whose token logs in to Dovecot over XOAUTH2.
// Skipped while the back end does not answer accounts_list.
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { WAIT_MS, startBrowser, startHost } from "./host.mjs";
import { rawMessage, startDovecot } from "./peers.mjs";

const USER = "vera@example.test";
const PASSWORD = "Vera-pw-1";
// The OAuth account: the token endpoint's access token is its password at Dovecot.
const OAUTH_USER = "olga@yandex.ru";
const ACCESS_TOKEN = "ya-access-7f3c9e";
const CLIENT_ID = "astel-e2e client";
const CLIENT_SECRET = "e2e/secret";
let dovecot, smtp, token, appdata, host, chrome, page, missing;

const call = (cmd, args) => host.invoke(cmd, args);

// Polls fn until it gives a truthy value, for at most ms.
async function eventually(fn, what, ms = WAIT_MS) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`${what} did not hold within ${ms} ms`);
    await new Promise((r) => setTimeout(r, 250));
  }
}

const received = () => dovecot.request({ op: "smtp_received" });
const row = (subject) => page.locator(`[data-testid=message-row]:has-text('${subject}')`);

before(async () => {
  dovecot = await startDovecot();
  await dovecot.request({ op: "add_user", user: USER, password: PASSWORD });
  for (const m of ["Drafts", "Sent", "Trash", "Archive"]) await dovecot.request({ op: "create_mailbox", user: USER, mailbox: m });
  await dovecot.request({ op: "inject", user: USER, mailbox: "INBOX", raw: rawMessage({ to: USER, subject: "Добро пожаловать", from: "Пётр <petr@example.test>" }) });
  await dovecot.request({ op: "inject", user: USER, mailbox: "INBOX", raw: rawMessage({ to: USER, subject: "Счёт за декабрь" }) });
  // A word only in the body: the local search (headers, and bodies once opened) cannot know it.
  await dovecot.request({ op: "inject", user: USER, mailbox: "INBOX", raw: rawMessage({ to: USER, subject: "Протокол встречи", body: "Решили перенести релиз: кодовое слово жимолость." }) });
  smtp = await dovecot.request({ op: "smtp_start", user: USER, secret: PASSWORD });
  await dovecot.request({ op: "add_user", user: OAUTH_USER, password: ACCESS_TOKEN });
  await dovecot.request({ op: "inject", user: OAUTH_USER, mailbox: "INBOX", raw: rawMessage({ to: OAUTH_USER, subject: "Письмо для Ольги" }) });
  const tokens = { access_token: ACCESS_TOKEN, token_type: "bearer", expires_in: 3600, refresh_token: "ya-refresh-1" };
  token = await dovecot.request({ op: "token_start", answers: [{ status: 200, body: JSON.stringify(tokens) }] });
  // The client keys of the OAuth provider, which the user keeps in oauth.json in the data folder.
  appdata = mkdtempSync(join(tmpdir(), "astel-e2e-"));
  mkdirSync(join(appdata, "astel"));
  writeFileSync(join(appdata, "astel", "oauth.json"), JSON.stringify({ yandex: { clientId: CLIENT_ID, clientSecret: CLIENT_SECRET } }));
  const oauth = { yandex: { tokenUrl: `${token.url}/token`, imapHost: "127.0.0.1", imapPort: dovecot.port, smtpHost: "127.0.0.1", smtpPort: smtp.port } };
  // token.ca holds the CAs of Dovecot, the SMTP server and the token endpoint.
  host = await startHost({ keyring: true, appdata, env: { ASTEL_TEST_CA: token.ca, ASTEL_TEST_OAUTH: JSON.stringify(oauth) } });
  const list = await call("accounts_list");
  if (!list.ok) {
    missing = `the back end does not answer accounts_list: ${JSON.stringify(list.value)}`;
    return;
  }
  chrome = await startBrowser();
  page = await chrome.context.newPage();
  await page.clock.install();
  await page.goto(host.pageUrl);
  await page.waitForSelector("[data-testid=sidebar]");
});

after(async () => {
  await chrome?.stop();
  await host?.stop();
  await dovecot?.stop();
  if (appdata) rmSync(appdata, { recursive: true, force: true });
});

describe("end to end", () => {
  test("1. an account added through the dialog shows its folders, its inbox and the mail on the server", async (t) => {
    if (missing) return t.skip(missing);
    await page.click("[data-testid=add-account]");
    await page.fill("[data-testid=account-email]", USER);
    await page.fill("[data-testid=account-name]", "Вера");
    await page.fill("[data-testid=account-password]", PASSWORD);
    await page.click("[data-testid=advanced-toggle]");
    await page.fill("[data-testid=imap-host]", "127.0.0.1");
    await page.fill("[data-testid=imap-port]", String(dovecot.port));
    await page.fill("[data-testid=smtp-host]", "127.0.0.1");
    await page.fill("[data-testid=smtp-port]", String(smtp.port));
    await page.click("[data-testid=test-connection]");
    await page.waitForSelector("[data-testid=test-result]");
    assert.deepEqual(await page.$$eval("[data-testid=test-line]", (els) => els.map((e) => e.dataset.ok)), ["true", "true"]);
    await page.click("[data-testid=add-account-submit]");
    await page.waitForSelector("[role=dialog]", { state: "detached" });
    await row("Добро пожаловать").waitFor();
    await row("Счёт за декабрь").waitFor();
    assert.equal(await page.textContent("[data-testid=list-title]"), "Входящие");
    const labels = await page.$$eval("[data-testid=folder]", (els) => els.map((e) => e.textContent.replace(/\d+$/, "")));
    assert.equal(labels[0], "Входящие");
    // The server's own folders, which the first synchronisation brought.
    for (const l of ["Drafts", "Sent", "Trash", "Archive"]) assert.ok(labels.includes(l), labels.join());
    assert.match(await page.textContent("[data-testid=account]"), /Вера/);
  });

  test("2. mail delivered while the page is open shows without a click", async (t) => {
    if (missing) return t.skip(missing);
    await dovecot.request({ op: "inject", user: USER, mailbox: "INBOX", raw: rawMessage({ to: USER, subject: "Пришло само" }) });
    // The page's own synchronisation timer (every 5 minutes by default).
    await page.clock.runFor(300_000);
    await row("Пришло само").waitFor();
  });

  test("3. sent with a 5 s undo window the message arrives once; cancelled in time it never does", async (t) => {
    if (missing) return t.skip(missing);
    await page.click("[data-testid=settings]");
    await page.locator("[role=radiogroup][aria-label='Отмена отправки письма'] >> text=5 с").click();
    await page.click("[role=dialog] [aria-label=Закрыть]");
    await eventually(async () => (await call("settings_get")).value?.undoSendSecs === 5, "the setting stored");

    const send = async (subject) => {
      await page.click("[data-testid=compose]");
      await page.fill("[data-testid=composer-to]", "igor@example.test");
      await page.fill("[data-testid=composer-subject]", subject);
      await page.keyboard.press("Tab");
      await page.keyboard.type("Текст письма.");
      await page.click("[data-testid=composer-send]");
      await page.waitForSelector("[data-testid=undo-bar]");
    };
    await send("Отправленное с отменой");
    assert.match(await page.textContent("[data-testid=undo-send]"), /Отменить \(5\)/);
    await page.clock.runFor(1000);
    await page.waitForSelector("text=Отменить (4)");
    await page.clock.runFor(4000);
    await page.waitForSelector("[data-testid=undo-bar]", { state: "detached" });
    await page.waitForSelector("[data-testid=send-result][data-status=sent]:has-text('Письмо отправлено')");
    const got = await eventually(async () => {
      const messages = (await received()).filter((m) => m.data.includes("Subject:"));
      return messages.length > 0 && messages;
    }, "the message at the SMTP server");
    assert.equal(got.length, 1);
    assert.deepEqual(got[0].to, ["igor@example.test"]);
    assert.equal(got[0].from, USER);

    await send("Отменённое письмо");
    await page.click("[data-testid=undo-send]");
    await page.waitForSelector("[data-testid=undo-bar]", { state: "detached" });
    await new Promise((r) => setTimeout(r, 9000));
    assert.equal((await received()).length, 1, "the cancelled message went out");
  });

  test("4. a saved draft is in Drafts with \\Draft; one with a NUL is refused with the field named", async (t) => {
    if (missing) return t.skip(missing);
    await page.click("[data-testid=compose]");
    await page.fill("[data-testid=composer-to]", "igor@example.test");
    // A pasted NUL: the back end names the field instead of saving a cut subject.
    await page.fill("[data-testid=composer-subject]", "Черновик\u0000хвост");
    await page.click("[data-testid=composer-save-draft]");
    await page.waitForSelector("[data-testid=composer-error]:has-text('Недопустимый символ NUL в поле «Тема»')");
    assert.equal((await dovecot.request({ op: "uids", user: USER, mailbox: "Drafts" })).length, 0);
    await page.fill("[data-testid=composer-subject]", "Черновик на сервере");
    await page.click("[data-testid=composer-save-draft]");
    await page.waitForSelector("[data-testid=composer-info]:has-text('Черновик сохранён на сервере')");
    const uids = await dovecot.request({ op: "uids", user: USER, mailbox: "Drafts" });
    assert.equal(uids.length, 1);
    assert.match(await dovecot.request({ op: "flags", user: USER, mailbox: "Drafts", uid: uids[0] }), /\\Draft/);
    await page.click("[data-testid=composer] [aria-label=Закрыть]");
  });

  test("5. a contact added by hand is suggested in the composer; the book goes out to a file and back", async (t) => {
    if (missing) return t.skip(missing);
    await page.click("[data-testid=contacts]");
    await page.click("[data-testid=contacts-add]");
    await page.fill("[data-testid=contact-email]", "zinaida@example.test");
    await page.fill("[data-testid=contact-name]", "Зинаида Рябова");
    await page.click("[data-testid=contact-save]");
    await page.waitForSelector("[data-testid=contact]:has-text('Зинаида Рябова')");
    const file = join(host.appdata, "contacts.vcf");
    await host.control("/__astel/test/dialog", { kind: "picked", path: file });
    await page.click("[data-testid=contacts-export]");
    await page.waitForSelector("[data-testid=toast]:has-text('Контакты сохранены')");
    assert.match(readFileSync(file, "utf8"), /FN:Зинаида Рябова/);
    await page.locator("[data-testid=contact]:has-text('Зинаида')").hover();
    await page.click("[data-testid=contact]:has-text('Зинаида') >> [aria-label=Удалить]");
    await page.waitForSelector("[data-testid=contact]:has-text('Зинаида')", { state: "detached" });
    await host.control("/__astel/test/dialog", { kind: "picked", path: file });
    await page.click("[data-testid=contacts-import]");
    await page.waitForSelector("[data-testid=toast]:has-text('Импортировано контактов:')");
    await page.waitForSelector("[data-testid=contact]:has-text('Зинаида Рябова')");
    await page.click("[role=dialog] [aria-label=Закрыть]");

    await page.click("[data-testid=compose]");
    await page.click("[data-testid=composer-to]");
    await page.keyboard.type("zi");
    await page.clock.runFor(200);
    await page.waitForSelector("[data-testid=suggestion]:has-text('zinaida@example.test')");
    await page.keyboard.press("Enter");
    assert.equal(await page.inputValue("[data-testid=composer-to]"), "zinaida@example.test, ");
    await page.click("[data-testid=composer] [aria-label=Закрыть]");
  });

  test("6. a message dragged onto a folder moves on the server; one deleted goes to the server's Trash", async (t) => {
    if (missing) return t.skip(missing);
    await page.click("[data-testid=folder]:has-text('Входящие')");
    const before = await dovecot.request({ op: "uids", user: USER, mailbox: "INBOX" });
    await row("Счёт за декабрь").dragTo(page.locator("[data-testid=folder]:has-text('Archive')"));
    await row("Счёт за декабрь").waitFor({ state: "detached" });
    await eventually(async () => (await dovecot.request({ op: "uids", user: USER, mailbox: "Archive" })).length === 1, "the move on the server");
    assert.equal((await dovecot.request({ op: "uids", user: USER, mailbox: "INBOX" })).length, before.length - 1);

    await row("Пришло само").click();
    await page.keyboard.press("#");
    await row("Пришло само").waitFor({ state: "detached" });
    await eventually(async () => (await dovecot.request({ op: "uids", user: USER, mailbox: "Trash" })).length === 1, "the deletion on the server");
    assert.equal((await dovecot.request({ op: "uids", user: USER, mailbox: "INBOX" })).length, before.length - 2);
  });

  test("6, continued: starred and marked read from the row menu, each reaches the server", async (t) => {
    if (missing) return t.skip(missing);
    await page.click("[data-testid=folder]:has-text('Входящие')");
    // "Добро пожаловать" was the first message placed on the server.
    const [welcome] = await dovecot.request({ op: "uids", user: USER, mailbox: "INBOX" });
    const flags = () => dovecot.request({ op: "flags", user: USER, mailbox: "INBOX", uid: welcome });
    assert.doesNotMatch(await flags(), /\\Flagged|\\Seen/);
    await row("Добро пожаловать").click({ button: "right" });
    await page.click("[data-testid=row-menu] >> text=В избранное");
    await eventually(async () => /\\Flagged/.test(await flags()), "the star on the server");
    await row("Добро пожаловать").click({ button: "right" });
    await page.click("[data-testid=row-menu] >> text=Отметить прочитанным");
    await eventually(async () => /\\Seen/.test(await flags()), "the read mark on the server");
  });

  test("7. search finds mail locally, and on the server what only its body holds", async (t) => {
    if (missing) return t.skip(missing);
    await page.fill("[data-testid=search]", "Протокол");
    await row("Протокол встречи").waitFor();
    await page.fill("[data-testid=search]", "жимолость");
    await page.waitForSelector("[data-testid=search-server-empty], [data-testid=search-server]");
    assert.equal(await row("Протокол встречи").count(), 0, "the body word is not known locally");
    await page.locator("[data-testid=search-server-empty], [data-testid=search-server]").first().click();
    await row("Протокол встречи").waitFor();
    await page.fill("[data-testid=search]", "");
  });

  test("8. an account signed in with OAuth: consent page with PKCE, pasted code exchanged, mail over XOAUTH2", async (t) => {
    if (missing) return t.skip(missing);
    await page.click("[data-testid=add-account]");
    await page.fill("[data-testid=account-email]", OAUTH_USER);
    await page.click("[data-testid=oauth-yandex]");
    await page.waitForSelector("[data-testid=oauth-pending]:has-text('Яндекс')");

    // The consent page went to the browser through the shell.
    const { openedUrls } = await (await host.control("/__astel/test/recorded")).json();
    const consent = openedUrls.filter((u) => u.startsWith("https://oauth.yandex.ru/authorize?"));
    assert.equal(consent.length, 1, openedUrls.join());
    const q = new URL(consent[0]).searchParams;
    assert.deepEqual([...q.keys()], ["response_type", "client_id", "state", "code_challenge", "code_challenge_method", "redirect_uri"]);
    assert.equal(q.get("response_type"), "code");
    assert.equal(q.get("client_id"), CLIENT_ID);
    assert.equal(q.get("redirect_uri"), "https://oauth.yandex.ru/verification_code");
    assert.equal(q.get("code_challenge_method"), "S256");
    assert.match(q.get("code_challenge"), /^[A-Za-z0-9_-]{43}$/);
    assert.match(q.get("state"), /^[A-Za-z0-9_-]{22}$/);

    // The code as copied from the provider's page, with blanks around it.
    await page.fill("[data-testid=oauth-code]", "  4711-abcd  ");
    await page.click("[data-testid=oauth-done]");
    await page.waitForSelector("[role=dialog]", { state: "detached" });

    const [exchange, ...more] = await dovecot.request({ op: "token_requests" });
    assert.equal(more.length, 0);
    assert.equal(exchange.method, "POST");
    assert.equal(exchange.path, "/token");
    const basic = Buffer.from(`${encodeURIComponent(CLIENT_ID).replace(/%20/g, "+")}:${encodeURIComponent(CLIENT_SECRET)}`).toString("base64");
    assert.equal(exchange.headers.authorization, `Basic ${basic}`);
    const form = new URLSearchParams(exchange.body);
    assert.deepEqual([...form.keys()], ["grant_type", "code", "code_verifier", "redirect_uri"]);
    assert.equal(form.get("grant_type"), "authorization_code");
    assert.equal(form.get("code"), "4711-abcd");
    assert.equal(form.get("redirect_uri"), "https://oauth.yandex.ru/verification_code");
    assert.equal(createHash("sha256").update(form.get("code_verifier")).digest("base64url"), q.get("code_challenge"));

    // The new account is open on its inbox, with the mail the server holds.
    const active = page.locator("[data-testid=account][aria-current=true]");
    await active.filter({ hasText: OAUTH_USER }).waitFor();
    await row("Письмо для Ольги").waitFor();
    assert.equal(await page.textContent("[data-testid=list-title]"), "Входящие");
    assert.equal(await row("Добро пожаловать").count(), 0, "the other account's mail");
    const labels = await page.$$eval("[data-testid=folder]", (els) => els.map((e) => e.textContent.replace(/\d+$/, "")));
    assert.equal(labels[0], "Входящие");
    assert.doesNotMatch(await active.textContent(), /Требуется вход|Оффлайн/);
    const logins = (await dovecot.request({ op: "log" })).split("\n").filter((l) => l.includes(`Login: user=<${OAUTH_USER}>`));
    assert.ok(logins.length > 0, "no login of the OAuth account at Dovecot");
    for (const l of logins) assert.match(l, /method=XOAUTH2/);
    const account = (await call("accounts_list")).value.find((a) => a.email === OAUTH_USER);
    assert.equal(account.authType, "oauth2");
    assert.equal(account.provider, "yandex");
  });
});
