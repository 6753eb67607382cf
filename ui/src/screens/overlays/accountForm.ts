// The add-account form without its screen: provider presets, the checks and the parameters sent.
export interface Preset {
  imapHost: string;
  imapPort: number;
  smtpHost: string;
  smtpPort: number;
  provider: string;
}

const preset = (imapHost: string, smtpHost: string, provider: string, smtpPort = 465): Preset => ({
  imapHost,
  imapPort: 993,
  smtpHost,
  smtpPort,
  provider,
});

export const PRESETS: Record<string, Preset> = {
  "yandex.ru": preset("imap.yandex.ru", "smtp.yandex.ru", "yandex"),
  "ya.ru": preset("imap.yandex.ru", "smtp.yandex.ru", "yandex"),
  "yandex.com": preset("imap.yandex.com", "smtp.yandex.com", "yandex"),
  "mail.ru": preset("imap.mail.ru", "smtp.mail.ru", "mailru"),
  "gmail.com": preset("imap.gmail.com", "smtp.gmail.com", "gmail"),
  "outlook.com": preset("outlook.office365.com", "smtp-mail.outlook.com", "outlook", 587),
  "hotmail.com": preset("outlook.office365.com", "smtp-mail.outlook.com", "outlook", 587),
  "rambler.ru": preset("imap.rambler.ru", "smtp.rambler.ru", "rambler"),
};

export const GENERIC = "imap_generic";

// The preset of an address whose "@" comes after its first character.
export function presetFor(email: string): Preset | null {
  const at = email.indexOf("@");
  if (at < 1) return null;
  return PRESETS[email.slice(at + 1).toLowerCase()] ?? null;
}

// How the dialog names a provider: a preset's own name, "Ручная настройка" for none.
const PROVIDER_NAMES: Record<string, string> = {
  yandex: "Яндекс",
  mailru: "Mail.ru",
  gmail: "Gmail",
  outlook: "Outlook",
  rambler: "Рамблер",
  [GENERIC]: "Ручная настройка",
};

export const providerName = (id: string) => PROVIDER_NAMES[id] ?? id;

export const OAUTH_PROVIDERS = [
  { id: "yandex", name: providerName("yandex") },
  { id: "mailru", name: providerName("mailru") },
] as const;

export const APP_PASSWORD_NAMES: Record<string, string> = { gmail: "Gmail", outlook: "Outlook", yandex: "Яндекс.Почты" };

export interface AccountForm {
  email: string;
  password: string;
  displayName: string;
  imapHost: string;
  imapPort: number;
  smtpHost: string;
  smtpPort: number;
  provider: string;
}

export const EMPTY_FORM: AccountForm = {
  email: "",
  password: "",
  displayName: "",
  imapHost: "",
  imapPort: 993,
  smtpHost: "",
  smtpPort: 465,
  provider: GENERIC,
};

// A change of the address: a preset domain fills hosts, ports and provider; any other switches to
// manual set-up and keeps what is filled.
export function withEmail(form: AccountForm, email: string): AccountForm {
  const p = presetFor(email);
  return p ? { ...form, email, ...p } : { ...form, email, provider: GENERIC };
}

// Shown while the server fields it names may still be folded away: the dialog opens them.
export const MANUAL_SERVERS_NEEDED = "Для ручной настройки укажите IMAP и SMTP серверы";

// The first failed check of a test or an add, or null.
export function checkForm(form: AccountForm, adding: boolean): string | null {
  if (form.email === "" || form.password === "") return "Введите email и пароль";
  if (!form.email.includes("@")) return "Некорректный email-адрес";
  if (adding && form.provider === GENERIC && (form.imapHost.trim() === "" || form.smtpHost.trim() === ""))
    return MANUAL_SERVERS_NEEDED;
  return null;
}

// The connection test's answers that mean the account could never sign in: the IMAP server refused the
// login, or no secure connection could be made with it (only the built-in roots are trusted, so a
// certificate of another authority never comes to be). A server out of reach or too slow is no such
// answer: the user may be offline for now.
const NEVER_SIGNS_IN = ["Ошибка аутентификации", "Ошибка защищённого соединения (TLS)"];

export function cannotSignIn(r: { imapOk: boolean; imapError: string | null } | null | undefined): boolean {
  return !!r && !r.imapOk && NEVER_SIGNS_IN.some((start) => (r.imapError ?? "").startsWith(start));
}

// Hosts the connection test uses for empty fields: the reserved .invalid domain never resolves, so
// the password can reach no server.
export const TEST_PLACEHOLDER_HOSTS = { imap: "imap.invalid", smtp: "smtp.invalid" };

export function accountParams(form: AccountForm, forTest: boolean) {
  const host = (h: string, fallback: string) => (forTest && h.trim() === "" ? fallback : h.trim());
  return {
    email: form.email,
    password: form.password,
    ...(form.displayName.trim() !== "" ? { displayName: form.displayName.trim() } : {}),
    provider: form.provider,
    imapHost: host(form.imapHost, TEST_PLACEHOLDER_HOSTS.imap),
    imapPort: form.imapPort,
    smtpHost: host(form.smtpHost, TEST_PLACEHOLDER_HOSTS.smtp),
    smtpPort: form.smtpPort,
  };
}
