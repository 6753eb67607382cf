// The back end's own event senders, driven through the test host, reach listeners of the page's bridge
// with their exact payloads, also while the main window is hidden.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { startSession } from "./host.mjs";

const NAMES = ["account:connection_state", "mail:sync", "outbox:status", "ops:failed", "tray:check", "tray:compose"];

let session, host, page;

before(async () => {
  session = await startSession();
  ({ host, page } = session);
  // Each listener keeps the payload as JSON text (key order included) and its type.
  await page.evaluate((names) => {
    window.__got = [];
    for (const name of names) {
      window.__astelBridge.listen(name, (p) => window.__got.push({ name, json: JSON.stringify(p), type: typeof p }));
    }
  }, NAMES);
  // The event stream opens asynchronously: probe until it is there.
  for (let i = 0; i < 100; i++) {
    const r = await host.control("/__astel/test/emit", { event: "test:probe", payload: null });
    if ((await r.json()).delivered > 0) return;
    await new Promise((ok) => setTimeout(ok, 100));
  }
  throw new Error("the page opened no event stream");
});

after(() => session?.stop());

// Sends through the real sender and waits for the page to report what arrived.
async function sendAndReceive(request) {
  await page.evaluate(() => (window.__got = []));
  const r = await host.control("/__astel/test/send_event", request);
  assert.equal(r.status, 200, await r.clone().text());
  assert.ok((await r.json()).streams > 0);
  await page.waitForFunction(() => window.__got.length > 0);
  await new Promise((ok) => setTimeout(ok, 50));  // anything more than one delivery would show here
  return page.evaluate(() => window.__got);
}

const CASES = [
  [{ kind: "connection_state", accountId: 7, state: "offline" },
    "account:connection_state", '{"accountId":7,"state":"offline"}', "object"],
  [{ kind: "connection_state", accountId: 3, state: "reauth" },
    "account:connection_state", '{"accountId":3,"state":"reauth"}', "object"],
  [{ kind: "mail_sync", accountId: 12 }, "mail:sync", "12", "number"],
  [{ kind: "outbox_status", id: 5, status: "sent", error: null, appendFailed: true },
    "outbox:status", '{"id":5,"status":"sent","error":null,"appendFailed":true}', "object"],
  [{ kind: "outbox_status", id: 9, status: "failed", error: "SMTP: 550 \"нет\"", appendFailed: false },
    "outbox:status", '{"id":9,"status":"failed","error":"SMTP: 550 \\"нет\\"","appendFailed":false}', "object"],
  [{ kind: "outbox_queued", id: 4, error: "Connection error: Connection refused (os error 111)", retryAt: 1767225600 },
    "outbox:status", '{"id":4,"status":"queued","error":"Connection error: Connection refused (os error 111)","appendFailed":false,"retryAt":1767225600}', "object"],
  [{ kind: "ops_failed", accountId: 2, messageId: 41, opKind: "delete", error: "IMAP: No Response: нет" },
    "ops:failed", '{"accountId":2,"messageId":41,"kind":"delete","error":"IMAP: No Response: нет"}', "object"],
  [{ kind: "ops_failed", accountId: 2, messageId: null, opKind: "flag", error: "нет целевой папки" },
    "ops:failed", '{"accountId":2,"messageId":null,"kind":"flag","error":"нет целевой папки"}', "object"],
  [{ kind: "tray_check" }, "tray:check", "null", "object"],
  [{ kind: "tray_compose" }, "tray:compose", "null", "object"],
];

describe("events from the back end's senders", () => {
  test("each event arrives once with its exact payload", async () => {
    for (const [request, name, json, type] of CASES) {
      assert.deepEqual(await sendAndReceive(request), [{ name, json, type }], JSON.stringify(request));
    }
  });

  test("events still arrive while the window is hidden", async () => {
    assert.equal((await host.control("/__astel/test/window", { visible: false })).status, 200);
    assert.equal((await (await host.control("/__astel/test/recorded")).json()).windowVisible, false);
    // Headless Chromium never hides a page by itself; the page is told it is hidden, as a hidden
    // desktop window tells its web view.
    await page.evaluate(() => {
      Object.defineProperty(document, "visibilityState", { configurable: true, get: () => "hidden" });
      Object.defineProperty(document, "hidden", { configurable: true, get: () => true });
      document.dispatchEvent(new Event("visibilitychange"));
    });
    try {
      for (const [request, name, json, type] of CASES) {
        assert.deepEqual(await sendAndReceive(request), [{ name, json, type }], JSON.stringify(request));
      }
    } finally {
      await host.control("/__astel/test/window", { visible: true });
    }
  });

  test("a request of the wrong shape is refused", async () => {
    const cases = [
      [{ kind: "mail_sync" }, /accountId/],
      [{ kind: "mail_sync", accountId: 1.5 }, /accountId/],
      [{ kind: "connection_state", accountId: 1 }, /state/],
      [{ kind: "outbox_status", id: 1, status: "sent", appendFailed: false }, /error/],
      [{ kind: "outbox_status", id: 1, status: "sent", error: null, appendFailed: 1 }, /appendFailed/],
      [{ kind: "outbox_queued", id: 1, error: "x" }, /retryAt/],
      [{ kind: "outbox_queued", id: 1, error: null, retryAt: 1 }, /error/],
      [{ kind: "ops_failed", accountId: 1, opKind: "flag", error: "x" }, /messageId/],
      [{ kind: "ops_failed", accountId: 1, messageId: null, opKind: "flag" }, /error/],
      [{ kind: "nothing" }, /unknown kind/],
      [{}, /kind/],
    ];
    for (const [body, text] of cases) {
      const r = await host.control("/__astel/test/send_event", body);
      assert.equal(r.status, 400, JSON.stringify(body));
      assert.match(await r.text(), text);
    }
    const wrongKey = await fetch(host.base + "/__astel/test/send_event", {
      method: "POST",
      headers: { "X-Astel-Key": "wrong", "Content-Type": "application/json" },
      body: JSON.stringify({ kind: "tray_check" }),
    });
    assert.equal(wrongKey.status, 403);
  });
});
