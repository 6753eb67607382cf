import { describe, expect, it } from "vitest";
import { buildForward, buildReply, buildReplyAll, messageDateText, threadingHeaders } from "../src/lib/replies";
import { textToParagraphs } from "../src/lib/text";
import type { MessageSummary } from "../src/lib/types";

const DATE = Math.floor(new Date(2026, 10, 3, 9, 5).getTime() / 1000);

const msg = (extra: Partial<MessageSummary> = {}): MessageSummary => ({
  id: 5, folderId: 1, accountId: 1, uid: 5, messageId: "<abc@x.ru>", threadKey: null, subject: "Отчёт",
  fromAddr: "igor@x.ru", fromName: "Игорь <Смирнов>", toAddrs: "me@x.ru", ccAddrs: null, dateUtc: DATE,
  flags: "[]", snippet: "кусок", hasAttachments: false, sizeBytes: null, bodyDownloaded: true, snoozedUntil: null,
  references: null, ...extra,
});

describe("reply subjects", () => {
  const cases: [string | null, string][] = [
    ["Отчёт", "Re: Отчёт"],
    ["RE: Отчёт", "RE: Отчёт"],
    ["  re:Отчёт", "  re:Отчёт"],
    ["Fwd: Отчёт", "Re: Fwd: Отчёт"],
    ["Ответ", "Re: Ответ"],
    [null, "Re: "],
    ["", "Re: "],
  ];
  it.each(cases)("%j", (subject, want) => expect(buildReply(msg({ subject }), null).subject).toBe(want));
});

describe("forward subjects", () => {
  const cases: [string, string][] = [
    ["Отчёт", "Fwd: Отчёт"],
    ["FWD: Отчёт", "FWD: Отчёт"],
    ["Re: Отчёт", "Fwd: Re: Отчёт"],
  ];
  it.each(cases)("%j", (subject, want) => expect(buildForward(msg({ subject }), null).subject).toBe(want));
});

describe("threading headers", () => {
  const cases: [string, string | null, string | null, { inReplyTo?: string; references?: string }][] = [
    ["id in brackets", "<abc@x.ru>", null, { inReplyTo: "<abc@x.ru>", references: "<abc@x.ru>" }],
    ["id without brackets", " abc@x.ru ", null, { inReplyTo: "<abc@x.ru>", references: "<abc@x.ru>" }],
    ["chain kept, own id last", "c@x", "<a@x>  b@x", { inReplyTo: "<c@x>", references: "<a@x> <b@x> <c@x>" }],
    ["duplicates dropped", "<b@x>", "<a@x> <b@x> a@x", { inReplyTo: "<b@x>", references: "<a@x> <b@x>" }],
    ["no id, references only", null, "<a@x>", { references: "<a@x>" }],
    ["nothing", null, null, {}],
    ["blank id", "  ", "", {}],
  ];
  it.each(cases)("%s", (_, messageId, references, want) => expect(threadingHeaders({ messageId, references })).toEqual(want));
});

describe("reply bodies", () => {
  it("quotes the HTML with the date and an escaped name", () => {
    const r = buildReply(msg(), { messageId: 5, textPlain: "t", htmlSanitized: "<p>Привет</p>" });
    expect(r).toMatchObject({ to: "igor@x.ru", cc: "" });
    expect(r.body).toBe(`<p></p><p>${messageDateText(DATE)}, Игорь &lt;Смирнов&gt; пишет:</p><blockquote><p>Привет</p></blockquote>`);
    expect(messageDateText(DATE)).toMatch(/3 ноября 2026/);
  });

  it("quotes the plain text as paragraphs when there is no HTML, the snippet when nothing was loaded", () => {
    const noDate = msg({ dateUtc: null, fromName: null });
    expect(buildReply(noDate, { messageId: 5, textPlain: "a < b\nc\n\n\nd", htmlSanitized: "  " }).body).toBe(
      "<p></p><p>igor@x.ru пишет:</p><blockquote><p>a &lt; b<br>c</p><p>d</p></blockquote>",
    );
    expect(buildReply(noDate, null).body).toBe("<p></p><p>igor@x.ru пишет:</p><blockquote><p>кусок</p></blockquote>");
  });

  it("textToParagraphs", () => {
    expect(textToParagraphs(" \n ")).toBe("");
    expect(textToParagraphs("a & b")).toBe("<p>a &amp; b</p>");
  });
});

describe("reply to all", () => {
  const cases: [string, Partial<MessageSummary>, string | null, string, string][] = [
    ["own address in capitals is dropped", { toAddrs: "ME@X.RU, ann@x.ru" }, "me@x.ru", "igor@x.ru, ann@x.ru", ""],
    ["an address in To and Cc goes to To only", { toAddrs: "ann@x.ru", ccAddrs: "Ann@X.ru; bob@x.ru" }, "me@x.ru", "igor@x.ru, ann@x.ru", "bob@x.ru"],
    ["the sender again in To", { toAddrs: "igor@x.ru, me@x.ru" }, "me@x.ru", "igor@x.ru", ""],
    ["a named address", { toAddrs: "Я <Me@x.ru>, ann@x.ru" }, "me@x.ru", "igor@x.ru, ann@x.ru", ""],
    ["in a view across accounts nothing is own", { toAddrs: "me@x.ru" }, null, "igor@x.ru, me@x.ru", ""],
    ["empty pieces", { toAddrs: " , ;ann@x.ru;", ccAddrs: ";" }, "me@x.ru", "igor@x.ru, ann@x.ru", ""],
    ["obsolete local parts as written",
      { fromAddr: "jane..doe@example.com", toAddrs: "taro.@mobile.example.jp, me@x.ru", ccAddrs: ".hanako@mobile.example.jp" },
      "me@x.ru", "jane..doe@example.com, taro.@mobile.example.jp", ".hanako@mobile.example.jp"],
  ];
  it.each(cases)("%s", (_, extra, own, to, cc) => {
    const r = buildReplyAll(msg(extra), null, own);
    expect([r.to, r.cc]).toEqual([to, cc]);
    expect(r.subject).toBe("Re: Отчёт");
    expect(r.inReplyTo).toBe("<abc@x.ru>");
  });
});

describe("forward bodies", () => {
  it("lists the header lines, escaped, without an empty Копия", () => {
    const f = buildForward(msg({ toAddrs: "me@x.ru" }), { messageId: 5, textPlain: null, htmlSanitized: "<p>x</p>" });
    expect(f).toMatchObject({ to: "", cc: "" });
    expect(f.inReplyTo).toBeUndefined();
    expect(f.references).toBeUndefined();
    expect(f.body).toBe(
      "<p></p><p>---------- Пересланное сообщение ----------</p><p>" +
        `<b>От:</b> Игорь &lt;Смирнов&gt;<br><b>Дата:</b> ${messageDateText(DATE)}<br><b>Тема:</b> Отчёт<br><b>Кому:</b> me@x.ru` +
        "</p><blockquote><p>x</p></blockquote>",
    );
  });

  it("with a Cc and without a date", () => {
    const f = buildForward(msg({ ccAddrs: "c@x.ru", dateUtc: null, subject: "" }), null);
    expect(f.body).toContain("<b>От:</b> Игорь &lt;Смирнов&gt;<br><b>Кому:</b> me@x.ru<br><b>Копия:</b> c@x.ru</p>");
    expect(f.body).not.toContain("Дата");
    expect(f.body).not.toContain("Тема");
  });
});
