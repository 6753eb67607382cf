// The updater of astel-testhost against a loopback HTTPS server with a test CA and a test Ed25519 key:
// a newer signed file installs and the program relaunches into it with the same arguments; a bad
// signature, an older version, a truncated download and a folder the program cannot write each leave
// the executable as it was, with their error. Then the page's update banner, with page.clock.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { createHash, generateKeyPairSync, sign } from "node:crypto";
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { createServer } from "node:https";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { after, before, describe, test } from "node:test";
import { startBrowser, startHost } from "./host.mjs";

const root = resolve(new URL("../..", import.meta.url).pathname);
const buildDir = process.env.ASTEL_BUILD_DIR ? resolve(process.env.ASTEL_BUILD_DIR) : join(root, "build");
const work = mkdtempSync(join(tmpdir(), "astel-update-"));

function openssl(...args) {
  const r = spawnSync("openssl", args, { cwd: work, encoding: "utf8" });
  assert.equal(r.status, 0, r.stderr);
}

// A test CA and a certificate for 127.0.0.1.
function makeCertificates() {
  openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "2",
    "-subj", "/CN=Astel Update Test CA", "-keyout", "ca.key", "-out", "ca.pem");
  openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj", "/CN=127.0.0.1",
    "-keyout", "server.key", "-out", "server.csr");
  writeFileSync(join(work, "ext.cnf"), "subjectAltName=IP:127.0.0.1\n");
  openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-days", "2",
    "-extfile", "ext.cnf", "-out", "server.pem");
}

const keys = generateKeyPairSync("ed25519");
const publicKey = keys.publicKey.export({ format: "der", type: "spki" }).subarray(-32).toString("base64");
const otherKeys = generateKeyPairSync("ed25519");
const signature = (version, file, key = keys.privateKey) =>
  sign(null, Buffer.concat([Buffer.from(`astel-update\n${version}\n`), file]), key).toString("base64");

// What the server offers; the tests change it.
let offer = { version: "0.0.1", file: Buffer.from(""), signature: "", truncate: false };
let server, base;

function startServer() {
  server = createServer({ key: readFileSync(join(work, "server.key")), cert: readFileSync(join(work, "server.pem")) }, (req, res) => {
    if (req.url === "/update/latest.json") {
      res.writeHead(200, { "Content-Type": "application/json" });
      res.end(JSON.stringify({ version: offer.version, url: `${base}/files/astel`, signature: offer.signature }));
    } else if (req.url === "/files/astel") {
      res.writeHead(200, { "Content-Type": "application/octet-stream", "Content-Length": offer.file.length });
      if (offer.truncate) {
        res.write(offer.file.subarray(0, offer.file.length >> 1));
        setTimeout(() => res.socket.destroy(), 50);
      } else {
        res.end(offer.file);
      }
    } else {
      res.writeHead(404);
      res.end();
    }
  });
  return new Promise((ok) => server.listen(0, "127.0.0.1", () => ok((base = `https://127.0.0.1:${server.address().port}`))));
}

const sha = (path) => createHash("sha256").update(readFileSync(path)).digest("hex");

// A copy of the test host in a folder of its own, so an update can replace it.
function hostCopy(name) {
  const dir = join(work, name);
  mkdirSync(dir);
  const exe = join(dir, "astel-testhost");
  copyFileSync(join(buildDir, "astel-testhost"), exe);
  spawnSync("chmod", ["0755", exe]);
  return exe;
}

const env = () => ({ ASTEL_TEST_CA: join(work, "ca.pem"), ASTEL_TEST_UPDATE_SERVER: base, ASTEL_TEST_UPDATE_KEY: publicKey });

const call = (host, cmd, args) => host.invoke(cmd, args);

before(async () => {
  makeCertificates();
  await startServer();
});

after(async () => {
  server?.close();
  rmSync(work, { recursive: true, force: true });
});

describe("shell services", () => {
  test("version, notifications and an unknown service name; no server configured means no update", async () => {
    const host = await startHost();
    try {
      assert.deepEqual(await call(host, "shell:app_version"), { ok: true, value: "0.7.2" });
      assert.deepEqual(await call(host, "shell:update_check"), { ok: true, value: null });
      assert.deepEqual(await call(host, "shell:updates_enabled"), { ok: true, value: false });
      assert.deepEqual(await call(host, "shell:notification_permission", { request: true }), { ok: true, value: true });
      assert.deepEqual(await call(host, "shell:notify", { title: "Astel", body: "Тест" }), { ok: true, value: null });
      assert.deepEqual(await call(host, "shell:nope"), { ok: false, value: "Command shell:nope not found" });
      assert.deepEqual(await call(host, "shell:notify", { title: 1 }), { ok: false, value: "shell:notify needs text title and body" });
      const recorded = await (await host.control("/__astel/test/recorded")).json();
      assert.deepEqual(recorded.notifications, [{ title: "Astel", body: "Тест" }]);
    } finally {
      await host.stop();
    }
  });
});

describe("updater", () => {
  const newFile = (marker) =>
    Buffer.from(`#!/bin/sh\nprintf '%s\\n' "$@" > '${marker}'\nexec sleep 30\n`);

  test("a newer signed file is installed over the executable and the relaunch runs it with the same arguments", async () => {
    const exe = hostCopy("good");
    const marker = join(work, "relaunched");
    offer = { version: "9.1.0", file: newFile(marker), truncate: false };
    offer.signature = signature(offer.version, offer.file);
    const host = await startHost({ executable: exe, args: ["--minimized"], env: env() });
    try {
      assert.deepEqual(await call(host, "shell:updates_enabled"), { ok: true, value: true });
      assert.deepEqual(await call(host, "shell:update_check"), { ok: true, value: { version: "9.1.0" } });
      assert.deepEqual(await call(host, "shell:update_install"), { ok: true, value: null });
      assert.deepEqual(readFileSync(exe), offer.file);
      assert.equal(statSync(exe).mode & 0o777, 0o755);
      // The relaunch replaces the process; its reply never comes.
      call(host, "shell:relaunch").catch(() => {});
      for (let i = 0; i < 100 && !existsSync(marker); i++) await new Promise((r) => setTimeout(r, 100));
      assert.equal(readFileSync(marker, "utf8"), "--minimized\n");
    } finally {
      await host.stop();
    }
  });

  const refused = [
    ["a bad signature", () => ({ version: "9.2.0", file: Buffer.from("evil"), signature: signature("9.2.0", Buffer.from("evil"), otherKeys.privateKey) }),
      /^Подпись обновления не прошла проверку/],
    ["a signature of the same file for another version", () => ({ version: "9.3.0", file: Buffer.from("old"), signature: signature("0.7.1", Buffer.from("old")) }),
      /^Подпись обновления не прошла проверку/],
    ["an older version", () => ({ version: "0.7.1", file: Buffer.from("older"), signature: signature("0.7.1", Buffer.from("older")) }),
      /^Новой версии нет/],
    ["a truncated download", () => {
      const file = Buffer.alloc(200000, 7);
      return { version: "9.4.0", file, signature: signature("9.4.0", file), truncate: true };
    }, /^Не удалось загрузить обновление: /],
  ];
  for (const [name, make, error] of refused) {
    test(`${name} leaves the executable untouched`, async () => {
      const exe = hostCopy(name.replace(/\W+/g, "-"));
      const before = sha(exe);
      offer = { truncate: false, ...make() };
      const host = await startHost({ executable: exe, env: env() });
      try {
        const r = await call(host, "shell:update_install");
        assert.equal(r.ok, false);
        assert.match(r.value, error);
        assert.equal(sha(exe), before);
        assert.deepEqual(spawnSync("ls", ["-A", join(exe, "..")], { encoding: "utf8" }).stdout, "astel-testhost\n");
      } finally {
        await host.stop();
      }
    });
  }

  test("a folder the program cannot write gives a clear error and changes nothing", async () => {
    const exe = hostCopy("readonly");
    const dir = join(exe, "..");
    const before = sha(exe);
    offer = { version: "9.5.0", file: Buffer.from("new"), truncate: false };
    offer.signature = signature(offer.version, offer.file);
    // As root every folder is writable: the program's folder is a read-only bind mount in a private
    // mount namespace instead, as a packaged install under /usr is for a user.
    const wrapper = join(work, "readonly-run.sh");
    writeFileSync(wrapper, `#!/bin/sh\nexec unshare -m --propagation private sh -c 'mount --bind "$1" "$1" && mount -o remount,bind,ro "$1" && exec "$2"' sh '${dir}' '${exe}'\n`);
    spawnSync("chmod", ["0755", wrapper]);
    const host = await startHost({ executable: wrapper, env: env() });
    try {
      const r = await call(host, "shell:update_install");
      assert.deepEqual(r, { ok: false, value: `Нет прав на запись в папку программы ${dir}. Обновите Astel тем же способом, которым он был установлен.` });
      assert.equal(sha(exe), before);
    } finally {
      await host.stop();
    }
  });
});

describe("update banner", () => {
  test("shows 4 s after start, hides with Позже, shows again at the check 2 h later, and notifies once", async () => {
    offer = { version: "9.6.0", file: Buffer.from("x"), truncate: false };
    offer.signature = signature(offer.version, offer.file);
    const host = await startHost({ env: env() });
    const chrome = await startBrowser();
    try {
      const page = await chrome.context.newPage();
      await page.clock.install();
      await page.goto(host.pageUrl);
      await page.waitForSelector("[data-testid=sidebar]");
      await page.clock.runFor(3500);
      assert.equal(await page.locator("[data-testid=update-banner]").count(), 0);
      await page.clock.runFor(1000);
      const banner = page.locator("[data-testid=update-banner]");
      await banner.waitFor();
      assert.match(await banner.textContent(), /Доступна версия 9\.6\.0.*Обновите Astel до последней версии\./);
      await page.click("text=Позже");
      await banner.waitFor({ state: "detached" });
      await page.clock.runFor(2 * 60 * 60 * 1000);
      await banner.waitFor();
      // The close button hides it as well.
      await page.click("[data-testid=update-banner] [aria-label=Закрыть]");
      await banner.waitFor({ state: "detached" });
      const recorded = await (await host.control("/__astel/test/recorded")).json();
      assert.deepEqual(recorded.notifications, [
        { title: "Astel", body: "Доступна новая версия 9.6.0. Нажмите «Обновить» в приложении." },
      ]);
    } finally {
      await chrome.stop();
      await host.stop();
    }
  });

  test("a failed install shows its error and the button can be pressed again", async () => {
    offer = { version: "9.7.0", file: Buffer.from("y"), signature: signature("9.7.0", Buffer.from("z")), truncate: false };
    const host = await startHost({ executable: hostCopy("banner"), env: env() });
    const chrome = await startBrowser();
    try {
      const page = await chrome.context.newPage();
      await page.clock.install();
      await page.goto(host.pageUrl);
      await page.waitForSelector("[data-testid=sidebar]");
      await page.clock.runFor(4500);
      await page.click("text=Обновить сейчас");
      await page.waitForSelector("[data-testid=toast]:has-text('Подпись обновления не прошла проверку')");
      assert.equal(await page.isEnabled("text=Обновить сейчас"), true);
    } finally {
      await chrome.stop();
      await host.stop();
    }
  });
});
