// How attachments are labelled, sized and judged before they are opened.
import { pluralForm } from "./text";

const ext = (name: string): string | null => {
  const dot = name.lastIndexOf(".");
  return dot < 0 ? null : name.slice(dot + 1);
};

// The extension in capitals, at most 4 characters; "FILE" without one.
export function attachmentBadge(filename: string | null | undefined): string {
  const e = filename ? ext(filename) : null;
  return e ? e.slice(0, 4).toUpperCase() : "FILE";
}

const mb = new Intl.NumberFormat("ru", { minimumFractionDigits: 1, maximumFractionDigits: 1 });

// One way everywhere, reader and composer: "512 Б", "2 КБ", "1,5 МБ".
export function sizeText(bytes: number | null | undefined): string {
  if (bytes === null || bytes === undefined || !Number.isFinite(bytes)) return "";
  if (bytes < 1024) return `${bytes} Б`;
  if (bytes < 1048576) return `${Math.round(bytes / 1024)} КБ`;
  return `${mb.format(bytes / 1048576)} МБ`;
}

// Files a desktop may run when opened: the usual executables and scripts, and Linux's own.
const RISKY = new Set([
  "exe", "bat", "cmd", "com", "scr", "js", "jse", "vbs", "vbe", "ps1", "msi", "jar", "sh", "app", "pif", "reg", "wsf",
  "hta", "cpl", "desktop", "appimage", "run", "bin", "deb", "py", "pl",
]);

export function isRiskyFile(filename: string | null | undefined): boolean {
  const e = filename ? ext(filename) : null;
  return e !== null && RISKY.has(e.toLowerCase());
}

// "1 вложение", "2 вложения", "5 вложений".
export const attachmentCountText = (n: number): string => `${n} ${pluralForm(n, "вложение", "вложения", "вложений")}`;
