// Account colours and initials, shared by the sidebar, the list and the reader.
import type { Account } from "./types";

export const PALETTE = ["#3E7C8C", "#B07A3F", "#6B7B5E", "#8A6FB0", "#3D6DB3", "#B4472E"];
const UNKNOWN_ACCOUNT_COLOR = "#3D6DB3";

export function accountColor(accounts: readonly Account[], accountId: number): string {
  const i = accounts.findIndex((a) => a.id === accountId);
  return i < 0 ? UNKNOWN_ACCOUNT_COLOR : PALETTE[i % PALETTE.length];
}

// The first letters of the first two space-separated words, in capitals.
export function initials(text: string): string {
  return text
    .split(" ")
    .filter((w) => w !== "")
    .slice(0, 2)
    .map((w) => Array.from(w)[0] ?? "")
    .join("")
    .toUpperCase();
}

export function accountName(a: Pick<Account, "displayName" | "email">): string {
  const name = a.displayName?.trim();
  if (name) return name;
  const at = a.email.indexOf("@");
  return at >= 0 ? a.email.slice(0, at) : a.email;
}

// A sender's initials: the first letters of the first two parts of the name split at white space,
// "@", ".", "_" and "-", in capitals (quotes and signs before a part's first letter are skipped).
export function senderInitials(name: string): string {
  return name
    .split(/[\s@._-]+/)
    .map((w) => /[\p{L}\p{N}]/u.exec(w)?.[0] ?? "")
    .filter((c) => c !== "")
    .slice(0, 2)
    .join("")
    .toUpperCase();
}

// The sender as the list and the reader name it.
export function senderName(m: { fromName: string | null; fromAddr: string | null }): string {
  return m.fromName?.trim() || m.fromAddr || "Без отправителя";
}

// A stored To or Cc text as addresses: split at "," or ";", trimmed, empty pieces dropped.
export function splitAddresses(text: string | null | undefined): string[] {
  return (text ?? "")
    .split(/[,;]/)
    .map((a) => a.trim())
    .filter((a) => a !== "");
}

// The bare address of "Name <a@b>" (or the text itself), lower-cased, for comparing.
export function addressKey(text: string): string {
  const m = /<([^<>]*)>\s*$/.exec(text);
  return (m ? m[1] : text).trim().toLowerCase();
}
