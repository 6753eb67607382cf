// Plain text to HTML and counts in words, shared by the screens.

export function escapeHtml(text: string): string {
  return text.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;");
}

// Runs of two or more line feeds end a paragraph; a single one is a line break.
export function textToParagraphs(text: string): string {
  if (text.trim() === "") return "";
  return text
    .split(/\n{2,}/)
    .map((piece) => `<p>${escapeHtml(piece).replace(/\n/g, "<br>")}</p>`)
    .join("");
}

// The Russian plural: the form for 1 (21, 101…), for 2–4 (22–24…), and for the rest (5–20, 11–14…).
export function pluralForm(n: number, one: string, few: string, many: string): string {
  const mod10 = n % 10;
  const mod100 = n % 100;
  if (mod10 === 1 && mod100 !== 11) return one;
  if (mod10 >= 2 && mod10 <= 4 && (mod100 < 12 || mod100 > 14)) return few;
  return many;
}

// The list header's counts: search results, and unread rows among those shown.
export const foundCountText = (n: number) => `Найдено ${n} ${pluralForm(n, "письмо", "письма", "писем")}`;
export const unreadCountText = (n: number) => `${n} ${pluralForm(n, "непрочитанное", "непрочитанных", "непрочитанных")}`;
