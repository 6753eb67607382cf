// What the composer decides without a screen: the account it sends from, its opening content, the
// message it hands to the back end, the checks before sending, the kept copy and the signatures.
import type { Account } from "../../lib/types";
import { textToParagraphs } from "../../lib/text";
import type { Composer } from "../../store/mailStore";

export const KEPT_COPY_KEY = "astel-draft";
export const SIGNATURE_PREFIX = "astel-signature-";
export const MAX_ATTACHMENTS_BYTES = 20 * 1024 * 1024;

export interface AttachmentItem {
  filename: string;
  mimeType: string;
  content: string; // standard base64
  size: number;
}

export interface KeptCopy {
  to: string;
  cc: string;
  subject: string;
  body: string;
}

export interface DraftIn {
  accountId: number;
  fromName?: string;
  fromEmail: string;
  to: string[];
  cc: string[];
  subject: string;
  bodyText: string;
  bodyHtml: string;
  inReplyTo: string | null;
  references: string | null;
  attachments: { filename: string; mimeType: string; content: string }[];
}

export function splitAddresses(text: string): string[] {
  return text
    .split(/[,;]/)
    .map((s) => s.trim())
    .filter((s) => s !== "");
}

// The account a message goes out from: the one the request came with (a reply keeps the account that
// received the mail, also in views across accounts), else the active one, else the first.
export function accountUsed(accounts: readonly Account[], activeAccountId: number | null, requested?: number | null): Account | null {
  const byId = (id: number | null | undefined) => (id === null || id === undefined ? undefined : accounts.find((a) => a.id === id));
  return byId(requested) ?? byId(activeAccountId) ?? accounts[0] ?? null;
}

export function buildDraftIn(p: {
  account: Account;
  to: string;
  cc: string;
  subject: string;
  bodyText: string;
  bodyHtml: string;
  request: Pick<Composer, "inReplyTo" | "references">;
  attachments: readonly AttachmentItem[];
}): DraftIn {
  const d: DraftIn = {
    accountId: p.account.id,
    fromEmail: p.account.email,
    to: splitAddresses(p.to),
    cc: splitAddresses(p.cc),
    subject: p.subject,
    bodyText: p.bodyText,
    bodyHtml: p.bodyHtml,
    inReplyTo: p.request.inReplyTo || null,
    references: p.request.references || null,
    attachments: p.attachments.map(({ filename, mimeType, content }) => ({ filename, mimeType, content })),
  };
  const name = p.account.displayName?.trim();
  if (name) d.fromName = p.account.displayName!;
  return d;
}

const MENTIONS = ["вложени", "прикреп", "attach"];

export function collectWarnings(subject: string, bodyText: string, attachments: readonly AttachmentItem[]): string[] {
  const out: string[] = [];
  if (subject.trim() === "") out.push("Тема письма пустая");
  const lower = bodyText.toLowerCase();
  if (attachments.length === 0 && MENTIONS.some((w) => lower.includes(w))) out.push("Вы упомянули вложение, но не приложили файл");
  if (attachments.reduce((n, a) => n + a.size, 0) > MAX_ATTACHMENTS_BYTES) out.push("Размер вложений превышает 20 МБ");
  return out;
}

export const warningsText = (warnings: readonly string[]) => `${warnings.join(". ")}.`;

// The value of the date-and-time field ("2026-12-16T10:30", local time) as Unix seconds; none when
// empty or unreadable.
export function parseSendAt(value: string): number | null {
  if (!/^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}(:\d{2}(\.\d+)?)?$/.test(value)) return null;
  const ms = new Date(value).getTime();
  return Number.isFinite(ms) ? Math.floor(ms / 1000) : null;
}

// The field's value for a Unix time, in local time, to the minute.
export function sendAtFieldValue(date: Date): string {
  const p = (n: number) => String(n).padStart(2, "0");
  return `${date.getFullYear()}-${p(date.getMonth() + 1)}-${p(date.getDate())}T${p(date.getHours())}:${p(date.getMinutes())}`;
}

function storage(): Storage | null {
  try {
    return typeof localStorage === "undefined" ? null : localStorage;
  } catch {
    return null;
  }
}

export function readKeptCopy(): KeptCopy | null {
  try {
    const raw = storage()?.getItem(KEPT_COPY_KEY);
    if (!raw) return null;
    const v = JSON.parse(raw) as Record<string, unknown>;
    if (typeof v !== "object" || v === null) return null;
    const text = (k: string) => (typeof v[k] === "string" ? (v[k] as string) : "");
    return { to: text("to"), cc: text("cc"), subject: text("subject"), body: text("body") };
  } catch {
    return null;
  }
}

export function writeKeptCopy(copy: KeptCopy): void {
  try {
    storage()?.setItem(KEPT_COPY_KEY, JSON.stringify(copy));
  } catch {
    // a lost copy is not worth an error
  }
}

export function removeKeptCopy(): void {
  try {
    storage()?.removeItem(KEPT_COPY_KEY);
  } catch {
    // as above
  }
}

export function readSignature(accountId: number | null | undefined): string {
  if (accountId === null || accountId === undefined) return "";
  try {
    return storage()?.getItem(SIGNATURE_PREFIX + accountId) ?? "";
  } catch {
    return "";
  }
}

export function writeSignature(accountId: number, text: string): void {
  try {
    storage()?.setItem(SIGNATURE_PREFIX + accountId, text);
  } catch {
    // the signature stays for this composer only
  }
}

export interface Opening {
  to: string;
  cc: string;
  subject: string;
  html: string;
  restored: boolean;
  // The whole body is the user's own text (a restored copy, or a failed message opened again): the
  // composer added no signature, and every block of it counts as written.
  ownBody: boolean;
  // The editor's cursor goes to its start, above a quote and the signature.
  cursorAtStart: boolean;
  // Whether this composer keeps the local copy: it restored it, or there was none to overwrite.
  // A reply never does.
  keepsCopy: boolean;
}

export function isEmptyRequest(r: Composer): boolean {
  return !r.inReplyTo && r.to === "" && r.subject === "" && r.body === "";
}

export function openingFor(request: Composer, signature: string, kept: KeptCopy | null): Opening {
  let { to, cc, subject } = request;
  let body = request.body;
  let restored = false;
  if (isEmptyRequest(request) && kept) {
    ({ to, cc, subject, body } = kept);
    restored = true;
  }
  let html = /^\s*</.test(body) ? body : textToParagraphs(body);
  // A new message keeps an empty paragraph above the signature to write in.
  const ownBody = restored || !!request.reopened;
  if (!ownBody && signature.trim() !== "") html = (html || "<p></p>") + textToParagraphs(`-- \n${signature}`);
  if (html === "") html = "<p></p>";
  return {
    to,
    cc,
    subject,
    html,
    restored,
    ownBody,
    cursorAtStart: !restored && (!!request.inReplyTo || request.body !== ""),
    keepsCopy: !request.inReplyTo && (restored || kept === null),
  };
}

// The bytes that standard base64 text stands for.
export function base64Size(content: string): number {
  const padding = content.endsWith("==") ? 2 : content.endsWith("=") ? 1 : 0;
  return Math.max(0, Math.floor((content.length * 3) / 4) - padding);
}

// The message of a failed send (compose_reopen's answer) as a composer request, to mend and send again.
export function requestFromDraft(d: {
  accountId: number;
  to: string[];
  cc: string[];
  subject: string;
  bodyText: string;
  bodyHtml: string | null;
  inReplyTo: string | null;
  references: string | null;
  attachments: { filename: string; mimeType: string | null; content: string }[];
}): Composer {
  return {
    accountId: d.accountId,
    to: d.to.join(", "),
    cc: d.cc.join(", "),
    subject: d.subject,
    body: d.bodyHtml ? d.bodyHtml : d.bodyText,
    ...(d.inReplyTo ? { inReplyTo: d.inReplyTo } : {}),
    ...(d.references ? { references: d.references } : {}),
    attachments: d.attachments.map((a) => ({
      filename: a.filename,
      mimeType: a.mimeType || "application/octet-stream",
      content: a.content,
      size: base64Size(a.content),
    })),
    reopened: true,
  };
}

// The piece of a recipients field that suggestions are asked for: the text after its last ",".
export function suggestionToken(text: string): string {
  const cut = text.lastIndexOf(",");
  return text.slice(cut + 1).trim();
}

export const MIN_TOKEN = 2;

// The field after taking a suggestion: its last piece replaced by the address, then ", ".
export function takeSuggestion(text: string, address: string): string {
  const cut = text.lastIndexOf(",");
  const head = cut >= 0 ? text.slice(0, cut + 1) : "";
  return `${(head + " " + address).trim()}, `;
}

// An attachment from a data URL ("data:<type>;base64,<content>").
export function attachmentFromDataUrl(name: string, type: string, size: number, dataUrl: string): AttachmentItem {
  const comma = dataUrl.indexOf(",");
  return { filename: name, mimeType: type || "application/octet-stream", content: comma >= 0 ? dataUrl.slice(comma + 1) : "", size };
}
