// The window in which a message is written, sent, scheduled or saved as a draft.
import { CalendarClock, FileDown, LoaderCircle, Paperclip, PenLine, Send, X } from "lucide-react";
import { Selection } from "@tiptap/pm/state";
import { useEffect, useRef, useState, type ChangeEvent, type KeyboardEvent } from "react";
import { invoke } from "../../host";
import { errorText } from "../../lib/errors";
import { sizeText } from "../../lib/attachments";
import { useMailStore, type Composer as Request } from "../../store/mailStore";
import { EditorArea, Toolbar, useMailEditor } from "./Editor";
import { RecipientField } from "./RecipientField";
import { blocksOutsideQuotes, docToText, writtenText } from "./plainText";
import {
  accountUsed,
  attachmentFromDataUrl,
  buildDraftIn,
  collectWarnings,
  openingFor,
  parseSendAt,
  readKeptCopy,
  readSignature,
  removeKeptCopy,
  warningsText,
  writeKeptCopy,
  writeSignature,
  type AttachmentItem,
} from "./draft";
import { LAYER } from "../../lib/layers";

export const KEEP_COPY_EVERY_MS = 5000;
export const INFO_NOTE_MS = 3000;

function readFile(file: File): Promise<AttachmentItem> {
  return new Promise((resolve, reject) => {
    const r = new FileReader();
    r.onload = () => resolve(attachmentFromDataUrl(file.name, file.type, file.size, String(r.result)));
    r.onerror = () => reject(r.error);
    r.readAsDataURL(file);
  });
}

const fieldRow = "flex items-center gap-3 border-b border-slate-200 px-4 dark:border-zinc-700";
const fieldLabel = "w-12 shrink-0 text-[12.5px] text-slate-500 dark:text-zinc-400";
const barButton =
  "flex h-8 items-center gap-1.5 rounded-md px-2.5 text-[12.5px] font-medium text-slate-600 transition-colors hover:bg-slate-100 hover:text-slate-900 disabled:opacity-40 dark:text-zinc-300 dark:hover:bg-zinc-700 dark:hover:text-zinc-50";

function ComposerWindow({ request }: { request: Request }) {
  const accounts = useMailStore((s) => s.accounts);
  const closeComposer = useMailStore((s) => s.closeComposer);
  // Chosen when the composer opens: clicking another account meanwhile changes neither the sender nor
  // the signature already written.
  const [accountId] = useState(() => {
    const st = useMailStore.getState();
    return accountUsed(st.accounts, st.activeAccountId, request.accountId)?.id ?? null;
  });
  const account = accounts.find((a) => a.id === accountId) ?? null;

  // Read once, when the request arrives.
  const [opening] = useState(() => openingFor(request, readSignature(account?.id), readKeptCopy()));
  const editor = useMailEditor(opening.html);
  // The blocks the composer put there itself, which the attachment check does not read.
  const [given] = useState(() => new Set(opening.ownBody ? [] : blocksOutsideQuotes(editor.getJSON())));
  const [to, setTo] = useState(opening.to);
  const [cc, setCc] = useState(opening.cc);
  const [subject, setSubject] = useState(opening.subject);
  const [sendAt, setSendAt] = useState("");
  const [pickingTime, setPickingTime] = useState(false);
  const [attachments, setAttachments] = useState<AttachmentItem[]>(() => request.attachments ?? []);
  const [warnings, setWarnings] = useState<string[]>([]);
  const [error, setError] = useState("");
  const [info, setInfo] = useState("");
  const [sending, setSending] = useState(false);
  const [signatureOpen, setSignatureOpen] = useState(false);
  const [signature, setSignature] = useState(() => readSignature(account?.id));
  const toRef = useRef<HTMLInputElement>(null);
  const subjectRef = useRef<HTMLInputElement>(null);
  const fileRef = useRef<HTMLInputElement>(null);
  const fields = useRef({ to, cc, subject });
  fields.current = { to, cc, subject };
  const done = useRef(false);

  useEffect(() => {
    // At once, not on the next frame: a closing dialog gives focus back only when nobody took it.
    const focusText = (at: "start" | "end") => {
      const { state, view } = editor;
      view.dispatch(state.tr.setSelection(at === "start" ? Selection.atStart(state.doc) : Selection.atEnd(state.doc)).scrollIntoView());
      view.focus();
    };
    if (opening.cursorAtStart) focusText("start");
    else if (opening.to === "") toRef.current?.focus();
    else if (opening.subject === "") subjectRef.current?.focus();
    else focusText("end");
  }, [editor, opening]);

  // The local copy of a new message or a forward, unless another message's copy is kept.
  useEffect(() => {
    if (!opening.keepsCopy) return;
    const t = setInterval(() => {
      if (!done.current) writeKeptCopy({ ...fields.current, body: editor.getHTML() });
    }, KEEP_COPY_EVERY_MS);
    return () => clearInterval(t);
  }, [editor, opening]);

  useEffect(() => {
    if (!info) return;
    const t = setTimeout(() => setInfo(""), INFO_NOTE_MS);
    return () => clearTimeout(t);
  }, [info]);

  const draft = () =>
    buildDraftIn({
      account: account!,
      to,
      cc,
      subject,
      bodyText: docToText(editor.getJSON()),
      bodyHtml: editor.getHTML(),
      request,
      attachments,
    });

  const send = async (checked: boolean) => {
    if (sending) return;
    if (!account) return setError("Нет активного аккаунта");
    const d = draft();
    if (d.to.length === 0) return setError("Укажите получателя");
    if (checked) {
      const found = collectWarnings(subject, writtenText(editor.getJSON(), given), attachments);
      setWarnings(found);
      if (found.length > 0) return;
    }
    setWarnings([]);
    const at = parseSendAt(sendAt);
    const undoSeconds = useMailStore.getState().settings.undoSendSecs;
    setSending(true);
    setError("");
    try {
      const outboxId = await invoke<number>("compose_send", { draft: d, undoSeconds, sendAt: at });
      done.current = true;
      if (opening.keepsCopy) removeKeptCopy();
      closeComposer();
      if (at === null) useMailStore.getState().setUndo({ outboxId, seconds: undoSeconds });
    } catch (e) {
      setError(errorText(e) || "Не удалось отправить");
    } finally {
      setSending(false);
    }
  };

  const saveDraft = async () => {
    if (!account) return setError("Нет активного аккаунта");
    setError("");
    try {
      await invoke("compose_save_draft", { draft: draft() });
      setInfo("Черновик сохранён на сервере");
    } catch (e) {
      setError(errorText(e) || "Не удалось сохранить черновик");
    }
  };

  const attach = async (e: ChangeEvent<HTMLInputElement>) => {
    const files = Array.from(e.target.files ?? []);
    // Reset, so the same file can be chosen again.
    e.target.value = "";
    try {
      const read = await Promise.all(files.map(readFile));
      setAttachments((a) => [...a, ...read]);
    } catch (err) {
      setError(errorText(err) || "Не удалось прочитать файл");
    }
  };

  const onKeyDown = (e: KeyboardEvent) => {
    if (e.key === "Enter" && (e.ctrlKey || e.metaKey)) {
      e.preventDefault();
      void send(true);
    }
  };

  const scheduled = parseSendAt(sendAt) !== null;
  const timeBlank = sendAt === "" && !pickingTime;
  const title = request.inReplyTo ? "Ответ" : "Новое письмо";

  return (
    <section
      role="region"
      aria-label={title}
      data-testid="composer"
      onKeyDown={onKeyDown}
      className={`fixed bottom-0 right-16 ${LAYER.composer} flex h-[600px] max-h-[calc(100vh-3rem)] w-[660px] max-w-[calc(100vw-5rem)] flex-col overflow-hidden rounded-t-xl border border-slate-300 bg-white shadow-[0_10px_40px_-5px_rgb(15_23_42/0.35)] dark:border-zinc-700 dark:bg-zinc-800`}
    >
      <header className="flex h-10 shrink-0 items-center gap-2 bg-slate-800 pl-4 pr-2 text-white dark:bg-zinc-950">
        <h2 data-testid="composer-title" className="flex-1 truncate text-[13px] font-semibold">
          {subject.trim() ? `${title}: ${subject.trim()}` : title}
        </h2>
        <button type="button" aria-label="Закрыть" title="Закрыть" onClick={closeComposer} className="flex h-7 w-7 items-center justify-center rounded-md hover:bg-white/15">
          <X size={16} />
        </button>
      </header>

      <div className={`${fieldRow} h-9`}>
        <span className={fieldLabel}>От</span>
        <span data-testid="composer-from" className="truncate text-[13px] text-slate-700 dark:text-zinc-200">
          {account ? (
            <>
              {account.displayName?.trim() && <span className="font-medium">{account.displayName.trim()} </span>}
              <span className={account.displayName?.trim() ? "text-slate-500 dark:text-zinc-400" : ""}>
                {account.displayName?.trim() ? `<${account.email}>` : account.email}
              </span>
            </>
          ) : (
            "—"
          )}
        </span>
      </div>
      <div className={fieldRow}>
        <span className={fieldLabel}>Кому</span>
        <RecipientField label="Кому" testId="composer-to" inputRef={toRef} value={to} onChange={setTo} placeholder="Кому (через запятую)" />
      </div>
      <div className={fieldRow}>
        <span className={fieldLabel}>Копия</span>
        <RecipientField label="Копия" testId="composer-cc" value={cc} onChange={setCc} placeholder="Копия" />
      </div>
      <div className={fieldRow}>
        <span className={fieldLabel}>Тема</span>
        <input
          ref={subjectRef}
          data-testid="composer-subject"
          aria-label="Тема"
          value={subject}
          onChange={(e) => setSubject(e.target.value)}
          placeholder="Тема"
          className="h-9 min-w-0 flex-1 bg-transparent text-[13.5px] text-slate-900 outline-none placeholder:text-muted dark:text-zinc-100"
        />
      </div>

      <Toolbar editor={editor} />
      <EditorArea editor={editor} />

      {attachments.length > 0 && (
        <ul aria-label="Вложения" data-testid="attachments" className="flex max-h-24 flex-wrap gap-1.5 overflow-y-auto border-t border-slate-200 px-4 py-2 dark:border-zinc-700">
          {attachments.map((a, i) => (
            <li
              key={`${i}-${a.filename}`}
              data-testid="attachment-chip"
              className="flex h-7 max-w-[260px] items-center gap-1.5 rounded-md border border-slate-200 bg-slate-50 pl-2 pr-1 text-[12.5px] dark:border-zinc-600 dark:bg-zinc-700/60"
            >
              <Paperclip size={13} className="shrink-0 text-slate-400" />
              <span className="truncate text-slate-800 dark:text-zinc-100" title={a.filename}>
                {a.filename}
              </span>
              <span className="shrink-0 tabular-nums text-slate-500 dark:text-zinc-400">{sizeText(a.size)}</span>
              <button
                type="button"
                title="Убрать"
                aria-label={`Убрать ${a.filename}`}
                onClick={() => setAttachments((list) => list.filter((_, j) => j !== i))}
                className="flex h-5 w-5 shrink-0 items-center justify-center rounded text-slate-400 hover:bg-slate-200 hover:text-slate-700 dark:hover:bg-zinc-600 dark:hover:text-zinc-100"
              >
                <X size={13} />
              </button>
            </li>
          ))}
        </ul>
      )}

      {warnings.length > 0 && (
        <div role="alert" data-testid="composer-warnings" className="flex items-center gap-3 border-t border-amber-200 bg-amber-50 px-4 py-2 text-[12.5px] text-amber-900 dark:border-amber-500/30 dark:bg-amber-500/10 dark:text-amber-200">
          <span className="flex-1">{warningsText(warnings)}</span>
          <button
            type="button"
            onClick={() => void send(false)}
            className="h-7 shrink-0 rounded-md border border-amber-300 bg-white px-2.5 font-medium text-amber-900 hover:bg-amber-100 dark:border-amber-500/40 dark:bg-transparent dark:text-amber-100 dark:hover:bg-amber-500/20"
          >
            Отправить всё равно
          </button>
        </div>
      )}

      {signatureOpen && (
        <div className="border-t border-slate-200 px-4 py-2 dark:border-zinc-700">
          <textarea
            data-testid="signature-editor"
            aria-label="Подпись"
            autoFocus
            rows={3}
            value={signature}
            disabled={!account}
            onChange={(e) => {
              setSignature(e.target.value);
              if (account) writeSignature(account.id, e.target.value);
            }}
            placeholder="Подпись — сохраняется для аккаунта и добавляется в конец новых писем"
            className="w-full resize-none rounded-md border border-slate-300 bg-white px-2.5 py-1.5 text-[13px] text-slate-900 outline-none placeholder:text-muted focus:border-sky-500 focus:ring-2 focus:ring-sky-500/20 dark:border-zinc-600 dark:bg-zinc-900 dark:text-zinc-100"
          />
        </div>
      )}

      <footer className="flex shrink-0 flex-wrap items-center gap-1.5 border-t border-slate-200 px-3 py-2 dark:border-zinc-700">
        <button
          type="button"
          data-testid="composer-send"
          disabled={sending}
          onClick={() => void send(true)}
          title="Ctrl+Enter"
          className="flex h-8 items-center gap-1.5 rounded-md bg-sky-600 px-3.5 text-[13px] font-semibold text-white shadow-sm transition-colors hover:bg-sky-700 disabled:opacity-60"
        >
          {sending ? <LoaderCircle size={15} className="animate-spin" /> : scheduled ? <CalendarClock size={15} /> : <Send size={15} />}
          {sending ? "Отправка…" : scheduled ? "Запланировать" : "Отправить"}
        </button>
        <button type="button" className={barButton} title="Прикрепить файл" aria-label="Прикрепить файл" data-testid="composer-attach" onClick={() => fileRef.current?.click()}>
          <Paperclip size={15} />
        </button>
        <input ref={fileRef} type="file" multiple hidden data-testid="composer-file" onChange={(e) => void attach(e)} />
        <label className="flex h-8 items-center gap-1.5 rounded-md px-1.5 text-slate-500 dark:text-zinc-400" title="Отложенная отправка">
          <CalendarClock size={15} className="shrink-0" />
          <span className="relative flex">
            <input
              type="datetime-local"
              step={60}
              aria-label="Отложенная отправка"
              data-testid="composer-send-at"
              value={sendAt}
              onChange={(e) => setSendAt(e.target.value)}
              onFocus={() => setPickingTime(true)}
              onBlur={() => setPickingTime(false)}
              className={`h-7 appearance-none rounded-md border border-slate-300 bg-white px-1.5 text-[12.5px] text-slate-700 outline-none focus:border-sky-500 dark:border-zinc-600 dark:bg-zinc-900 dark:text-zinc-200 dark:[color-scheme:dark] ${
                timeBlank ? "text-transparent dark:text-transparent [&::-webkit-datetime-edit]:opacity-0" : ""
              }`}
            />
            {/* An empty field would show a date of the engine's choosing (WebKitGTK writes today's), as if
                a time were set; until one is picked it says so. */}
            {timeBlank && (
              <span data-testid="composer-send-at-blank" className="pointer-events-none absolute inset-y-0 left-2 flex items-center text-[12.5px] text-muted">
                Не запланировано
              </span>
            )}
          </span>
        </label>
        <button type="button" className={barButton} title="Сохранить черновик на сервере" data-testid="composer-save-draft" onClick={() => void saveDraft()}>
          <FileDown size={15} />
          Черновик
        </button>
        <button
          type="button"
          className={`${barButton} ${signatureOpen ? "bg-slate-100 text-slate-900 dark:bg-zinc-700 dark:text-zinc-50" : ""}`}
          title="Подпись аккаунта"
          aria-pressed={signatureOpen}
          data-testid="composer-signature"
          onClick={() => setSignatureOpen((o) => !o)}
        >
          <PenLine size={15} />
          Подпись
        </button>
        <span className="min-w-0 flex-1" />
        {info && (
          <span role="status" data-testid="composer-info" className="truncate text-[12.5px] font-medium text-emerald-600 dark:text-emerald-400">
            {info}
          </span>
        )}
        {error && (
          <span role="alert" data-testid="composer-error" className="truncate text-[12.5px] font-medium text-red-600 dark:text-red-400" title={error}>
            {error}
          </span>
        )}
      </footer>
    </section>
  );
}

// Every new request opens a fresh composer.
const serials = new WeakMap<Request, number>();
let nextSerial = 0;
const serialOf = (r: Request) => {
  let n = serials.get(r);
  if (n === undefined) serials.set(r, (n = ++nextSerial));
  return n;
};

export function Composer() {
  const request = useMailStore((s) => s.composer);
  if (!request) return null;
  return <ComposerWindow key={serialOf(request)} request={request} />;
}
