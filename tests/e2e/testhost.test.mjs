// The test host's own bridge rules, spoken to directly over HTTP.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { WAIT_MS, buildDir, startHost } from "./host.mjs";

let host;
before(async () => (host = await startHost()));
after(async () => host?.stop());

function post(path, body, key = host.key, type = "application/json") {
  const headers = { "Content-Type": type };
  if (key !== null) headers["X-Astel-Key"] = key;
  return fetch(host.base + path, { method: "POST", headers, body });
}

describe("astel-testhost", () => {
  test("requests without the right key are refused", async () => {
    const cases = [
      ["/__astel/invoke", null],
      ["/__astel/invoke", "0".repeat(32)],
      ["/__astel/test/emit", "wrong"],
    ];
    for (const [path, key] of cases) {
      const r = await post(path, JSON.stringify({ cmd: "settings_get" }), key);
      assert.equal(r.status, 403, `${path} with ${key}`);
    }
    const events = await fetch(`${host.base}/__astel/events?key=nope`);
    assert.equal(events.status, 403);
  });

  test("bodies that are not a request get a clear error", async () => {
    const cases = [
      [Buffer.from('{"cmd":"\xff"}', "latin1"), /not valid UTF-8/],
      ["not json", /not JSON/],
      ["[1,2]", /JSON object/],
      ['{"args":{}}', /"cmd"/],
      ['{"cmd":"settings_get","args":[1]}', /"args" must be a JSON object/],
    ];
    for (const [body, text] of cases) {
      const r = await post("/__astel/invoke", body);
      assert.equal(r.status, 400);
      assert.match(await r.text(), text);
    }
  });

  test("every answer is an envelope", async () => {
    const r = await post("/__astel/invoke", JSON.stringify({ cmd: "Settings_get" }));
    assert.equal(r.status, 200);
    assert.deepEqual(await r.json(), { ok: false, value: "Command Settings_get not found" });
  });

  test("assets carry the policy and unknown paths are 404", async () => {
    for (const path of ["/", "/assets/index.js", "/assets/index.css"]) {
      const r = await fetch(host.base + path);
      assert.equal(r.status, 200, path);
      assert.match(r.headers.get("content-security-policy"), /^default-src 'self'; script-src 'self' 'sha256-[A-Za-z0-9+/]{43}=';/);
    }
    for (const path of ["/index.htm", "/assets/", "/missing.js", "/__astel/unknown"]) {
      const r = path.startsWith("/__astel/")
        ? await fetch(host.base + path, { headers: { "X-Astel-Key": host.key } })
        : await fetch(host.base + path);
      assert.equal(r.status, 404, path);
    }
  });

  test("the fakes record what the back end asked for, and dialog answers can be scripted", async () => {
    const rec = await (await host.control("/__astel/test/recorded")).json();
    assert.deepEqual(rec.windowCalls, ["show"]);
    assert.equal(rec.windowVisible, true);
    for (const answer of [{ kind: "picked", path: "/tmp/x" }, { kind: "cancelled" }, { kind: "closed", error: "boom" }]) {
      assert.equal((await host.control("/__astel/test/dialog", answer)).status, 200);
    }
    assert.equal((await host.control("/__astel/test/dialog", { kind: "picked" })).status, 400);
    assert.equal((await host.control("/__astel/test/emit", { event: "bad name", payload: 1 })).status, 400);
  });

  test("a malformed ASTEL_TEST_OAUTH stops the host at start, saying what is wrong", () => {
    const good = { tokenUrl: "https://localhost:1/token", imapHost: "127.0.0.1", imapPort: 993, smtpHost: "127.0.0.1", smtpPort: 465 };
    const cases = [
      ["{", /invalid JSON/],
      ["[]", /JSON object by provider id/],
      [JSON.stringify({ gmail: good }), /no OAuth provider "gmail"/],
      [JSON.stringify({ yandex: 1 }), /yandex: must be a JSON object/],
      [JSON.stringify({ yandex: { ...good, tokenUrl: "http://localhost:1/token" } }), /yandex: tokenUrl must be an https/],
      [JSON.stringify({ yandex: { ...good, imapPort: 0 } }), /yandex: imapPort must be a port/],
      [JSON.stringify({ yandex: { ...good, smtpHost: "a\r\nb" } }), /yandex: smtpHost must be a non-empty text/],
      [JSON.stringify({ yandex: { ...good, smtpPort: undefined } }), /yandex: missing key smtpPort/],
      [JSON.stringify({ yandex: { ...good, authorizeUrl: "https://x" } }), /yandex: unknown key "authorizeUrl"/],
      [`{"yandex":${JSON.stringify(good)},"yandex":${JSON.stringify(good)}}`, /duplicate field `yandex`/],
    ];
    const appdata = mkdtempSync(join(tmpdir(), "astel-e2e-"));
    try {
      for (const [value, text] of cases) {
        const r = spawnSync(join(buildDir, "astel-testhost"), [], {
          env: { ...process.env, APPDATA: appdata, HOME: appdata, DBUS_SESSION_BUS_ADDRESS: `unix:path=${join(appdata, "none")}`, ASTEL_TEST_OAUTH: value },
          encoding: "utf8",
          timeout: WAIT_MS,
        });
        assert.equal(r.status, 1, value);
        assert.match(r.stderr, /ASTEL_TEST_OAUTH refused: /, value);
        assert.match(r.stderr, text, value);
        assert.equal(r.stdout, "", "it served");
      }
    } finally {
      rmSync(appdata, { recursive: true, force: true });
    }
  });
});
