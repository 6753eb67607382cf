// Settings through the page's bridge and the real back end: defaults, round trip, refusals, folder chooser.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { invokeInPage, startSession } from "./host.mjs";

const DEFAULTS = {
  language: "ru",
  theme: "system",
  syncIntervalSecs: 300,
  undoSendSecs: 10,
  notificationsEnabled: true,
  downloadDir: null,
  messageListDensity: "comfortable",
  unifiedInbox: false,
  threadsEnabled: true,
  minimizeToTray: true,
};

let session, host, page;

before(async () => {
  session = await startSession();
  ({ host, page } = session);
});

after(() => session?.stop());

describe("settings", () => {
  test("a new data folder answers the defaults, key order included", async () => {
    const r = await invokeInPage(page, "settings_get", {});
    assert.deepEqual(r, { kind: "value", value: DEFAULTS });
    assert.deepEqual(Object.keys(r.value), Object.keys(DEFAULTS));
  });

  test("settings_set then settings_get gives the object back; unknown keys are dropped", async () => {
    const mine = { ...DEFAULTS, theme: "dark", syncIntervalSecs: 60, downloadDir: "/tmp/Загрузки", minimizeToTray: false };
    assert.deepEqual(await invokeInPage(page, "settings_set", { settings: { ...mine, extra: 1 } }), { kind: "value", value: null });
    assert.deepEqual(await invokeInPage(page, "settings_get", {}), { kind: "value", value: mine });
  });

  test("a refused object is answered with the argument text and stores nothing", async () => {
    const before = (await invokeInPage(page, "settings_get", {})).value;
    const cases = [
      [{ ...before, undoSendSecs: -1 }, "invalid value: integer `-1`, expected u32"],
      [{ ...before, undoSendSecs: 1.5 }, "invalid type: floating point `1.5`, expected u32"],
      [{ ...before, notificationsEnabled: "no" }, 'invalid type: string "no", expected a boolean'],
      [(({ messageListDensity, ...rest }) => rest)(before), "missing field `messageListDensity`"],
    ];
    for (const [settings, reason] of cases) {
      assert.deepEqual(await invokeInPage(page, "settings_set", { settings }), {
        kind: "text",
        value: `invalid args \`settings\` for command \`settings_set\`: ${reason}`,
        type: "string",
      });
    }
    // A page cannot write a key twice; the raw request can.
    const raw = `{"cmd":"settings_set","args":{"settings":${JSON.stringify(before).replace("{", '{"theme":"x",')}}}`;
    const r = await fetch(host.base + "/__astel/invoke", {
      method: "POST",
      headers: { "X-Astel-Key": host.key, "Content-Type": "application/json" },
      body: raw,
    });
    assert.deepEqual(await r.json(), {
      ok: false,
      value: "invalid args `settings` for command `settings_set`: duplicate field `theme`",
    });
    assert.deepEqual((await invokeInPage(page, "settings_get", {})).value, before);
  });

  test("the folder chooser's three answers", async () => {
    const answers = [
      [{ kind: "picked", path: "/home/u/Загрузки" }, { kind: "value", value: "/home/u/Загрузки" }],
      [{ kind: "cancelled" }, { kind: "value", value: null }],
      [{ kind: "closed", error: "channel closed" }, { kind: "error", value: { code: "DIALOG", message: "Диалог закрылся: channel closed" }, type: "object" }],
    ];
    for (const [answer, expected] of answers) {
      assert.equal((await host.control("/__astel/test/dialog", answer)).status, 200);
      assert.deepEqual(await invokeInPage(page, "settings_pick_download_dir", {}), expected);
    }
    const rec = await (await host.control("/__astel/test/recorded")).json();
    assert.equal(rec.dialogs.filter((d) => d.dialog === "pick_folder").length, 3);
  });
});
