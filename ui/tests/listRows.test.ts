import { describe, expect, it } from "vitest";
import {
  buildThreads,
  dayGroup,
  groupLines,
  highlightPieces,
  highlightWords,
  readAction,
  snoozeChoices,
  timeText,
  toListRow,
} from "../src/lib/listRows";
import { foundCountText, unreadCountText } from "../src/lib/text";
import type { MessageSummary } from "../src/lib/types";

const secs = (d: Date) => Math.floor(d.getTime() / 1000);
// Local times, so the tables hold in any time zone.
const NOW = new Date(2026, 11, 16, 10, 30, 0);

const msg = (id: number, extra: Partial<MessageSummary> = {}): MessageSummary => ({
  id, folderId: 1, accountId: 1, uid: id, messageId: null, threadKey: null, subject: "Тема", fromAddr: "a@x.ru",
  fromName: "Анна", toAddrs: "b@x.ru", ccAddrs: null, dateUtc: secs(NOW), flags: '["seen"]', snippet: "текст",
  hasAttachments: false, sizeBytes: null, bodyDownloaded: false, snoozedUntil: null, references: null, ...extra,
});

describe("toListRow", () => {
  const cases: [string, Partial<MessageSummary>, boolean, Partial<ReturnType<typeof toListRow>>][] = [
    ["sender's name", {}, false, { name: "Анна", address: "a@x.ru", subject: "Тема", unread: false }],
    ["address without a name", { fromName: "  " }, false, { name: "a@x.ru" }],
    ["no sender at all", { fromName: null, fromAddr: null }, false, { name: "Без отправителя", address: "" }],
    ["first recipient in sent", { toAddrs: " c@x.ru , d@x.ru" }, true, { name: "c@x.ru" }],
    ["no recipient in drafts", { toAddrs: null }, true, { name: "Без получателя" }],
    ["null subject and snippet", { subject: null, snippet: null }, false, { subject: "(без темы)", snippet: "" }],
    ["blank subject", { subject: "   " }, false, { subject: "(без темы)" }],
    ["no date", { dateUtc: null }, false, { timeText: "", dayGroup: "earlier", date: 0 }],
    ["flags", { flags: '["flagged","answered"]' }, false, { unread: true, starred: true, replied: true }],
    ["unreadable flags", { flags: "{oops" }, false, { unread: true, starred: false }],
    ["null flags", { flags: null }, false, { unread: true }],
    ["thread key", { threadKey: "<t@x>" }, false, { threadKey: "<t@x>" }],
    ["no thread key", { threadKey: null }, false, { threadKey: "msg-7" }],
    ["attachment", { hasAttachments: true }, false, { hasAttachment: true }],
  ];
  it.each(cases)("%s", (_, extra, sent, want) => {
    expect(toListRow(msg(7, extra), "#3E7C8C", sent, NOW)).toMatchObject({ id: 7, color: "#3E7C8C", ...want });
  });
});

describe("time texts and day groups, by local calendar days", () => {
  const at = (y: number, mo: number, d: number, h: number, mi: number, s = 0) => secs(new Date(y, mo, d, h, mi, s));
  const cases: [string, number, string, string][] = [
    ["now", at(2026, 11, 16, 10, 30), "today", "10:30"],
    ["today just after midnight", at(2026, 11, 16, 0, 0), "today", "00:00"],
    ["yesterday 23:59", at(2026, 11, 15, 23, 59), "yesterday", "Вчера"],
    ["yesterday 00:00", at(2026, 11, 15, 0, 0), "yesterday", "Вчера"],
    ["two days ago", at(2026, 11, 14, 23, 59), "week", "14 дек."],
    ["exactly 7 days ago", at(2026, 11, 9, 10, 30), "week", "9 дек."],
    ["7 days ago, earlier in the day", at(2026, 11, 9, 10, 29, 59), "earlier", "9 дек."],
    ["last year", at(2025, 0, 3, 12, 0), "earlier", "3 янв."],
  ];
  it.each(cases)("%s", (_, date, group, text) => {
    expect(dayGroup(date, NOW)).toBe(group);
    expect(timeText(date, NOW)).toBe(text);
  });

  it("across midnight, yesterday's evening is no longer today", () => {
    const evening = at(2026, 11, 16, 23, 50);
    expect(dayGroup(evening, new Date(2026, 11, 16, 23, 59))).toBe("today");
    expect(dayGroup(evening, new Date(2026, 11, 17, 0, 1))).toBe("yesterday");
    expect(dayGroup(evening, new Date(2026, 11, 18, 0, 1))).toBe("week");
  });
});

describe("threads and day groups", () => {
  const rows = (list: MessageSummary[]) => list.map((m) => toListRow(m, "#000", false, NOW));
  const h = 3600;
  const three = [
    msg(1, { threadKey: "k", dateUtc: secs(NOW) - 30 * h, flags: '["seen"]' }),
    msg(2, { threadKey: "k", dateUtc: secs(NOW) - h, flags: "[]" }),
    msg(3, { threadKey: "k", dateUtc: secs(NOW) - 50 * h, flags: '["seen","flagged"]', hasAttachments: true }),
    msg(4, { threadKey: null, dateUtc: secs(NOW) - 2 * h }),
  ];

  it("with threads on, one key gives one row of the newest with the count, in the newest's day", () => {
    const threads = buildThreads(rows(three), true);
    expect(threads.map((t) => [t.representative.id, t.count])).toEqual([[2, 3], [4, 1]]);
    expect(threads[0].members.map((m) => m.id)).toEqual([2, 1, 3]);
    expect(threads[0]).toMatchObject({ unread: true, starred: true, hasAttachment: true });
    const g = groupLines(threads, new Set());
    expect(g.groups).toEqual([{ group: "today", title: "Сегодня", count: 2 }]);
    expect(g.lines.map((l) => l.row.id)).toEqual([2, 4]);
  });

  it("an expanded thread is followed by its other members", () => {
    const g = groupLines(buildThreads(rows(three), true), new Set(["k"]));
    expect(g.lines.map((l) => [l.row.id, l.member])).toEqual([[2, false], [1, true], [3, true], [4, false]]);
    expect(g.groups[0].count).toBe(4);
  });

  it("with threads off every message is its own row, also with a shared key", () => {
    const threads = buildThreads(rows(three), false);
    expect(threads.map((t) => t.representative.id)).toEqual([2, 4, 1, 3]);
    const g = groupLines(threads, new Set(["k"]));
    expect(g.groups.map((x) => [x.title, x.count])).toEqual([["Сегодня", 2], ["Вчера", 1], ["На этой неделе", 1]]);
  });

  it("messages without a date sort last, in Ранее", () => {
    const g = groupLines(buildThreads(rows([msg(1, { dateUtc: null }), msg(2)]), true), new Set());
    expect(g.groups.map((x) => x.group)).toEqual(["today", "earlier"]);
    expect(g.lines.map((l) => l.row.id)).toEqual([2, 1]);
  });

  it("10,000 rows group in one pass", () => {
    const many = Array.from({ length: 10000 }, (_, i) => msg(i + 1, { dateUtc: i % 7 === 0 ? null : secs(NOW) - i * 600, subject: null, fromAddr: null, fromName: null }));
    const g = groupLines(buildThreads(rows(many), true), new Set());
    expect(g.lines).toHaveLength(10000);
    expect(g.groups.reduce((n, x) => n + x.count, 0)).toBe(10000);
  });
});

describe("a line's read action", () => {
  const rows = (list: MessageSummary[]) => list.map((m) => toListRow(m, "#000", false, NOW));
  const members = [msg(1, { threadKey: "k", flags: '["seen"]', dateUtc: 30 }), msg(2, { threadKey: "k", flags: "[]", dateUtc: 20 }), msg(3, { threadKey: "k", flags: "[]", dateUtc: 10 })];
  const lineOf = (list: MessageSummary[], expanded: string[] = []) => groupLines(buildThreads(rows(list), true), new Set(expanded)).lines;

  it("a thread shown unread marks every unread message of it read, though its newest is read", () => {
    const [line] = lineOf(members);
    expect(readAction(line)).toEqual({ value: true, rows: [members[1], members[2]] });
  });

  it("a thread shown read marks its newest message unread", () => {
    const read = members.map((m) => ({ ...m, flags: '["seen"]' }));
    expect(readAction(lineOf(read)[0])).toEqual({ value: false, rows: [read[0]] });
  });

  it("a member's line of an expanded thread acts on that message alone", () => {
    const lines = lineOf(members, ["k"]);
    expect(readAction(lines[1])).toEqual({ value: true, rows: [members[1]] });
    expect(readAction(lines[0]).value).toBe(true);
  });
});

describe("highlighted words", () => {
  const cases: [string, string[]][] = [
    ["Отчёт  КВАРТАЛ", ["отчет", "квартал"]],
    ["from:anna subject:x", []],
    ["from:anna отчёт", ["отчет"]],
    ["«Müller», !!!", ["muller"]],
    ["   ", []],
  ];
  it.each(cases)("%j", (text, words) => expect(highlightWords(text)).toEqual(words));

  it("marks every whole-word occurrence in any letter case, ё as е and without Latin diacritics", () => {
    expect(highlightPieces("Отчёт и отЧЕТ", highlightWords("отчет"))).toEqual([
      { text: "Отчёт", hit: true },
      { text: " и ", hit: false },
      { text: "отЧЕТ", hit: true },
    ]);
    expect(highlightPieces("ЁЛКА, Müller", highlightWords("елка muller"))).toEqual([
      { text: "ЁЛКА", hit: true },
      { text: ", ", hit: false },
      { text: "Müller", hit: true },
    ]);
    expect(highlightPieces("abc", [])).toEqual([{ text: "abc", hit: false }]);
    expect(highlightPieces("ab cd-ab", ["ab", "cd"])).toEqual([
      { text: "ab", hit: true },
      { text: " ", hit: false },
      { text: "cd", hit: true },
      { text: "-", hit: false },
      { text: "ab", hit: true },
    ]);
  });

  it("marks no part of a longer word, as the search finds none", () => {
    const cases: [string, string][] = [
      ["Отчётность", "отчет"],
      ["report", "rep"],
      ["перекрёсток", "крест"],
    ];
    for (const [text, word] of cases) expect(highlightPieces(text, highlightWords(word))).toEqual([{ text, hit: false }]);
  });
});

describe("snooze times", () => {
  const local = (d: Date, day: number, hour: number) => secs(new Date(d.getFullYear(), d.getMonth(), d.getDate() + day, hour));
  const cases: [string, Date, number][] = [
    ["17:59 gives today 18:00", new Date(2026, 11, 16, 17, 59, 30), 0],
    ["18:00 gives tomorrow 18:00", new Date(2026, 11, 16, 18, 0, 0), 1],
    ["19:00 gives tomorrow 18:00", new Date(2026, 11, 16, 19, 0, 0), 1],
    ["on the last day of a month", new Date(2026, 11, 31, 20, 0, 0), 1],
  ];
  it.each(cases)("%s", (_, now, eveningDay) => {
    const [hour, evening, morning, week] = snoozeChoices(now);
    expect([hour.label, evening.label, morning.label, week.label]).toEqual(["На час", "Сегодня вечером", "Завтра утром", "Через неделю"]);
    expect(hour.untilTs).toBe(Math.floor(now.getTime() / 1000) + 3600);
    expect(evening.untilTs).toBe(local(now, eveningDay, 18));
    expect(morning.untilTs).toBe(local(now, 1, 9));
    expect(week.untilTs).toBe(local(now, 7, 9));
  });
});

describe("the header's counts", () => {
  const counts: [number, string, string][] = [
    [0, "Найдено 0 писем", "0 непрочитанных"],
    [1, "Найдено 1 письмо", "1 непрочитанное"],
    [2, "Найдено 2 письма", "2 непрочитанных"],
    [4, "Найдено 4 письма", "4 непрочитанных"],
    [5, "Найдено 5 писем", "5 непрочитанных"],
    [11, "Найдено 11 писем", "11 непрочитанных"],
    [14, "Найдено 14 писем", "14 непрочитанных"],
    [21, "Найдено 21 письмо", "21 непрочитанное"],
    [23, "Найдено 23 письма", "23 непрочитанных"],
    [111, "Найдено 111 писем", "111 непрочитанных"],
    [101, "Найдено 101 письмо", "101 непрочитанное"],
  ];
  it.each(counts)("%i", (n, found, unread) => {
    expect(foundCountText(n)).toBe(found);
    expect(unreadCountText(n)).toBe(unread);
  });
});
