// "Контакты": the address book with its filter, the form, collecting from mail and vCard files.
import { Download, Plus, RefreshCw, Search, SquarePen, Trash2, Upload, UserPen } from "lucide-react";
import { useCallback, useEffect, useMemo, useState, type ReactNode } from "react";
import { Virtuoso } from "react-virtuoso";
import { invoke } from "../../host";
import { errorText } from "../../lib/errors";
import type { Contact } from "../../lib/types";
import { useMailStore } from "../../store/mailStore";
import { Field, Modal, buttonClass, inputClass } from "./Modal";
import { contactInitials, filterContacts } from "./contacts";

const toast = (kind: "error" | "success", text: string) => useMailStore.getState().pushToast(kind, text);
const failure = (e: unknown, fallback: string) => toast("error", errorText(e) || fallback);

type FormState = { editing: Contact | null; email: string; name: string; note: string };

function ContactForm({ form, onChange, onDone }: { form: FormState; onChange: (f: FormState) => void; onDone: (saved: boolean) => void }) {
  const [saving, setSaving] = useState(false);
  const save = async () => {
    if (!form.email.includes("@") || saving) return;
    setSaving(true);
    try {
      await invoke("contacts_save", { email: form.email, name: form.name.trim() === "" ? null : form.name, note: form.note.trim() === "" ? null : form.note });
      onDone(true);
    } catch (e) {
      failure(e, "Не удалось сохранить контакт");
    } finally {
      setSaving(false);
    }
  };
  return (
    <form
      data-testid="contact-form"
      className="space-y-3 rounded-lg border border-slate-200 bg-slate-50 p-3 dark:border-zinc-700 dark:bg-zinc-900/60"
      onSubmit={(e) => {
        e.preventDefault();
        void save();
      }}
    >
      <Field label="Адрес (обязательно)">
        <input
          autoFocus={!form.editing}
          type="email"
          data-testid="contact-email"
          className={inputClass}
          disabled={!!form.editing}
          value={form.email}
          onChange={(e) => onChange({ ...form, email: e.target.value })}
        />
      </Field>
      <div className="grid grid-cols-2 gap-2">
        <Field label="Имя">
          <input autoFocus={!!form.editing} data-testid="contact-name" className={inputClass} value={form.name} onChange={(e) => onChange({ ...form, name: e.target.value })} />
        </Field>
        <Field label="Заметка">
          <input data-testid="contact-note" className={inputClass} value={form.note} onChange={(e) => onChange({ ...form, note: e.target.value })} />
        </Field>
      </div>
      <div className="flex justify-end gap-2">
        <button type="button" className={buttonClass.plain} onClick={() => onDone(false)}>
          Отмена
        </button>
        <button type="submit" data-testid="contact-save" className={buttonClass.primary} disabled={!form.email.includes("@") || saving}>
          {saving ? "Сохранение…" : "Сохранить"}
        </button>
      </div>
    </form>
  );
}

function ToolButton(props: { onClick: () => void; disabled?: boolean; title?: string; children: ReactNode; testId: string }) {
  return (
    <button type="button" data-testid={props.testId} title={props.title} disabled={props.disabled} onClick={props.onClick} className={`${buttonClass.plain} flex items-center gap-1.5`}>
      {props.children}
    </button>
  );
}

export function ContactsDialog({ onClose }: { onClose: () => void }) {
  const [contacts, setContacts] = useState<Contact[] | null>(null);
  const [filter, setFilter] = useState("");
  const [form, setForm] = useState<FormState | null>(null);
  const [collecting, setCollecting] = useState(false);

  const reload = useCallback(async () => {
    try {
      const list = await invoke<Contact[]>("contacts_list");
      setContacts(Array.isArray(list) ? list : []);
    } catch (e) {
      setContacts((c) => c ?? []);
      failure(e, "Не удалось загрузить контакты");
    }
  }, []);

  useEffect(() => {
    void reload();
  }, [reload]);

  const shown = useMemo(() => filterContacts(contacts ?? [], filter), [contacts, filter]);

  const write = (c: Contact) => {
    onClose();
    useMailStore.getState().openComposer({ to: c.email });
  };

  const remove = async (c: Contact) => {
    try {
      await invoke("contacts_delete", { id: c.id });
      setContacts((list) => (list ?? []).filter((x) => x.id !== c.id));
    } catch (e) {
      failure(e, "Не удалось удалить контакт");
    }
  };

  const collect = async () => {
    setCollecting(true);
    try {
      const r = await invoke<{ messages: number; contacts: number }>("contacts_collect");
      toast("success", `Просмотрено писем: ${r.messages}. Контактов в книге: ${r.contacts}`);
      await reload();
    } catch (e) {
      failure(e, "Не удалось собрать контакты");
    } finally {
      setCollecting(false);
    }
  };

  const importFile = async () => {
    try {
      const count = await invoke<number>("contacts_import_vcf");
      if (typeof count === "number" && count > 0) {
        toast("success", `Импортировано контактов: ${count}`);
        await reload();
      }
    } catch (e) {
      failure(e, "Не удалось импортировать");
    }
  };

  const exportFile = async () => {
    try {
      const path = await invoke<string | null>("contacts_export_vcf");
      if (path) toast("success", "Контакты сохранены");
    } catch (e) {
      failure(e, "Не удалось экспортировать");
    }
  };

  return (
    <Modal title="Контакты" onClose={onClose} testId="dialog-contacts" width="w-[800px]">
      <div className="flex h-[min(520px,calc(100vh-12rem))] flex-col gap-3">
        <div className="flex flex-wrap items-center gap-2">
          <div className="relative min-w-[200px] flex-1">
            <Search size={15} className="pointer-events-none absolute left-2.5 top-1/2 -translate-y-1/2 text-muted" />
            <input
              data-autofocus
              type="search"
              aria-label="Поиск по имени или адресу"
              placeholder="Поиск по имени или адресу"
              data-testid="contacts-filter"
              className={`${inputClass} h-8 pl-8`}
              value={filter}
              onChange={(e) => setFilter(e.target.value)}
            />
          </div>
          <ToolButton testId="contacts-add" onClick={() => setForm({ editing: null, email: "", name: "", note: "" })}>
            <Plus size={14} /> Добавить
          </ToolButton>
          <ToolButton testId="contacts-collect" title="Пересобрать контакты из скачанной почты" disabled={collecting} onClick={() => void collect()}>
            <RefreshCw size={14} className={collecting ? "animate-spin" : ""} />
            {collecting ? "Сбор…" : "Собрать"}
          </ToolButton>
          <ToolButton testId="contacts-import" title="Импорт из .vcf" onClick={() => void importFile()}>
            <Upload size={14} /> Импорт
          </ToolButton>
          <ToolButton testId="contacts-export" title="Экспорт в .vcf" onClick={() => void exportFile()}>
            <Download size={14} /> Экспорт
          </ToolButton>
        </div>

        {form && (
          <ContactForm
            form={form}
            onChange={setForm}
            onDone={(saved) => {
              setForm(null);
              if (saved) void reload();
            }}
          />
        )}

        <div className="min-h-0 flex-1 overflow-hidden rounded-lg border border-slate-200 dark:border-zinc-700">
          {contacts === null ? (
            <div className="p-6 text-center text-[13px] text-slate-500 dark:text-zinc-400">Загрузка…</div>
          ) : contacts.length === 0 ? (
            <div data-testid="contacts-empty" className="p-6 text-center text-[13px] text-slate-500 dark:text-zinc-400">
              Пока пусто. Контакты добавляются сами по мере переписки.
            </div>
          ) : shown.length === 0 ? (
            <div data-testid="contacts-empty" className="p-6 text-center text-[13px] text-slate-500 dark:text-zinc-400">
              Ничего не найдено
            </div>
          ) : (
            // An address book collected from mail holds thousands: only the rows in view are drawn.
            <Virtuoso
              data-testid="contact-list"
              className="h-full"
              data={shown}
              initialItemCount={Math.min(shown.length, 20)}
              increaseViewportBy={200}
              computeItemKey={(_, c) => c.id}
              itemContent={(_, c) => (
                <div data-testid="contact" className="group flex items-center gap-3 border-b border-slate-100 px-3 py-2 hover:bg-slate-50 focus-within:bg-slate-50 dark:border-zinc-700/70 dark:hover:bg-zinc-700/40 dark:focus-within:bg-zinc-700/40">
                  <span className="flex h-8 w-8 shrink-0 items-center justify-center rounded-full bg-sky-100 text-[12px] font-semibold text-sky-800 dark:bg-sky-500/20 dark:text-sky-200">
                    {contactInitials(c)}
                  </span>
                  <span className="flex min-w-0 flex-1 flex-col leading-tight">
                    <span className="truncate text-[13px] font-medium text-slate-900 dark:text-zinc-100">{c.name?.trim() ? c.name : c.email}</span>
                    {(c.name?.trim() || c.note) && (
                      <span className="truncate text-[12px] text-slate-500 dark:text-zinc-400">
                        {[c.name?.trim() ? c.email : null, c.note].filter(Boolean).join(" · ")}
                      </span>
                    )}
                  </span>
                  <span className="flex shrink-0 gap-0.5 opacity-0 transition-opacity group-focus-within:opacity-100 group-hover:opacity-100">
                    <RowButton label="Написать" onClick={() => write(c)}>
                      <SquarePen size={15} />
                    </RowButton>
                    <RowButton label="Изменить" onClick={() => setForm({ editing: c, email: c.email, name: c.name ?? "", note: c.note ?? "" })}>
                      <UserPen size={15} />
                    </RowButton>
                    <RowButton label="Удалить" danger onClick={() => void remove(c)}>
                      <Trash2 size={15} />
                    </RowButton>
                  </span>
                </div>
              )}
            />
          )}
        </div>
      </div>
    </Modal>
  );
}

function RowButton(props: { label: string; onClick: () => void; danger?: boolean; children: ReactNode }) {
  return (
    <button
      type="button"
      title={props.label}
      aria-label={props.label}
      onClick={props.onClick}
      className={`flex h-7 w-7 items-center justify-center rounded-md text-slate-500 dark:text-zinc-400 ${
        props.danger ? "hover:bg-red-50 hover:text-red-600 dark:hover:bg-red-500/10 dark:hover:text-red-400" : "hover:bg-slate-200 hover:text-slate-800 dark:hover:bg-zinc-600 dark:hover:text-zinc-100"
      }`}
    >
      {props.children}
    </button>
  );
}
