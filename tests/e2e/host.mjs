// Starts astel-testhost with a fresh data folder and headless Chromium for the browser tests.
import { spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { createInterface } from "node:readline";
import { after, afterEach, before } from "node:test";

const root = resolve(new URL("../..", import.meta.url).pathname);
export const buildDir = process.env.ASTEL_BUILD_DIR ? resolve(process.env.ASTEL_BUILD_DIR) : join(root, "build");
const require = createRequire(join(root, "ui", "package.json"));
const { chromium } = require("playwright-core");

// How long a test waits for what is to happen: enough for a busy machine (a CI runner with other work
// on it). A wait ends as soon as the thing happens, so only a failing test takes this long.
export const WAIT_MS = 90_000;

// options.env: more environment for the host; options.keyring: run it on a private session bus with an
// unlocked gnome-keyring (tests/peers/secret_service.sh), so accounts can keep their passwords;
// options.executable: another copy of the host program; options.args: its arguments.
export async function startHost(options = {}) {
  const appdata = options.appdata ?? mkdtempSync(join(tmpdir(), "astel-e2e-"));
  // Nothing of the machine's own: a fresh HOME, and a session bus address that leads nowhere, so
  // the credential store can never reach the user's keyring.
  const home = join(appdata, "home");
  mkdirSync(home, { recursive: true });
  const exe = options.executable ?? join(buildDir, "astel-testhost");
  const own = options.args ?? [];
  const [cmd, args] = options.keyring ? [join(root, "tests", "peers", "secret_service.sh"), [exe, ...own]] : [exe, own];
  const child = spawn(cmd, args, {
    env: {
      ...process.env,
      APPDATA: appdata,
      HOME: home,
      XDG_CONFIG_HOME: join(home, ".config"),
      XDG_DATA_HOME: join(home, ".local", "share"),
      XDG_CACHE_HOME: join(home, ".cache"),
      DBUS_SESSION_BUS_ADDRESS: `unix:path=${join(appdata, "no-session-bus")}`,
      ...options.env,
    },
    stdio: ["ignore", "pipe", "inherit"],
    // Its own process group, so stopping it also ends the bus and the keyring around it.
    detached: true,
  });
  const first = await new Promise((ok, fail) => {
    const rl = createInterface({ input: child.stdout });
    const timer = setTimeout(() => fail(new Error(`astel-testhost printed no port in ${WAIT_MS} ms`)), WAIT_MS);
    rl.once("line", (line) => {
      clearTimeout(timer);
      ok(line);
    });
    child.once("exit", (code) => fail(new Error(`astel-testhost exited with ${code}`)));
  });
  const { port, key } = JSON.parse(first);
  const base = `http://127.0.0.1:${port}`;
  return {
    base,
    key,
    appdata,
    pageUrl: `${base}/?key=${key}`,
    // A command through the bridge, as the page sends it; the reply envelope {ok, value}.
    async invoke(cmd, args = {}) {
      const r = await fetch(`${base}/__astel/invoke`, {
        method: "POST",
        headers: { "Content-Type": "application/json", "X-Astel-Key": key },
        body: JSON.stringify({ cmd, args }),
      });
      return r.json();
    },
    control(path, body) {
      return fetch(base + path, {
        method: body === undefined ? "GET" : "POST",
        headers: { "X-Astel-Key": key, "Content-Type": "application/json" },
        body: body === undefined ? undefined : JSON.stringify(body),
      });
    },
    async stop() {
      try {
        process.kill(-child.pid, "SIGTERM");
      } catch {
        // already gone
      }
      await new Promise((r) => (child.exitCode !== null || child.signalCode !== null ? r() : child.once("exit", r)));
      if (!options.appdata) rmSync(appdata, { recursive: true, force: true });
    },
  };
}

export async function startBrowser() {
  const profile = mkdtempSync(join(tmpdir(), "astel-chromium-"));
  // A fresh profile each run; Playwright takes it as the persistent context's folder.
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
  context.setDefaultTimeout(WAIT_MS);
  return {
    context,
    async stop() {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

// A test host and headless Chromium shared by a file's tests: started before them, stopped after them.
// The fields are set once the file's tests start.
export function hostAndBrowserForFile(options = {}) {
  const peers = { host: undefined, chrome: undefined };
  before(async () => {
    peers.host = await startHost(options);
    peers.chrome = await startBrowser();
  });
  after(async () => {
    await peers.chrome?.stop();
    await peers.host?.stop();
  });
  return peers;
}

// The pages a file's tests open, closed after each test: push each page onto the returned list.
export function pagesClosedAfterEach() {
  const pages = [];
  afterEach(async () => {
    await Promise.all(pages.splice(0).map((p) => p.close().catch(() => {})));
  });
  return pages;
}

// A test host, headless Chromium and one page of its own, opened on the interface unless
// options.blank; options.host: startHost's options. stop() ends the browser and the host.
export async function startSession(options = {}) {
  const host = await startHost(options.host);
  let chrome;
  try {
    chrome = await startBrowser();
    const page = await chrome.context.newPage();
    if (!options.blank) await page.goto(host.pageUrl);
    return {
      host,
      chrome,
      page,
      async stop() {
        await chrome.stop();
        await host.stop();
      },
    };
  } catch (e) {
    await chrome?.stop();
    await host.stop();
    throw e;
  }
}

// Calls a command through the page's own bridge and reports what reached the page: {kind: "value",
// value}, or for a failure the bridge's kind of it, the value and its type in the page.
export function invokeInPage(page, cmd, args) {
  return page.evaluate(
    async ([cmd, args]) => {
      const b = window.__astelBridge;
      try {
        return { kind: "value", value: await b.invoke(cmd, args) };
      } catch (e) {
        return { kind: b.failureKind(e), value: e, type: typeof e };
      }
    },
    [cmd, args],
  );
}

// Notes every command the page sends in the page itself, at the moment it is sent, and marks it answered
// once the page has read its reply. A count read after an action whose handler sends at once (a click,
// timers run by page.clock) then holds what it sent, where the browser's request events could still be
// on their way. Returns a function that reads the notes: [{cmd, args, answered}].
export async function noteSentInPage(page) {
  await page.addInitScript(() => {
    const notes = [];
    window.__astelSent = notes;
    const realFetch = window.fetch;
    window.fetch = function (input, init) {
      const reply = realFetch.call(this, input, init);
      if (!String(input).endsWith("/__astel/invoke")) return reply;
      const note = { ...JSON.parse(init.body), answered: false };
      notes.push(note);
      const answered = () => (note.answered = true);
      return reply.then(
        (res) => {
          for (const read of ["json", "text"]) {
            const real = res[read].bind(res);
            res[read] = () => real().finally(answered);
          }
          return res;
        },
        (e) => {
          answered();
          throw e;
        },
      );
    };
  });
  return () => page.evaluate(() => window.__astelSent);
}

// Waits for two animation frames of the page: what it did before has been rendered and drawn. Not with
// page.clock installed, which stops the page's frames.
export const animationFrames = (page) => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
