// A server whose certificate comes from an authority the program does not trust, in headless Chromium
// against astel-testhost (with an unlocked gnome-keyring, so an add would really store its account):
// Dovecot's certificate is signed by the peers' own test CA, which this host is not told about.
// Adding the account shows the reason in the dialog and adds nothing.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { addAccountByHand } from "./account_dialog.mjs";
import { startBrowser, startHost } from "./host.mjs";
import { startDovecot } from "./peers.mjs";

const USER = "vera@example.test";
const TLS_FAILED = "Ошибка защищённого соединения (TLS)";

let dovecot, host, chrome;

before(async () => {
  dovecot = await startDovecot();
  await dovecot.request({ op: "add_user", user: USER, password: "vera-pw" });
  host = await startHost({ keyring: true });
  chrome = await startBrowser();
});

after(async () => {
  await chrome?.stop();
  await host?.stop();
  await dovecot?.stop();
});

test("an untrusted certificate keeps the add-account dialog open with the TLS line and adds nothing", async () => {
  const page = await chrome.context.newPage();
  const sent = [];
  page.on("request", (r) => r.url().endsWith("/__astel/invoke") && sent.push(JSON.parse(r.postData()).cmd));
  await page.goto(host.pageUrl);
  await addAccountByHand(page, { email: USER, password: "vera-pw", host: dovecot.host, port: dovecot.port });
  const line = page.locator("[data-testid=test-line]");
  await line.waitFor();
  assert.equal(await line.getAttribute("data-ok"), "false");
  assert.equal(await line.textContent(), `IMAP (входящие): ${TLS_FAILED}`);
  assert.equal(await page.locator('[role=dialog][aria-label="Добавить аккаунт"]').count(), 1);
  assert.equal(await page.inputValue("[data-testid=account-email]"), USER, "the form keeps what was typed");
  assert.equal(sent.filter((c) => c === "accounts_add_password").length, 0);
  assert.deepEqual((await host.invoke("accounts_list")).value, []);
  await page.close();
});
