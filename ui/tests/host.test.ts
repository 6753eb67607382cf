import { afterEach, describe, expect, it } from "vitest";
import { failureKind, invoke, isErrorPayload, listen, setHostBridge, unwrapEnvelope, type HostBridge } from "../src/host";

describe("unwrapEnvelope keeps the three reply kinds apart", () => {
  const cases: { name: string; reply: unknown; value?: unknown; failure?: unknown; kind?: string }[] = [
    { name: "object value", reply: { ok: true, value: { theme: "system" } }, value: { theme: "system" } },
    { name: "null value", reply: { ok: true, value: null }, value: null },
    { name: "value that looks like an error", reply: { ok: true, value: { code: "X", message: "y" } }, value: { code: "X", message: "y" } },
    { name: "string value", reply: { ok: true, value: "/tmp/a.vcf" }, value: "/tmp/a.vcf" },
    { name: "error payload", reply: { ok: false, value: { code: "NOT_FOUND", message: "Нет" } }, failure: { code: "NOT_FOUND", message: "Нет" }, kind: "error" },
    { name: "text failure", reply: { ok: false, value: "Command nope not found" }, failure: "Command nope not found", kind: "text" },
    { name: "object without message is text", reply: { ok: false, value: { code: "X" } }, failure: '{"code":"X"}', kind: "text" },
    { name: "malformed envelope", reply: { value: 1 }, failure: "Некорректный ответ моста", kind: "text" },
    { name: "not an object", reply: "ok", failure: "Некорректный ответ моста", kind: "text" },
  ];
  for (const c of cases) {
    it(c.name, () => {
      if ("value" in c) {
        expect(unwrapEnvelope(c.reply)).toEqual(c.value);
        return;
      }
      let caught: unknown;
      try {
        unwrapEnvelope(c.reply);
      } catch (e) {
        caught = e;
      }
      expect(caught).toEqual(c.failure);
      expect(failureKind(caught)).toBe(c.kind);
    });
  }

  it("isErrorPayload wants string code and message", () => {
    expect(isErrorPayload({ code: "A", message: "b" })).toBe(true);
    expect(isErrorPayload({ code: 1, message: "b" })).toBe(false);
    expect(isErrorPayload(["A", "b"])).toBe(false);
    expect(isErrorPayload(null)).toBe(false);
  });
});

describe("invoke and listen through a host", () => {
  afterEach(() => setHostBridge(null));

  it("rejects with a text when the host itself throws", async () => {
    const host: HostBridge = {
      invoke: () => Promise.reject(new Error("gone")),
      listen: () => () => {},
    };
    setHostBridge(host);
    await expect(invoke("settings_get")).rejects.toBe("Мост недоступен: Error: gone");
  });

  it("passes name and arguments and unlistens", async () => {
    const seen: unknown[] = [];
    let cb: ((p: unknown) => void) | null = null;
    const host: HostBridge = {
      invoke: (cmd, args) => Promise.resolve({ ok: true, value: [cmd, args] }),
      listen: (_e, f) => {
        cb = f;
        return () => (cb = null);
      },
    };
    setHostBridge(host);
    expect(await invoke("sync_now", { accountId: 3 })).toEqual(["sync_now", { accountId: 3 }]);
    const off = listen("mail:sync", (p) => seen.push(p));
    cb!(12);
    off();
    expect(cb).toBeNull();
    expect(seen).toEqual([12]);
  });
});
