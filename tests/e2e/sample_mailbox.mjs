// A small sample mailbox in the back end's JSON forms, for screenshots of states with accounts.

const now = Math.floor(Date.now() / 1000);
const hour = 3600;
const day = 86400;

export const SAMPLE_ACCOUNTS = [
  { id: 1, email: "anna.petrova@example.ru", displayName: "Анна Петрова", provider: "imap_generic" },
  { id: 2, email: "a.petrova@work.example", displayName: "Анна — работа", provider: "imap_generic" },
  { id: 3, email: "family@example.org", displayName: null, provider: "imap_generic" },
].map((a) => ({
  imapHost: "imap.example", imapPort: 993, smtpHost: "smtp.example", smtpPort: 465, authType: "password",
  createdAt: now - 90 * day, lastSyncAt: now - 60, smtpSavesSent: false, ...a,
}));

const FOLDERS = [
  ["INBOX", "inbox"],
  ["Sent", "sent"],
  ["Drafts", "drafts"],
  ["Archive", "archive"],
  ["Junk", "spam"],
  ["Trash", "trash"],
  ["&BB8EQAQ+BDUEOgRCBEs-", null], // Проекты
  ["&BB8EQAQ+BDUEOgRCBEs-/2026", null],
  ["INBOX/&BBAEQARFBDgEMg-", null], // INBOX/Архив
];

function folders(accountId) {
  return FOLDERS.map(([name, role], i) => ({
    id: accountId * 100 + i, accountId, name, role, uidvalidity: 1, lastSeenUid: 50, historyComplete: false,
  }));
}

const PEOPLE = [
  ["Игорь Смирнов", "igor@example.ru", "Отчёт за квартал", "Привет! Отправляю итоговый отчёт, посмотри, пожалуйста, раздел о расходах до пятницы."],
  ["GitLab", "noreply@gitlab.example", "Pipeline #4821 прошёл успешно", "Ветка main: все 214 тестов прошли за 6 мин 12 с."],
  ["Мария Кузнецова", "maria.k@example.org", "Встреча в четверг", "Давай перенесём встречу на 15:00, у меня пересекается с планёркой."],
  ["Банк", "info@bank.example", "Выписка по счёту за ноябрь", "Ваша выписка готова. Откройте вложение, чтобы посмотреть операции."],
  ["Олег", "oleg@example.com", "Re: Фотографии с дачи", "Скинул все фото в общую папку, там около двухсот штук."],
  ["Служба доставки", "delivery@shop.example", "Заказ № 58213 передан в доставку", "Курьер приедет завтра с 10:00 до 14:00."],
  ["Елена Волкова", "e.volkova@example.ru", "Договор аренды", "Во вложении новая редакция договора, правки выделены цветом."],
  ["Дмитрий", "dmitry@work.example", "Код-ревью: синхронизация папок", "Оставил пару комментариев, в целом всё хорошо."],
  ["Рассылка «Хабр»", "digest@habr.example", "Лучшее за неделю", "Десять статей, которые стоит прочитать на выходных."],
  ["Светлана", "sveta@example.org", "С днём рождения!", "Поздравляю! Желаю отличного года и интересных проектов."],
];

export const CONTACTS = [
  ["Мария Кузнецова", "maria.k@example.org", "Отдел продаж"],
  ["Марк Лебедев", "mark@work.example", null],
  [null, "marina@example.ru", null],
  ["Игорь Смирнов", "igor@example.ru", "Бухгалтерия"],
  ["Олег", "oleg@example.com", null],
  ["Елена Волкова", "e.volkova@example.ru", "Аренда офиса"],
].map(([name, email, note], i) => ({ id: i + 1, email, name, note, source: "collected", nameLocked: false, timesSeen: 5 - i, lastSeenAt: now - i * day }));

const RULES = [
  { id: 1, name: "", field: "from", value: "noreply@gitlab.example", action: "move", actionArg: "archive", enabled: true, sortOrder: 0 },
  { id: 2, name: "", field: "subject", value: "Выписка", action: "star", actionArg: null, enabled: true, sortOrder: 1 },
  { id: 3, name: "", field: "from", value: "digest@habr.example", action: "read", actionArg: null, enabled: false, sortOrder: 2 },
];

function messages(accountIds) {
  const out = [];
  let id = 1;
  const ages = [0.3 * hour, 2 * hour, 5 * hour, 26 * hour, 30 * hour, 3 * day, 4 * day, 9 * day, 20 * day, 40 * day];
  for (const [i, [name, addr, subject, snippet]] of PEOPLE.entries()) {
    const accountId = accountIds[i % accountIds.length];
    out.push({
      id: id++, folderId: accountId * 100, accountId, uid: 100 - i, messageId: `<m${i}@example>`, threadKey: i === 0 || i === 4 || i === 8 ? "<thread-q4@example>" : null,
      subject, fromAddr: addr, fromName: name, toAddrs: "anna.petrova@example.ru", ccAddrs: null,
      dateUtc: now - Math.round(ages[i]), flags: JSON.stringify(i < 3 || i === 5 ? [] : i === 6 ? ["seen", "flagged"] : i === 4 ? ["seen", "answered"] : ["seen"]),
      snippet, hasAttachments: i === 3 || i === 6, sizeBytes: 4000, bodyDownloaded: false, snoozedUntil: null, references: null,
    });
  }
  return out;
}

const ATTACHMENTS = [
  { id: 1, messageId: 4, filename: "Выписка_ноябрь.pdf", mimeType: "application/pdf", sizeBytes: 184320 },
  { id: 2, messageId: 4, filename: "операции.xlsx", mimeType: "application/octet-stream", sizeBytes: 52311 },
  { id: 3, messageId: 4, filename: "scan.JPEG", mimeType: "image/jpeg", sizeBytes: 2411724 },
];

function body(id) {
  const m = messages([1]).find((x) => x.id === id);
  if (id % 2 === 0) return { messageId: id, textPlain: `${m?.snippet ?? ""}\n\nС уважением,\n${m?.fromName ?? ""}`, htmlSanitized: null };
  return {
    messageId: id,
    textPlain: m?.snippet ?? "",
    htmlSanitized:
      `<p>Привет, Анна!</p><p>${m?.snippet ?? ""}</p>` +
      '<p>Все материалы лежат <a href="https://docs.example.ru/reports/q4">в общей папке</a>; если будут вопросы — пиши на <a href="mailto:igor@example.ru">igor@example.ru</a>.</p>' +
      '<img src="https://tracker.example/pixel.gif" width="1" height="1">' +
      "<ul><li>Сводная таблица по расходам</li><li>Графики по отделам</li><li>Комментарии бухгалтерии</li></ul>" +
      `<p>С уважением,<br>${m?.fromName ?? ""}</p>` +
      "<blockquote><p>15 декабря 2026 г., Анна Петрова пишет:</p><p>Игорь, пришли, пожалуйста, итоговый отчёт до конца недели.</p></blockquote>",
  };
}

// The words of a text as the back end's search tokenizer sees them.
function searchTokens(text) {
  const folded = text
    .toLowerCase()
    .replace(/ё/g, "е")
    .replace(/[\u00c0-\u024f\u1e00-\u1eff]/g, (c) => c.normalize("NFD")[0]);
  return folded.match(/[\p{L}\p{N}]+/gu) ?? [];
}

// The envelope for a command, "never" for a synchronisation that does not end, or undefined to let the
// real back end answer.
export function sampleAnswer(cmd, args, { accounts, syncForever = false, settings = {} }) {
  const ok = (value) => ({ ok: true, value });
  const ids = accounts.map((a) => a.id);
  switch (cmd) {
    case "accounts_list":
      return ok(accounts);
    case "settings_get":
      return ok({
        language: "ru", theme: "system", syncIntervalSecs: 300, undoSendSecs: 10, notificationsEnabled: true,
        downloadDir: null, messageListDensity: "comfortable", unifiedInbox: false, threadsEnabled: true,
        minimizeToTray: true, ...settings,
      });
    case "folders_list":
      return ok(folders(args.accountId));
    case "folders_unread_counts":
      return ok([[args.accountId * 100, args.accountId === 1 ? 3 : 1], [args.accountId * 100 + 6, 2]]);
    case "messages_list": {
      const accountId = Math.floor(args.folderId / 100);
      return ok(args.offset > 0 || args.folderId % 100 !== 0 ? [] : messages([accountId]));
    }
    case "messages_unified":
    case "messages_unread":
    case "messages_with_attachments":
    case "messages_snoozed":
      return ok(args.offset > 0 ? [] : messages(ids));
    case "sync_now":
      return syncForever ? "never" : ok(null);
    case "contacts_list":
      return ok(CONTACTS);
    case "contacts_suggest": {
      const q = String(args.query).toLowerCase();
      return ok(CONTACTS.filter((c) => c.email.includes(q) || (c.name ?? "").toLowerCase().includes(q)).slice(0, args.limit));
    }
    case "rules_list":
      return ok(RULES);
    case "autostart_is_enabled":
      return ok(true);
    case "messages_load_older":
      return ok({ loaded: 0 });
    case "messages_get_body":
      return ok(body(args.messageId));
    case "messages_attachments_list":
      return ok(args.messageId === 4 || args.messageId === 7 ? ATTACHMENTS : []);
    case "messages_sender_trusted":
      return ok(false);
    case "messages_set_flags":
      return ok(null);
    case "search": {
      // As the back end matches: every word of the query as whole words (no prefixes), letter case,
      // Latin diacritics and ё against е aside.
      const words = args.query.trim().split(/\s+/).filter((w) => w !== "");
      // The search box's bounds, refused as the back end refuses them.
      if ([...args.query.trim()].length > 500)
        return { ok: false, value: { code: "INVALID", message: "Слишком длинный запрос: не больше 500 символов" } };
      if (words.length > 20)
        return { ok: false, value: { code: "INVALID", message: "Слишком много слов в запросе: не больше 20" } };
      const terms = words.map(searchTokens).filter((t) => t.length > 0);
      if (terms.length === 0) return ok([]);
      const holds = (tokens, term) => tokens.some((_, i) => term.every((t, j) => tokens[i + j] === t));
      return ok(messages(ids).filter((m) => {
        const tokens = searchTokens(`${m.subject} ${m.snippet} ${m.fromName} ${m.fromAddr}`);
        return terms.every((term) => holds(tokens, term));
      }));
    }
    default:
      return undefined;
  }
}
