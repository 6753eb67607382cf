// The keyboard shortcuts: which action a key press means. Letters are matched by the physical key, so
// they work on a Russian layout too, where "j" arrives as "о".
export type ShortcutAction = "compose" | "next" | "prev" | "reply" | "archive" | "trash" | "search";

export interface KeyInfo {
  key: string;
  code: string;
  ctrlKey: boolean;
  altKey: boolean;
  metaKey: boolean;
  shiftKey: boolean;
}

const LETTERS: Record<string, ShortcutAction> = {
  KeyC: "compose",
  KeyJ: "next",
  KeyK: "prev",
  KeyR: "reply",
  KeyE: "archive",
};

export function shortcutAction(e: KeyInfo): ShortcutAction | null {
  if (e.ctrlKey || e.altKey || e.metaKey) return null;
  const letter = LETTERS[e.code];
  if (letter) return letter;
  // "#" and "/" by the character, or by their keys' places on a US keyboard (Shift+3 is "№" in Russian).
  if (e.key === "#" || (e.code === "Digit3" && e.shiftKey)) return "trash";
  if (e.key === "/" || (e.code === "Slash" && !e.shiftKey)) return "search";
  return null;
}

export function isTyping(target: EventTarget | null): boolean {
  if (!(target instanceof HTMLElement)) return false;
  if (target.isContentEditable) return true;
  if (target.tagName === "TEXTAREA") return true;
  if (target.tagName !== "INPUT") return false;
  const type = (target as HTMLInputElement).type;
  return !["checkbox", "radio", "button", "submit", "reset", "range", "color", "file"].includes(type);
}

export const SHORTCUT_GROUPS: { title: string; keys: [string, string][] }[] = [
  { title: "Навигация", keys: [["J", "Следующее письмо"], ["K", "Предыдущее письмо"], ["/", "Поиск"]] },
  { title: "Действия", keys: [["C", "Написать письмо"], ["R", "Ответить"], ["E", "Архивировать"], ["#", "Удалить"]] },
  { title: "Прочее", keys: [["?", "Показать эту справку"], ["Esc", "Закрыть"]] },
];
