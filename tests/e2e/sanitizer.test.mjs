// Every XSS vector, after sanitising, is loaded in headless Chromium in a frame sandboxed like the
// reader's (scripts allowed, nothing else) but without the reader's content security policy, so
// only the sanitiser stands between the vector and a script. A canary in the frame records any
// execution; event handlers are provoked and script-scheme links clicked.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { after, before, describe, test } from "node:test";
import { startBrowser } from "./host.mjs";

const root = resolve(new URL("../..", import.meta.url).pathname);
const buildDir = process.env.ASTEL_BUILD_DIR ? resolve(process.env.ASTEL_BUILD_DIR) : join(root, "build");

let chrome, page, outputs, scratch;

function sanitizedCorpus() {
  scratch = mkdtempSync(join(tmpdir(), "astel-xss-"));
  const out = join(scratch, "sanitized.json");
  const run = spawnSync(join(buildDir, "tests", "unit_html"), ["--gtest_filter=XssCorpus.*"], {
    env: { ...process.env, ASTEL_XSS_OUT: out },
    encoding: "utf8",
  });
  assert.equal(run.status, 0, run.stdout + run.stderr);
  return JSON.parse(readFileSync(out, "utf8"));
}

const CANARY = `<script>
  const hit = (how) => parent.postMessage({ astelXss: how }, "*");
  for (const name of ["alert", "confirm", "prompt", "print", "open"]) window[name] = () => hit(name);
  window.addEventListener("load", () => {
    for (const el of document.querySelectorAll("*")) {
      for (const type of ["mouseover", "mouseenter", "pointerover", "focus", "toggle", "animationstart"]) {
        try { el.dispatchEvent(new Event(type)); } catch {}
      }
      try { el.focus(); } catch {}
    }
    for (const a of document.querySelectorAll("a[href], area[href]")) {
      const scheme = (a.protocol || "").toLowerCase();
      if (!["http:", "https:", "mailto:", "data:", "cid:"].includes(scheme)) a.click();
    }
    setTimeout(() => parent.postMessage({ astelDone: true }, "*"), 300);
  });
</script>`;

before(async () => {
  outputs = sanitizedCorpus();
  chrome = await startBrowser();
  page = await chrome.context.newPage();
  // Nothing leaves the machine, whatever a vector points at.
  await page.route("**/*", (route) => {
    const url = route.request().url();
    return url.startsWith("data:") || url.startsWith("about:") ? route.continue() : route.abort();
  });
  await page.setContent("<!doctype html><html><body></body></html>");
});

after(async () => {
  await chrome?.stop();
  if (scratch) rmSync(scratch, { recursive: true, force: true });
});

describe("sanitised XSS vectors in a sandboxed frame", () => {
  test("the corpus is there", () => {
    assert.ok(outputs.length >= 50, `only ${outputs.length} vectors`);
  });

  test("the canary fires for an unsanitised vector (the harness works)", async () => {
    const result = await runInFrame("<img src=x onerror=alert(1)>");
    assert.equal(result, "alert");
  });

  test("no sanitised vector runs a script", async () => {
    // Frames run side by side; each reports on its own.
    const results = await Promise.all(outputs.map(({ sanitized }) => runInFrame(sanitized)));
    const ran = outputs.map((o, i) => ({ ...o, result: results[i] })).filter((o) => o.result !== "done");
    assert.deepEqual(ran, []);
  });
});

function runInFrame(html) {
  return page.evaluate(
    ([doc]) =>
      new Promise((resolve) => {
        const frame = document.createElement("iframe");
        frame.setAttribute("sandbox", "allow-scripts");
        const finish = (result) => {
          window.removeEventListener("message", onMessage);
          clearTimeout(timer);
          frame.remove();
          resolve(result);
        };
        const onMessage = (e) => {
          if (e.source !== frame.contentWindow || typeof e.data !== "object" || !e.data) return;
          if (e.data.astelXss) finish(e.data.astelXss);
          else if (e.data.astelDone) setTimeout(() => finish("done"), 200);
        };
        window.addEventListener("message", onMessage);
        const timer = setTimeout(() => finish("done"), 8000);
        frame.srcdoc = doc;
        document.body.appendChild(frame);
      }),
    [`<!doctype html><meta charset="utf-8">${CANARY}<body>${html}</body>`],
  );
}
