import { describe, expect, it } from "vitest";
import { attachmentBadge, attachmentCountText, isRiskyFile, sizeText } from "../src/lib/attachments";
import { senderInitials } from "../src/lib/people";
import { buildFrameDocument, frameCsp, frameNonce, hasRemoteImages } from "../src/screens/reader/frameDocument";
import { LINK_SCRIPT } from "../src/screens/reader/linkScript";
import { mailtoAddress } from "../src/screens/reader/MessageFrame";
import { isConnectionLimitError, recipientsText } from "../src/screens/reader/Reader";

describe("the frame's document", () => {
  it("carries its own policy with a fresh nonce, the style, the body and the nonce'd link script", () => {
    const a = buildFrameDocument("<p>x</p>");
    const b = buildFrameDocument("<p>x</p>");
    const nonce = /nonce-([^']+)'/.exec(a)![1];
    expect(nonce).not.toBe(/nonce-([^']+)'/.exec(b)![1]);
    expect(atob(nonce)).toHaveLength(16);
    expect(a).toContain(
      `content="default-src 'none'; img-src cid: data:; style-src 'unsafe-inline'; script-src 'nonce-${nonce}'; font-src data:;"`,
    );
    expect(a.startsWith('<!DOCTYPE html><html><head><meta charset="utf-8"><meta http-equiv="Content-Security-Policy"')).toBe(true);
    expect(a).toContain(`<body><p>x</p><script nonce="${nonce}">${LINK_SCRIPT}</script></body>`);
    // Every image that is not the message's own is hidden, whatever form its address has.
    expect(a).toContain('img:not([src^="data:" i]):not([src^="cid:" i]){visibility:hidden}');
    expect(a).toMatch(/font-size:14px;line-height:1\.62;margin:0;padding:0;color:#1b2127/);
  });

  it("meta tags in the body become inert, refresh included", () => {
    const doc = buildFrameDocument('<META http-equiv="refresh" content="0;url=https://x.example"><me<meta>ta http-equiv=refresh><p>x</p>');
    expect(doc).not.toMatch(/<meta[^>]*refresh/i);
    expect(doc.match(/<meta/gi)).toHaveLength(2); // the frame's own two
  });

  it("nonces are 16 random bytes in base64, never twice the same", () => {
    const seen = new Set(Array.from({ length: 200 }, frameNonce));
    expect(seen.size).toBe(200);
    expect(frameCsp("N")).toBe("default-src 'none'; img-src cid: data:; style-src 'unsafe-inline'; script-src 'nonce-N'; font-src data:;");
  });

  const remote: [string, boolean][] = [
    ['<img src="https://t.example/a.png">', true],
    ["<IMG alt=x SRC = 'HTTP://t.example/a.png'>", true],
    ["<img src=  http://t.example/a.png>", true],
    ['<img src=" https://t.example/a.png">', true],
    ['<img src="\t\nhttp://t.example/a.png">', true],
    // What the back end writes for //host/x, \\host\x and a scheme split by a tab.
    ['<p>x</p><img alt="a" src="https://t.example/protorel.png">', true],
    ['<img src="http://t.example/split.png">', true],
    // A relative source comes without its src.
    ['<img alt="logo">', false],
    ['<img src="data:image/png;base64,AAAA">', false],
    ['<img src="cid:logo">', false],
    ['<a href="https://x.example">x</a>', false],
    ['<img data-src="https://x">', false],
  ];
  it.each(remote)("remote images in %s: %s", (html, want) => expect(hasRemoteImages(html)).toBe(want));
});

describe("links", () => {
  const cases: [string, string][] = [
    ["mailto:anna@x.ru", "anna@x.ru"],
    ["MAILTO:anna@x.ru?subject=Hi", "anna@x.ru"],
    ["mailto:%D0%B0%D0%BD%D0%BD%D0%B0@x.ru", "анна@x.ru"],
    ["mailto:a%2Bb@x.ru?cc=c@x.ru", "a+b@x.ru"],
    ["mailto:bad%E0@x.ru", "bad%E0@x.ru"],
  ];
  it.each(cases)("%s", (href, to) => expect(mailtoAddress(href)).toBe(to));
});

describe("attachments", () => {
  const badges: [string | null, string][] = [
    ["archive.tar.GZ", "GZ"],
    ["report.pdf", "PDF"],
    ["table.xlsx", "XLSX"],
    ["movie.webmx", "WEBM"],
    ["README", "FILE"],
    ["", "FILE"],
    [null, "FILE"],
    ["dot.", "FILE"],
  ];
  it.each(badges)("badge of %j", (name, want) => expect(attachmentBadge(name)).toBe(want));

  const sizes: [number | null, string][] = [
    [null, ""],
    [0, "0 Б"],
    [1023, "1023 Б"],
    [1024, "1 КБ"],
    [1048575, "1024 КБ"],
    [1048576, "1,0 МБ"],
    [5 * 1048576 + 524288, "5,5 МБ"],
  ];
  it.each(sizes)("size %j", (n, want) => expect(sizeText(n)).toBe(want));

  const risky: [string, boolean][] = [
    ["run.Exe", true],
    ["setup.MSI", true],
    ["tool.AppImage", true],
    ["start.desktop", true],
    ["install.sh", true],
    ["pkg.deb", true],
    ["script.py", true],
    ["report.pdf", false],
    ["exe", false],
    ["archive.exe.zip", false],
  ];
  it.each(risky)("%s risky: %s", (name, want) => expect(isRiskyFile(name)).toBe(want));

  const counts: [number, string][] = [
    [1, "1 вложение"],
    [2, "2 вложения"],
    [4, "4 вложения"],
    [5, "5 вложений"],
    [11, "11 вложений"],
    [12, "12 вложений"],
    [21, "21 вложение"],
    [22, "22 вложения"],
    [111, "111 вложений"],
  ];
  it.each(counts)("%i", (n, want) => expect(attachmentCountText(n)).toBe(want));
});

describe("the header", () => {
  const initials: [string, string][] = [
    ["Игорь Смирнов", "ИС"],
    ["igor.smirnov@x.ru", "IS"],
    ["anna_petrova", "AP"],
    ["  мария-анна кузнецова", "МА"],
    ["GitLab", "G"],
    ["Рассылка «Хабр»", "РХ"],
    ["«» Олег", "О"],
    ["", ""],
  ];
  it.each(initials)("initials of %j", (name, want) => expect(senderInitials(name)).toBe(want));

  const recipients: [string | null, string | null, string][] = [
    [null, null, "Вам"],
    [" , ", "", "Вам"],
    ["a@x", null, "a@x"],
    ["a@x", "b@x", "a@x, b@x"],
    ["a@x; b@x", "c@x, d@x", "a@x, b@x и ещё 2"],
  ];
  it.each(recipients)("recipients of %j / %j", (to, cc, want) => expect(recipientsText(to, cc)).toBe(want));

  const limits: [string, boolean][] = [
    ["IMAP: [LIMIT] Too many connections", true],
    ["Connection limit reached", true],
    ["Login limit", true],
    ["Maximum number of connections from user+IP exceeded", true],
    ["Слишком много подключений", true],
    ["Сервер ограничил число подключений", true],
    ["Письмо не найдено", false],
  ];
  it.each(limits)("%s", (text, want) => expect(isConnectionLimitError(text)).toBe(want));
});

describe("following a link from the frame", () => {
  it("http(s) goes to the desktop browser, mailto: to the composer, anything else nowhere", async () => {
    const { setHostBridge } = await import("../src/host");
    const { followLink } = await import("../src/screens/reader/MessageFrame");
    const { resetMailStoreForTests, useMailStore } = await import("../src/store/mailStore");
    resetMailStoreForTests();
    const calls: [string, Record<string, unknown>][] = [];
    let fail = false;
    setHostBridge({
      invoke: async (cmd, args) => {
        calls.push([cmd, args]);
        return fail ? { ok: false, value: { code: "OPEN_FAILED", message: "нет" } } : { ok: true, value: null };
      },
      listen: () => () => {},
    });
    try {
      for (const href of ["  https://a.example/x?y=1 ", "HTTP://B.example", "javascript:alert(1)", "file:///etc/passwd", "ftp://c", "", "//d.example", "data:text/html,x"]) {
        await followLink(href);
      }
      expect(calls).toEqual([
        ["shell_open_url", { url: "https://a.example/x?y=1" }],
        ["shell_open_url", { url: "HTTP://B.example" }],
      ]);
      expect(useMailStore.getState().composer).toBeNull();
      await followLink("MAILTO:%D0%B0%40x.ru?subject=Hi");
      expect(useMailStore.getState().composer?.to).toBe("а@x.ru");
      fail = true;
      await followLink("https://e.example");
      expect(useMailStore.getState().toast).toEqual({ kind: "error", text: "Не удалось открыть ссылку" });
    } finally {
      setHostBridge(null);
    }
  });
});
