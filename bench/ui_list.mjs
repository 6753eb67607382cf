// The message list and the reader in headless Chromium against astel-testhost, with a folder of
// 20,000 cached messages (answered from memory, so only the page is measured):
//   - opening the folder to its first rows,
//   - scrolling through 5,000 rows (paging by 100 on the way): frame times from requestAnimationFrame,
//     with a performance mark per frame,
//   - opening a cached message until its text is visible (plain and HTML).
// Targets: frames under 16 ms while scrolling, a cached message visible under 100 ms. The answers
// travel through Playwright's request interception (some 40 ms a round trip), and an HTML message's
// time includes Chromium's load of the srcdoc frame.
// Usage: node bench/ui_list.mjs   (ASTEL_BUILD_DIR selects the build folder)
import { startBrowser, startHost } from "../tests/e2e/host.mjs";
import { SAMPLE_ACCOUNTS } from "../tests/e2e/sample_mailbox.mjs";

const TOTAL = 20000;
const SCROLL_ROWS = 5000;
const now = Math.floor(Date.now() / 1000);
const names = ["Игорь Смирнов", "Мария Кузнецова", "GitLab", "Банк", "Олег", "Елена Волкова", "Дмитрий", "Светлана"];
const rows = Array.from({ length: TOTAL }, (_, i) => ({
  id: i + 1, folderId: 100, accountId: 1, uid: TOTAL - i, messageId: `<b${i}@example>`,
  threadKey: i % 9 === 0 ? `<t${Math.floor(i / 27)}@example>` : null, subject: `Письмо номер ${i} о делах отдела`,
  fromAddr: `user${i % 50}@example.ru`, fromName: names[i % names.length], toAddrs: "anna@example.ru", ccAddrs: null,
  dateUtc: now - i * 900, flags: i % 4 === 0 ? "[]" : '["seen"]', snippet: `Короткий отрывок текста письма ${i}, чтобы строка была как настоящая.`,
  hasAttachments: i % 7 === 0, sizeBytes: 4000, bodyDownloaded: true, snoozedUntil: null, references: null,
}));
const folders = ["INBOX", "Sent", "Drafts", "Archive", "Junk", "Trash"].map((name, i) => ({
  id: 100 + i, accountId: 1, name, role: ["inbox", "sent", "drafts", "archive", "spam", "trash"][i], uidvalidity: 1, lastSeenUid: TOTAL, historyComplete: true,
}));
const html = `<p>Добрый день!</p>${"<p>Абзац письма с <a href='https://example.com'>ссылкой</a> и текстом, который занимает строку-другую.</p>".repeat(30)}`;

function answer(cmd, args) {
  const ok = (value) => ({ ok: true, value });
  switch (cmd) {
    case "accounts_list": return ok(SAMPLE_ACCOUNTS.slice(0, 1));
    case "folders_list": return ok(folders);
    case "folders_unread_counts": return ok([[100, TOTAL / 4]]);
    case "messages_list": return ok(args.folderId === 100 ? rows.slice(args.offset, args.offset + args.limit) : []);
    case "messages_load_older": return ok({ loaded: 0 });
    case "sync_now": case "messages_set_flags": return ok(null);
    case "messages_get_body": return ok({ messageId: args.messageId, textPlain: "Текст письма.\n\nС уважением.", htmlSanitized: args.messageId % 2 ? html : null });
    case "messages_attachments_list": return ok([]);
    case "messages_sender_trusted": return ok(false);
    default: return undefined;
  }
}

const host = await startHost();
const chrome = await startBrowser();
const fmt = (x) => x.toFixed(1);
try {
  const page = await chrome.context.newPage();
  await page.setViewportSize({ width: 1280, height: 800 });
  await page.route("**/__astel/invoke", async (route) => {
    const { cmd, args } = JSON.parse(route.request().postData() ?? "{}");
    const a = answer(cmd, args);
    if (a === undefined) return route.continue();
    await route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(a) });
  });
  const t0 = Date.now();
  await page.goto(`${host.pageUrl}`);
  await page.waitForSelector("[data-testid=message-row]");
  console.log(`open the folder to its first rows: ${Date.now() - t0} ms (page load included)`);

  // Scroll until 5,000 rows have passed, a little every frame, as a fast wheel does.
  const frames = await page.evaluate(async (target) => {
    const scroller = document.querySelector("[data-testid=message-scroller]");
    const times = [];
    let last = performance.now();
    let passed = 0;
    return await new Promise((done) => {
      const step = (t) => {
        performance.mark("list-frame");
        times.push(t - last);
        last = t;
        scroller.scrollTop += 160;
        const rows = scroller.querySelectorAll("[data-testid=message-row]");
        passed = Math.max(passed, Number(rows[rows.length - 1]?.getAttribute("data-message-id") ?? 0));
        if (passed >= target || times.length > 20000) return done({ times: times.slice(1), passed });
        requestAnimationFrame(step);
      };
      requestAnimationFrame(step);
    });
  }, SCROLL_ROWS);
  const sorted = [...frames.times].sort((a, b) => a - b);
  const q = (p) => sorted[Math.min(sorted.length - 1, Math.floor(p * sorted.length))];
  // rAF runs at the display's 60 Hz; a frame that took longer than its slot shows as a ~33 ms gap.
  const over = frames.times.filter((t) => t > 20).length;
  console.log(
    `scroll ${frames.passed} rows in ${frames.times.length} frames: median ${fmt(q(0.5))} ms, p95 ${fmt(q(0.95))} ms, max ${fmt(sorted.at(-1))} ms, ${over} frames missed (over 20 ms)`,
  );

  // Opening cached messages: from the click to the text on screen.
  await page.evaluate(() => document.querySelector("[data-testid=message-scroller]").scrollTo(0, 0));
  await page.waitForTimeout(300);
  for (const [label, id] of [["plain", 2], ["HTML", 1], ["plain", 4], ["HTML", 3]]) {
    const ms = await page.evaluate(async (id) => {
      const row = document.querySelector(`[data-testid=message-row][data-message-id="${id}"]`);
      const start = performance.now();
      row.click();
      return await new Promise((done) => {
        // The text is on screen once this message's reader shows its plain text or its frame loaded.
        const check = () => {
          const open = document.querySelector(`[data-testid=open-message][data-message-id="${id}"][data-loaded]`);
          const frame = open?.querySelector("[data-testid=message-frame]");
          if (open?.querySelector("[data-testid=reader-text]")) return done(performance.now() - start);
          if (frame && !frame.dataset.watch) {
            frame.dataset.watch = "1";
            frame.addEventListener("load", () => done(performance.now() - start));
            return;
          }
          if (!frame) requestAnimationFrame(check);
        };
        check();
      });
    }, id);
    console.log(`open a cached ${label} message to its text: ${fmt(ms)} ms`);
  }
} finally {
  await chrome.stop();
  await host.stop();
}
