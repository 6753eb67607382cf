// The dialogs in headless Chromium against astel-testhost: adding an account (presets, checks, the
// connection test, OAuth with a pasted code), account settings, the settings applied at once (start at
// login reverting on failure, the download folder), rules, contacts through the real back end with the
// scripted file dialogs, and the update steps of "О программе" (page.clock for the restart).
import assert from "node:assert/strict";
import { readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { describe, test } from "node:test";
import { fail, ok, openFakePage, settle } from "./fake_page.mjs";
import { hostAndBrowserForFile } from "./host.mjs";
import { SAMPLE_ACCOUNTS } from "./sample_mailbox.mjs";

const peers = hostAndBrowserForFile();

const dialog = (page, name) => page.locator(`[role=dialog][aria-label="${name}"]`);

// What keeps an element from being seen whole: the window's edges, the dialog's, and any scrolling or
// clipping box around it; also what covers its middle. Empty when it is in sight.
const outOfSight = (locator) =>
  locator.evaluate((el) => {
    const r = el.getBoundingClientRect();
    const within = (b) => r.top >= b.top - 0.5 && r.bottom <= b.bottom + 0.5 && r.left >= b.left - 0.5 && r.right <= b.right + 0.5;
    const problems = [];
    if (!within({ top: 0, left: 0, bottom: innerHeight, right: innerWidth })) problems.push("outside the window");
    for (let box = el.parentElement; box; box = box.parentElement) {
      if (getComputedStyle(box).overflowY !== "visible" && !within(box.getBoundingClientRect()))
        problems.push(`clipped by ${box.getAttribute("role") ?? box.getAttribute("data-testid") ?? box.className}`);
    }
    const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    if (!el.contains(hit)) problems.push("covered");
    return problems;
  });

describe("adding an account", () => {
  test("presets fill the servers; another domain keeps them under manual set-up; an address starting with @ matches none", async () => {
    const { page } = await openFakePage(peers.chrome, peers.host);
    await page.click("[data-testid=add-account]");
    const d = dialog(page, "Добавить аккаунт");
    await d.waitFor();
    assert.equal(await page.evaluate(() => document.activeElement.getAttribute("data-testid")), "account-email");
    await page.click("[data-testid=advanced-toggle]");
    const fields = () => page.$$eval("[data-testid=advanced] input", (els) => els.map((e) => e.value));
    await page.fill("[data-testid=account-email]", "anna@outlook.com");
    assert.deepEqual(await fields(), ["outlook.office365.com", "993", "smtp-mail.outlook.com", "587"]);
    assert.equal(await page.textContent("[data-testid=provider]"), "Провайдер: Outlook");
    assert.equal(await page.textContent("[data-testid=app-password-hint]"), "Для Outlook может потребоваться пароль приложения. Как получить?");
    await page.fill("[data-testid=account-email]", "anna@example.org");
    assert.deepEqual(await fields(), ["outlook.office365.com", "993", "smtp-mail.outlook.com", "587"]);
    assert.equal(await page.textContent("[data-testid=provider]"), "Провайдер: Ручная настройка");
    assert.equal(await page.locator("[data-testid=app-password-hint]").count(), 0);
    await page.fill("[data-testid=account-email]", "@gmail.com");
    assert.equal(await page.textContent("[data-testid=provider]"), "Провайдер: Ручная настройка");
    await page.fill("[data-testid=account-email]", "a@Yandex.RU");
    assert.equal(await page.textContent("[data-testid=app-password-hint]"), "Для Яндекс.Почты может потребоваться пароль приложения. Как получить?");
    await page.click("[data-testid=advanced-toggle]");
    assert.equal(await page.textContent("[data-testid=advanced-toggle]"), "▸ Расширенные настройки");
    await page.close();
  });

  test("the checks come before any command; the test shows both lines and sends .invalid for empty hosts", async () => {
    let result = ok({ imapOk: true, smtpOk: false, imapError: null, smtpError: "SMTP: соединение отклонено" });
    const { page, named } = await openFakePage(peers.chrome, peers.host, { answer: (cmd) => (cmd === "accounts_test_connection" ? result : undefined) });
    await page.click("[data-testid=add-account]");
    const error = page.locator("[data-testid=add-account-error]");
    await page.click("[data-testid=add-account-submit]");
    assert.equal(await error.textContent(), "Введите email и пароль");
    await page.fill("[data-testid=account-email]", "anna.example.org");
    await page.fill("[data-testid=account-password]", "pw");
    await page.click("[data-testid=test-connection]");
    assert.equal(await error.textContent(), "Некорректный email-адрес");
    await page.fill("[data-testid=account-email]", "anna@example.org");
    assert.equal(await error.count(), 0, "a change of the address clears the error");
    // The servers are folded away: the error about them opens them.
    assert.equal(await page.locator("[data-testid=advanced]").count(), 0);
    await page.click("[data-testid=add-account-submit]");
    assert.equal(await error.textContent(), "Для ручной настройки укажите IMAP и SMTP серверы");
    await page.locator("[data-testid=advanced]").waitFor();
    await page.fill("[data-testid=imap-host]", "mail.example.org");
    await page.click("[data-testid=add-account-submit]");
    assert.equal(await error.textContent(), "Для ручной настройки укажите IMAP и SMTP серверы");
    assert.equal(named("accounts_add_password").length, 0);

    await page.fill("[data-testid=imap-host]", "");
    // While the test runs its buttons and the dialog's close button wait, and Escape does not close it.
    let release;
    const answer = result;
    result = new Promise((r) => (release = () => r(answer)));
    await page.click("[data-testid=test-connection]");
    await page.waitForSelector("[data-testid=test-connection]:has-text('Проверка...')");
    assert.equal(await page.isDisabled("[role=dialog] [aria-label=Закрыть]"), true);
    assert.equal(await page.isDisabled("[data-testid=add-account-submit]"), true);
    await page.keyboard.press("Escape");
    assert.equal(await page.locator("[role=dialog]").count(), 1);
    release();
    await page.waitForSelector("[data-testid=test-result]");
    result = answer;
    assert.deepEqual(named("accounts_test_connection")[0].args, {
      params: { email: "anna@example.org", password: "pw", provider: "imap_generic", imapHost: "imap.invalid", imapPort: 993, smtpHost: "smtp.invalid", smtpPort: 465 },
    });
    assert.deepEqual(await page.$$eval("[data-testid=test-line]", (els) => els.map((e) => [e.textContent, e.dataset.ok])), [
      ["IMAP (входящие): соединение и вход успешны", "true"],
      ["SMTP (исходящие): SMTP: соединение отклонено", "false"],
    ]);
    await page.fill("[data-testid=account-email]", "anna@example.net");
    assert.equal(await page.locator("[data-testid=test-result]").count(), 0, "a change of the address clears the result");
    result = fail("NETWORK_ERROR", "");
    await page.click("[data-testid=test-connection]");
    await page.waitForSelector("[data-testid=add-account-error]:has-text('Не удалось проверить соединение')");
    await page.close();
  });

  test("adding closes the dialog, then opens and synchronises the new account; a failure stays with its text", async () => {
    const added = { ...SAMPLE_ACCOUNTS[1], email: "anna@example.org" };
    let answer = fail("AUTH_ERROR", "Неверный логин или пароль");
    // The login check before adding: a server out of reach, as the back end answers it, is no reason to refuse.
    const unreachable = ok({ imapOk: false, smtpOk: false, imapError: "Сервер недоступен: проверьте адрес, порт и подключение к сети", smtpError: "Не указан SMTP-сервер" });
    const { page, named } = await openFakePage(peers.chrome, peers.host, {
      answer: (cmd) => (cmd === "accounts_add_password" ? answer : cmd === "accounts_test_connection" ? unreachable : undefined),
    });
    await page.click("[data-testid=add-account]");
    await page.fill("[data-testid=account-email]", "anna@example.org");
    await page.fill("[data-testid=account-name]", "  Анна  ");
    await page.fill("[data-testid=account-password]", "pw");
    await page.click("[data-testid=advanced-toggle]");
    await page.fill("[data-testid=imap-host]", "imap.example.org");
    await page.fill("[data-testid=smtp-host]", "smtp.example.org");
    await page.fill("[data-testid=smtp-port]", "587");
    await page.keyboard.press("Enter");
    await page.waitForSelector("[data-testid=add-account-error]:has-text('Неверный логин или пароль')");
    answer = ok(added);
    const lists = named("accounts_list").length;
    await page.click("[data-testid=add-account-submit]");
    await dialog(page, "Добавить аккаунт").waitFor({ state: "detached" });
    assert.deepEqual(named("accounts_add_password").at(-1).args.params, {
      email: "anna@example.org", password: "pw", displayName: "Анна", provider: "imap_generic",
      imapHost: "imap.example.org", imapPort: 993, smtpHost: "smtp.example.org", smtpPort: 587,
    });
    assert.deepEqual(named("accounts_test_connection").at(-1).args.params, {
      email: "anna@example.org", password: "pw", displayName: "Анна", provider: "imap_generic",
      imapHost: "imap.example.org", imapPort: 993, smtpHost: "", smtpPort: 587,
    });
    for (let i = 0; i < 40 && !named("sync_now").some((c) => c.args.accountId === added.id && named("folders_list").some((f) => f.args.accountId === added.id)); i++)
      await settle(page);
    assert.ok(named("accounts_list").length > lists);
    assert.ok(named("folders_list").some((c) => c.args.accountId === added.id), "the new account is selected");
    assert.ok(named("sync_now").some((c) => c.args.accountId === added.id), "and synchronised");
    await page.close();
  });

  test("in an 800x600 window the error and a refused login stand in sight above the buttons, also when the window shrinks after", async () => {
    const refused = ok({ imapOk: false, smtpOk: false, imapError: "Ошибка аутентификации: проверьте логин и пароль (для Яндекс/Gmail — пароль приложения)", smtpError: "Не указан SMTP-сервер" });
    const cases = [
      { outcome: "add-account-error", hostsFilled: false, appearsAt: [800, 600] },
      { outcome: "add-account-error", hostsFilled: false, appearsAt: [1200, 800] },
      { outcome: "test-result", hostsFilled: true, appearsAt: [800, 600] },
      { outcome: "test-result", hostsFilled: true, appearsAt: [1200, 800] },
    ];
    for (const c of cases) {
      const what = `${c.outcome} appearing at ${c.appearsAt.join("x")}`;
      const { page, named } = await openFakePage(peers.chrome, peers.host, { answer: (cmd) => (cmd === "accounts_test_connection" ? refused : undefined) });
      await page.setViewportSize({ width: c.appearsAt[0], height: c.appearsAt[1] });
      await page.click("[data-testid=add-account]");
      await page.fill("[data-testid=account-email]", "anna@example.org");
      await page.fill("[data-testid=account-password]", "неверный");
      if (c.hostsFilled) {
        await page.click("[data-testid=advanced-toggle]");
        await page.fill("[data-testid=imap-host]", "imap.example.org");
        await page.fill("[data-testid=smtp-host]", "smtp.example.org");
      }
      await page.keyboard.press("Enter");
      const outcome = page.locator(`[data-testid=${c.outcome}]`);
      await outcome.waitFor();
      if (!c.hostsFilled) {
        // The fields the error asks for open, with the cursor in the first of them, in sight too.
        assert.equal(await page.evaluate(() => document.activeElement.getAttribute("data-testid")), "imap-host", what);
        assert.deepEqual(await outOfSight(page.locator("[data-testid=imap-host]")), [], `${what}: the IMAP server field`);
      } else {
        assert.equal(named("accounts_test_connection").length, 1, what);
      }
      await page.setViewportSize({ width: 800, height: 600 });
      await settle(page);
      assert.deepEqual(await outOfSight(outcome), [], what);
      await page.close();
    }
  });

  test("OAuth: an address first, then the pasted code trimmed; the dialog closes on success", async () => {
    const { page, named } = await openFakePage(peers.chrome, peers.host, {
      answer: (cmd) =>
        cmd === "accounts_oauth_start" ? ok({ verifier: "v-123" }) : cmd === "accounts_add_oauth" ? ok({ ...SAMPLE_ACCOUNTS[0], email: "anna@yandex.ru" }) : undefined,
    });
    await page.click("[data-testid=add-account]");
    await page.click("[data-testid=oauth-yandex]");
    assert.equal(await page.textContent("[data-testid=add-account-error]"), "Сначала введите ваш email");
    assert.equal(named("accounts_oauth_start").length, 0);
    assert.equal(await page.textContent("[data-testid=oauth-mailru]"), "Войти через Mail.ru");
    await page.fill("[data-testid=account-email]", "anna@yandex.ru");
    await page.click("[data-testid=oauth-yandex]");
    await page.waitForSelector("[data-testid=oauth-pending]");
    assert.match(await page.textContent("[data-testid=oauth-pending]"), /^В открывшемся браузере подтвердите доступ \(Яндекс\), затем вставьте показанный код:/);
    await page.click("[data-testid=oauth-done]");
    assert.equal(await page.textContent("[data-testid=add-account-error]"), "Вставьте код подтверждения из браузера");
    await page.fill("[data-testid=oauth-code]", "  4815-1623 \n");
    await page.keyboard.press("Enter");
    await dialog(page, "Добавить аккаунт").waitFor({ state: "detached" });
    assert.deepEqual(named("accounts_oauth_start")[0].args, { provider: "yandex" });
    assert.deepEqual(named("accounts_add_oauth")[0].args, { provider: "yandex", email: "anna@yandex.ru", code: "4815-1623", verifier: "v-123" });
    await page.close();
  });
});

describe("account settings", () => {
  test("saving sends the trimmed fields, the copy setting and the signature; a failure keeps the dialog", async () => {
    let update = fail("DB_ERROR", "Ошибка базы данных");
    const { page, named } = await openFakePage(peers.chrome, peers.host, {
      answer: (cmd) => (cmd === "accounts_update" ? update : cmd === "accounts_set_sent_copy" ? ok(null) : undefined),
    });
    await page.click("[data-testid=account]", { button: "right" });
    await page.click("text=Настройки ящика");
    const d = dialog(page, "Настройки ящика");
    await d.waitFor();
    assert.equal(await page.textContent("[data-testid=account-settings-email]"), SAMPLE_ACCOUNTS[0].email);
    assert.equal(await page.getAttribute("[data-testid=account-settings-name]", "placeholder"), "anna.petrova");
    assert.equal(await page.isChecked("[data-testid=account-settings-sent-copy]"), true, "smtpSavesSent false ticks the box");
    await page.fill("[data-testid=account-settings-name]", "   ");
    await page.fill("[data-testid=account-settings-imap-host]", "  imap.new.example ");
    await page.fill("[data-testid=account-settings-imap-port]", "99x3");
    assert.equal(await page.inputValue("[data-testid=account-settings-imap-port]"), "993");
    await page.fill("[data-testid=account-settings-smtp-port]", "");
    await page.fill("[data-testid=account-settings-signature]", "С уважением,\nАнна");
    await page.uncheck("[data-testid=account-settings-sent-copy]");
    await page.click("[data-testid=account-settings-save]");
    await settle(page);
    assert.equal(await d.count(), 1);
    assert.equal(named("accounts_set_sent_copy").length, 0);
    update = ok(null);
    await page.click("[data-testid=account-settings-save]");
    await d.waitFor({ state: "detached" });
    assert.deepEqual(named("accounts_update").at(-1).args, { id: 1, displayName: null, imapHost: "imap.new.example", imapPort: 993, smtpHost: "smtp.example", smtpPort: null });
    assert.deepEqual(named("accounts_set_sent_copy")[0].args, { id: 1, smtpSavesSent: true });
    assert.equal(await page.evaluate(() => localStorage.getItem("astel-signature-1")), "С уважением,\nАнна");
    await page.close();
  });
});

describe("settings", () => {
  test("every choice applies at once; start at login reverts when the back end fails; the download folder", async () => {
    let autostart = fail("INVALID_OP", "Не удалось изменить автозапуск");
    let picked = ok("/home/anna/Вложения");
    const { page, named } = await openFakePage(peers.chrome, peers.host, {
      answer: (cmd) =>
        cmd === "autostart_is_enabled" ? ok(true) : cmd === "autostart_set" ? autostart : cmd === "settings_pick_download_dir" ? picked : undefined,
    });
    await page.click("[data-testid=settings]");
    const d = dialog(page, "Настройки");
    await d.waitFor();
    assert.equal((await page.$$("[data-testid=settings-row]")).length, 14);
    const group = (title) => page.locator(`[role=radiogroup][aria-label="${title}"]`);
    const active = async (title) => (await group(title).locator("[aria-checked=true]").textContent()).trim();
    assert.equal(await active("Запускать вместе с системой"), "Вкл");
    await group("Запускать вместе с системой").locator("text=Выкл").click();
    await page.waitForFunction(() => document.querySelector('[aria-label="Запускать вместе с системой"] [aria-checked=true]')?.textContent === "Вкл");
    assert.deepEqual(named("autostart_set").map((c) => c.args), [{ enabled: false }]);
    autostart = ok(null);
    await group("Запускать вместе с системой").locator("text=Выкл").click();
    await settle(page);
    assert.equal(await active("Запускать вместе с системой"), "Выкл");

    await group("Отмена отправки письма").locator("text=Сразу").click();
    await group("Интервал синхронизации").locator("text=1 мин").click();
    await group("Тема оформления").locator("text=Тёмная").click();
    await settle(page);
    const last = named("settings_set").at(-1).args.settings;
    assert.deepEqual([last.undoSendSecs, last.syncIntervalSecs, last.theme], [0, 60, "dark"]);
    assert.equal(await page.evaluate(() => [localStorage.getItem("astel-theme"), document.documentElement.classList.contains("dark")].join()), "dark,true");
    assert.equal(await active("Интервал синхронизации"), "1 мин");

    assert.equal(await page.textContent("[data-testid=download-dir]"), "Загрузки (системная)");
    await page.click("[data-testid=settings-row]:has-text('Папка для вложений') >> text=Выбрать");
    await page.waitForSelector("[data-testid=download-dir]:has-text('/home/anna/Вложения')");
    assert.equal(named("settings_set").at(-1).args.settings.downloadDir, "/home/anna/Вложения");
    await page.click("text=Сбросить");
    await page.waitForSelector("[data-testid=download-dir]:has-text('Загрузки (системная)')");
    assert.equal(named("settings_set").at(-1).args.settings.downloadDir, null);
    picked = ok(null);
    await page.click("[data-testid=settings-row]:has-text('Папка для вложений') >> text=Выбрать");
    await settle(page);
    assert.equal(await page.textContent("[data-testid=download-dir]"), "Загрузки (системная)");
    assert.match(await d.textContent(), /Настройки сохраняются автоматически\./);
    // A click outside closes it.
    await page.mouse.click(5, 400);
    await d.waitFor({ state: "detached" });
    await page.evaluate(() => localStorage.setItem("astel-theme", "light"));
    await page.close();
  });

  test("a segmented choice is one Tab stop, and the arrow keys move the choice", async () => {
    const { page, named } = await openFakePage(peers.chrome, peers.host);
    await page.click("[data-testid=settings]");
    await dialog(page, "Настройки").waitFor();
    const focused = () => page.evaluate(() => [document.activeElement.closest("[role=radiogroup]")?.getAttribute("aria-label") ?? null, document.activeElement.textContent]);
    await page.keyboard.press("Tab");
    assert.deepEqual(await focused(), [null, ""], "the close button first");
    await page.keyboard.press("Tab");
    const [group, chosen] = await focused();
    assert.equal(group, "Тема оформления");
    const themes = ["Светлая", "Тёмная", "Системная"];
    assert.ok(themes.includes(chosen), chosen);
    await page.keyboard.press("Tab");
    assert.deepEqual(await focused(), ["Объединённый inbox (все ящики вместе)", "Выкл"], "one stop for the whole theme group");
    await page.keyboard.press("Shift+Tab");
    const next = themes[(themes.indexOf(chosen) + 1) % 3];
    await page.keyboard.press("ArrowRight");
    assert.deepEqual(await focused(), ["Тема оформления", next]);
    assert.equal(await page.textContent('[aria-label="Тема оформления"] [aria-checked=true]'), next);
    await page.keyboard.press("ArrowLeft");
    assert.deepEqual(await focused(), ["Тема оформления", chosen]);
    // The choice is saved once the previous save has been answered.
    const saved = () => named("settings_set").at(-1)?.args.settings.theme;
    const want = { Светлая: "light", Тёмная: "dark", Системная: "system" }[chosen];
    for (let i = 0; i < 30 && saved() !== want; i++) await settle(page);
    assert.equal(saved(), want);
    await page.keyboard.press("Escape");
    await dialog(page, "Настройки").waitFor({ state: "detached" });
    await page.close();
  });

  test("the settings open the rules, the contacts and the about dialog in their place", async () => {
    const { page } = await openFakePage(peers.chrome, peers.host, { answer: (cmd) => (cmd === "rules_list" ? ok([]) : undefined) });
    for (const [row, name] of [["Правила фильтрации входящих", "Правила фильтрации"], ["Контакты (адресная книга)", "Контакты"], ["О программе и обновления", "О программе"]]) {
      await page.click("[data-testid=settings]");
      await page.click(`[data-testid=settings-row]:has-text('${row}') button`);
      await dialog(page, name).waitFor();
      assert.equal(await page.locator("[role=dialog]").count(), 1);
      await page.click(`[role=dialog] [aria-label=Закрыть]`);
    }
    await page.close();
  });
});

describe("rules", () => {
  test("list, add with its made-up name, switch off and delete; only the close button closes", async () => {
    let rules = [];
    let next = 1;
    const { page, named } = await openFakePage(peers.chrome, peers.host, {
      answer: (cmd, args) => {
        if (cmd === "rules_list") return ok(rules);
        if (cmd === "rules_add") {
          rules = [...rules, { id: next++, ...args, enabled: true, sortOrder: rules.length }];
          return ok(rules.at(-1));
        }
        if (cmd === "rules_set_enabled") {
          rules = rules.map((r) => (r.id === args.id ? { ...r, enabled: args.enabled } : r));
          return ok(null);
        }
        if (cmd === "rules_delete") {
          rules = rules.filter((r) => r.id !== args.id);
          return ok(null);
        }
        return undefined;
      },
    });
    await page.click("[data-testid=settings]");
    await page.click("[data-testid=settings-row]:has-text('Правила фильтрации входящих') button");
    const d = dialog(page, "Правила фильтрации");
    await page.waitForSelector("[data-testid=rules-empty]:has-text('Правил пока нет. Добавьте первое ниже.')");
    assert.equal(await page.isDisabled("[data-testid=rule-add]"), true);
    await page.fill("[data-testid=rule-value]", "  boss@example.ru ");
    await page.selectOption("[data-testid=rule-target]", "spam");
    await page.click("[data-testid=rule-add]");
    await page.waitForSelector("[data-testid=rule]");
    assert.deepEqual(named("rules_add")[0].args, { name: "Отправитель содержит «boss@example.ru»", field: "from", value: "boss@example.ru", action: "move", actionArg: "spam" });
    assert.equal(await page.inputValue("[data-testid=rule-value]"), "");
    await page.selectOption("[data-testid=rule-field]", "subject");
    await page.fill("[data-testid=rule-value]", "Счёт");
    await page.selectOption("[data-testid=rule-action]", "star");
    assert.equal(await page.locator("[data-testid=rule-target]").count(), 0);
    await page.keyboard.press("Enter");
    await page.waitForSelector("[data-testid=rule] >> nth=1");
    assert.deepEqual(await page.$$eval("[data-testid=rule-text]", (els) => els.map((e) => e.textContent)), [
      "Отправитель содержит «boss@example.ru» → Переместить в «Спам»",
      "Тема содержит «Счёт» → В избранное",
    ]);
    await page.locator("[data-testid=rule] >> nth=0 >> input[type=checkbox]").click();
    await page.waitForSelector("[data-testid=rule][data-enabled=false]");
    assert.equal(await page.getAttribute("[data-testid=rule] >> nth=0 >> input[type=checkbox]", "title"), "Выключено");
    assert.match(await page.getAttribute("[data-testid=rule-text] >> nth=0", "class"), /line-through/);
    await page.click("[data-testid=rule] >> nth=1 >> [aria-label='Удалить правило']");
    await page.waitForFunction(() => document.querySelectorAll("[data-testid=rule]").length === 1);
    assert.deepEqual(named("rules_delete")[0].args, { id: 2 });
    await page.mouse.click(5, 400);
    await settle(page);
    assert.equal(await d.count(), 1, "a click outside leaves it open");
    assert.match(await d.textContent(), /Правила применяются к новым входящим письмам при синхронизации\./);
    await page.click("[role=dialog] [aria-label=Закрыть]");
    await d.waitFor({ state: "detached" });
    await page.close();
  });

  test("a list that fails to load shows an empty list", async () => {
    const { page } = await openFakePage(peers.chrome, peers.host, { answer: (cmd) => (cmd === "rules_list" ? fail("INVALID_OP", "Команда не реализована") : undefined) });
    await page.click("[data-testid=settings]");
    await page.click("[data-testid=settings-row]:has-text('Правила фильтрации входящих') button");
    await page.waitForSelector("[data-testid=rules-empty]");
    await page.close();
  });
});

describe("contacts, through the real address book", () => {
  test("a book of thousands draws only the rows in view, down to the last one", async () => {
    const book = Array.from({ length: 3000 }, (_, i) => ({
      id: i + 1, email: `person${String(i).padStart(4, "0")}@example.org`, name: null, note: null,
      source: "collected", nameLocked: false, timesSeen: 1, lastSeenAt: 0,
    }));
    const { page } = await openFakePage(peers.chrome, peers.host, { answer: (cmd) => (cmd === "contacts_list" ? ok(book) : undefined) });
    await page.click("[data-testid=contacts]");
    await page.waitForSelector("[data-testid=contact]");
    const drawn = () => page.locator("[data-testid=contact]").count();
    assert.ok((await drawn()) < 60, `${await drawn()} rows drawn`);
    // The list measures rows as they come into view, so its height settles over a few scrolls.
    await page.waitForFunction(() => {
      const list = document.querySelector("[data-testid=contact-list]");
      list.scrollTop = list.scrollHeight;
      return [...document.querySelectorAll("[data-testid=contact]")].some((r) => r.textContent.includes("person2999@example.org"));
    }, null, { polling: 100 });
    assert.ok((await drawn()) < 60);
    await page.fill("[data-testid=contacts-filter]", "person1234@");
    await page.waitForFunction(() => document.querySelectorAll("[data-testid=contact]").length === 1);
    assert.match(await page.textContent("[data-testid=contact]"), /person1234@example\.org/);
    await page.close();
  });

  test("add, edit, filter, write to, delete; collect; import and export through the file dialog", async () => {
    await peers.host.control("/__astel/test/clear", {});
    const { page } = await openFakePage(peers.chrome, peers.host);
    // The sample answers contacts_list; this test wants the back end's own book.
    await page.unroute("**/__astel/invoke");
    await page.reload();
    await page.waitForSelector("[data-testid=sidebar]");
    const toast = page.locator("[data-testid=toast]");
    for (const c of await page.evaluate(() => window.__astelBridge.invoke("contacts_list", {}))) await page.evaluate((id) => window.__astelBridge.invoke("contacts_delete", { id }), c.id);
    await page.click("[data-testid=contacts]");
    const d = dialog(page, "Контакты");
    await page.waitForSelector("[data-testid=contacts-empty]:has-text('Пока пусто. Контакты добавляются сами по мере переписки.')");

    // Export of an empty book is the back end's error.
    await page.click("[data-testid=contacts-export]");
    await page.waitForSelector("[data-testid=toast][data-kind=error]:has-text('Адресная книга пуста')");

    await page.click("[data-testid=contacts-add]");
    assert.equal(await page.isDisabled("[data-testid=contact-save]"), true);
    await page.fill("[data-testid=contact-email]", "maria@example.org");
    await page.fill("[data-testid=contact-name]", "Мария Кузнецова");
    await page.fill("[data-testid=contact-note]", "Отдел продаж");
    await page.click("[data-testid=contact-save]");
    await page.waitForSelector("[data-testid=contact]");
    assert.equal(await page.textContent("[data-testid=contact]"), "МАМария Кузнецоваmaria@example.org · Отдел продаж");
    await page.click("[data-testid=contacts-add]");
    await page.fill("[data-testid=contact-email]", "oleg@example.com");
    await page.keyboard.press("Enter");
    await page.waitForSelector("[data-testid=contact] >> nth=1");

    await page.locator("[data-testid=contact]:has-text('Мария')").hover();
    await page.click("[data-testid=contact]:has-text('Мария') >> [aria-label=Изменить]");
    assert.equal(await page.isDisabled("[data-testid=contact-email]"), true);
    await page.fill("[data-testid=contact-note]", "");
    await page.click("[data-testid=contact-save]");
    await page.waitForSelector("[data-testid=contact-form]", { state: "detached" });
    await page.waitForFunction(() => !document.querySelector("[data-testid=contact-list]").textContent.includes("Отдел продаж"));

    await page.fill("[data-testid=contacts-filter]", "  OLEG@ ");
    assert.equal(await page.locator("[data-testid=contact]").count(), 1);
    await page.fill("[data-testid=contacts-filter]", "кузн");
    assert.equal(await page.textContent("[data-testid=contact-list]"), "МАМария Кузнецоваmaria@example.org");
    await page.fill("[data-testid=contacts-filter]", "нет такого");
    assert.equal(await page.textContent("[data-testid=contacts-empty]"), "Ничего не найдено");
    await page.fill("[data-testid=contacts-filter]", "");

    const file = join(peers.host.appdata, "book.vcf");
    await peers.host.control("/__astel/test/dialog", { kind: "picked", path: file });
    await page.click("[data-testid=contacts-export]");
    await page.waitForSelector("[data-testid=toast][data-kind=success]:has-text('Контакты сохранены')");
    assert.match(readFileSync(file, "utf8"), /EMAIL;TYPE=INTERNET:maria@example\.org/);
    await peers.host.control("/__astel/test/dialog", { kind: "cancelled" });
    await page.click("[data-testid=toast]");
    await page.click("[data-testid=contacts-export]");
    await settle(page);
    assert.equal(await toast.count(), 0, "a cancelled dialog shows nothing");

    await page.locator("[data-testid=contact]:has-text('oleg')").hover();
    await page.click("[data-testid=contact]:has-text('oleg') >> [aria-label=Удалить]");
    await page.waitForFunction(() => document.querySelectorAll("[data-testid=contact]").length === 1);
    await peers.host.control("/__astel/test/dialog", { kind: "picked", path: file });
    await page.click("[data-testid=contacts-import]");
    await page.waitForSelector("[data-testid=toast][data-kind=success]:has-text('Импортировано контактов: 2')");
    await page.waitForSelector("[data-testid=contact] >> nth=1");
    const empty = join(peers.host.appdata, "empty.vcf");
    writeFileSync(empty, "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Без адреса\r\nEND:VCARD\r\n");
    await page.click("[data-testid=toast]");
    await peers.host.control("/__astel/test/dialog", { kind: "picked", path: empty });
    await page.click("[data-testid=contacts-import]");
    await settle(page);
    assert.equal(await toast.count(), 0, "a file without addresses shows no toast");

    await page.click("[data-testid=contacts-collect]");
    await page.waitForSelector("[data-testid=toast][data-kind=success]:has-text('Просмотрено писем: 0. Контактов в книге:')");

    await page.locator("[data-testid=contact]:has-text('Мария')").hover();
    await page.click("[data-testid=contact]:has-text('Мария') >> [aria-label=Написать]");
    await d.waitFor({ state: "detached" });
    assert.equal(await page.inputValue("[data-testid=composer-to]"), "maria@example.org");
    await page.close();
  });
});

describe("about and updates", () => {
  test("every state of the update check, and the restart 800 ms after installing", async () => {
    let check = ok(null);
    let install = ok(null);
    let version = ok("0.7.2");
    // A build with an update server; the test host's own has none.
    let enabled = ok(true);
    const { page, named } = await openFakePage(peers.chrome, peers.host, {
      clock: "paused",
      answer: (cmd) =>
        cmd === "shell:updates_enabled" ? enabled : cmd === "shell:app_version" ? version : cmd === "shell:update_check" ? check : cmd === "shell:update_install" ? install : cmd === "shell:relaunch" ? ok(null) : undefined,
    });
    const open = async () => {
      await page.click("[data-testid=settings]");
      await page.click("[data-testid=settings-row]:has-text('О программе и обновления') button");
      await dialog(page, "О программе").waitFor();
    };
    await open();
    await page.waitForSelector("[data-testid=about-version]:has-text('Версия 0.7.2')");
    const status = page.locator("[data-testid=update-status]");
    const button = page.locator("[data-testid=update-button]");
    assert.equal(await status.textContent(), "");
    assert.equal(await button.textContent(), "Проверить обновления");
    await button.click();
    await page.waitForSelector("[data-testid=update-status][data-state=latest]");
    assert.equal(await status.textContent(), "У вас последняя версия");

    check = fail("NETWORK_ERROR", "Сервер обновлений недоступен");
    await button.click();
    await page.waitForSelector("[data-testid=update-status][data-state=error]");
    assert.equal(await status.textContent(), "Не удалось проверить обновления. Сервер обновлений недоступен");

    let release;
    check = new Promise((r) => (release = r));
    await button.click();
    await page.waitForSelector("[data-testid=update-status][data-state=checking]");
    assert.equal(await status.textContent(), "Проверяем обновления…");
    assert.equal(await button.isDisabled(), true);
    release(ok({ version: "0.8.0" }));
    await page.waitForSelector("[data-testid=update-status][data-state=available]");
    assert.equal(await page.innerHTML("[data-testid=update-status]"), "Доступна версия <b>0.8.0</b>");
    assert.equal(await button.textContent(), "Установить обновление");

    install = fail("IO_ERROR", "Папка программы только для чтения");
    await button.click();
    await page.waitForSelector("[data-testid=update-status][data-state=error]");
    assert.match(await status.textContent(), /Папка программы только для чтения$/);

    check = ok({ version: "0.8.0" });
    await button.click();
    await page.waitForSelector("[data-testid=update-status][data-state=available]");
    let done;
    install = new Promise((r) => (done = r));
    await button.click();
    await page.waitForSelector("[data-testid=update-status][data-state=downloading]");
    assert.equal(await status.textContent(), "Загрузка и установка…");
    done(ok(null));
    await page.waitForSelector("[data-testid=update-status][data-state=installed]");
    assert.equal(await status.textContent(), "Установлено. Перезапуск…");
    await page.clock.runFor(799);
    await settle(page);
    assert.equal(named("shell:relaunch").length, 0);
    await page.clock.runFor(1);
    await settle(page);
    assert.equal(named("shell:relaunch").length, 1);

    // Opened again: idle, and "?" when the version cannot be read; the licence page and back.
    await page.click("[role=dialog] [aria-label=Закрыть]");
    version = fail("IO_ERROR", "нет");
    await open();
    await page.waitForSelector("[data-testid=about-version]:has-text('Версия ?')");
    assert.equal(await page.getAttribute("[data-testid=update-status]", "data-state"), "idle");
    await page.click("[data-testid=licence-link]");
    assert.match(await page.textContent("[data-testid=licence]"), /^MIT License/);
    await page.click("text=Назад");
    await page.waitForSelector("[data-testid=update-button]");
    await page.click("[role=dialog] [aria-label=Закрыть]");

    // The test host's build has no update server: it says so, and there is nothing to check.
    enabled = undefined;
    const checks = named("shell:update_check").length;
    await open();
    await page.waitForSelector("[data-testid=update-status][data-state=off]");
    assert.equal(await page.textContent("[data-testid=update-status]"), "Обновления в этой сборке отключены");
    assert.equal(await page.locator("[data-testid=update-button]").count(), 0);
    assert.equal(named("shell:update_check").length, checks);
    await page.close();
  });

  test("Escape closes the licence page too, where the button that had the focus is gone", async () => {
    const { page } = await openFakePage(peers.chrome, peers.host);
    await page.click("[data-testid=settings]");
    await page.click("[data-testid=settings-row]:has-text('О программе и обновления') button");
    await dialog(page, "О программе").waitFor();
    await page.click("[data-testid=licence-link]");
    await page.waitForSelector("[data-testid=licence]");
    assert.equal(await page.evaluate(() => document.activeElement?.textContent.trim()), "Назад");
    await page.click("[data-testid=licence]");
    await page.keyboard.press("Escape");
    await dialog(page, "О программе").waitFor({ state: "detached" });
    // Wherever the focus is: on the page behind, the top dialog still closes.
    await page.click("[data-testid=settings]");
    await page.evaluate(() => document.activeElement.blur());
    await page.keyboard.press("Escape");
    await dialog(page, "Настройки").waitFor({ state: "detached" });
    await page.close();
  });
});
