// Everything that floats over the three panes.
import { Download, X } from "lucide-react";
import { AboutDialog } from "./AboutDialog";
import { AccountSettingsDialog } from "./AccountSettingsDialog";
import { AddAccountDialog } from "./AddAccountDialog";
import { ContactsDialog } from "./ContactsDialog";
import { RulesDialog } from "./RulesDialog";
import { SettingsDialog } from "./SettingsDialog";
import { SHORTCUT_GROUPS } from "../../lib/shortcuts";
import { useMailStore } from "../../store/mailStore";
import { useUiStore } from "../../store/ui";
import { useUpdateStore } from "../../store/updates";
import { Modal, buttonClass } from "./Modal";
import { LAYER } from "../../lib/layers";

export function Toast() {
  const toast = useMailStore((s) => s.toast);
  const dismiss = useMailStore((s) => s.dismissToast);
  if (!toast) return null;
  return (
    <div className={`pointer-events-none fixed inset-x-0 bottom-6 ${LAYER.toast} flex justify-center px-4`}>
      <div
        role="status"
        data-testid="toast"
        data-kind={toast.kind}
        onClick={dismiss}
        className={`pointer-events-auto max-w-lg cursor-pointer rounded-lg border px-4 py-2.5 text-[13px] shadow-lg ${
          toast.kind === "error"
            ? "border-danger-border bg-raised text-danger"
            : "border-slate-200 bg-white text-slate-800 dark:border-zinc-700 dark:bg-zinc-800 dark:text-zinc-100"
        }`}
      >
        {toast.text}
      </div>
    </div>
  );
}

export function ConfirmDialog() {
  const confirm = useMailStore((s) => s.confirm);
  const close = useMailStore((s) => s.closeConfirm);
  if (!confirm) return null;
  const run = () => {
    // The dialog closes before its action runs.
    close();
    confirm.onConfirm();
  };
  return (
    <Modal
      title="Подтверждение"
      onClose={close}
      testId="confirm"
      footer={
        <>
          {/* Enter must never confirm something that cannot be undone: the safe choice takes the focus. */}
          <button type="button" data-autofocus={confirm.danger ? true : undefined} className={buttonClass.plain} onClick={close}>
            Отмена
          </button>
          <button type="button" data-autofocus={confirm.danger ? undefined : true} className={confirm.danger ? buttonClass.danger : buttonClass.primary} onClick={run}>
            {confirm.confirmLabel ?? "Подтвердить"}
          </button>
        </>
      }
    >
      <p className="text-[13.5px] leading-relaxed text-slate-700 dark:text-zinc-200">{confirm.text}</p>
    </Modal>
  );
}

export function ShortcutHelp() {
  const open = useUiStore((s) => s.helpOpen);
  const setHelp = useUiStore((s) => s.setHelp);
  if (!open) return null;
  return (
    <Modal title="Горячие клавиши" onClose={() => setHelp(false)} testId="shortcut-help" width="w-[440px]">
      <div className="space-y-4">
        {SHORTCUT_GROUPS.map((g) => (
          <div key={g.title}>
            <div className="mb-1.5 text-[11px] font-semibold uppercase tracking-wider text-slate-500 dark:text-zinc-400">{g.title}</div>
            <div className="space-y-1">
              {g.keys.map(([key, label]) => (
                <div key={key} className="flex items-center justify-between text-[13px] text-slate-700 dark:text-zinc-200">
                  <span>{label}</span>
                  <kbd className="min-w-[2rem] rounded border border-slate-300 bg-slate-50 px-1.5 py-0.5 text-center font-mono text-[12px] text-slate-700 shadow-[0_1px_0] shadow-slate-300 dark:border-zinc-600 dark:bg-zinc-700 dark:text-zinc-100 dark:shadow-zinc-900">
                    {key}
                  </kbd>
                </div>
              ))}
            </div>
          </div>
        ))}
      </div>
    </Modal>
  );
}

export function UpdateBanner() {
  const { update, bannerVisible, installing, hide, install } = useUpdateStore();
  if (!update || !bannerVisible) return null;
  return (
    <div
      role="region"
      aria-label="Обновление"
      data-testid="update-banner"
      className={`fixed bottom-16 right-4 ${LAYER.updateBanner} w-80 rounded-xl border border-slate-200 bg-white p-4 shadow-xl dark:border-zinc-700 dark:bg-zinc-800`}
    >
      <div className="flex items-start gap-3">
        <span className="mt-0.5 flex h-8 w-8 shrink-0 items-center justify-center rounded-full bg-sky-100 text-sky-700 dark:bg-sky-500/20 dark:text-sky-300">
          <Download size={16} />
        </span>
        <div className="min-w-0 flex-1">
          <div className="text-[13.5px] font-semibold text-slate-900 dark:text-zinc-50">Доступна версия {update.version}</div>
          <div className="mt-0.5 text-[12.5px] text-slate-600 dark:text-zinc-400">Обновите Astel до последней версии.</div>
        </div>
        <button
          type="button"
          aria-label="Закрыть"
          title="Закрыть"
          onClick={hide}
          className="-mr-1 -mt-1 flex h-6 w-6 items-center justify-center rounded-md text-slate-400 hover:bg-slate-100 hover:text-slate-700 dark:hover:bg-zinc-700 dark:hover:text-zinc-200"
        >
          <X size={14} />
        </button>
      </div>
      <div className="mt-3 flex justify-end gap-2">
        <button type="button" className={buttonClass.plain} onClick={hide}>
          Позже
        </button>
        <button type="button" className={buttonClass.primary} disabled={installing} onClick={() => void install()}>
          {installing ? "Обновление…" : "Обновить сейчас"}
        </button>
      </div>
    </div>
  );
}

// The dialog that is open, if any.
export function Dialogs() {
  const dialog = useUiStore((s) => s.dialog);
  const close = useUiStore((s) => s.closeDialog);
  if (!dialog) return null;
  switch (dialog.kind) {
    case "addAccount":
      return <AddAccountDialog onClose={close} />;
    case "accountSettings":
      return <AccountSettingsDialog accountId={dialog.accountId} onClose={close} />;
    case "settings":
      return <SettingsDialog onClose={close} />;
    case "rules":
      return <RulesDialog onClose={close} />;
    case "contacts":
      return <ContactsDialog onClose={close} />;
    case "about":
      return <AboutDialog onClose={close} />;
  }
}
