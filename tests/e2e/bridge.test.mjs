// The page in headless Chromium against the real back end behind astel-testhost.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { invokeInPage, startSession } from "./host.mjs";

// Besides the page's own scripts, script-src allows one inline script by its hash: the link script of
// the message frame (a srcdoc frame inherits this policy).
const CSP = /^default-src 'self'; script-src 'self' 'sha256-[A-Za-z0-9+/]{43}='; style-src 'self' 'unsafe-inline'; img-src 'self' data: cid:;$/;

let session, host, page;

// The first test loads the page itself.
before(async () => {
  session = await startSession({ blank: true });
  ({ host, page } = session);
});

after(() => session?.stop());

describe("page and bridge", () => {
  test("the page loads under the content security policy and shows the product name", async () => {
    // Every failed load shows in the console, the browser's own favicon request included.
    const failed = [];
    page.on("console", (m) => m.type() === "error" && /Failed to load resource/.test(m.text()) && failed.push(m.text()));
    const resp = await page.goto(host.pageUrl);
    assert.equal(resp.status(), 200);
    const served = resp.headers()["content-security-policy"];
    assert.match(served, CSP);
    // The page carries the same policy as a meta element, in Russian, under its title, with one script
    // and one style sheet.
    assert.equal(await page.getAttribute('meta[http-equiv="Content-Security-Policy"]', "content"), served);
    assert.equal(await page.getAttribute("html", "lang"), "ru");
    assert.equal(await page.title(), "Astel — Почтовый клиент");
    assert.deepEqual(await page.$$eval("script", (s) => s.map((x) => x.getAttribute("src"))), ["/assets/index.js"]);
    assert.deepEqual(await page.$$eval('link[rel="stylesheet"]', (s) => s.map((x) => x.getAttribute("href"))), ["/assets/index.css"]);
    assert.equal(await page.textContent("h1"), "Astel");
    // Start-up asked for the settings and the accounts.
    await page.waitForSelector("[data-testid=sidebar]");
    await page.waitForLoadState("networkidle");
    assert.deepEqual(failed, []);
  });

  test("only the test host's page has the tests' handle to the bridge; the product page has none", async () => {
    assert.equal(await page.getAttribute('meta[name="astel-test-handle"]', "content"), "on");
    assert.equal(await page.evaluate(() => typeof window.__astelBridge), "object");
    // The same page as the desktop serves it: the embedded file without the test host's marker.
    const product = await page.context().newPage();
    await product.route(`${host.base}/?*`, async (route) => {
      const served = await (await fetch(route.request().url())).text();
      const bare = served.replace(/\s*<meta name="astel-test-handle"[^>]*>/, "");
      assert.notEqual(bare, served);
      await route.fulfill({ status: 200, contentType: "text/html; charset=utf-8", body: bare, headers: { "Content-Security-Policy": (await fetch(host.base)).headers.get("content-security-policy") } });
    });
    await product.goto(host.pageUrl);
    await product.waitForSelector("[data-testid=sidebar]");
    assert.equal(await product.evaluate(() => typeof window.__astelBridge), "undefined");
    await product.close();
  });

  test("an inline script is blocked by the policy", async () => {
    const result = await page.evaluate(
      () =>
        new Promise((resolve) => {
          document.addEventListener("securitypolicyviolation", (e) =>
            resolve({ directive: e.effectiveDirective, ran: window.__inlineRan === true }),
          );
          const s = document.createElement("script");
          s.textContent = "window.__inlineRan = true;";
          document.body.appendChild(s);
          setTimeout(() => resolve({ directive: null, ran: window.__inlineRan === true }), 2000);
        }),
    );
    assert.equal(result.ran, false);
    assert.equal(result.directive, "script-src-elem");
  });

  test("an unknown command reaches the page as a text", async () => {
    const r = await invokeInPage(page, "no_such_command", {});
    assert.deepEqual(r, { kind: "text", value: "Command no_such_command not found", type: "string" });
  });

  test("a failing command body reaches the page as an error payload", async () => {
    const r = await invokeInPage(page, "shell_open_url", { url: "ftp://example.invalid/" });
    assert.equal(r.kind, "error");
    assert.equal(typeof r.value.code, "string");
    assert.equal(typeof r.value.message, "string");
  });

  test("a bad argument reaches the page as a text", async () => {
    const r = await invokeInPage(page, "shell_open_url", { url: 5 });
    assert.equal(r.kind, "text");
    assert.match(r.value, /^invalid args `url` for command `shell_open_url`/);
  });

  test("a command value reaches the page as a value", async () => {
    const r = await invokeInPage(page, "settings_get", {});
    assert.equal(r.kind, "value");
    assert.equal(r.value.language, "ru");
  });

  test("an event emitted by the back end reaches a listener", async () => {
    await page.evaluate(() => {
      window.__got = [];
      window.__astelBridge.listen("tray:check", (p) => window.__got.push(p));
      window.__astelBridge.listen("mail:sync", (p) => window.__got.push(p));
    });
    // The stream opens asynchronously: emit until one stream took it.
    let delivered = 0;
    for (let i = 0; i < 50 && delivered === 0; i++) {
      const r = await host.control("/__astel/test/emit", { event: "mail:sync", payload: 12 });
      assert.equal(r.status, 200);
      delivered = (await r.json()).delivered;
      if (!delivered) await new Promise((ok) => setTimeout(ok, 100));
    }
    assert.ok(delivered > 0, "no event stream opened");
    await host.control("/__astel/test/emit", { event: "tray:check", payload: null });
    await page.waitForFunction(() => window.__got.length >= 2);
    assert.deepEqual(await page.evaluate(() => window.__got), [12, null]);
  });
});
