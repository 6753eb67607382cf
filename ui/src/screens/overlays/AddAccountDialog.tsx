// "Добавить аккаунт": OAuth for the providers that offer it, or an address and a password with the
// presets, advanced settings and a connection test.
import { CircleCheck, CircleX, KeyRound, LoaderCircle } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { invoke } from "../../host";
import { errorText } from "../../lib/errors";
import type { Account, ConnectionTestResult } from "../../lib/types";
import { useMailStore } from "../../store/mailStore";
import {
  APP_PASSWORD_NAMES,
  EMPTY_FORM,
  GENERIC,
  MANUAL_SERVERS_NEEDED,
  OAUTH_PROVIDERS,
  accountParams,
  cannotSignIn,
  checkForm,
  providerName,
  withEmail,
  type AccountForm,
} from "./accountForm";
import { ErrorBox, Field, Modal, buttonClass, inputClass } from "./Modal";

// After adding: the new account is opened and synchronised, so its mail shows.
async function showAdded(added: unknown, email: string) {
  const st = useMailStore.getState();
  await st.loadAccounts();
  const id =
    typeof (added as Account | null)?.id === "number"
      ? (added as Account).id
      : useMailStore.getState().accounts.find((a) => a.email.toLowerCase() === email.trim().toLowerCase())?.id;
  if (id === undefined) return;
  await useMailStore.getState().selectAccount(id);
  await useMailStore.getState().syncAccount(id);
  // The first synchronisation brings the server's own folders; show them and the inbox again.
  if (useMailStore.getState().activeAccountId === id) await useMailStore.getState().selectAccount(id);
  await useMailStore.getState().loadUnreadCounts(id);
}

function TestLine({ ok, label, kind, good, bad }: { ok: boolean; label: string; kind: string; good: string; bad: string | null }) {
  return (
    <div data-testid="test-line" data-ok={ok} className="flex items-start gap-2 text-[12.5px]">
      {ok ? <CircleCheck size={15} className="mt-px shrink-0 text-emerald-600 dark:text-emerald-400" /> : <CircleX size={15} className="mt-px shrink-0 text-red-600 dark:text-red-400" />}
      <span className="text-slate-700 dark:text-zinc-200">
        <b>{label}</b>
        {` (${kind}): `}
        <span className={ok ? "" : "text-red-700 dark:text-red-300"}>{ok ? good : bad ?? ""}</span>
      </span>
    </div>
  );
}

export function AddAccountDialog({ onClose }: { onClose: () => void }) {
  const [form, setForm] = useState<AccountForm>(EMPTY_FORM);
  const [advanced, setAdvanced] = useState(false);
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);
  const [testing, setTesting] = useState(false);
  const [result, setResult] = useState<ConnectionTestResult | null>(null);
  // The login check of "Добавить" tests IMAP only, so only its line is shown.
  const [imapOnly, setImapOnly] = useState(false);
  const [pending, setPending] = useState<{ provider: string; verifier: string } | null>(null);
  const [code, setCode] = useState("");

  // The error about the server fields opens them at once, and for good once it has been shown, and puts
  // the cursor in the first empty one, in view in a small window too (WebKit's focus alone shows it cut off).
  const serversNeeded = error === MANUAL_SERVERS_NEEDED;
  const fieldsOpen = advanced || serversNeeded;
  const imapHostField = useRef<HTMLInputElement>(null);
  const smtpHostField = useRef<HTMLInputElement>(null);
  useEffect(() => {
    if (!serversNeeded) return;
    setAdvanced(true);
    const field = (imapHostField.current?.value.trim() === "" ? imapHostField : smtpHostField).current;
    field?.focus();
    field?.scrollIntoView({ block: "nearest" });
  }, [serversNeeded]);

  const set = (changes: Partial<AccountForm>) => setForm((f) => ({ ...f, ...changes }));
  const disabled = busy || testing;

  const startOAuth = async (provider: string) => {
    setError("");
    if (!form.email.includes("@")) return setError("Сначала введите ваш email");
    try {
      const r = await invoke<{ verifier: string }>("accounts_oauth_start", { provider });
      setPending({ provider, verifier: r.verifier });
      setCode("");
    } catch (e) {
      setError(errorText(e) || "Не удалось открыть авторизацию");
    }
  };

  const finishOAuth = async () => {
    if (!pending) return;
    if (code.trim() === "") return setError("Вставьте код подтверждения из браузера");
    setError("");
    setBusy(true);
    try {
      const added = await invoke("accounts_add_oauth", { provider: pending.provider, email: form.email, code: code.trim(), verifier: pending.verifier });
      const email = form.email;
      setForm((f) => ({ ...f, email: "", password: "", displayName: "" }));
      setPending(null);
      setCode("");
      onClose();
      await showAdded(added, email);
    } catch (e) {
      setError(errorText(e) || "Не удалось войти");
    } finally {
      setBusy(false);
    }
  };

  const test = async () => {
    const bad = checkForm(form, false);
    if (bad) return setError(bad);
    setError("");
    setResult(null);
    setImapOnly(false);
    setTesting(true);
    try {
      setResult(await invoke<ConnectionTestResult>("accounts_test_connection", { params: accountParams(form, true) }));
    } catch (e) {
      setError(errorText(e) || "Не удалось проверить соединение");
    } finally {
      setTesting(false);
    }
  };

  const add = async () => {
    const bad = checkForm(form, true);
    if (bad) return setError(bad);
    setError("");
    setBusy(true);
    try {
      // A refused login or an untrusted server would add an account that can never sign in, so IMAP is
      // asked first (an empty SMTP host skips that half).
      const check = await invoke<ConnectionTestResult>("accounts_test_connection", { params: { ...accountParams(form, false), smtpHost: "" } }).catch(() => null);
      if (cannotSignIn(check)) {
        setResult(check);
        setImapOnly(true);
        return;
      }
      const added = await invoke("accounts_add_password", { params: accountParams(form, false) });
      const email = form.email;
      setForm((f) => ({ ...f, email: "", password: "", displayName: "", provider: GENERIC }));
      onClose();
      await showAdded(added, email);
    } catch (e) {
      setError(errorText(e) || "Не удалось добавить аккаунт");
    } finally {
      setBusy(false);
    }
  };

  const hintName = APP_PASSWORD_NAMES[form.provider];

  return (
    <Modal
      title="Добавить аккаунт"
      onClose={onClose}
      testId="dialog-addAccount"
      width="w-[480px]"
      busy={disabled}
      notice={
        result || error ? (
          <>
            {result && (
              <div data-testid="test-result" className="space-y-1.5 rounded-lg border border-slate-200 bg-slate-50 p-3 dark:border-zinc-700 dark:bg-zinc-900/60">
                <TestLine ok={result.imapOk} label="IMAP" kind="входящие" good="соединение и вход успешны" bad={result.imapError} />
                {!imapOnly && <TestLine ok={result.smtpOk} label="SMTP" kind="исходящие" good="сервер доступен" bad={result.smtpError} />}
              </div>
            )}
            <ErrorBox text={error} testId="add-account-error" />
          </>
        ) : null
      }
      footer={
        <>
          <button type="button" className={`${buttonClass.plain} mr-auto flex items-center gap-1.5`} disabled={disabled} onClick={() => void test()} data-testid="test-connection">
            {testing && <LoaderCircle size={14} className="animate-spin" />}
            {testing ? "Проверка..." : "Проверить соединение"}
          </button>
          <button type="button" className={buttonClass.plain} disabled={disabled} onClick={onClose}>
            Отмена
          </button>
          <button type="submit" form="add-account-form" className={buttonClass.primary} disabled={disabled} data-testid="add-account-submit">
            {busy && !pending ? "Добавление..." : "Добавить"}
          </button>
        </>
      }
    >
      <form
        id="add-account-form"
        className="space-y-3.5"
        onSubmit={(e) => {
          e.preventDefault();
          void add();
        }}
      >
        <Field label="Email">
          <input
            data-autofocus
            type="email"
            autoComplete="username"
            data-testid="account-email"
            className={inputClass}
            value={form.email}
            placeholder="you@example.com"
            onChange={(e) => {
              setError("");
              setResult(null);
              setForm((f) => withEmail(f, e.target.value));
            }}
          />
        </Field>

        <div className="grid grid-cols-2 gap-2">
          {OAUTH_PROVIDERS.map((p) => (
            <button
              key={p.id}
              type="button"
              disabled={disabled}
              data-testid={`oauth-${p.id}`}
              onClick={() => void startOAuth(p.id)}
              className={`${buttonClass.plain} flex items-center justify-center gap-2`}
            >
              <KeyRound size={14} />
              {`Войти через ${p.name}`}
            </button>
          ))}
        </div>

        {pending && (
          <div data-testid="oauth-pending" className="space-y-2 rounded-lg border border-sky-200 bg-sky-50 p-3 dark:border-sky-500/30 dark:bg-sky-500/10">
            <p className="text-[12.5px] leading-relaxed text-slate-700 dark:text-zinc-200">
              {`В открывшемся браузере подтвердите доступ (${providerName(pending.provider)}), затем вставьте показанный код:`}
            </p>
            <div className="flex gap-2">
              <input
                autoFocus
                aria-label="Код подтверждения"
                placeholder="Код подтверждения"
                data-testid="oauth-code"
                className={inputClass}
                value={code}
                onChange={(e) => setCode(e.target.value)}
                onKeyDown={(e) => {
                  if (e.key === "Enter") {
                    e.preventDefault();
                    void finishOAuth();
                  }
                }}
              />
              <button type="button" className={buttonClass.primary} disabled={busy} onClick={() => void finishOAuth()} data-testid="oauth-done">
                Готово
              </button>
            </div>
          </div>
        )}

        <div className="flex items-center gap-3 py-0.5 text-[11.5px] uppercase tracking-wider text-muted">
          <span className="h-px flex-1 bg-slate-200 dark:bg-zinc-700" />
          или по паролю
          <span className="h-px flex-1 bg-slate-200 dark:bg-zinc-700" />
        </div>

        <Field label="Отображаемое имя">
          <input data-testid="account-name" className={inputClass} value={form.displayName} placeholder="Иван Иванов (необязательно)" onChange={(e) => set({ displayName: e.target.value })} />
        </Field>
        <Field
          label="Пароль"
          hint={
            hintName && (
              <span data-testid="app-password-hint" className="mt-1 block text-[12px] text-slate-500 dark:text-zinc-400">
                {`Для ${hintName} может потребоваться пароль приложения. `}
                <button type="button" className="text-sky-700 hover:underline dark:text-sky-400">
                  Как получить?
                </button>
              </span>
            )
          }
        >
          <input type="password" autoComplete="current-password" data-testid="account-password" className={inputClass} value={form.password} onChange={(e) => set({ password: e.target.value })} />
        </Field>

        <button
          type="button"
          data-testid="advanced-toggle"
          aria-expanded={fieldsOpen}
          onClick={() => {
            // Folding the fields away takes their error with them.
            if (fieldsOpen && serversNeeded) setError("");
            setAdvanced(!fieldsOpen);
          }}
          className="text-[12.5px] font-medium text-sky-700 hover:underline dark:text-sky-400"
        >
          {fieldsOpen ? "▾ Скрыть" : "▸ Расширенные настройки"}
        </button>
        {fieldsOpen && (
          <div data-testid="advanced" className="space-y-3 rounded-lg border border-slate-200 p-3 dark:border-zinc-700">
            <div className="grid grid-cols-[1fr_96px] gap-2">
              <Field label="IMAP-сервер">
                <input ref={imapHostField} data-testid="imap-host" className={inputClass} value={form.imapHost} onChange={(e) => set({ imapHost: e.target.value })} />
              </Field>
              <Field label="IMAP-порт">
                <input type="number" data-testid="imap-port" className={inputClass} value={form.imapPort} onChange={(e) => set({ imapPort: Number(e.target.value) })} />
              </Field>
              <Field label="SMTP-сервер">
                <input ref={smtpHostField} data-testid="smtp-host" className={inputClass} value={form.smtpHost} onChange={(e) => set({ smtpHost: e.target.value })} />
              </Field>
              <Field label="SMTP-порт">
                <input type="number" data-testid="smtp-port" className={inputClass} value={form.smtpPort} onChange={(e) => set({ smtpPort: Number(e.target.value) })} />
              </Field>
            </div>
            <div data-testid="provider" className="text-[12px] text-slate-500 dark:text-zinc-400">
              {`Провайдер: ${providerName(form.provider)}`}
            </div>
          </div>
        )}

      </form>
    </Modal>
  );
}
