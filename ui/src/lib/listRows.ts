// What the message list shows: row views, conversations, day groups, highlighted words and the snooze
// times of the row menu. Pure functions of their inputs (and of "now", passed in for tests).
import type { MessageSummary } from "./types";
import { parseFlags } from "./flags";

export type DayGroup = "today" | "yesterday" | "week" | "earlier";

export interface ListRow {
  id: number;
  name: string;
  address: string;
  subject: string;
  snippet: string;
  timeText: string;
  threadKey: string;
  dayGroup: DayGroup;
  date: number; // Unix seconds; 0 without a date
  unread: boolean;
  starred: boolean;
  replied: boolean;
  hasAttachment: boolean;
  color: string;
  source: MessageSummary;
}

export interface Thread {
  key: string;
  representative: ListRow;
  members: ListRow[]; // newest first
  count: number;
  unread: boolean;
  starred: boolean;
  hasAttachment: boolean;
}

export const DAY_GROUPS: DayGroup[] = ["today", "yesterday", "week", "earlier"];
export const DAY_TITLES: Record<DayGroup, string> = {
  today: "Сегодня",
  yesterday: "Вчера",
  week: "На этой неделе",
  earlier: "Ранее",
};

const timeFormat = new Intl.DateTimeFormat("ru", { hour: "2-digit", minute: "2-digit" });
const dayFormat = new Intl.DateTimeFormat("ru", { day: "numeric", month: "short" });

const startOfDay = (d: Date) => new Date(d.getFullYear(), d.getMonth(), d.getDate());
const sameDay = (a: Date, b: Date) =>
  a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();
const daysBefore = (d: Date, n: number) =>
  new Date(d.getFullYear(), d.getMonth(), d.getDate() - n, d.getHours(), d.getMinutes(), d.getSeconds(), d.getMilliseconds());

// "14:05" today, "Вчера", else "3 дек.".
export function timeText(dateUtc: number | null, now: Date = new Date()): string {
  if (dateUtc === null || dateUtc === undefined) return "";
  const d = new Date(dateUtc * 1000);
  if (sameDay(d, now)) return timeFormat.format(d);
  if (sameDay(d, daysBefore(startOfDay(now), 1))) return "Вчера";
  return dayFormat.format(d);
}

// By local calendar days; "week" reaches back to the same moment 7 days ago.
export function dayGroup(dateUtc: number | null, now: Date = new Date()): DayGroup {
  if (dateUtc === null || dateUtc === undefined) return "earlier";
  const d = new Date(dateUtc * 1000);
  if (sameDay(d, now)) return "today";
  if (sameDay(d, daysBefore(startOfDay(now), 1))) return "yesterday";
  return d.getTime() >= daysBefore(now, 7).getTime() ? "week" : "earlier";
}

// The first recipient of a To text, up to its first ",".
function firstRecipient(to: string | null): string {
  const first = (to ?? "").split(",")[0].trim();
  return first || "Без получателя";
}

export function toListRow(m: MessageSummary, color: string, sentOrDrafts: boolean, now: Date = new Date()): ListRow {
  const flags = parseFlags(m.flags);
  const name = sentOrDrafts ? firstRecipient(m.toAddrs) : m.fromName?.trim() || m.fromAddr || "Без отправителя";
  return {
    id: m.id,
    name,
    address: sentOrDrafts ? "" : (m.fromAddr ?? ""),
    subject: m.subject?.trim() || "(без темы)",
    snippet: m.snippet ?? "",
    timeText: timeText(m.dateUtc, now),
    threadKey: m.threadKey || `msg-${m.id}`,
    dayGroup: dayGroup(m.dateUtc, now),
    date: m.dateUtc ?? 0,
    unread: !flags.includes("seen"),
    starred: flags.includes("flagged"),
    replied: flags.includes("answered"),
    hasAttachment: m.hasAttachments === true,
    color,
    source: m,
  };
}

export function buildThreads(rows: ListRow[], threadsEnabled: boolean): Thread[] {
  const byKey = new Map<string, ListRow[]>();
  for (const r of rows) {
    const key = threadsEnabled ? r.threadKey : `row-${r.id}`;
    const list = byKey.get(key);
    if (list) list.push(r);
    else byKey.set(key, [r]);
  }
  const threads: Thread[] = [];
  for (const [key, members] of byKey) {
    members.sort((a, b) => b.date - a.date);
    threads.push({
      key,
      representative: members[0],
      members,
      count: members.length,
      unread: members.some((m) => m.unread),
      starred: members.some((m) => m.starred),
      hasAttachment: members.some((m) => m.hasAttachment),
    });
  }
  return threads.sort((a, b) => b.representative.date - a.representative.date);
}

// One line of the list: a thread's representative, or (when expanded) one of its other members.
export interface ListLine {
  thread: Thread;
  row: ListRow;
  member: boolean;
}

// The read action of a line acts on what the line shows: a thread's line that shows unread marks every
// unread message of the thread read; one that shows read marks its newest message unread.
export function readAction(line: ListLine): { value: boolean; rows: MessageSummary[] } {
  if (line.member) return { value: line.row.unread, rows: [line.row.source] };
  if (line.thread.unread) return { value: true, rows: line.thread.members.filter((m) => m.unread).map((m) => m.source) };
  return { value: false, rows: [line.row.source] };
}

export interface Grouped {
  groups: { group: DayGroup; title: string; count: number }[];
  lines: ListLine[];
}

export function groupLines(threads: Thread[], expanded: ReadonlySet<string>): Grouped {
  const byGroup = new Map<DayGroup, Thread[]>(DAY_GROUPS.map((g) => [g, []]));
  for (const t of threads) byGroup.get(t.representative.dayGroup)!.push(t);
  const groups: Grouped["groups"] = [];
  const lines: ListLine[] = [];
  for (const g of DAY_GROUPS) {
    const ts = byGroup.get(g)!;
    if (ts.length === 0) continue;
    const before = lines.length;
    for (const t of ts) {
      lines.push({ thread: t, row: t.representative, member: false });
      if (t.count > 1 && expanded.has(t.key)) for (const m of t.members.slice(1)) lines.push({ thread: t, row: m, member: true });
    }
    groups.push({ group: g, title: DAY_TITLES[g], count: lines.length - before });
  }
  return { groups, lines };
}

// One UTF-16 unit as the search compares it: lower case, Latin diacritics dropped (as the search's
// tokenizer drops them), ё as е. The length stays, so a place in the folded text is a place in the text.
function foldUnit(ch: string): string {
  if (ch === "ё" || ch === "Ё") return "е";
  const lower = ch.toLowerCase();
  const c = lower.length === 1 ? lower : ch;
  const code = c.charCodeAt(0);
  if ((code >= 0xc0 && code <= 0x24f) || (code >= 0x1e00 && code <= 0x1eff)) {
    const base = c.normalize("NFD")[0];
    if (base.charCodeAt(0) < 0x80) return base;
  }
  return c;
}

export function foldForSearch(text: string): string {
  let out = "";
  for (let i = 0; i < text.length; i++) out += foldUnit(text[i]);
  return out;
}

// What the search's tokenizer keeps inside a word; anything else separates words.
const WORD_CHAR = /[\p{L}\p{N}\p{M}]/u;
const EDGE_NON_WORD = /^[^\p{L}\p{N}\p{M}]+|[^\p{L}\p{N}\p{M}]+$/gu;

// The words of a search text to highlight: split at white space, none holding ":", folded as the
// search folds them, without punctuation at their ends.
export function highlightWords(text: string): string[] {
  return text
    .split(/\s+/)
    .filter((w) => w !== "" && !w.includes(":"))
    .map((w) => foldForSearch(w).replace(EDGE_NON_WORD, ""))
    .filter((w) => w !== "");
}

// The text in pieces, every whole-word occurrence of a word marked, compared as the search compares
// (letter case, Latin diacritics and ё against е do not matter; no part of a longer word).
export function highlightPieces(text: string, words: readonly string[]): { text: string; hit: boolean }[] {
  if (words.length === 0 || text === "") return [{ text, hit: false }];
  const folded = foldForSearch(text);
  const marks = new Array<boolean>(text.length).fill(false);
  const edge = (i: number) => i < 0 || i >= folded.length || !WORD_CHAR.test(folded[i]);
  for (const w of words) {
    for (let i = folded.indexOf(w); i >= 0; i = folded.indexOf(w, i + 1)) {
      if (edge(i - 1) && edge(i + w.length)) marks.fill(true, i, i + w.length);
    }
  }
  const out: { text: string; hit: boolean }[] = [];
  for (let i = 0; i < text.length; ) {
    let j = i;
    while (j < text.length && marks[j] === marks[i]) j++;
    out.push({ text: text.slice(i, j), hit: marks[i] });
    i = j;
  }
  return out;
}

export interface SnoozeChoice {
  label: string;
  untilTs: number;
}

// The row menu's snooze times, computed when the menu opens, in local time.
export function snoozeChoices(now: Date = new Date()): SnoozeChoice[] {
  const at = (dayOffset: number, hour: number) =>
    Math.floor(new Date(now.getFullYear(), now.getMonth(), now.getDate() + dayOffset, hour, 0, 0, 0).getTime() / 1000);
  return [
    { label: "На час", untilTs: Math.floor(now.getTime() / 1000) + 3600 },
    { label: "Сегодня вечером", untilTs: at(now.getHours() >= 18 ? 1 : 0, 18) },
    { label: "Завтра утром", untilTs: at(1, 9) },
    { label: "Через неделю", untilTs: at(7, 9) },
  ];
}
