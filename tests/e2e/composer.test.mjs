// The composer in headless Chromium against astel-testhost, with the mailbox answered from the sample
// and the compose commands answered by the test (the real ones are in scenarios.test.mjs): the undo bar
// and its countdown (page.clock), the schedule, the kept copy and whose it is, the checks before sending,
// suggestions, the account a reply goes out from, the feedback body, drafts and the send-result bar.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { fail, ok, openFakePage, settle } from "./fake_page.mjs";
import { hostAndBrowserForFile } from "./host.mjs";
import { CONTACTS, SAMPLE_ACCOUNTS } from "./sample_mailbox.mjs";

const peers = hostAndBrowserForFile();

const sends = (answer = () => ok(41)) => (cmd, args) => (cmd === "compose_send" ? answer(args) : undefined);

async function write(page, { to = "igor@example.ru", subject = "Отчёт", body = "Добрый день." } = {}) {
  await page.click("[data-testid=compose]");
  await page.waitForSelector("[data-testid=composer]");
  if (to) await page.fill("[data-testid=composer-to]", to);
  if (subject) await page.fill("[data-testid=composer-subject]", subject);
  await page.click("[data-testid=editor]");
  if (body) await page.keyboard.type(body);
}

const keptCopy = (page) => page.evaluate(() => localStorage.getItem("astel-draft"));

describe("sending and the undo bar", () => {
  test("with undoSendSecs 30 the bar counts down from 30 and closes when the window has passed", async () => {
    const { page, named } = await openFakePage(peers.chrome, peers.host, { clock: "paused", settings: { undoSendSecs: 30 }, answer: sends() });
    await write(page);
    await page.click("[data-testid=composer-send]");
    const bar = page.locator("[data-testid=undo-bar]");
    await bar.waitFor();
    assert.equal(await page.locator("[data-testid=composer]").count(), 0);
    assert.match(await bar.textContent(), /Письмо отправляется….*Отменить \(30\)/);
    assert.deepEqual([named("compose_send")[0].args.undoSeconds, named("compose_send")[0].args.sendAt], [30, null]);
    await page.clock.runFor(1000);
    await page.waitForSelector("text=Отменить (29)");
    await page.clock.runFor(28000);
    await page.waitForSelector("text=Отменить (1)");
    await page.clock.runFor(1000);
    await bar.waitFor({ state: "detached" });
    await page.close();
  });

  test("with 0 no bar stays; a scheduled message shows none; a schedule filled and cleared sends at once", async () => {
    const { page, named } = await openFakePage(peers.chrome, peers.host, { clock: true, settings: { undoSendSecs: 0 }, answer: sends() });
    await write(page);
    await page.click("[data-testid=composer-send]");
    await page.waitForSelector("[data-testid=composer]", { state: "detached" });
    await settle(page);
    assert.equal(await page.locator("[data-testid=undo-bar]").count(), 0);
    assert.equal(named("compose_send")[0].args.undoSeconds, 0);

    await write(page);
    // Empty, the field says so instead of showing a date the engine draws in.
    const blank = page.locator("[data-testid=composer-send-at-blank]");
    assert.equal(await blank.textContent(), "Не запланировано");
    await page.fill("[data-testid=composer-send-at]", "2031-03-04T09:15");
    await page.click("[data-testid=composer-subject]");
    assert.equal(await blank.count(), 0);
    assert.equal((await page.textContent("[data-testid=composer-send]")).trim(), "Запланировать");
    await page.click("[data-testid=composer-send]");
    await page.waitForSelector("[data-testid=composer]", { state: "detached" });
    const local = await page.evaluate(() => Math.floor(new Date(2031, 2, 4, 9, 15).getTime() / 1000));
    assert.equal(named("compose_send")[1].args.sendAt, local);
    await settle(page);
    assert.equal(await page.locator("[data-testid=undo-bar]").count(), 0);
    await page.close();

    const second = await openFakePage(peers.chrome, peers.host, { clock: true, settings: { undoSendSecs: 5 }, answer: sends() });
    await write(second.page);
    await second.page.fill("[data-testid=composer-send-at]", "2031-03-04T09:15");
    await second.page.fill("[data-testid=composer-send-at]", "");
    assert.equal((await second.page.textContent("[data-testid=composer-send]")).trim(), "Отправить");
    await second.page.click("[data-testid=composer-send]");
    await second.page.waitForSelector("text=Отменить (5)");
    assert.equal(second.named("compose_send")[0].args.sendAt, null);
    await second.page.close();
  });

  test("Отменить cancels that message; when the worker already took it the page says so", async () => {
    let cancelled = true;
    const { page, named } = await openFakePage(peers.chrome, peers.host, {
      clock: true,
      settings: { undoSendSecs: 10 },
      answer: (cmd) => (cmd === "compose_send" ? ok(77) : cmd === "compose_cancel" ? ok(cancelled) : undefined),
    });
    await write(page);
    await page.click("[data-testid=composer-send]");
    await page.click("[data-testid=undo-send]");
    await page.waitForSelector("[data-testid=undo-bar]", { state: "detached" });
    await settle(page);
    assert.deepEqual(named("compose_cancel").map((c) => c.args), [{ outboxId: 77 }]);
    assert.equal(await page.locator("[data-testid=toast]").count(), 0);

    cancelled = false;
    await write(page);
    await page.click("[data-testid=composer-send]");
    await page.clock.runFor(3000);
    await page.click("[data-testid=undo-send]");
    await page.waitForSelector("[data-testid=toast]:has-text('Не удалось отменить: письмо уже отправляется')");
    assert.equal(await page.locator("[data-testid=undo-bar]").count(), 0);
    await page.close();
  });

  test("a failed send keeps the composer open with the back end's text", async () => {
    const { page } = await openFakePage(peers.chrome, peers.host, { answer: sends(() => fail("INVALID", "Укажите хотя бы одного получателя")) });
    await write(page);
    await page.click("[data-testid=composer-send]");
    await page.waitForSelector("[data-testid=composer-error]:has-text('Укажите хотя бы одного получателя')");
    assert.equal(await page.locator("[data-testid=composer]").count(), 1);
    await page.close();
  });

  test("without a recipient, or without any account, nothing is sent", async () => {
    const { page, named } = await openFakePage(peers.chrome, peers.host, { answer: sends() });
    await write(page, { to: " , ; " });
    await page.click("[data-testid=composer-send]");
    await page.waitForSelector("[data-testid=composer-error]:has-text('Укажите получателя')");
    await page.close();
    const none = await openFakePage(peers.chrome, peers.host, { accounts: 0, answer: sends() });
    await write(none.page);
    assert.equal(await none.page.textContent("[data-testid=composer-from]"), "—");
    await none.page.click("[data-testid=composer-send]");
    await none.page.waitForSelector("[data-testid=composer-error]:has-text('Нет активного аккаунта')");
    await none.page.click("[data-testid=composer-save-draft]");
    assert.equal(named("compose_send").length + none.named("compose_send").length + none.named("compose_save_draft").length, 0);
    await none.page.close();
  });
});

describe("the message that goes out", () => {
  test("DraftIn from the fields and the editor, as HTML and as text", async () => {
    const { page, named } = await openFakePage(peers.chrome, peers.host, { accounts: 2, answer: sends() });
    await write(page, { to: "igor@example.ru; maria.k@example.org,", subject: "План", body: "" });
    await page.fill("[data-testid=composer-cc]", "oleg@example.com");
    await page.keyboard.press("Control+B");
    await page.click("[data-testid=editor]");
    await page.keyboard.press("Control+b");
    await page.keyboard.type("Важно");
    await page.keyboard.press("Control+b");
    await page.keyboard.press("Enter");
    await page.click("[data-testid=format-bulletList]");
    await page.keyboard.type("один");
    await page.keyboard.press("Enter");
    await page.keyboard.type("два");
    assert.equal(await page.getAttribute("[data-testid=format-bulletList]", "aria-pressed"), "true");
    await page.click("[data-testid=composer-send]");
    await page.waitForSelector("[data-testid=composer]", { state: "detached" });
    const { draft } = named("compose_send")[0].args;
    assert.deepEqual(Object.keys(draft), ["accountId", "fromEmail", "to", "cc", "subject", "bodyText", "bodyHtml", "inReplyTo", "references", "attachments", "fromName"]);
    assert.deepEqual(
      { ...draft, bodyHtml: undefined },
      {
        accountId: 1, fromName: "Анна Петрова", fromEmail: "anna.petrova@example.ru", to: ["igor@example.ru", "maria.k@example.org"],
        cc: ["oleg@example.com"], subject: "План", bodyText: "Важно\n\n- один\n- два", bodyHtml: undefined, inReplyTo: null, references: null, attachments: [],
      },
    );
    assert.match(draft.bodyHtml, /^<p><strong>Важно<\/strong><\/p><ul><li><p>один<\/p><\/li><li><p>два<\/p><\/li><\/ul>/);
    await page.close();
  });

  test("a reply in the unified view goes out from the account that received the mail", async () => {
    const { page, named } = await openFakePage(peers.chrome, peers.host, { accounts: 3, settings: { unifiedInbox: true }, answer: sends() });
    const row = page.locator("[data-testid=message-row]").nth(1);
    await row.click();
    await page.keyboard.press("r");
    await page.waitForSelector("[data-testid=composer]");
    assert.equal(await page.textContent("[data-testid=composer-title]"), "Ответ: Re: Pipeline #4821 прошёл успешно");
    assert.match(await page.textContent("[data-testid=composer-from]"), new RegExp(SAMPLE_ACCOUNTS[1].email));
    await page.click("[data-testid=composer-send]");
    await page.waitForSelector("[data-testid=composer]", { state: "detached" });
    const { draft } = named("compose_send")[0].args;
    assert.equal(draft.accountId, 2);
    assert.equal(draft.fromEmail, SAMPLE_ACCOUNTS[1].email);
    await page.close();
  });

  test("the checks: a mention of attaching without a file, then anyway; 15 and 6 MiB", async () => {
    const { page, named } = await openFakePage(peers.chrome, peers.host, { answer: sends() });
    await write(page, { subject: "", body: "Прикрепляю отчёт." });
    await page.click("[data-testid=composer-send]");
    assert.equal(
      await page.textContent("[data-testid=composer-warnings] span"),
      "Тема письма пустая. Вы упомянули вложение, но не приложили файл.",
    );
    assert.equal(named("compose_send").length, 0);
    await page.click("text=Отправить всё равно");
    await page.waitForSelector("[data-testid=composer]", { state: "detached" });
    assert.equal(named("compose_send").length, 1);

    await write(page, { body: "Во вложении." });
    const MiB = 1024 * 1024;
    await page.setInputFiles("[data-testid=composer-file]", [
      { name: "big.bin", mimeType: "", buffer: Buffer.alloc(15 * MiB, 1) },
      { name: "отчёт.pdf", mimeType: "application/pdf", buffer: Buffer.alloc(6 * MiB, 2) },
    ]);
    await page.waitForSelector("[data-testid=attachment-chip] >> nth=1");
    assert.deepEqual(await page.$$eval("[data-testid=attachment-chip]", (els) => els.map((e) => e.textContent)), ["big.bin15,0 МБ", "отчёт.pdf6,0 МБ"]);
    await page.click("[data-testid=composer-send]");
    assert.equal(await page.textContent("[data-testid=composer-warnings] span"), "Размер вложений превышает 20 МБ.");
    // The same file again is taken again; a chip's button takes it away.
    await page.setInputFiles("[data-testid=composer-file]", [{ name: "a.txt", mimeType: "text/plain", buffer: Buffer.from("abc") }]);
    await page.setInputFiles("[data-testid=composer-file]", [{ name: "a.txt", mimeType: "text/plain", buffer: Buffer.from("abc") }]);
    await page.waitForSelector("[data-testid=attachment-chip] >> nth=3");
    await page.click("[aria-label='Убрать big.bin']");
    await page.click("[data-testid=composer-send]");
    await page.waitForSelector("[data-testid=composer]", { state: "detached" });
    const files = named("compose_send")[1].args.draft.attachments;
    assert.deepEqual(files.map((f) => [f.filename, f.mimeType, f.content.length]), [
      ["отчёт.pdf", "application/pdf", Math.ceil((6 * MiB) / 3) * 4],
      ["a.txt", "text/plain", 4],
      ["a.txt", "text/plain", 4],
    ]);
    assert.equal(files[1].content, "YWJj");
    await page.close();
  });
});

describe("a failed message opened again", () => {
  test("the failed bar opens the stored message with its recipients, text and files, to mend and send", async () => {
    const stored = {
      accountId: 1, fromName: null, fromEmail: "anna@example.ru", to: ["igor@example", "olga@example.ru"], cc: ["boss@example.ru"],
      subject: "Отчёт", bodyText: "Добрый день.\n\n-- \nАнна", bodyHtml: "<p>Добрый день.</p><p>-- <br>Анна</p>",
      inReplyTo: null, references: null,
      attachments: [{ filename: "отчёт.pdf", mimeType: "application/pdf", content: "JVBERi0=" }, { filename: "raw.bin", mimeType: null, content: "" }],
    };
    const { page, named } = await openFakePage(peers.chrome, peers.host, {
      clock: true,
      answer: (cmd, args) => (cmd === "compose_reopen" ? (args.outboxId === 5 ? ok(stored) : fail("NOT_FOUND", "Неотправленное письмо не найдено")) : cmd === "compose_send" ? ok(42) : undefined),
    });
    await page.evaluate(() => localStorage.setItem("astel-signature-1", "Анна"));
    const event = (id) => peers.host.control("/__astel/test/send_event", { kind: "outbox_status", id, status: "failed", error: "transient error (451): later", appendFailed: false });
    await event(5);
    await page.click("[data-testid=send-reopen]");
    await page.waitForSelector("[data-testid=composer]");
    assert.deepEqual(named("compose_reopen").map((c) => c.args), [{ outboxId: 5 }]);
    assert.equal(await page.locator("[data-testid=send-result]").count(), 0);
    assert.equal(await page.inputValue("[data-testid=composer-to]"), "igor@example, olga@example.ru");
    assert.equal(await page.inputValue("[data-testid=composer-cc]"), "boss@example.ru");
    assert.equal(await page.inputValue("[data-testid=composer-subject]"), "Отчёт");
    const html = await page.innerHTML("[data-testid=editor]");
    assert.equal((html.match(/-- /g) ?? []).length, 1, html);  // its own signature, no second one
    assert.deepEqual(await page.locator("[data-testid=attachment-chip] span[title]").evaluateAll((els) => els.map((e) => e.title)), ["отчёт.pdf", "raw.bin"]);

    await page.fill("[data-testid=composer-to]", "igor@example.ru, olga@example.ru");
    await page.click("[data-testid=composer-send]");
    await page.waitForSelector("[data-testid=composer]", { state: "detached" });
    const sent = named("compose_send")[0].args.draft;
    assert.deepEqual(sent.to, ["igor@example.ru", "olga@example.ru"]);
    assert.deepEqual(sent.cc, ["boss@example.ru"]);
    assert.deepEqual(sent.attachments, [
      { filename: "отчёт.pdf", mimeType: "application/pdf", content: "JVBERi0=" },
      { filename: "raw.bin", mimeType: "application/octet-stream", content: "" },
    ]);

    // A row that is gone: the bar stays out of the way and the reason is shown.
    await event(6);
    await page.click("[data-testid=send-reopen]");
    await page.waitForSelector("text=Неотправленное письмо не найдено");
    assert.equal(await page.locator("[data-testid=composer]").count(), 0);
    await page.close();
  });
});

describe("the kept copy", () => {
  test("an empty composer after a closed one brings the copy back, without a second signature", async () => {
    const { page, named } = await openFakePage(peers.chrome, peers.host, { clock: true, answer: sends() });
    await page.evaluate(() => {
      localStorage.removeItem("astel-draft");
      localStorage.setItem("astel-signature-1", "Анна\nотдел продаж");
    });
    await page.click("[data-testid=compose]");
    assert.equal(await page.innerHTML("[data-testid=editor]").then((h) => (h.match(/-- /g) ?? []).length), 1);
    await page.fill("[data-testid=composer-to]", "igor@example.ru");
    await page.fill("[data-testid=composer-subject]", "Черновик");
    // From the subject, Tab goes on into the text, above the signature.
    await page.keyboard.press("Tab");
    await page.keyboard.type("Текст письма");
    assert.equal(await keptCopy(page), null);
    await page.clock.runFor(5000);
    const copy = JSON.parse(await keptCopy(page));
    assert.equal(copy.to, "igor@example.ru");
    assert.equal(copy.subject, "Черновик");
    assert.match(copy.body, /^<p>Текст письма<\/p><p>-- <br>Анна<br>отдел продаж<\/p>$/);
    await page.click("[data-testid=composer] [aria-label=Закрыть]");
    await page.click("[data-testid=compose]");
    assert.equal(await page.inputValue("[data-testid=composer-subject]"), "Черновик");
    const html = await page.innerHTML("[data-testid=editor]");
    assert.equal((html.match(/-- /g) ?? []).length, 1, html);
    // Its send removes the copy.
    await page.click("[data-testid=composer-send]");
    await page.waitForSelector("[data-testid=composer]", { state: "detached" });
    assert.equal(named("compose_send").length, 1);
    assert.equal(await keptCopy(page), null);
    await page.close();
  });

  test("a reply or a contact's message neither overwrites nor removes another message's copy", async () => {
    const { page } = await openFakePage(peers.chrome, peers.host, { clock: true, answer: sends() });
    const kept = JSON.stringify({ to: "x@example.ru", cc: "", subject: "Не отправлено", body: "<p>Моё</p>" });
    await page.evaluate((k) => localStorage.setItem("astel-draft", k), kept);
    await page.locator("[data-testid=message-row]").first().click();
    await page.keyboard.press("r");
    await page.waitForSelector("[data-testid=composer]");
    await page.keyboard.type("Спасибо!");
    await page.clock.runFor(11000);
    assert.equal(await keptCopy(page), kept);
    await page.click("[data-testid=composer-send]");
    await page.waitForSelector("[data-testid=composer]", { state: "detached" });
    assert.equal(await keptCopy(page), kept);

    await page.click("[data-testid=contacts]");
    await page.locator("[data-testid=contact]").first().hover();
    await page.click("[data-testid=contact] >> nth=0 >> [aria-label=Написать]");
    await page.waitForSelector("[data-testid=composer]");
    assert.equal(await page.inputValue("[data-testid=composer-to]"), CONTACTS[0].email);
    await page.clock.runFor(11000);
    assert.equal(await keptCopy(page), kept);
    await page.close();
  });
});

describe("suggestions", () => {
  test("asked 120 ms after the last change for two letters after the comma; arrows wrap, Enter and Tab take, Escape closes", async () => {
    const { page, named } = await openFakePage(peers.chrome, peers.host, { clock: "paused" });
    await page.click("[data-testid=compose]");
    await page.fill("[data-testid=composer-to]", "igor@example.ru, м");
    await page.clock.runFor(500);
    assert.equal(named("contacts_suggest").length, 0);
    await page.fill("[data-testid=composer-to]", "igor@example.ru, ма");
    await page.clock.runFor(119);
    assert.equal(named("contacts_suggest").length, 0);
    await page.clock.runFor(1);
    await page.waitForSelector("[data-testid=suggestion]");
    assert.deepEqual(named("contacts_suggest").map((c) => c.args), [{ query: "ма", limit: 8 }]);
    const options = page.locator("[data-testid=suggestion]");
    assert.equal(await options.count(), 2);
    assert.deepEqual(await options.evaluateAll((els) => els.map((e) => e.textContent)), ["Мария Кузнецоваmaria.k@example.org", "Марк Лебедевmark@work.example"]);
    const selected = () => page.$$eval("[data-testid=suggestion]", (els) => els.findIndex((e) => e.getAttribute("aria-selected") === "true"));
    assert.equal(await selected(), 0);
    await page.keyboard.press("ArrowUp");
    assert.equal(await selected(), 1);
    await page.keyboard.press("ArrowDown");
    assert.equal(await selected(), 0);
    await page.keyboard.press("ArrowDown");
    await page.keyboard.press("Enter");
    assert.equal(await page.inputValue("[data-testid=composer-to]"), "igor@example.ru, mark@work.example, ");
    assert.equal(await options.count(), 0);

    await page.keyboard.type("ма");
    await page.clock.runFor(120);
    await page.waitForSelector("[data-testid=suggestion]");
    await page.keyboard.press("Escape");
    assert.equal(await options.count(), 0);
    assert.equal(await page.locator("[data-testid=composer]").count(), 1);
    // Focus back in the field shows the last list again; Tab takes it.
    await page.click("[data-testid=composer-subject]");
    await page.click("[data-testid=composer-to]");
    await page.waitForSelector("[data-testid=suggestion]");
    await page.keyboard.press("Tab");
    assert.equal(await page.inputValue("[data-testid=composer-to]"), "igor@example.ru, mark@work.example, maria.k@example.org, ");
    await page.close();
  });

  test("only the answer to the latest text is shown; the Cc field suggests too", async () => {
    const held = [];
    const { page, named } = await openFakePage(peers.chrome, peers.host, {
      clock: "paused",
      answer: (cmd, args) => {
        if (cmd !== "contacts_suggest") return undefined;
        const list = CONTACTS.filter((c) => c.email.startsWith(args.query));
        // The first question is answered last.
        if (args.query === "ma") return new Promise((r) => held.push(() => r(ok(list))));
        return ok(list);
      },
    });
    await page.click("[data-testid=compose]");
    await page.click("[data-testid=composer-cc]");
    await page.keyboard.type("ma");
    await page.clock.runFor(120);
    await settle(page);
    await page.keyboard.type("ri");
    await page.clock.runFor(120);
    // The answer for "mari" is in before the one for "ma" is let go.
    for (let i = 0; i < 60 && named("contacts_suggest").length < 2; i++) await settle(page);
    assert.deepEqual(named("contacts_suggest").map((c) => c.args.query), ["ma", "mari"]);
    await page.waitForSelector("[data-testid=suggestion]");
    held.shift()();
    await settle(page);
    // "mari" brings two; the older answer for "ma" (which had Марк too) came last and was dropped.
    assert.deepEqual(await page.$$eval("[data-testid=suggestion]", (els) => els.map((e) => e.textContent)), ["Мария Кузнецоваmaria.k@example.org", "marina@example.ru"]);
    await page.close();
  });
});

describe("other sources and results", () => {
  test("feedback opens a plain-text body as paragraphs with the signature, the cursor at the start", async () => {
    const { page } = await openFakePage(peers.chrome, peers.host);
    await page.evaluate(() => localStorage.setItem("astel-signature-1", "Анна"));
    await page.click("[data-testid=settings]");
    await page.click("[data-testid=settings-row]:has-text('Обратная связь') button");
    await page.waitForSelector("[data-testid=composer]");
    await page.waitForFunction(() => document.activeElement?.getAttribute("data-testid") === "editor");
    assert.equal(await page.locator("[role=dialog]").count(), 0);
    assert.equal(await page.inputValue("[data-testid=composer-to]"), "");
    assert.equal(await page.inputValue("[data-testid=composer-subject]"), "Astel — замечание / предложение");
    const html = await page.innerHTML("[data-testid=editor]");
    assert.match(html, /^<p><br class="ProseMirror-trailingBreak"><\/p><p>—<br>Отправлено из Astel\. Опишите замечание или предложение выше\.<\/p><p>-- <br>Анна<\/p>$/);
    await page.keyboard.type("Замечание");
    assert.match(await page.innerHTML("[data-testid=editor]"), /^<p>Замечание<\/p>/);
    await page.close();
  });

  test("a draft is saved on the server with a note for 3 s; a failure shows its text; the composer stays", async () => {
    let answer = ok(null);
    const { page, named } = await openFakePage(peers.chrome, peers.host, { clock: true, answer: (cmd) => (cmd === "compose_save_draft" ? answer : undefined) });
    await write(page);
    await page.click("[data-testid=composer-save-draft]");
    await page.waitForSelector("[data-testid=composer-info]:has-text('Черновик сохранён на сервере')");
    assert.equal(named("compose_save_draft")[0].args.draft.subject, "Отчёт");
    await page.clock.runFor(3000);
    await page.waitForSelector("[data-testid=composer-info]", { state: "detached" });
    answer = fail("NO_DRAFTS", "Папка черновиков не найдена");
    await page.click("[data-testid=composer-save-draft]");
    await page.waitForSelector("[data-testid=composer-error]:has-text('Папка черновиков не найдена')");
    assert.equal(await page.locator("[data-testid=composer]").count(), 1);
    await page.close();
  });

  test("the send result shows 4 s when sent and 8 s when failed; a new one replaces it", async () => {
    const { page } = await openFakePage(peers.chrome, peers.host, { clock: true });
    const event = (status, error) => peers.host.control("/__astel/test/send_event", { kind: "outbox_status", id: 5, status, error, appendFailed: false });
    const bar = page.locator("[data-testid=send-result]");
    await event("sending", null);
    await settle(page);
    assert.equal(await bar.count(), 0);
    await event("sent", null);
    await bar.waitFor();
    assert.equal(await bar.textContent(), "Письмо отправлено");
    await page.clock.runFor(4000);
    await bar.waitFor({ state: "detached" });
    await event("failed", null);
    await page.waitForSelector("[data-testid=send-result]:has-text('Не удалось отправить: неизвестная ошибка')");
    await page.clock.runFor(4000);
    await event("failed", "SMTP: 550 mailbox unavailable");
    await page.waitForSelector("[data-testid=send-result]:has-text('Не удалось отправить: SMTP: 550 mailbox unavailable')");
    await page.clock.runFor(7000);
    assert.equal(await bar.count(), 1);
    await page.clock.runFor(1000);
    await bar.waitFor({ state: "detached" });
    await page.close();
  });

  test("a message put off for its next try shows amber with the time until its next result", async () => {
    const { page } = await openFakePage(peers.chrome, peers.host, { clock: true });
    const queued = (retryAt, error) => peers.host.control("/__astel/test/send_event", { kind: "outbox_queued", id: 5, error, retryAt });
    const bar = page.locator("[data-testid=send-result]");
    // Moments of the page's own time zone.
    const [nine, ten] = await page.evaluate(() => [new Date(2031, 2, 4, 9, 5).getTime() / 1000, new Date(2031, 2, 4, 10, 35).getTime() / 1000]);
    await queued(nine, "Connection error: Connection refused (os error 111)");
    await page.waitForSelector("[data-testid=send-result][data-status=queued]");
    assert.equal(await bar.textContent(), "Не отправлено: Connection error: Connection refused (os error 111). Следующая попытка в 09:05");
    assert.equal(await bar.getAttribute("role"), "status");
    assert.equal(await page.locator("[data-testid=send-reopen]").count(), 0);
    // Its colours are the theme's, in both themes.
    const hex = (rgb) => "#" + rgb.match(/\d+/g).slice(0, 3).map((n) => Number(n).toString(16).padStart(2, "0")).join("");
    const colours = () => bar.evaluate((el) => {
      const root = getComputedStyle(document.documentElement);
      const own = getComputedStyle(el);
      return { text: own.color, surface: own.backgroundColor, wantText: root.getPropertyValue("--astel-warn-text").trim(), wantSurface: root.getPropertyValue("--astel-warn-surface").trim() };
    });
    for (const dark of [false, true]) {
      await page.evaluate((d) => document.documentElement.classList.toggle("dark", d), dark);
      const c = await colours();
      assert.deepEqual([hex(c.text), hex(c.surface)], [c.wantText, c.wantSurface], `dark ${dark}`);
    }
    await page.evaluate(() => document.documentElement.classList.remove("dark"));
    // No timer takes it away: it waits with the message.
    await page.clock.runFor(60_000);
    assert.equal(await bar.count(), 1);
    await queued(ten, "tls error: wrong version number");
    await page.waitForSelector("[data-testid=send-result]:has-text('Не отправлено: tls error: wrong version number. Следующая попытка в 10:35')");
    await peers.host.control("/__astel/test/send_event", { kind: "outbox_status", id: 5, status: "sent", error: null, appendFailed: false });
    await page.waitForSelector("[data-testid=send-result][data-status=sent]");
    assert.equal(await bar.textContent(), "Письмо отправлено");
    await page.clock.runFor(4000);
    await bar.waitFor({ state: "detached" });
    await page.close();
  });
});
