// A change the server refuses for good, end to end on a real Dovecot: a message deleted from the list
// after its folder's UIDVALIDITY changed on the server. The queue worker refuses to touch the UID, the
// back end brings the folder back in step, and the page shows the red toast and the message again,
// in both themes.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { pagesClosedAfterEach, startBrowser, startHost } from "./host.mjs";
import { mimeMessage, startDovecot } from "./peers.mjs";
import { rowByText } from "./message_list.mjs";

const USER = "refused@example.test";
let dovecot, host, chrome;

before(async () => {
  dovecot = await startDovecot();
  await dovecot.request({ op: "add_user", user: USER, password: "secret-3" });
  await dovecot.request({ op: "create_mailbox", user: USER, mailbox: "Trash" });
  for (const subject of ["Отчёт за квартал", "Встреча в четверг"]) {
    await dovecot.request({ op: "inject", user: USER, mailbox: "INBOX", raw: mimeMessage({ subject }) });
  }
  host = await startHost({ keyring: true, env: { ASTEL_TEST_CA: dovecot.ca } });
  const added = await host.invoke("accounts_add_password", {
    params: {
      email: USER, displayName: null, provider: "imap_generic",
      imapHost: dovecot.host, imapPort: dovecot.port, smtpHost: dovecot.host, smtpPort: 465, password: "secret-3",
    },
  });
  assert.equal(added.ok, true, JSON.stringify(added));
  assert.equal((await host.invoke("sync_now", { accountId: added.value.id })).ok, true);
  chrome = await startBrowser();
});

after(async () => {
  await chrome?.stop();
  await host?.stop();
  await dovecot?.stop();
});

const pages = pagesClosedAfterEach();

// The theme's own red, as the page's style sheet declares it.
const danger = (page) =>
  page.evaluate(() => {
    const probe = document.createElement("span");
    probe.style.color = "var(--astel-danger)";
    document.body.append(probe);
    const colour = getComputedStyle(probe).color;
    probe.remove();
    return colour;
  });

describe("a change the server refused for good", () => {
  for (const [theme, subject] of [["light", "Отчёт за квартал"], ["dark", "Встреча в четверг"]]) {
    test(`${theme} theme: a delete after a UIDVALIDITY change shows the red toast and the message again`, async () => {
      const page = await chrome.context.newPage();
      pages.push(page);
      await page.addInitScript((t) => localStorage.setItem("astel-theme", t), theme);
      const sent = [];
      page.on("request", (r) => {
        if (r.url().endsWith("/__astel/invoke")) sent.push(JSON.parse(r.postData()).cmd);
      });
      await page.goto(host.pageUrl);
      const row = rowByText(page, subject);
      await row.waitFor();
      await page.waitForFunction(() => document.querySelector("[data-testid=list-refresh]")?.disabled === false);

      const uids = await dovecot.request({ op: "uids", user: USER, mailbox: "INBOX" });
      const old = await dovecot.request({ op: "uidvalidity", user: USER, mailbox: "INBOX" });
      await dovecot.request({ op: "set_uidvalidity", user: USER, mailbox: "INBOX", uidvalidity: old + 10 });
      const uid = uids[subject === "Отчёт за квартал" ? 0 : 1];
      sent.length = 0;
      await row.hover();
      await row.locator("[data-testid=row-delete]").click();
      await row.waitFor({ state: "detached" });

      const toast = page.locator("[data-testid=toast]");
      await toast.waitFor();
      assert.equal(
        await toast.textContent(),
        `Не удалось применить изменение на сервере: UIDVALIDITY папки «INBOX» изменился (${old} → ${old + 10}): ` +
          `UID ${uid} адресует другое письмо, операция отменена`,
      );
      assert.equal(await toast.getAttribute("data-kind"), "error");
      assert.equal(await toast.evaluate((el) => getComputedStyle(el).color), await danger(page));
      // The views were read again: the message is listed where the server keeps it, with no sync of the page's own.
      await rowByText(page, subject).waitFor();
      assert.ok(sent.includes("messages_list"), sent.join(" "));
      assert.ok(sent.includes("folders_unread_counts"), sent.join(" "));
      assert.ok(!sent.includes("sync_now"), sent.join(" "));
      assert.deepEqual(await dovecot.request({ op: "uids", user: USER, mailbox: "INBOX" }), uids);
      assert.deepEqual(await dovecot.request({ op: "uids", user: USER, mailbox: "Trash" }), []);
    });
  }
});
