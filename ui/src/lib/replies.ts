// The content of replies and forwards for the composer, built from the opened message.
import type { MessageSummary } from "./types";
import { addressKey, splitAddresses } from "./people";
import { escapeHtml, textToParagraphs } from "./text";

export interface OpenedBody {
  messageId: number;
  textPlain: string | null;
  htmlSanitized: string | null;
}

export interface ComposerInit {
  to: string;
  cc: string;
  subject: string;
  body: string;
  inReplyTo?: string;
  references?: string;
}

const longDate = new Intl.DateTimeFormat("ru", { dateStyle: "long", timeStyle: "short" });

export function messageDateText(dateUtc: number | null): string {
  return dateUtc === null || dateUtc === undefined ? "" : longDate.format(new Date(dateUtc * 1000));
}

const bracketed = (id: string) => (id.startsWith("<") ? id : `<${id}>`);

function quoted(m: MessageSummary, body: OpenedBody | null): string {
  if (body?.htmlSanitized && body.htmlSanitized.trim() !== "") return body.htmlSanitized;
  return textToParagraphs((body ? body.textPlain : m.snippet) ?? "");
}

function replySubject(subject: string | null): string {
  const s = subject ?? "";
  return /^re:/i.test(s.trim()) ? s : `Re: ${s}`;
}

// In-Reply-To and References, ids in angle brackets, the chain ending in the message's own id.
export function threadingHeaders(m: Pick<MessageSummary, "messageId" | "references">): { inReplyTo?: string; references?: string } {
  const own = m.messageId?.trim() ?? "";
  const ids = [...(m.references ?? "").split(/\s+/), own].filter((x) => x !== "").map(bracketed);
  const refs = [...new Set(ids)];
  return {
    ...(own !== "" ? { inReplyTo: bracketed(own) } : {}),
    ...(refs.length > 0 ? { references: refs.join(" ") } : {}),
  };
}

function replyBody(m: MessageSummary, body: OpenedBody | null): string {
  const name = m.fromName?.trim() || m.fromAddr || "";
  const date = messageDateText(m.dateUtc);
  const intro = date ? `${date}, ${name} пишет:` : `${name} пишет:`;
  return `<p></p><p>${escapeHtml(intro)}</p><blockquote>${quoted(m, body)}</blockquote>`;
}

export function buildReply(m: MessageSummary, body: OpenedBody | null): ComposerInit {
  return {
    to: m.fromAddr ?? "",
    cc: "",
    subject: replySubject(m.subject),
    body: replyBody(m, body),
    ...threadingHeaders(m),
  };
}

// To: the sender and the To addresses, Cc: the Cc addresses; never the own address, never one twice.
export function buildReplyAll(m: MessageSummary, body: OpenedBody | null, ownEmail: string | null): ComposerInit {
  const taken = new Set<string>();
  if (ownEmail) taken.add(addressKey(ownEmail));
  const keep = (list: string[]) =>
    list.filter((a) => {
      const k = addressKey(a);
      if (taken.has(k)) return false;
      taken.add(k);
      return true;
    });
  const to = keep([...(m.fromAddr ? [m.fromAddr.trim()] : []), ...splitAddresses(m.toAddrs)]);
  const cc = keep(splitAddresses(m.ccAddrs));
  return { ...buildReply(m, body), to: to.join(", "), cc: cc.join(", ") };
}

export function buildForward(m: MessageSummary, body: OpenedBody | null): ComposerInit {
  const s = m.subject ?? "";
  const lines: [string, string][] = [
    ["От", m.fromName?.trim() || m.fromAddr || ""],
    ["Дата", messageDateText(m.dateUtc)],
    ["Тема", s],
    ["Кому", m.toAddrs ?? ""],
  ];
  if (m.ccAddrs) lines.push(["Копия", m.ccAddrs]);
  const header = lines
    .filter(([, v]) => v !== "")
    .map(([label, v]) => `<b>${label}:</b> ${escapeHtml(v)}`)
    .join("<br>");
  return {
    to: "",
    cc: "",
    subject: /^fwd:/i.test(s.trim()) ? s : `Fwd: ${s}`,
    body: `<p></p><p>---------- Пересланное сообщение ----------</p><p>${header}</p><blockquote>${quoted(m, body)}</blockquote>`,
  };
}
