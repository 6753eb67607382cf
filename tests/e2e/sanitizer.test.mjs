// Every XSS vector, after sanitising, is loaded in headless Chromium in a frame sandboxed like the
// reader's (scripts allowed, nothing else) but without the reader's content security policy, so
// only the sanitiser stands between the vector and a script or a load. A canary in the frame records
// any execution; event handlers are provoked and links of other schemes clicked. A loopback probe
// serves the page the frames sit in and stands for every remote host of the vectors, so whatever a
// frame loads, by a relative address or a remote one, arrives there and fails the test.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { after, before, describe, test } from "node:test";
import { startBrowser } from "./host.mjs";
import { waitFor } from "./message_list.mjs";

const root = resolve(new URL("../..", import.meta.url).pathname);
const buildDir = process.env.ASTEL_BUILD_DIR ? resolve(process.env.ASTEL_BUILD_DIR) : join(root, "build");

let chrome, page, outputs, scratch, probe;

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

// Answers the frames' page at "/" and notes every other request, and every connection that is not
// plain HTTP (a TLS hello), as a load.
async function startProbe() {
  const loads = [];
  const server = createServer((req, res) => {
    if (req.url === "/") {
      res.writeHead(200, { "content-type": "text/html; charset=utf-8" });
      return res.end('<!doctype html><html><head><link rel="icon" href="data:,"></head><body></body></html>');
    }
    loads.push(req.url);
    res.writeHead(404).end();
  });
  server.on("clientError", (_err, socket) => {
    loads.push("(a connection that is not plain HTTP)");
    socket.destroy();
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  const host = `127.0.0.1:${server.address().port}`;
  return { loads, host, stop: () => new Promise((r) => server.close(r)) };
}

// The reader shows no remote image the user has not allowed. Remote images reach it as src="http://..."
// or "https://..." (the sanitiser writes every remote address so); the test leaves those out, as the
// images bar holds them back, so any load the probe still sees came from something else.
function withoutRemoteImages(html) {
  return html.replace(/(<img\b[^>]*?)\ssrc="https?:\/\/[^"]*"/gi, "$1");
}

const CANARY = `<script>
  const hit = (how) => parent.postMessage({ astelXss: how }, "*");
  for (const name of ["alert", "confirm", "prompt", "print", "open"]) window[name] = () => hit(name);
  // A click that leaves the document (a data: link, say) is told at once, before the frame goes.
  window.navigation?.addEventListener("navigate", () => hit("navigated"));
  window.addEventListener("load", () => {
    for (const el of document.querySelectorAll("*")) {
      for (const type of ["mouseover", "mouseenter", "pointerover", "focus", "toggle", "animationstart"]) {
        try { el.dispatchEvent(new Event(type)); } catch {}
      }
      try { el.focus(); } catch {}
    }
    for (const a of document.querySelectorAll("a[href], area[href]")) {
      const scheme = (a.protocol || "").toLowerCase();
      if (!["http:", "https:", "mailto:", "cid:"].includes(scheme)) a.click();
    }
    setTimeout(() => parent.postMessage({ astelDone: true }, "*"), 300);
  });
</script>`;

before(async () => {
  outputs = sanitizedCorpus();
  probe = await startProbe();
  chrome = await startBrowser();
  page = await chrome.context.newPage();
  await page.goto(`http://${probe.host}/`);
});

after(async () => {
  await chrome?.stop();
  await probe?.stop();
  if (scratch) rmSync(scratch, { recursive: true, force: true });
});

describe("sanitised XSS vectors in a sandboxed frame", () => {
  test("the corpus is there, with the remote forms", () => {
    assert.ok(outputs.length >= 250, `only ${outputs.length} vectors`);
    assert.ok(outputs.filter((o) => o.vector.includes("remote.invalid")).length >= 50);
  });

  test("the canary fires for an unsanitised vector, and a data: link it clicks is seen (the harness works)", async () => {
    assert.equal(await runInFrame("<img src=x onerror=alert(1)>"), "alert");
    assert.equal(await runInFrame('<a href="data:text/html,<p>away">x</a>'), "navigated");
  });

  test("the probe sees what an unsanitised vector loads, and not a remote image held back (the harness works)", async () => {
    const leaks = [
      '<img src="//remote.invalid/protorel.png">',
      '<img src=" http://remote.invalid/leadingspace.png">',
      '<img src="relative.png">',
      '<img src="http://remote.invalid/plain.png"><img src="HTTPS://remote.invalid/upper.png">',
    ];
    const before = probe.loads.length;
    await Promise.all(leaks.map((v) => runInFrame(shown(v))));
    await waitFor(() => probe.loads.length - before >= 3, "the loads of the three vectors");
    assert.deepEqual(probe.loads.slice(before).sort(), ["/leadingspace.png", "/protorel.png", "/relative.png"]);
  });

  test("no sanitised vector runs a script, navigates its frame or loads anything", async () => {
    const before = probe.loads.length;
    // Frames run side by side; each reports on its own.
    const results = await Promise.all(outputs.map(({ sanitized }) => runInFrame(shown(sanitized))));
    const ran = outputs.map((o, i) => ({ ...o, result: results[i] })).filter((o) => o.result !== "done");
    assert.deepEqual(ran, []);
    await page.waitForTimeout(300);
    // Each load with the vectors whose output has an address ending in what it asked for.
    const loads = [...new Set(probe.loads.slice(before))].map((url) => {
      const name = decodeURIComponent(url.split(/[/?#]/).filter(Boolean).at(-1) ?? url);
      const from = outputs.filter((o) => ['"', "/", "\\"].some((c) => shown(o.sanitized).includes(`${c}${name}"`)));
      return { url, from };
    });
    assert.deepEqual(loads, []);
  });
});

// A vector as the reader would show it before images are allowed, its remote host the probe.
function shown(html) {
  return withoutRemoteImages(html.replaceAll("remote.invalid", probe.host));
}

// "done" when nothing happened; the canary's finding, or "navigated" when the frame left its document.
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
        let loads = 0;
        frame.addEventListener("load", () => {
          if (++loads > 1) finish("navigated");
        });
        window.addEventListener("message", onMessage);
        const timer = setTimeout(() => finish("done"), 8000);
        frame.srcdoc = doc;
        document.body.appendChild(frame);
      }),
    [`<!doctype html><meta charset="utf-8">${CANARY}<body>${html}</body>`],
  );
}
