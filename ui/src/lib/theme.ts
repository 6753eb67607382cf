// The colour theme: kept in the web view's local storage, applied as the class "dark" on <html>.
import type { Theme } from "./types";

export const THEME_KEY = "astel-theme";

export function readTheme(): Theme {
  try {
    const v = localStorage.getItem(THEME_KEY);
    if (v === "light" || v === "dark" || v === "system") return v;
  } catch {
    // storage unavailable: the default
  }
  return "system";
}

export function writeTheme(theme: Theme): void {
  try {
    localStorage.setItem(THEME_KEY, theme);
  } catch {
    // the theme still applies for this run
  }
}

export const nextTheme = (t: Theme): Theme => (t === "light" ? "dark" : t === "dark" ? "system" : "light");

export const THEME_TITLES: Record<Theme, string> = {
  light: "Светлая тема",
  dark: "Тёмная тема",
  system: "Системная тема",
};

const media = () => (typeof matchMedia === "function" ? matchMedia("(prefers-color-scheme: dark)") : null);
let stopFollowing: (() => void) | null = null;

// "system" follows the desktop's preference for as long as it stays the theme.
export function applyTheme(theme: Theme): void {
  stopFollowing?.();
  stopFollowing = null;
  const root = document.documentElement;
  if (theme !== "system") {
    root.classList.toggle("dark", theme === "dark");
    return;
  }
  const mq = media();
  const sync = () => root.classList.toggle("dark", mq?.matches === true);
  sync();
  if (mq) {
    mq.addEventListener("change", sync);
    stopFollowing = () => mq.removeEventListener("change", sync);
  }
}
