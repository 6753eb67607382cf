import { describe, expect, it } from "vitest";
import type { Account } from "../src/lib/types";
import { sizeText } from "../src/lib/attachments";
import { textToParagraphs } from "../src/lib/text";
import {
  accountUsed,
  attachmentFromDataUrl,
  buildDraftIn,
  collectWarnings,
  base64Size,
  openingFor,
  parseSendAt,
  requestFromDraft,
  suggestionToken,
  takeSuggestion,
  warningsText,
  type AttachmentItem,
} from "../src/screens/composer/draft";
import { blocksOutsideQuotes, docToText, writtenText, type DocNode } from "../src/screens/composer/plainText";
import { clockText, sendResultText } from "../src/screens/composer/SendBars";
import { sendStatusOf, type Composer } from "../src/store/mailStore";

const account = (id: number, email: string, displayName: string | null = null): Account => ({
  id, email, displayName, provider: "imap_generic", imapHost: "h", imapPort: 993, smtpHost: "h", smtpPort: 465,
  authType: "password", createdAt: 0, lastSyncAt: null, smtpSavesSent: false,
});
const request = (r: Partial<Composer> = {}): Composer => ({ to: "", cc: "", subject: "", body: "", ...r });
const MiB = 1024 * 1024;
const file = (size: number): AttachmentItem => ({ filename: "f.bin", mimeType: "application/octet-stream", content: "", size });

describe("opening the composer", () => {
  const kept = { to: "a@x", cc: "", subject: "Черновик", body: "<p>Текст</p><p>-- <br>Анна</p>" };

  it("an empty composer restores the kept copy without a second signature", () => {
    const o = openingFor(request(), "Анна", kept);
    expect(o).toMatchObject({ to: "a@x", subject: "Черновик", html: kept.body, restored: true, cursorAtStart: false, keepsCopy: true });
  });

  it("a plain-text body becomes paragraphs and gets the signature; the cursor goes to the start", () => {
    const o = openingFor(request({ to: "me@x", subject: "S", body: "\n\n—\nОтправлено из Astel." }), "Анна\nПетрова", null);
    expect(o.html).toBe("<p></p><p>—<br>Отправлено из Astel.</p><p>-- <br>Анна<br>Петрова</p>");
    expect(o.cursorAtStart).toBe(true);
    expect(o.restored).toBe(false);
  });

  it("an HTML body is kept as it is; a blank signature adds nothing; nothing at all is one empty paragraph", () => {
    expect(openingFor(request({ body: "  <p>x</p>" }), "  ", null).html).toBe("  <p>x</p>");
    expect(openingFor(request(), "", null).html).toBe("<p></p>");
    expect(openingFor(request(), "Анна", null).html).toBe("<p></p><p>-- <br>Анна</p>");
  });

  it.each([
    ["a reply never keeps a copy, even without one kept", request({ inReplyTo: "<m@x>", body: "<p></p>" }), null, false],
    ["a reply leaves another message's copy alone", request({ inReplyTo: "<m@x>" }), kept, false],
    ["a forward does not overwrite a kept copy", request({ subject: "Fwd: x", body: "<p>q</p>" }), kept, false],
    ["a forward keeps its own copy when none is kept", request({ subject: "Fwd: x", body: "<p>q</p>" }), null, true],
    ["a mailto does not overwrite a kept copy", request({ to: "b@x" }), kept, false],
    ["an empty composer that restored the copy keeps it", request(), kept, true],
    ["an empty composer with no copy keeps its own", request(), null, true],
  ])("%s", (_name, r, k, keeps) => {
    expect(openingFor(r, "", k).keepsCopy).toBe(keeps);
  });
});

describe("a failed message opened again", () => {
  const stored = {
    accountId: 3, to: ["a@x", "b@x"], cc: [], subject: "Тема", bodyText: "Текст\n\n-- \nАнна", bodyHtml: null,
    inReplyTo: "<m@x>", references: "<r@x> <m@x>",
    attachments: [{ filename: "a.pdf", mimeType: "application/pdf", content: "JVBERi0=" }, { filename: "b", mimeType: null, content: "YWI=" }],
  };

  it("brings its account, recipients, text, reply ids and files, and no second signature", () => {
    const r = requestFromDraft(stored);
    expect(r).toEqual({
      accountId: 3, to: "a@x, b@x", cc: "", subject: "Тема", body: "Текст\n\n-- \nАнна", inReplyTo: "<m@x>", references: "<r@x> <m@x>",
      attachments: [
        { filename: "a.pdf", mimeType: "application/pdf", content: "JVBERi0=", size: 5 },
        { filename: "b", mimeType: "application/octet-stream", content: "YWI=", size: 2 },
      ],
      reopened: true,
    });
    expect(openingFor(r, "Анна", null).html).toBe("<p>Текст</p><p>-- <br>Анна</p>");
    // Its text is the user's own: the attachment check reads all of it.
    expect(openingFor(r, "Анна", null).ownBody).toBe(true);
    expect(openingFor({ ...r, reopened: undefined }, "Анна", null).ownBody).toBe(false);
    expect(requestFromDraft({ ...stored, bodyHtml: "<p>HTML</p>" }).body).toBe("<p>HTML</p>");
  });

  it.each([["", 0], ["YQ==", 1], ["YWI=", 2], ["YWJj", 3], ["JVBERi0=", 5]])("base64 %s holds %i bytes", (text, n) => {
    expect(base64Size(text)).toBe(n);
  });
});

describe("the message handed to the back end", () => {
  it("has the DraftIn shape: split recipients, the account's name and address, null ids", () => {
    const d = buildDraftIn({
      account: account(2, "anna@x", "Анна"),
      to: " b@x; c@x ,, ",
      cc: "",
      subject: "Тема",
      bodyText: "t",
      bodyHtml: "<p>t</p>",
      request: {},
      attachments: [{ filename: "a.txt", mimeType: "text/plain", content: "YQ==", size: 1 }],
    });
    expect(d).toEqual({
      accountId: 2, fromName: "Анна", fromEmail: "anna@x", to: ["b@x", "c@x"], cc: [], subject: "Тема",
      bodyText: "t", bodyHtml: "<p>t</p>", inReplyTo: null, references: null,
      attachments: [{ filename: "a.txt", mimeType: "text/plain", content: "YQ==" }],
    });
  });

  it("leaves fromName out when the account has no name, and carries the reply's ids", () => {
    const d = buildDraftIn({ account: account(1, "a@x", " "), to: "b@x", cc: "c@x", subject: "", bodyText: "", bodyHtml: "", request: { inReplyTo: "<m@x>", references: "<r@x> <m@x>" }, attachments: [] });
    expect("fromName" in d).toBe(false);
    expect(d).toMatchObject({ cc: ["c@x"], inReplyTo: "<m@x>", references: "<r@x> <m@x>" });
  });

  it("goes out from the account of the request, else the active one, else the first", () => {
    const list = [account(1, "one@x"), account(2, "two@x")];
    expect(accountUsed(list, null, 2)?.email).toBe("two@x");
    expect(accountUsed(list, 1, 2)?.email).toBe("two@x");
    expect(accountUsed(list, 2, undefined)?.email).toBe("two@x");
    expect(accountUsed(list, null, 9)?.email).toBe("one@x");
    expect(accountUsed([], null, null)).toBeNull();
  });
});

describe("checks before sending", () => {
  it.each([
    ["nothing to say", "Тема", "Привет", [], []],
    ["a blank subject", "  ", "Привет", [], ["Тема письма пустая"]],
    ["a word beginning with прикреп", "Тема", "ПРИКРЕПЛЯЮ отчёт", [], ["Вы упомянули вложение, но не приложили файл"]],
    ["вложени and attach, in any case", "Тема", "see Attached", [], ["Вы упомянули вложение, но не приложили файл"]],
    ["a mention with a file", "Тема", "во вложении", [file(10)], []],
    ["15 and 6 MiB", "Тема", "", [file(15 * MiB), file(6 * MiB)], ["Размер вложений превышает 20 МБ"]],
    ["exactly 20 MiB", "Тема", "", [file(20 * MiB)], []],
    ["all three in order", "", "вложение", [], ["Тема письма пустая", "Вы упомянули вложение, но не приложили файл"]],
  ])("%s", (_name, subject, text, files, expected) => {
    expect(collectWarnings(subject, text, files)).toEqual(expected);
  });

  it("joins the warnings into one sentence list", () => {
    expect(warningsText(["Тема письма пустая", "Размер вложений превышает 20 МБ"])).toBe("Тема письма пустая. Размер вложений превышает 20 МБ.");
  });

  it("reads the schedule field as local time, in whole seconds", () => {
    expect(parseSendAt("2026-12-16T10:30")).toBe(Math.floor(new Date(2026, 11, 16, 10, 30).getTime() / 1000));
    expect(parseSendAt("2026-12-16T10:30:45.5")).toBe(Math.floor(new Date(2026, 11, 16, 10, 30, 45).getTime() / 1000));
    expect(parseSendAt("")).toBeNull();
    expect(parseSendAt("завтра")).toBeNull();
  });

  it("an attachment takes what follows the first comma, and a type when the system has none", () => {
    expect(attachmentFromDataUrl("a", "", 3, "data:;base64,YWJj")).toEqual({ filename: "a", mimeType: "application/octet-stream", content: "YWJj", size: 3 });
    expect(attachmentFromDataUrl("b.txt", "text/plain", 0, "data:text/plain;base64,").content).toBe("");
  });
});

describe("suggestions", () => {
  it.each([
    ["an@x, m", "m"],
    ["an@x,  ма ", "ма"],
    ["мар", "мар"],
    ["a@x, b@x,", ""],
  ])("the token of %j is %j", (text, token) => {
    expect(suggestionToken(text)).toBe(token);
  });

  it.each([
    ["ма", "maria@x", "maria@x, "],
    ["a@x, ма", "maria@x", "a@x, maria@x, "],
    ["a@x;b@x, ", "c@x", "a@x;b@x, c@x, "],
  ])("taking %j → %j", (text, address, result) => {
    expect(takeSuggestion(text, address)).toBe(result);
  });
});

describe("the text form of the editor", () => {
  const p = (...content: DocNode[]): DocNode => ({ type: "paragraph", content });
  const t = (text: string): DocNode => ({ type: "text", text });
  const br: DocNode = { type: "hardBreak" };
  const doc = (...content: DocNode[]): DocNode => ({ type: "doc", content });
  const li = (...content: DocNode[]): DocNode => ({ type: "listItem", content });

  it.each([
    ["paragraphs are one empty line apart", doc(p(t("Привет")), p(t("Как дела?"))), "Привет\n\nКак дела?"],
    ["a line break is a line feed", doc(p(t("a"), br, t("b"))), "a\nb"],
    ["bullet items, one a line", doc({ type: "bulletList", content: [li(p(t("один"))), li(p(t("два")))] }), "- один\n- два"],
    ["numbered items from their start", doc({ type: "orderedList", attrs: { start: 3 }, content: [li(p(t("a"))), li(p(t("b")))] }), "3. a\n4. b"],
    ["a quote carries > on every line", doc(p(t("Ответ")), { type: "blockquote", content: [p(t("x"), br, t("y")), p(t("z"))] }), "Ответ\n\n> x\n> y\n>\n> z"],
    ["an empty document is empty", doc(p()), ""],
    ["empty paragraphs at the end are no text", doc(p(t("a")), p(), p()), "a"],
  ])("%s", (_name, d, text) => {
    expect(docToText(d)).toBe(text);
  });

  it("what the user wrote leaves out the quote and the blocks the composer opened with", () => {
    const quote: DocNode = { type: "blockquote", content: [p(t("Во вложении отчёт, прикрепляю ещё"))] };
    const opened = doc(p(), p(t("16 декабря 2026 г., Игорь пишет:")), quote, p(t("-- "), br, t("Анна, attachments team")));
    const given = new Set(blocksOutsideQuotes(opened));
    expect(writtenText(opened, given)).toBe("");
    const typed = doc(p(t("Спасибо, получил")), p(t("16 декабря 2026 г., Игорь пишет:")), quote, p(t("-- "), br, t("Анна, attachments team")));
    expect(writtenText(typed, given)).toBe("Спасибо, получил");
    expect(collectWarnings("Re: Отчёт", writtenText(typed, given), [])).toEqual([]);
    const mention = doc(p(t("Прикрепляю свой вариант")), quote);
    expect(collectWarnings("Re: Отчёт", writtenText(mention, given), [])).toEqual(["Вы упомянули вложение, но не приложили файл"]);
    // With nothing given (a new message), every block outside quotes counts.
    expect(writtenText(doc(p(t("a")), p(t("b"))), new Set())).toBe("a\n\nb");
  });

  it("gives textToParagraphs the same paragraphs back", () => {
    const text = "Первый\nабзац\n\nВторой";
    const d = doc(p(t("Первый"), br, t("абзац")), p(t("Второй")));
    expect(textToParagraphs(docToText(d))).toBe(textToParagraphs(text));
    expect(textToParagraphs(text)).toBe("<p>Первый<br>абзац</p><p>Второй</p>");
  });
});

describe("text helpers", () => {
  it("escapes markup in paragraphs and is empty for blank text", () => {
    expect(textToParagraphs("a < b & c\n\n\n\nd")).toBe("<p>a &lt; b &amp; c</p><p>d</p>");
    expect(textToParagraphs(" \n ")).toBe("");
  });
  // The chips size files as the reader's cards do, with a decimal comma.
  it.each([
    [512, "512 Б"],
    [1536, "2 КБ"],
    [15 * MiB, "15,0 МБ"],
    [1.5 * MiB, "1,5 МБ"],
    [null, ""],
  ])("%s bytes are %j", (n, text) => {
    expect(sizeText(n)).toBe(text);
  });
});

describe("the send-result bar", () => {
  // Local moments, so the cases hold in any time zone.
  const at = (h: number, m: number) => new Date(2026, 0, 5, h, m, 59).getTime() / 1000;
  const refused = "Connection error: Connection refused (os error 111)";

  it.each([
    [at(9, 5), "09:05"],
    [at(0, 0), "00:00"],
    [at(23, 59), "23:59"],
    [at(14, 30), "14:30"],
  ])("%d is %s local time", (secs, text) => {
    expect(clockText(secs)).toBe(text);
  });

  it.each([
    [{ id: 5, status: "queued", error: refused, appendFailed: false, retryAt: at(9, 5) },
      `Не отправлено: ${refused}. Следующая попытка в 09:05`],
    [{ id: 5, status: "queued", error: "tls error: wrong version number", appendFailed: false, retryAt: at(18, 40) },
      "Не отправлено: tls error: wrong version number. Следующая попытка в 18:40"],
    [{ id: 5, status: "sent", error: null, appendFailed: false }, "Письмо отправлено"],
    [{ id: 5, status: "sent", error: null, appendFailed: true }, "Письмо отправлено"],
    [{ id: 5, status: "failed", error: "permanent error (550): no", appendFailed: false }, "Не удалось отправить: permanent error (550): no"],
    [{ id: 5, status: "failed", error: null, appendFailed: false }, "Не удалось отправить: неизвестная ошибка"],
  ])("the event %j shows %s", (event, text) => {
    const status = sendStatusOf(event);
    expect(status).not.toBeNull();
    expect(status!.id).toBe(5);
    expect(sendResultText(status!)).toBe(text);
  });

  it.each([
    [{ id: 5, status: "sending", error: null, appendFailed: false }],
    [{ id: 5, status: "queued", error: refused, appendFailed: false }],
    [null],
  ])("the event %j shows nothing", (event) => {
    expect(sendStatusOf(event)).toBeNull();
  });
});
