import { readFileSync } from "node:fs";
import { describe, expect, it } from "vitest";

// The theme's colours as index.css declares them, per theme: the block's --astel-* variables.
const css = readFileSync(new URL("../src/index.css", import.meta.url), "utf8");

function themeColours(selector: string): Record<string, string> {
  const block = new RegExp(`(?:^|\\n)${selector.replace(".", "\\.")} \\{([^}]*)\\}`).exec(css);
  if (!block) throw new Error(`index.css has no ${selector} block`);
  return Object.fromEntries([...block[1].matchAll(/--astel-([a-z-]+):\s*(#[0-9a-f]{6});/gi)].map((m) => [m[1], m[2]]));
}

// WCAG 2 relative luminance and contrast ratio of two sRGB colours.
function luminance(hex: string): number {
  const [r, g, b] = [1, 3, 5].map((i) => {
    const c = parseInt(hex.slice(i, i + 2), 16) / 255;
    return c <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
  });
  return 0.2126 * r + 0.7152 * g + 0.0722 * b;
}

function contrast(a: string, b: string): number {
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}

const BACKGROUNDS = ["surface", "sidebar", "raised", "row-hover", "row-selected"];

// [foreground, background, least ratio]
const PAIRS: [string, string, number][] = [
  // Body text and secondary text (snippets, times, day headings, hints, placeholders): AA for text.
  ...BACKGROUNDS.map((bg): [string, string, number] => ["text", bg, 4.5]),
  ...BACKGROUNDS.map((bg): [string, string, number] => ["muted", bg, 4.5]),
  // An unread row's time.
  ["accent", "surface", 4.5],
  ["accent", "row-hover", 4.5],
  ["accent", "row-selected", 4.5],
  // The selected row stands apart from the pane and from a hovered row by its colour alone...
  ["row-selected", "surface", 1.2],
  ["row-selected", "row-hover", 1.1],
  // ...and its bar is a visible mark on it (AA for non-text).
  ["row-mark", "row-selected", 3],
  // An error toast's text on the toast.
  ["danger", "raised", 4.5],
  // The amber bar of a message waiting for its next try.
  ["warn-text", "warn-surface", 4.5],
];

describe.each([
  ["light", ":root"],
  ["dark", ".dark"],
])("the %s theme", (_name, selector) => {
  const colours = themeColours(selector);
  it.each(PAIRS)("%s on %s is at least %f:1", (fg, bg, least) => {
    expect(colours[fg], `--astel-${fg}`).toBeDefined();
    expect(colours[bg], `--astel-${bg}`).toBeDefined();
    expect(contrast(colours[fg], colours[bg])).toBeGreaterThanOrEqual(least);
  });
});

describe("the ratio", () => {
  it.each([
    ["#000000", "#ffffff", 21],
    ["#ffffff", "#ffffff", 1],
    // The colours that were too faint: dark secondary text, light hints, the old selected row.
    ["#71717b", "#18181b", 3.67],
    ["#90a1b9", "#ffffff", 2.63],
    ["#f0f9ff", "#ffffff", 1.07],
  ])("of %s and %s is %f", (a, b, want) => expect(contrast(a, b)).toBeCloseTo(want, 2));
});
