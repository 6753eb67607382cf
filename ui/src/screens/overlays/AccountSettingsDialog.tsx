// "Настройки ящика": the name, the servers, the signature and the copy of sent mail of one account.
import { useEffect, useRef, useState, type ReactNode } from "react";
import { invoke } from "../../host";
import type { Account } from "../../lib/types";
import { useMailStore } from "../../store/mailStore";
import { readSignature, writeSignature } from "../composer/draft";
import { Field, Modal, buttonClass, inputClass } from "./Modal";

const digits = (s: string) => s.replace(/\D/g, "");
const textOrNull = (s: string) => (s.trim() === "" ? null : s.trim());
const portOrNull = (s: string) => (s === "" ? null : Number(s));

function Section({ title, children }: { title: string; children: ReactNode }) {
  return (
    <section className="space-y-2.5">
      <h3 className="text-[11px] font-semibold uppercase tracking-wider text-slate-500 dark:text-zinc-400">{title}</h3>
      {children}
    </section>
  );
}

function AccountForm({ account, onClose }: { account: Account; onClose: () => void }) {
  const [name, setName] = useState(account.displayName ?? "");
  const [imapHost, setImapHost] = useState(account.imapHost ?? "");
  const [imapPort, setImapPort] = useState(account.imapPort?.toString() ?? "");
  const [smtpHost, setSmtpHost] = useState(account.smtpHost ?? "");
  const [smtpPort, setSmtpPort] = useState(account.smtpPort?.toString() ?? "");
  const [signature, setSignature] = useState(() => readSignature(account.id));
  const [keepCopy, setKeepCopy] = useState(!account.smtpSavesSent);
  const saving = useRef(false);

  const save = async () => {
    if (saving.current) return;
    saving.current = true;
    writeSignature(account.id, signature);
    try {
      await invoke("accounts_update", {
        id: account.id,
        displayName: textOrNull(name),
        imapHost: textOrNull(imapHost),
        imapPort: portOrNull(imapPort),
        smtpHost: textOrNull(smtpHost),
        smtpPort: portOrNull(smtpPort),
      });
      await invoke("accounts_set_sent_copy", { id: account.id, smtpSavesSent: !keepCopy });
      await useMailStore.getState().loadAccounts();
      onClose();
    } catch {
      // the dialog stays open with what was typed
    } finally {
      saving.current = false;
    }
  };

  const local = account.email.split("@")[0];
  return (
    <Modal
      title="Настройки ящика"
      onClose={onClose}
      testId="dialog-accountSettings"
      width="w-[500px]"
      footer={
        <>
          <button type="button" className={buttonClass.plain} onClick={onClose}>
            Отмена
          </button>
          <button type="submit" form="account-settings-form" className={buttonClass.primary} data-testid="account-settings-save">
            Сохранить
          </button>
        </>
      }
    >
      <form
        id="account-settings-form"
        className="space-y-5"
        onSubmit={(e) => {
          e.preventDefault();
          void save();
        }}
      >
        <div>
          <div data-testid="account-settings-email" className="text-[14px] font-semibold text-slate-900 dark:text-zinc-50">
            {account.email}
          </div>
          <p className="mt-1 text-[12px] leading-relaxed text-slate-500 dark:text-zinc-400">
            Пароль здесь не меняется. Чтобы сменить пароль или способ входа — удалите ящик и добавьте заново.
          </p>
        </div>
        <Field label="Название ящика">
          <input data-autofocus data-testid="account-settings-name" className={inputClass} value={name} placeholder={local} onChange={(e) => setName(e.target.value)} />
        </Field>
        <Section title="Подключение">
          <div className="grid grid-cols-[1fr_96px] gap-2">
            <Field label="IMAP-сервер (входящие)">
              <input className={inputClass} data-testid="account-settings-imap-host" value={imapHost} onChange={(e) => setImapHost(e.target.value)} />
            </Field>
            <Field label="Порт">
              <input className={inputClass} inputMode="numeric" data-testid="account-settings-imap-port" value={imapPort} onChange={(e) => setImapPort(digits(e.target.value))} />
            </Field>
            <Field label="SMTP-сервер (исходящие)">
              <input className={inputClass} data-testid="account-settings-smtp-host" value={smtpHost} onChange={(e) => setSmtpHost(e.target.value)} />
            </Field>
            <Field label="Порт">
              <input className={inputClass} inputMode="numeric" data-testid="account-settings-smtp-port" value={smtpPort} onChange={(e) => setSmtpPort(digits(e.target.value))} />
            </Field>
          </div>
        </Section>
        <Section title="Подпись для писем">
          <textarea
            aria-label="Подпись для писем"
            data-testid="account-settings-signature"
            rows={3}
            value={signature}
            onChange={(e) => setSignature(e.target.value)}
            className={`${inputClass} h-auto resize-y py-2`}
          />
        </Section>
        <Section title="Отправленные">
          <label className="flex items-start gap-2.5 text-[12.5px] leading-relaxed text-slate-700 dark:text-zinc-300">
            <input type="checkbox" data-testid="account-settings-sent-copy" checked={keepCopy} onChange={(e) => setKeepCopy(e.target.checked)} className="mt-0.5 h-4 w-4 shrink-0 accent-sky-600" />
            <span>
              Сохранять копию отправленных писем в папку «Отправленные». Нужно, только если сервер не сохраняет копию сам; у крупных почтовых сервисов
              (Gmail, Яндекс, Mail.ru, Outlook) это обычно не нужно — иначе появятся дубли.
            </span>
          </label>
        </Section>
      </form>
    </Modal>
  );
}

export function AccountSettingsDialog({ accountId, onClose }: { accountId: number | undefined; onClose: () => void }) {
  const account = useMailStore((s) => s.accounts.find((a) => a.id === accountId));
  useEffect(() => {
    // The dialog goes with its account.
    if (!account) onClose();
  }, [account, onClose]);
  return account ? <AccountForm account={account} onClose={onClose} /> : null;
}
