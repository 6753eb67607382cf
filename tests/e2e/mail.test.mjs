// The message list and the reader with a real account on a real Dovecot, in headless Chromium against
// astel-testhost (gnome-keyring keeps the password): paging to the end and older mail, the refresh size,
// deleting with and without the question, the missing-trash question, a slow search overtaken, a search
// past the box's bounds, dragging to a folder, links out of the message frame, hostile HTML kept inside
// the frame, the frame's nonces, remote images of a trusted sender, and attachments.
// Answers are scripted (page.route) only where a real server cannot give them: the shell's text
// replies, an unsanitised body, and a delayed answer.
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { createServer } from "node:http";
import { after, before, describe, test } from "node:test";
import { animationFrames, noteSentInPage, pagesClosedAfterEach, startBrowser, startHost } from "./host.mjs";
import { mimeMessage, startDovecot } from "./peers.mjs";
import { rowByText, scrollToEnd, search, waitFor } from "./message_list.mjs";

const USER = "list@example.test";
const INBOX_BULK = 250;
const HOUR = 3600 * 1000;

let dovecot, host, chrome, accountId, folders, missing, leak, leakHits;

const call = (cmd, args) => host.invoke(cmd, args);

const notBuilt = (envelope) => !envelope.ok && /не реализован/i.test(JSON.stringify(envelope.value));

before(async () => {
  // Anything that reaches this server left the page.
  leakHits = [];
  leak = createServer((req, res) => {
    leakHits.push(req.url);
    res.end("x");
  });
  await new Promise((r) => leak.listen(0, "127.0.0.1", r));

  dovecot = await startDovecot();
  await dovecot.request({ op: "add_user", user: USER, password: "secret-2" });
  for (const m of ["Trash", "Archive"]) await dovecot.request({ op: "create_mailbox", user: USER, mailbox: m });
  const start = Date.now() - 2 * HOUR;
  const raws = Array.from({ length: INBOX_BULK }, (_, i) =>
    mimeMessage({ subject: `Письмо ${String(i).padStart(3, "0")}`, date: new Date(start - i * HOUR), text: `Текст ${i}` }),
  ).reverse();
  await dovecot.request({ op: "inject_bulk", user: USER, mailbox: "INBOX", raws });
  const inject = (mailbox, m) => dovecot.request({ op: "inject", user: USER, mailbox, raw: mimeMessage(m) });
  await inject("Trash", { subject: "В корзине уникум", text: "Лежит в корзине" });
  await inject("INBOX", {
    subject: "Ссылки",
    html:
      '<p>Смотри <a id="web" href="https://example.com/a?b=1">сайт</a>, <a id="mail" href="MAILTO:%D0%B0@example.test?subject=x">почту</a>, ' +
      '<a id="file" href="file:///etc/passwd">файл</a>.</p>',
  });
  await inject("INBOX", {
    subject: "Вложения",
    text: "Четыре файла",
    attachments: [
      { name: "a.txt", size: 1023 },
      { name: "b.tar.GZ", size: 1024 },
      { name: "run.Exe", size: 1048575 },
      { name: "noext", size: 1048576 },
    ],
  });
  await inject("INBOX", { subject: "Второе HTML", html: "<p>Другой <b>текст</b></p>" });

  host = await startHost({ keyring: true, env: { ASTEL_TEST_CA: dovecot.ca } });
  const list = await call("accounts_list");
  if (notBuilt(list)) {
    missing = `the back end does not answer accounts_list yet: ${list.value.message}`;
    return;
  }
  const added = await call("accounts_add_password", {
    params: {
      email: USER, displayName: "Лист", provider: "imap_generic",
      imapHost: dovecot.host, imapPort: dovecot.port, smtpHost: dovecot.host, smtpPort: 465, password: "secret-2",
    },
  });
  assert.equal(added.ok, true, JSON.stringify(added));
  accountId = added.value.id;
  assert.equal((await call("sync_now", { accountId })).ok, true);
  folders = (await call("folders_list", { accountId })).value;
  const settings = (await call("settings_get")).value;
  await call("settings_set", { settings: { ...settings, unifiedInbox: false, threadsEnabled: true } });
  chrome = await startBrowser();
});

after(async () => {
  await chrome?.stop();
  await host?.stop();
  await dovecot?.stop();
  await new Promise((r) => leak?.close(r));
});

const folderId = (role) => folders.find((f) => f.role === role).id;

// Every page is closed after its test, also a failed one, so no event stream outlives it.
const pages = pagesClosedAfterEach();

// A page with every command it sends noted.
async function openPage() {
  const page = await chrome.context.newPage();
  pages.push(page);
  const sent = [];
  page.on("request", (r) => {
    if (r.url().endsWith("/__astel/invoke")) sent.push(JSON.parse(r.postData()));
  });
  const notes = await noteSentInPage(page);
  await page.goto(host.pageUrl);
  await page.waitForSelector("[data-testid=message-row]");
  await page.waitForFunction(() => document.querySelector("[data-testid=list-refresh]")?.disabled === false);
  return { page, sent, notes };
}

async function openFolder(page, name, title) {
  await page.click(`[data-testid=folder][title="${name}"]`);
  await page.waitForFunction((l) => document.querySelector("[data-testid=list-title]")?.textContent === l, title);
}

describe("the message list", () => {
  test("scrolling to the end pages by 100, asks for older mail and ends with Это все письма; a refresh asks for every row shown", async (t) => {
    if (missing) return t.skip(missing);
    const { page, sent } = await openPage();
    assert.equal(await page.locator("[data-testid=day-group]").first().textContent(), "Сегодня");
    await scrollToEnd(page);
    const inbox = folderId("inbox");
    const total = INBOX_BULK + 3;
    const pages = sent.filter((c) => c.cmd === "messages_list" && c.args.offset > 0).map((c) => [c.args.folderId, c.args.offset, c.args.limit]);
    assert.deepEqual(pages, [[inbox, 100, 100], [inbox, 200, 100], [inbox, total, 100]]);
    assert.ok(sent.some((c) => c.cmd === "messages_load_older" && c.args.folderId === inbox), "no messages_load_older");
    sent.length = 0;
    await page.click("[data-testid=list-refresh]");
    await waitFor(() => sent.some((c) => c.cmd === "messages_list"), "the refresh");
    assert.deepEqual(sent.find((c) => c.cmd === "messages_list").args, { folderId: inbox, offset: 0, limit: total });
  });

  test("delete asks in the trash and not elsewhere; a trashed message found by search asks too", async (t) => {
    if (missing) return t.skip(missing);
    const { page, sent } = await openPage();
    const row = rowByText(page, "Письмо 000");
    await row.hover();
    await row.locator("[data-testid=row-delete]").click();
    await waitFor(() => sent.some((c) => c.cmd === "messages_delete"), "messages_delete");
    assert.deepEqual(sent.find((c) => c.cmd === "messages_delete").args.expunge, false);
    assert.equal(await page.locator("[data-testid=confirm]").count(), 0);

    // Found by a search while the inbox is shown: its own folder is the trash.
    sent.length = 0;
    await search(page, "уникум");
    const found = rowByText(page, "В корзине уникум");
    await found.hover();
    await found.locator("[data-testid=row-delete]").click();
    await page.waitForSelector("[data-testid=confirm]");
    assert.match(await page.textContent("[data-testid=confirm]"), /Удалить письмо навсегда\? Действие необратимо\./);
    assert.equal(sent.filter((c) => c.cmd === "messages_delete").length, 0);
    // The safe choice has the focus, so Enter cancels.
    assert.equal(await page.evaluate(() => document.activeElement?.textContent), "Отмена");
    await page.keyboard.press("Enter");
    await page.locator("[data-testid=confirm]").waitFor({ state: "detached" });
    assert.equal(sent.filter((c) => c.cmd === "messages_delete").length, 0);
    await page.fill("[data-testid=search]", "");

    await openFolder(page, "Trash", "Корзина");
    const trashed = rowByText(page, "В корзине уникум");
    await trashed.click({ button: "right" });
    await page.click("[data-testid=row-menu] >> text=Удалить");
    await page.waitForSelector("[data-testid=confirm]");
    await page.click("[data-testid=confirm] >> text=Удалить навсегда");
    await waitFor(() => sent.some((c) => c.cmd === "messages_delete"), "messages_delete in the trash");
    assert.equal(sent.find((c) => c.cmd === "messages_delete").args.expunge, true);
  });

  test("a missing trash asks again, as an error payload and as a text", async (t) => {
    if (missing) return t.skip(missing);
    for (const value of [{ code: "TRASH_NOT_FOUND", message: "Корзина не найдена" }, "TRASH_NOT_FOUND"]) {
      const { page, sent } = await openPage();
      await page.route("**/__astel/invoke", async (route) => {
        const { cmd, args } = JSON.parse(route.request().postData());
        if (cmd === "messages_delete" && args.expunge === false) {
          return route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify({ ok: false, value }) });
        }
        if (cmd === "messages_delete") return route.fulfill({ status: 200, contentType: "application/json", body: '{"ok":true,"value":null}' });
        return route.continue();
      });
      const row = rowByText(page, "Письмо 003");
      await row.hover();
      await row.locator("[data-testid=row-delete]").click();
      await page.waitForSelector("[data-testid=confirm]");
      assert.match(await page.textContent("[data-testid=confirm]"), /Корзина не найдена на сервере\. Удалить письмо безвозвратно\?/);
      assert.equal(await rowByText(page, "Письмо 003").count(), 1, "the row stays until it is really gone");
      await page.click("[data-testid=confirm] >> text=Удалить навсегда");
      await waitFor(() => sent.filter((c) => c.cmd === "messages_delete").length === 2, "the second delete");
      assert.deepEqual(sent.filter((c) => c.cmd === "messages_delete").map((c) => c.args.expunge), [false, true]);
      await page.waitForFunction(() => ![...document.querySelectorAll("[data-testid=message-row]")].some((r) => r.textContent.includes("Письмо 003")));
      }
  });

  test("a slow first search is dropped; the last one is shown", async (t) => {
    if (missing) return t.skip(missing);
    const { page, sent, notes } = await openPage();
    let first = true;
    let releaseFirst;
    const firstHeld = new Promise((r) => (releaseFirst = r));
    await page.route("**/__astel/invoke", async (route) => {
      const { cmd } = JSON.parse(route.request().postData());
      if (cmd === "search" && first) {
        first = false;
        await firstHeld;
      }
      return route.continue();
    });
    await page.fill("[data-testid=search]", "Письмо");
    await waitFor(() => sent.some((c) => c.cmd === "search"), "the first search");
    await page.fill("[data-testid=search]", "Ссылки");
    await page.waitForFunction(() => document.querySelector("[data-testid=list-count]")?.textContent === "Найдено 1 письмо");
    // The first answer comes last; once the page has read it, and drawn what it made of it, the list
    // still shows the second search.
    releaseFirst();
    await waitFor(async () => (await notes()).find((c) => c.cmd === "search" && c.args.query === "Письмо")?.answered, "the first search's answer");
    await animationFrames(page);
    assert.equal(await page.textContent("[data-testid=list-count]"), "Найдено 1 письмо");
    assert.deepEqual(sent.filter((c) => c.cmd === "search").map((c) => c.args), [
      { query: "Письмо", accountId: null, folderId: null },
      { query: "Ссылки", accountId: null, folderId: null },
    ]);
    assert.equal(await page.textContent("[data-testid=list-title]"), "Результаты поиска");
    assert.equal(await page.locator("[data-testid=message-row] mark").first().textContent(), "Ссылки");
  });

  test("a query past the search box's bounds says so instead of nothing found", async (t) => {
    if (missing) return t.skip(missing);
    const { page } = await openPage();
    const empty = "[data-testid=list-empty]";
    for (const [text, refusal] of [
      ["я".repeat(501), "Слишком длинный запрос: не больше 500 символов"],
      [Array.from({ length: 21 }, (_, i) => `w${i}`).join(" "), "Слишком много слов в запросе: не больше 20"],
    ]) {
      await page.fill("[data-testid=search]", text);
      await page.waitForFunction((r) => document.querySelector("[data-testid=list-empty]")?.textContent.includes(r), refusal);
      assert.equal(await page.locator(`${empty} >> text=Ничего не найдено`).count(), 0);
      assert.equal(await page.textContent("[data-testid=list-count]"), "", "a count of a search that did not run");
      assert.equal(await page.locator("[data-testid=search-server-empty], [data-testid=search-server]").count(), 0);
    }
    // At the bound the search runs, and nothing found offers the server again.
    await page.fill("[data-testid=search]", "я".repeat(500));
    await page.waitForFunction(() => document.querySelector("[data-testid=list-empty]")?.textContent.includes("Ничего не найдено"));
    assert.equal(await page.locator("[data-testid=search-server-empty]").count(), 1);
    await search(page, "Ссылки");
  });

  test("a row dragged onto a folder moves there", async (t) => {
    if (missing) return t.skip(missing);
    const { page, sent } = await openPage();
    const archive = folderId("archive");
    await page.dragAndDrop('[data-testid=message-row]:has-text("Письмо 005")', `[data-testid=folder][title="Archive"]`);
    await waitFor(() => sent.some((c) => c.cmd === "messages_move"), "messages_move");
    const move = sent.find((c) => c.cmd === "messages_move").args;
    assert.equal(move.targetFolderId, archive);
    const moved = await call("messages_list", { folderId: folderId("inbox"), offset: 0, limit: 1000 });
    const probe = await call("messages_move", { ids: [], targetFolderId: archive });
    if (notBuilt(probe)) return t.diagnostic("messages_move is not built yet: the move stops at the request");
    assert.ok(!moved.value.some((m) => m.id === move.ids[0]), "the row is still in the inbox's cache");
    await waitFor(async () => (await dovecot.request({ op: "uids", user: USER, mailbox: "Archive" })).length === 1, "the message in Archive on the server");
  });
});

// The frame's own messages and clicks as the page sees them.
async function openMessage(page, subject) {
  await rowByText(page, subject).click();
  await page.waitForSelector("[data-testid=message-frame], [data-testid=reader-text]");
}

const opened = (sent) => sent.filter((c) => c.cmd === "shell_open_url").map((c) => c.args.url);

describe("the reader", () => {
  test("a link's click, middle click and Enter each give one shell_open_url; other schemes none", async (t) => {
    if (missing) return t.skip(missing);
    const { page, sent } = await openPage();
    await openMessage(page, "Ссылки");
    const frame = page.frameLocator("[data-testid=message-frame]");
    await frame.locator("a", { hasText: "сайт" }).click();
    await waitFor(() => opened(sent).length === 1, "the click");
    await frame.locator("a", { hasText: "сайт" }).click({ button: "middle" });
    await waitFor(() => opened(sent).length === 2, "the middle click");
    await frame.locator("a", { hasText: "сайт" }).focus();
    await frame.locator("a", { hasText: "сайт" }).press("Enter");
    await waitFor(() => opened(sent).length === 3, "Enter");
    await frame.locator("a", { hasText: "файл" }).click().catch(() => {});
    // One more Enter on the link: whatever the other scheme's click sent came in before its opening.
    const enterOnLink = async (n) => {
      await frame.locator("a", { hasText: "сайт" }).focus();
      await frame.locator("a", { hasText: "сайт" }).press("Enter");
      await waitFor(() => opened(sent).length >= n, `opening ${n}`);
    };
    await enterOnLink(4);
    assert.deepEqual(opened(sent), Array(4).fill("https://example.com/a?b=1"));
    // The hover strip names the link.
    await frame.locator("a", { hasText: "сайт" }).hover();
    await page.waitForSelector("[data-testid=link-hover]");
    assert.equal(await page.textContent("[data-testid=link-hover]"), "https://example.com/a?b=1");
    // mailto: opens the composer, never the browser.
    await frame.locator("a", { hasText: "почту" }).click();
    await page.waitForSelector("[data-testid=composer]");
    assert.equal(opened(sent).length, 4);
    // The page's own window is no frame: its messages are ignored.
    await page.evaluate(() => window.postMessage({ type: "astel:link", href: "https://evil.example/" }, "*"));
    await enterOnLink(5);
    assert.deepEqual(opened(sent), Array(5).fill("https://example.com/a?b=1"));
  });

  test("opening a message sends its body request before the reader has rendered it", async (t) => {
    if (missing) return t.skip(missing);
    const { page, sent } = await openPage();
    const id = await rowByText(page, "Второе HTML").getAttribute("data-message-id");
    // Noted as the request leaves the page: whether the reader already shows this message.
    await page.evaluate((id) => {
      window.__bodyAsked = [];
      const send = window.fetch;
      window.fetch = (url, init) => {
        if (String(url).endsWith("/__astel/invoke") && JSON.parse(init.body).cmd === "messages_get_body") {
          window.__bodyAsked.push(document.querySelector(`[data-testid=open-message][data-message-id="${id}"]`) !== null);
        }
        return send(url, init);
      };
    }, id);
    await openMessage(page, "Второе HTML");
    assert.deepEqual(await page.evaluate(() => window.__bodyAsked), [false], "one request, sent before the render");
    assert.equal(sent.filter((c) => c.cmd === "messages_get_body").length, 1);
  });

  test("two frame documents carry different nonces; the page's policy holds the link script's hash", async (t) => {
    if (missing) return t.skip(missing);
    const { page } = await openPage();
    const nonces = [];
    for (const subject of ["Ссылки", "Второе HTML"]) {
      await openMessage(page, subject);
      const doc = await page.getAttribute("[data-testid=message-frame]", "srcdoc");
      const nonce = /script-src 'nonce-([^']+)'/.exec(doc)[1];
      nonces.push(nonce);
      const script = new RegExp(`<script nonce="${nonce.replace(/[+/=]/g, "\\$&")}">([\\s\\S]*)</script></body>`).exec(doc)[1];
      const hash = createHash("sha256").update(script, "utf8").digest("base64");
      const csp = await page.getAttribute('meta[http-equiv="Content-Security-Policy"]', "content");
      assert.ok(csp.includes(`'sha256-${hash}'`), csp);
      assert.equal(await page.getAttribute("[data-testid=message-frame]", "sandbox"), "allow-scripts");
    }
    assert.notEqual(nonces[0], nonces[1]);
  });

  test("hostile HTML stays inside the frame: no script, handler, form, javascript: link or refresh gets out", async (t) => {
    if (missing) return t.skip(missing);
    const { page, sent } = await openPage();
    const base = `http://127.0.0.1:${leak.address().port}`;
    const hostile = [
      `<script>parent.postMessage({type:"astel:link",href:"https://evil.example/script"},"*");top.__pwned=1</script>`,
      `<img src="x:" onerror="parent.postMessage({type:'astel:link',href:'https://evil.example/onerror'},'*')">`,
      `<img src="${base}/img.png"><div style="background:url(${base}/bg.png)">фон</div>`,
      `<link rel="stylesheet" href="${base}/style.css"><iframe src="${base}/frame"></iframe>`,
      `<form action="${base}/form" method="post"><input name="a" value="b"><button id="go">Отправить</button></form>`,
      `<a id="js" href="javascript:parent.postMessage({type:'astel:link',href:'https://evil.example/js'},'*')">js</a>`,
      `<meta http-equiv="refresh" content="0;url=${base}/refresh">`,
      `<p id="text">Враждебное письмо</p>`,
    ].join("\n");
    await page.route("**/__astel/invoke", async (route) => {
      const { cmd, args } = JSON.parse(route.request().postData());
      if (cmd === "messages_get_body") {
        return route.fulfill({
          status: 200, contentType: "application/json",
          body: JSON.stringify({ ok: true, value: { messageId: args.messageId, textPlain: null, htmlSanitized: hostile } }),
        });
      }
      return route.continue();
    });
    await openMessage(page, "Письмо 001");
    const frame = page.frameLocator("[data-testid=message-frame]");
    await frame.locator("#text").waitFor();
    await frame.locator("#go").click();
    await frame.locator("#js").click();
    await page.waitForTimeout(1500);
    assert.deepEqual(opened(sent), [], "only the link script may post links, and javascript: is no link to open");
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.deepEqual(leakHits, []);
    const own = await (await page.$("[data-testid=message-frame]")).contentFrame();
    assert.equal(own.url(), "about:srcdoc", "the frame stayed on the message");
    assert.equal(await frame.locator("#text").textContent(), "Враждебное письмо", "the frame still shows the message");
  });

  test("a trusted sender's remote images come in without the bar", async (t) => {
    if (missing) return t.skip(missing);
    const { page, sent } = await openPage();
    const remote = `<p id="p">Картинка</p><img id="img" src="https://images.example/a.png">`;
    const inlined = `<p id="p">Картинка</p><img id="img" src="data:image/gif;base64,R0lGODlhAQABAAAAACw=">`;
    let release;
    const held = new Promise((r) => (release = r));
    await page.route("**/__astel/invoke", async (route) => {
      const { cmd, args } = JSON.parse(route.request().postData());
      const ok = (value) => route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify({ ok: true, value }) });
      if (cmd === "messages_get_body") return ok({ messageId: args.messageId, textPlain: null, htmlSanitized: remote });
      if (cmd === "messages_sender_trusted") return ok(true);
      if (cmd === "messages_inline_remote_images") {
        await held;
        return ok(inlined);
      }
      return route.continue();
    });
    await openMessage(page, "Письмо 002");
    const frame = page.frameLocator("[data-testid=message-frame]");
    await waitFor(() => sent.some((c) => c.cmd === "messages_inline_remote_images"), "the images to be asked for");
    assert.equal(await frame.locator("#img").evaluate((i) => getComputedStyle(i).visibility), "hidden");
    release();
    await frame.locator('#img[src^="data:"]').waitFor();
    await page.waitForSelector("[data-testid=images-bar]", { state: "detached" });
    assert.equal(sent.filter((c) => c.cmd === "messages_trust_sender").length, 0);
  });

  test("attachments show their badges and sizes; a risky one asks first; a download leaves its note", async (t) => {
    if (missing) return t.skip(missing);
    const { page, sent } = await openPage();
    await openMessage(page, "Вложения");
    await page.waitForSelector("[data-testid=attachment]");
    assert.match(await page.textContent("[data-testid=attachments]"), /^4 вложения/);
    const cards = await page.$$eval("[data-testid=attachment]", (els) =>
      els.map((e) => [
        e.querySelector("[data-testid=attachment-badge]").textContent,
        e.querySelector("[data-testid=attachment-name]").textContent,
        e.querySelector("[data-testid=attachment-size]").textContent,
      ]),
    );
    assert.deepEqual(cards, [
      ["TXT", "a.txt", "1023 Б"],
      ["GZ", "b.tar.GZ", "1 КБ"],
      ["EXE", "run.Exe", "1024 КБ"],
      ["FILE", "noext", "1,0 МБ"],
    ]);
    await page.click('[data-testid=attachment]:has-text("run.Exe")');
    await page.waitForSelector("[data-testid=risky-file]");
    assert.match(await page.textContent("[data-testid=risky-file]"), /Файл run\.Exe может быть исполняемым\. Открывайте его только если доверяете отправителю\./);
    await page.click("[data-testid=risky-file] >> text=Отмена");
    assert.equal(sent.filter((c) => c.cmd === "attachments_open").length, 0);
    // Downloading asks too, and Enter there means "Отмена", not "Всё равно скачать".
    await page.click('[data-testid=attachment]:has-text("run.Exe") [data-testid=attachment-download]');
    await page.waitForSelector("[data-testid=risky-file] >> text=Всё равно скачать");
    assert.equal(await page.evaluate(() => document.activeElement?.textContent), "Отмена");
    await page.keyboard.press("Enter");
    await page.locator("[data-testid=risky-file]").waitFor({ state: "detached" });
    assert.equal(sent.filter((c) => c.cmd === "attachments_download").length, 0);

    await page.click('[data-testid=attachment]:has-text("a.txt") [data-testid=attachment-download]');
    await page.waitForSelector("[data-testid=attachment-note]");
    const download = sent.find((c) => c.cmd === "attachments_download");
    assert.ok(download, "no attachments_download");
    const answer = await call("attachments_download", download.args);
    const note = await page.textContent("[data-testid=attachment-note]");
    if (answer.ok) assert.match(note, /^Сохранено: .*a\.txt$/);
    else assert.equal(note, answer.value.message ?? answer.value);
  });
});
