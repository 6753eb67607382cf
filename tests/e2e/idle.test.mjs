// New mail while the page is open, through the IDLE watcher alone (the page's own timer is 5 minutes
// off), and a password changed on the server: the watcher reports "reauth" and the account row asks
// for a new sign-in. Headless Chromium against astel-testhost with Dovecot and gnome-keyring.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { startBrowser, startHost } from "./host.mjs";
import { waitFor } from "./message_list.mjs";
import { rawMessage, startDovecot } from "./peers.mjs";

const USER = "ida@example.test";
let dovecot, host, chrome, page, accountId;

const call = (cmd, args) => host.invoke(cmd, args);

before(async () => {
  dovecot = await startDovecot();
  await dovecot.request({ op: "add_user", user: USER, password: "ida-pw-1" });
  await dovecot.request({ op: "inject", user: USER, mailbox: "INBOX", raw: rawMessage({ to: USER, subject: "Было до начала" }) });
  host = await startHost({ keyring: true, env: { ASTEL_TEST_CA: dovecot.ca } });
  const added = await call("accounts_add_password", {
    params: {
      email: USER, displayName: "Ида", provider: "imap_generic",
      imapHost: dovecot.host, imapPort: dovecot.port, smtpHost: dovecot.host, smtpPort: 465, password: "ida-pw-1",
    },
  });
  assert.equal(added.ok, true, JSON.stringify(added));
  accountId = added.value.id;
  chrome = await startBrowser();
  page = await chrome.context.newPage();
  await page.goto(host.pageUrl);
  await page.waitForSelector("[data-testid=message-row]:has-text('Было до начала')");
});

after(async () => {
  await chrome?.stop();
  await host?.stop();
  await dovecot?.stop();
});

describe("IDLE", () => {
  test("mail appended on the server shows in the open list and is announced once", async () => {
    // The watcher started with the account; mail that came before it looked at the inbox is no news.
    const idling = async () => (await dovecot.request({ op: "connections", user: USER })).some((c) => c.endsWith(" IDLE"));
    await waitFor(idling, "the watcher in IDLE");
    await dovecot.request({ op: "inject", user: USER, mailbox: "INBOX", raw: rawMessage({ to: USER, subject: "Пришло по IDLE" }) });
    await page.waitForSelector("[data-testid=message-row]:has-text('Пришло по IDLE')");
    const notes = (await (await host.control("/__astel/test/recorded")).json()).notifications;
    assert.deepEqual(notes, [{ title: "Astel", body: "Новое письмо" }]);
  });

  test("a password changed on the server turns the account row to «Требуется вход»", async () => {
    await dovecot.request({ op: "add_user", user: USER, password: "ida-pw-2" });
    await dovecot.request({ op: "kick", user: USER });
    await page.waitForSelector("[data-testid=account-reauth]");
  });
});
