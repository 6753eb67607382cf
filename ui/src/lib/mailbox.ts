// Folder names as IMAP sends them (modified UTF-7) and their order and labels in the sidebar.
import type { Folder } from "./types";

function decodeRun(inner: string): string | null {
  const b64 = inner.replace(/,/g, "/");
  if (!/^[A-Za-z0-9+/]*$/.test(b64)) return null;
  const padded = b64 + "=".repeat((4 - (b64.length % 4)) % 4);
  let bytes: string;
  try {
    bytes = atob(padded);
  } catch {
    return null;
  }
  const units: number[] = [];
  for (let i = 0; i + 1 < bytes.length; i += 2) units.push((bytes.charCodeAt(i) << 8) | bytes.charCodeAt(i + 1));
  return String.fromCharCode(...units);
}

// "&-" is "&"; "&...-" is base64 of UTF-16BE with "," for "/". A run that does not decode, and an "&"
// without a closing "-", stay as written.
export function decodeMailboxName(name: string): string {
  if (!name.includes("&")) return name;
  return name.replace(/&([^-]*)-/g, (run, inner: string) => {
    if (inner === "") return "&";
    return decodeRun(inner) ?? run;
  });
}

const ROLE_ORDER = ["inbox", "snoozed", "sent", "drafts", "archive", "spam", "trash"];

export function roleRank(role: string | null | undefined): number {
  if (!role || role === "none") return 100;
  const i = ROLE_ORDER.indexOf(role);
  return i >= 0 ? i : 50;
}

const collator = new Intl.Collator("ru");

export function sortFolders(folders: readonly Folder[]): Folder[] {
  return [...folders].sort(
    (a, b) =>
      roleRank(a.role) - roleRank(b.role) || collator.compare(decodeMailboxName(a.name), decodeMailboxName(b.name)),
  );
}

// "Входящие" for the inbox, else the last segment of the decoded name.
export function folderLabel(folder: Pick<Folder, "name" | "role">): string {
  if (folder.role === "inbox") return "Входящие";
  const full = decodeMailboxName(folder.name);
  const cut = full.lastIndexOf("/");
  return cut >= 0 ? full.slice(cut + 1) : full;
}
