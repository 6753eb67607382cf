// A page of the real interface whose commands are answered by the test where it chooses (the sample
// mailbox for accounts, folders and messages, then the test's own answers); every other command goes to
// the real back end of astel-testhost. Each command the page sends is recorded.
import { noteSentInPage } from "./host.mjs";
import { waitFor } from "./message_list.mjs";
import { SAMPLE_ACCOUNTS, sampleAnswer } from "./sample_mailbox.mjs";

// Per page: the page's own notes of what it sent, and how many answers the test holds back.
const traffic = new WeakMap();

export const ok = (value) => ({ ok: true, value });
export const fail = (code, message) => ({ ok: false, value: { code, message } });

// options: accounts (how many sample accounts), settings (overrides), clock (true: install page.clock,
// "paused": and stop it),
// answer(cmd, args) -> envelope, a promise of one, or undefined for the sample and then the back end.
export async function openFakePage(chrome, host, options = {}) {
  const page = await chrome.context.newPage();
  const calls = [];
  const seen = { notes: await noteSentInPage(page), held: 0 };
  traffic.set(page, seen);
  const state = { settings: { ...options.settings } };
  await page.route("**/__astel/invoke", async (route) => {
    const { cmd, args } = JSON.parse(route.request().postData() ?? "{}");
    calls.push({ cmd, args });
    let answer = options.answer ? options.answer(cmd, args) : undefined;
    // A held answer is given later; the handler returns at once, so later requests are not queued behind it.
    if (answer instanceof Promise) {
      seen.held++;
      void answer
        .then((a) => route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(a) }))
        .catch(() => {})
        .finally(() => seen.held--);
      return;
    }
    if (answer === undefined && cmd === "settings_set") answer = ok(null);
    if (answer === undefined)
      answer = sampleAnswer(cmd, args, { accounts: SAMPLE_ACCOUNTS.slice(0, options.accounts ?? 1), settings: state.settings });
    if (answer === undefined) return route.continue();
    await route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(answer) });
  });
  if (options.clock) await page.clock.install();
  // "paused": the page's time moves only when the test says so, from its start on. A pause names a
  // moment still ahead of the running clock: asked for once the page is up, a busy machine could pass
  // a near one first; asked for now, before the page has any timer, it can be a minute ahead.
  if (options.clock === "paused") await page.clock.pauseAt(Date.now() + 60_000);
  await page.goto(host.pageUrl);
  await page.waitForSelector("[data-testid=sidebar]");
  if ((options.accounts ?? 1) > 0) await page.waitForSelector("[data-testid=account]");
  const named = (cmd) => calls.filter((c) => c.cmd === cmd);
  return { page, calls, named, state };
}

// Waits until the page is quiet: every command it sent is answered (but those the test holds back), the
// page has read the answers and run what they queued (the re-renders among it), and nothing new was
// sent meanwhile. Works with page.clock installed, whose timers stay where they are.
export async function settle(page) {
  const seen = traffic.get(page);
  for (;;) {
    const sent = (await seen.notes()).length;
    // An answered command has passed the route, which noted it before answering.
    await waitFor(async () => {
      const n = await seen.notes();
      return n.filter((c) => c.answered).length + seen.held >= n.length;
    }, "the page's commands answered");
    // A task queued after everything the answers queued (the page's clock fakes no MessageChannel).
    await page.evaluate(() => new Promise((r) => {
      const channel = new MessageChannel();
      channel.port1.onmessage = () => r();
      channel.port2.postMessage(null);
    }));
    if ((await seen.notes()).length === sent) return;
  }
}
