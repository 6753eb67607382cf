import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setHostBridge, type HostBridge } from "../src/host";
import { EMPTY_FORM, PRESETS, accountParams, cannotSignIn, checkForm, presetFor, providerName, withEmail } from "../src/screens/overlays/accountForm";
import { RESTART_AFTER_MS, updateFlow, type UpdateFlowState } from "../src/screens/overlays/about";
import { contactInitials, filterContacts } from "../src/screens/overlays/contacts";
import { actionText, newRuleArgs, ruleText } from "../src/screens/overlays/rules";
import type { Contact } from "../src/lib/types";

describe("provider presets", () => {
  it("has the eight domains, IMAP on 993 and SMTP on 465 except Outlook's 587", () => {
    expect(Object.keys(PRESETS).length).toBe(8);
    const by = (p: string) => Object.values(PRESETS).filter((x) => x.provider === p).length;
    expect([by("yandex"), by("mailru"), by("gmail"), by("outlook"), by("rambler")]).toEqual([3, 1, 1, 2, 1]);
    for (const p of Object.values(PRESETS)) {
      expect(p.imapPort).toBe(993);
      expect(p.smtpPort).toBe(p.provider === "outlook" ? 587 : 465);
    }
    // Two Yandex domains share their hosts; the third has its own.
    expect(PRESETS["ya.ru"]).toEqual(PRESETS["yandex.ru"]);
    expect(PRESETS["yandex.com"].imapHost).not.toBe(PRESETS["yandex.ru"].imapHost);
  });

  it.each([
    ["anna@Gmail.COM", "gmail"],
    ["a@ya.ru", "yandex"],
    ["@gmail.com", null],
    ["anna@gmail.com.evil", null],
    ["anna", null],
  ])("%s → %s", (email, provider) => {
    expect(presetFor(email)?.provider ?? null).toBe(provider);
  });

  it("fills hosts from a preset; another domain switches to manual set-up and keeps them", () => {
    const gmail = withEmail(EMPTY_FORM, "anna@gmail.com");
    expect(gmail).toMatchObject({ imapHost: "imap.gmail.com", smtpHost: "smtp.gmail.com", imapPort: 993, smtpPort: 465, provider: "gmail" });
    const other = withEmail(gmail, "anna@example.org");
    expect(other).toMatchObject({ imapHost: "imap.gmail.com", smtpHost: "smtp.gmail.com", provider: "imap_generic" });
  });

  it("names every preset's provider, and manual set-up, by name rather than id", () => {
    const names = new Map(Object.values(PRESETS).map((p) => [p.provider, providerName(p.provider)]));
    expect(Object.fromEntries(names)).toEqual({ yandex: "Яндекс", mailru: "Mail.ru", gmail: "Gmail", outlook: "Outlook", rambler: "Рамблер" });
    expect([providerName("imap_generic"), providerName("other")]).toEqual(["Ручная настройка", "other"]);
  });
});

describe("the add-account checks and parameters", () => {
  const form = { ...EMPTY_FORM, email: "a@x", password: "p" };
  it.each([
    [{ ...form, password: "" }, true, "Введите email и пароль"],
    [{ ...form, email: "ax" }, false, "Некорректный email-адрес"],
    [{ ...form, imapHost: "imap.x" }, true, "Для ручной настройки укажите IMAP и SMTP серверы"],
    [{ ...form, imapHost: "imap.x" }, false, null],
    [{ ...form, imapHost: "i", smtpHost: "s" }, true, null],
  ])("%j (adding %s) → %s", (f, adding, text) => {
    expect(checkForm(f, adding)).toBe(text);
  });

  it("sends empty hosts of a test to names that never resolve, and leaves an empty name out", () => {
    expect(accountParams(form, true)).toEqual({
      email: "a@x", password: "p", provider: "imap_generic", imapHost: "imap.invalid", imapPort: 993, smtpHost: "smtp.invalid", smtpPort: 465,
    });
    expect(accountParams({ ...form, displayName: " Анна ", imapHost: " i " }, false)).toMatchObject({ displayName: "Анна", imapHost: "i", smtpHost: "" });
  });

  it("a refused login or a failed TLS set-up stops an add; a server out of reach or too slow does not", () => {
    const r = (imapOk: boolean, imapError: string | null) => ({ imapOk, smtpOk: false, imapError, smtpError: "Не указан SMTP-сервер" });
    for (const never of ["Ошибка аутентификации: проверьте логин и пароль (для Яндекс/Gmail — пароль приложения)", "Ошибка защищённого соединения (TLS)"])
      expect(cannotSignIn(r(false, never))).toBe(true);
    for (const other of [
      r(true, null),
      r(false, "Сервер недоступен: проверьте адрес, порт и подключение к сети"),
      r(false, "Превышено время ожидания IMAP-сервера (10 с)"),
      r(false, "IMAP: unexpected answer"),
      null,
    ])
      expect(cannotSignIn(other)).toBe(false);
  });
});

describe("rules", () => {
  it.each([
    [{ field: "from", value: "boss@x", action: "move", actionArg: "spam" }, "Отправитель содержит «boss@x» → Переместить в «Спам»"],
    [{ field: "subject", value: "Счёт", action: "star", actionArg: null }, "Тема содержит «Счёт» → В избранное"],
    [{ field: "to", value: "list@x", action: "read", actionArg: null }, "Кому содержит «list@x» → Отметить прочитанным"],
    [{ field: "cc", value: "v", action: "forward", actionArg: null }, "cc содержит «v» → forward"],
  ])("%j reads %s", (r, text) => {
    expect(ruleText(r)).toBe(text);
  });

  it("a move to an unknown folder shows it as stored", () => {
    expect(actionText("move", "inbox")).toBe("Переместить в «inbox»");
  });

  it("a new rule is named after its label and trimmed text; only a move has a target", () => {
    expect(newRuleArgs("subject", "  Счёт ", "delete", "archive")).toEqual({ name: "Тема содержит «Счёт»", field: "subject", value: "Счёт", action: "delete", actionArg: null });
    expect(newRuleArgs("from", "a", "move", "trash").actionArg).toBe("trash");
  });
});

describe("contacts", () => {
  const c = (id: number, email: string, name: string | null): Contact => ({ id, email, name, note: null, source: "manual", nameLocked: false, timesSeen: 0, lastSeenAt: null });
  const list = [c(1, "anna@example.ru", "Анна Петрова"), c(2, "IGOR@x.ru", null), c(3, "z@x", "Зоя")];

  it.each([
    ["", [1, 2, 3]],
    ["  ПЕТР ", [1]],
    ["igor", [2]],
    ["x.ru", [2]],
    ["нет такого", []],
  ])("the filter %j keeps %j", (q, ids) => {
    expect(filterContacts(list, q).map((x) => x.id)).toEqual(ids);
  });

  it("initials are the first two characters of the name, else of the address", () => {
    expect(list.map(contactInitials)).toEqual(["АН", "IG", "ЗО"]);
  });
});

describe("the update check of the about dialog", () => {
  let answers: Record<string, { ok: boolean; value: unknown }>;
  let calls: string[];
  beforeEach(() => {
    calls = [];
    const bridge: HostBridge = {
      invoke: async (cmd) => {
        calls.push(cmd);
        return answers[cmd] ?? { ok: true, value: null };
      },
      listen: () => () => {},
    };
    setHostBridge(bridge);
  });
  afterEach(() => {
    setHostBridge(null);
    vi.useRealTimers();
  });

  const run = async (setup: typeof answers, steps: ("check" | "install")[]) => {
    answers = setup;
    const seen: UpdateFlowState["kind"][] = [];
    const flow = updateFlow((s) => seen.push(s.kind));
    for (const step of steps) await flow[step]();
    return { seen, flow };
  };

  it.each([
    ["none found", { "shell:update_check": { ok: true, value: null } }, ["check"], ["checking", "latest"]],
    ["one found", { "shell:update_check": { ok: true, value: { version: "0.8.0" } } }, ["check"], ["checking", "available"]],
    ["the check fails", { "shell:update_check": { ok: false, value: { code: "NETWORK_ERROR", message: "Нет сети" } } }, ["check"], ["checking", "error"]],
    [
      "the install fails",
      { "shell:update_check": { ok: true, value: { version: "0.8.0" } }, "shell:update_install": { ok: false, value: "Подпись не сходится" } },
      ["check", "install"],
      ["checking", "available", "downloading", "error"],
    ],
    ["install before a check does nothing", {}, ["install"], []],
  ] as const)("%s", async (_name, setup, steps, kinds) => {
    const { seen } = await run(setup as typeof answers, [...steps]);
    expect(seen).toEqual(kinds);
  });

  it("keeps the failure's text", async () => {
    const { flow } = await run({ "shell:update_check": { ok: false, value: { code: "NETWORK_ERROR", message: "Нет сети" } } }, ["check"]);
    expect(flow.state).toEqual({ kind: "error", text: "Нет сети" });
  });

  it("restarts 800 ms after installing, and a failed restart is ignored", async () => {
    vi.useFakeTimers();
    const { seen } = await run(
      { "shell:update_check": { ok: true, value: { version: "0.8.0" } }, "shell:relaunch": { ok: false, value: "нет" } },
      ["check", "install"],
    );
    expect(seen).toEqual(["checking", "available", "downloading", "installed"]);
    await vi.advanceTimersByTimeAsync(RESTART_AFTER_MS - 1);
    expect(calls).not.toContain("shell:relaunch");
    await vi.advanceTimersByTimeAsync(1);
    expect(calls.filter((c) => c === "shell:relaunch").length).toBe(1);
  });
});
