import { describe, expect, it } from "vitest";
import { shortcutAction, type KeyInfo } from "../src/lib/shortcuts";

const press = (key: string, code: string, mods: Partial<KeyInfo> = {}): KeyInfo => ({
  key, code, ctrlKey: false, altKey: false, metaKey: false, shiftKey: false, ...mods,
});

describe("shortcut keys", () => {
  const cases: [string, KeyInfo, string | null][] = [
    ["j on a US layout", press("j", "KeyJ"), "next"],
    ["j on a Russian layout arrives as о", press("о", "KeyJ"), "next"],
    ["k on a Russian layout", press("л", "KeyK"), "prev"],
    ["c on a Russian layout", press("с", "KeyC"), "compose"],
    ["r on a Russian layout", press("к", "KeyR"), "reply"],
    ["e on a Russian layout", press("у", "KeyE"), "archive"],
    ["# on a US layout", press("#", "Digit3", { shiftKey: true }), "trash"],
    ["Shift+3 on a Russian layout is №", press("№", "Digit3", { shiftKey: true }), "trash"],
    ["/ on a US layout", press("/", "Slash"), "search"],
    ["Ctrl+J is not a shortcut", press("j", "KeyJ", { ctrlKey: true }), null],
    ["Alt+E is not a shortcut", press("e", "KeyE", { altKey: true }), null],
    ["Meta+C is not a shortcut", press("c", "KeyC", { metaKey: true }), null],
    ["another letter", press("x", "KeyX"), null],
    ["3 without shift", press("3", "Digit3"), null],
  ];
  for (const [name, key, want] of cases) it(name, () => expect(shortcutAction(key)).toBe(want));
});
