// The right-hand pane: the selected message with its header, body, remote-image bar, attachments and
// the actions on it.
import {
  Archive,
  ChevronDown,
  ChevronUp,
  Forward,
  ImageOff,
  LoaderCircle,
  MailOpen,
  Reply,
  ReplyAll,
  RotateCw,
  Star,
  Trash2,
  type LucideIcon,
} from "lucide-react";
import { useCallback, useEffect, useRef, useState } from "react";
import { invoke } from "../../host";
import { errorText } from "../../lib/errors";
import { parseFlags } from "../../lib/flags";
import { timeText } from "../../lib/listRows";
import { accountColor, senderInitials, senderName, splitAddresses } from "../../lib/people";
import { buildForward, buildReply, buildReplyAll, messageDateText, type OpenedBody } from "../../lib/replies";
import type { MessageSummary } from "../../lib/types";
import { takeBodyRequest, useMailStore } from "../../store/mailStore";
import { Attachments, type AttachmentInfo } from "./Attachments";
import { hasRemoteImages } from "./frameDocument";
import { MessageFrame } from "./MessageFrame";

const CONNECTION_LIMIT = ["too many", "connection limit", "login limit", "maximum number of connections", "слишком много", "ограничил число"];

export function isConnectionLimitError(text: string): boolean {
  const t = text.toLowerCase();
  return CONNECTION_LIMIT.some((w) => t.includes(w));
}

export const RETRY_MS = 3000;

// "Вам", "a, b", or "a, b и ещё 3".
export function recipientsText(to: string | null, cc: string | null): string {
  const all = [...splitAddresses(to), ...splitAddresses(cc)];
  if (all.length === 0) return "Вам";
  if (all.length <= 2) return all.join(", ");
  return `${all.slice(0, 2).join(", ")} и ещё ${all.length - 2}`;
}

type Images = "none" | "loading" | "loaded";

interface ReaderState {
  body: OpenedBody | null;
  attachments: AttachmentInfo[];
  loading: boolean;
  error: string | null;
  canRetry: boolean;
  images: Images;
  imagesHtml: string | null;
}

const FRESH: ReaderState = { body: null, attachments: [], loading: false, error: null, canRetry: false, images: "none", imagesHtml: null };

const st = () => useMailStore.getState();

// Labels show when the pane is wide enough: the replies' first, archive and delete only in a wide pane.
function ToolButton({ icon: Icon, label, onClick, testId, wide = false, primary = false }: { icon: LucideIcon; label: string; onClick: () => void; testId: string; wide?: boolean; primary?: boolean }) {
  return (
    <button
      type="button"
      title={label}
      aria-label={label}
      data-testid={testId}
      onClick={onClick}
      className={`flex h-8 shrink-0 items-center gap-1.5 whitespace-nowrap rounded-md text-[12.5px] font-medium text-slate-600 transition-colors hover:bg-slate-100 hover:text-slate-900 dark:text-zinc-300 dark:hover:bg-zinc-800 dark:hover:text-zinc-50 ${
        wide ? "px-2" : "w-8 justify-center"
      }`}
    >
      <Icon size={16} strokeWidth={1.75} />
      {wide && <span className={primary ? "hidden @[470px]:inline" : "hidden @[720px]:inline"}>{label}</span>}
    </button>
  );
}

function Placeholder() {
  return (
    <div data-testid="reader-loading" className="space-y-3 py-2" aria-label="Загрузка письма">
      {["w-11/12", "w-10/12", "w-9/12", "w-7/12"].map((w) => (
        <div key={w} className={`h-3 animate-pulse rounded bg-slate-200/80 dark:bg-zinc-800 ${w}`} />
      ))}
    </div>
  );
}

function Recipients({ m }: { m: MessageSummary }) {
  const [open, setOpen] = useState(false);
  const to = splitAddresses(m.toAddrs);
  const cc = splitAddresses(m.ccAddrs);
  const any = to.length + cc.length > 0;
  return (
    <div className="mt-0.5 text-[12px] text-slate-500 dark:text-zinc-400">
      <button
        type="button"
        data-testid="recipients"
        disabled={!any}
        onClick={() => setOpen((o) => !o)}
        className="inline-flex max-w-full items-center gap-0.5 rounded text-left hover:text-slate-800 disabled:hover:text-inherit dark:hover:text-zinc-200"
      >
        <span className="truncate">Кому: {recipientsText(m.toAddrs, m.ccAddrs)}</span>
        {any && (open ? <ChevronUp size={13} className="shrink-0" /> : <ChevronDown size={13} className="shrink-0" />)}
      </button>
      {open && (
        <div data-testid="recipients-detail" className="mt-1.5 grid grid-cols-[auto_1fr] gap-x-2 gap-y-0.5 rounded-md bg-slate-50 px-2.5 py-1.5 dark:bg-zinc-800/60">
          {to.length > 0 && (
            <>
              <span className="text-muted">Кому:</span>
              <span className="break-all text-slate-700 dark:text-zinc-200">{to.join(", ")}</span>
            </>
          )}
          {cc.length > 0 && (
            <>
              <span className="text-muted">Копия:</span>
              <span className="break-all text-slate-700 dark:text-zinc-200">{cc.join(", ")}</span>
            </>
          )}
        </div>
      )}
    </div>
  );
}

function useSelectedRow(): MessageSummary | undefined {
  return useMailStore((s) =>
    s.selectedMessageId === null
      ? undefined
      : (s.searchResults?.find((x) => x.id === s.selectedMessageId) ?? s.messages.find((x) => x.id === s.selectedMessageId)),
  );
}

export function Reader() {
  const m = useSelectedRow();
  const id = m?.id ?? null;
  return (
    <section data-testid="reader" aria-label="Письмо" className="relative flex min-w-0 flex-1 flex-col bg-surface">
      {m ? (
        <OpenMessage key={id} m={m} />
      ) : (
        <div className="flex flex-1 flex-col items-center justify-center gap-2 text-center">
          <MailOpen size={44} strokeWidth={1.25} className="text-slate-300 dark:text-zinc-700" />
          <div className="text-[14px] font-medium text-slate-600 dark:text-zinc-400">Письмо не выбрано</div>
          <div className="text-[12.5px] text-muted">Выберите письмо из списка</div>
        </div>
      )}
    </section>
  );
}

// Keyed by the message, so every selection starts from a fresh state.
function OpenMessage({ m }: { m: MessageSummary }) {
  const [s, setS] = useState<ReaderState>(FRESH);
  const [hover, setHover] = useState("");
  const loadToken = useRef(0);
  const alive = useRef(true);
  const id = m.id;
  const accounts = useMailStore((x) => x.accounts);
  // The reply goes out from the message's own account, so that is the address to leave out.
  const ownEmail = useMailStore((x) => x.accounts.find((a) => a.id === m.accountId)?.email ?? null);
  const starred = parseFlags(m.flags).includes("flagged");

  const stillShown = (token: number) => alive.current && loadToken.current === token && st().selectedMessageId === id;

  const loadImages = useCallback(async () => {
    setS((x) => ({ ...x, images: "loading" }));
    try {
      const html = await invoke<string>("messages_inline_remote_images", { messageId: id });
      if (!alive.current) return;
      setS((x) => ({ ...x, images: "loaded", imagesHtml: typeof html === "string" ? html : x.imagesHtml }));
    } catch (e) {
      if (!alive.current) return;
      setS((x) => ({ ...x, images: "none" }));
      st().pushToast("error", errorText(e) || "Не удалось загрузить изображения");
    }
  }, [id]);

  const load = useCallback(
    async (retry: boolean) => {
      const token = ++loadToken.current;
      setS((x) => ({ ...x, loading: true, error: null, canRetry: false }));
      try {
        const body = await takeBodyRequest(id);
        if (!stillShown(token)) return;
        setS((x) => ({ ...x, body }));
        st().setOpenedBody(body);
        const list = await invoke<AttachmentInfo[]>("messages_attachments_list", { messageId: id });
        if (!stillShown(token)) return;
        setS((x) => ({ ...x, attachments: Array.isArray(list) ? list : [] }));
        st().markSeenLocal(id);
        invoke("messages_set_flags", { ids: [id], flag: "seen", value: true }).catch(() => {});
        // Remote images come in at once for a trusted sender.
        if (body?.htmlSanitized && hasRemoteImages(body.htmlSanitized)) {
          invoke<boolean>("messages_sender_trusted", { messageId: id })
            .then((trusted) => {
              if (trusted === true && stillShown(token)) void loadImages();
            })
            .catch(() => {});
        }
      } catch (e) {
        if (!stillShown(token)) return;
        const text = errorText(e);
        if (!retry && isConnectionLimitError(text)) {
          setS((x) => ({ ...x, loading: false, error: "Сервер ограничил число подключений, повтор через 3 с…" }));
          setTimeout(() => {
            if (stillShown(token)) void load(true);
          }, RETRY_MS);
          return;
        }
        setS((x) => ({ ...x, error: text, canRetry: true }));
      }
      if (stillShown(token)) setS((x) => ({ ...x, loading: false }));
    },
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [id, loadImages],
  );

  useEffect(() => {
    alive.current = true;
    void load(false);
    return () => {
      alive.current = false;
      if (st().openedBody?.messageId === id) st().setOpenedBody(null);
    };
  }, [id, load]);

  const trustAndLoad = async () => {
    try {
      await invoke("messages_trust_sender", { messageId: id, trust: true });
    } catch (e) {
      st().pushToast("error", errorText(e) || "Не удалось запомнить отправителя");
      return;
    }
    await loadImages();
  };

  const toggleStar = async () => {
    st().setFlagLocal(id, "flagged", !starred);
    try {
      await invoke("messages_set_flags", { ids: [id], flag: "flagged", value: !starred });
    } catch {
      await st().resync();
    }
  };

  // The composer sends from the account that holds the message.
  const reply = () => st().openComposer({ ...buildReply(m, s.body), accountId: m.accountId });
  const replyAll = () => st().openComposer({ ...buildReplyAll(m, s.body, ownEmail), accountId: m.accountId });
  const forward = () => st().openComposer({ ...buildForward(m, s.body), accountId: m.accountId });
  const archive = () => void st().moveToRole(m, "archive");
  const remove = () => void st().requestDelete([id], [m]);

  const html = s.imagesHtml ?? s.body?.htmlSanitized ?? null;
  const showHtml = html !== null && html.trim() !== "";
  const remoteHidden = s.body?.htmlSanitized ? hasRemoteImages(s.body.htmlSanitized) && s.images !== "loaded" : false;
  const name = senderName(m);
  const color = accountColor(accounts, m.accountId);
  const onHover = useCallback((href: string) => setHover(href), []);

  return (
    <div data-testid="open-message" data-message-id={id} data-loaded={s.body ? "1" : undefined} className="flex min-h-0 flex-1 flex-col">
      <div className="@container flex h-12 shrink-0 items-center gap-0.5 overflow-hidden border-b border-slate-200 px-3 dark:border-zinc-800">
        <ToolButton icon={Archive} label="Архивировать" testId="reader-archive" onClick={archive} wide />
        <ToolButton icon={Trash2} label="Удалить" testId="reader-delete" onClick={remove} wide />
        <div className="mx-1.5 h-5 w-px bg-slate-200 dark:bg-zinc-800" />
        <ToolButton icon={Reply} label="Ответить" testId="reader-reply" onClick={reply} wide primary />
        <ToolButton icon={ReplyAll} label="Ответить всем" testId="reader-reply-all" onClick={replyAll} wide primary />
        <ToolButton icon={Forward} label="Переслать" testId="reader-forward" onClick={forward} wide primary />
      </div>
      <div data-testid="reader-scroll" className="min-h-0 flex-1 overflow-y-auto">
        <div className="@container mx-auto max-w-[920px] px-7 pb-6 pt-5 max-[900px]:px-5">
          <div className="flex items-start gap-3">
            <h2 data-testid="reader-subject" className="min-w-0 flex-1 text-[19px] font-semibold leading-snug tracking-tight text-slate-900 dark:text-zinc-50">
              {m.subject?.trim() || "(без темы)"}
            </h2>
            <button
              type="button"
              data-testid="reader-star"
              title={starred ? "Снять отметку" : "В избранное"}
              aria-label={starred ? "Снять отметку" : "В избранное"}
              aria-pressed={starred}
              onClick={() => void toggleStar()}
              className="mt-0.5 flex h-8 w-8 shrink-0 items-center justify-center rounded-md text-slate-400 transition-colors hover:bg-slate-100 hover:text-amber-500 dark:hover:bg-zinc-800"
            >
              <Star size={17} strokeWidth={1.75} className={starred ? "fill-amber-400 text-amber-500" : ""} />
            </button>
          </div>
          <div className="mt-3.5 flex items-start gap-3">
            <span
              aria-hidden
              className="flex h-10 w-10 shrink-0 items-center justify-center rounded-full text-[14px] font-semibold text-white"
              style={{ backgroundColor: color }}
            >
              {senderInitials(name) || "?"}
            </span>
            <div className="min-w-0 flex-1">
              <div className="flex min-w-0 items-baseline gap-2">
                <span data-testid="reader-from" title={m.fromAddr ?? undefined} className="min-w-0 truncate text-[13.5px] font-semibold text-slate-900 dark:text-zinc-50">
                  {name}
                </span>
                {m.fromAddr && m.fromAddr !== name && (
                  <span className="hidden min-w-0 shrink-[100] truncate text-[12.5px] text-slate-500 @[520px]:inline dark:text-zinc-400" title={m.fromAddr}>
                    &lt;{m.fromAddr}&gt;
                  </span>
                )}
                <span className="flex-1" />
                <span data-testid="reader-date" className="shrink-0 text-[12px] tabular-nums text-slate-500 dark:text-zinc-400" title={messageDateText(m.dateUtc)}>
                  {timeText(m.dateUtc)}
                </span>
              </div>
              <Recipients m={m} />
            </div>
            <button
              type="button"
              data-testid="reader-header-reply"
              title="Ответить"
              aria-label="Ответить"
              onClick={reply}
              className="flex h-8 w-8 shrink-0 items-center justify-center rounded-md text-slate-500 transition-colors hover:bg-slate-100 hover:text-slate-900 dark:text-zinc-400 dark:hover:bg-zinc-800 dark:hover:text-zinc-50"
            >
              <Reply size={16} strokeWidth={1.75} />
            </button>
          </div>

          {remoteHidden && !s.loading && (
            <div data-testid="images-bar" className="mt-4 flex flex-wrap items-center gap-x-2.5 gap-y-1 rounded-lg border border-amber-200/80 bg-amber-50 px-3 py-2 text-[12.5px] text-amber-900 dark:border-amber-500/25 dark:bg-amber-500/10 dark:text-amber-200">
              <ImageOff size={15} strokeWidth={1.75} className="shrink-0" />
              <span className="min-w-[10rem] flex-1">Изображения скрыты для вашей приватности</span>
              <span className="flex gap-1">
              <button
                type="button"
                data-testid="images-show"
                disabled={s.images === "loading"}
                onClick={() => void loadImages()}
                className="h-7 rounded-md px-2.5 font-medium hover:bg-amber-100 disabled:opacity-60 dark:hover:bg-amber-500/15"
              >
                {s.images === "loading" ? "Загрузка…" : "Показать"}
              </button>
              <button
                type="button"
                data-testid="images-always"
                title="Всегда показывать изображения от этого отправителя"
                disabled={s.images === "loading"}
                onClick={() => void trustAndLoad()}
                className="h-7 rounded-md px-2.5 font-medium hover:bg-amber-100 disabled:opacity-60 dark:hover:bg-amber-500/15"
              >
                Всегда
              </button>
              </span>
            </div>
          )}

          <div className="mt-5" data-testid="reader-body">
            {s.loading && !s.body ? (
              <Placeholder />
            ) : s.error === null || s.body ? (
              showHtml ? (
                <MessageFrame html={html} onHover={onHover} />
              ) : (
                <pre data-testid="reader-text" className="whitespace-pre-wrap break-words font-sans text-[14px] leading-[1.62] text-slate-800 dark:text-zinc-200">
                  {s.body?.textPlain || m.snippet || "(пустое письмо)"}
                </pre>
              )
            ) : null}
            {/* Also under a body whose attachment list failed: the message is not complete. */}
            {s.error !== null && (
              <div data-testid="reader-error" className={`${s.body ? "mt-4 " : ""}flex flex-col items-start gap-2 rounded-lg bg-slate-50 px-4 py-3 text-[13px] text-slate-700 dark:bg-zinc-800/60 dark:text-zinc-200`}>
                <span className="flex items-center gap-2">
                  {!s.canRetry && <LoaderCircle size={14} className="animate-spin text-slate-400" />}
                  {s.error}
                </span>
                {s.canRetry && (
                  <button
                    type="button"
                    data-testid="reader-retry"
                    onClick={() => void load(false)}
                    className="inline-flex h-7 items-center gap-1.5 rounded-md border border-slate-300 bg-white px-2.5 text-[12.5px] font-medium text-slate-700 hover:bg-slate-50 dark:border-zinc-600 dark:bg-zinc-700 dark:text-zinc-100 dark:hover:bg-zinc-600"
                  >
                    <RotateCw size={13} /> Повторить
                  </button>
                )}
              </div>
            )}
          </div>

          <Attachments key={id} items={s.attachments} />

          {(s.body || s.error) && (
            <div className="mt-6 flex flex-wrap gap-2 border-t border-slate-100 pt-4 dark:border-zinc-800">
              {(
                [
                  [Reply, "Ответить", reply, "bottom-reply"],
                  [ReplyAll, "Ответить всем", replyAll, "bottom-reply-all"],
                  [Forward, "Переслать", forward, "bottom-forward"],
                ] as const
              ).map(([Icon, label, f, testId]) => (
                <button
                  key={label}
                  type="button"
                  data-testid={testId}
                  onClick={f}
                  className="inline-flex h-8 items-center gap-1.5 rounded-lg border border-slate-200 px-3 text-[12.5px] font-medium text-slate-700 transition-colors hover:border-slate-300 hover:bg-slate-50 dark:border-zinc-700 dark:text-zinc-200 dark:hover:border-zinc-600 dark:hover:bg-zinc-800"
                >
                  <Icon size={14} strokeWidth={1.75} />
                  {label}
                </button>
              ))}
            </div>
          )}
        </div>
      </div>
      {hover !== "" && (
        <div
          data-testid="link-hover"
          title={hover}
          className="pointer-events-none absolute bottom-2 left-2 max-w-[60%] truncate rounded-md border border-slate-200 bg-white/95 px-2 py-1 text-[11.5px] text-slate-600 shadow-sm dark:border-zinc-700 dark:bg-zinc-800/95 dark:text-zinc-300"
        >
          {hover}
        </div>
      )}
    </div>
  );
}
