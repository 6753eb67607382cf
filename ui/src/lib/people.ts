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
