// The bars that outlive the composer: the undo window of the message just sent and the send result.
import { CircleAlert, CircleCheck, Clock, Send } from "lucide-react";
import { useEffect, useState } from "react";
import { invoke } from "../../host";
import { errorText } from "../../lib/errors";
import { useMailStore, type SendStatus, type UndoSend } from "../../store/mailStore";
import { requestFromDraft } from "./draft";
import { LAYER } from "../../lib/layers";

export const SENT_BAR_MS = 4000;
export const FAILED_BAR_MS = 8000;

// "09:05": the local time of a Unix-seconds moment, 24-hour.
export function clockText(unixSeconds: number): string {
  const d = new Date(unixSeconds * 1000);
  return `${String(d.getHours()).padStart(2, "0")}:${String(d.getMinutes()).padStart(2, "0")}`;
}

export function sendResultText(status: SendStatus): string {
  if (status.status === "sent") return "Письмо отправлено";
  const error = status.error || "неизвестная ошибка";
  if (status.status === "queued") return `Не отправлено: ${error}. Следующая попытка в ${clockText(status.retryAt ?? 0)}`;
  return `Не удалось отправить: ${error}`;
}

const BAR_COLOURS: Record<string, string> = {
  sent: "border-emerald-200 bg-emerald-50 text-emerald-800 dark:border-emerald-500/30 dark:bg-emerald-950 dark:text-emerald-200",
  queued: "border-warn-border bg-warn-surface text-warn-text",
  failed: "border-red-200 bg-red-50 text-red-700 dark:border-red-500/30 dark:bg-red-950 dark:text-red-200",
};

function UndoBar({ undo }: { undo: UndoSend }) {
  const setUndo = useMailStore((s) => s.setUndo);
  const [left, setLeft] = useState(undo.seconds);

  useEffect(() => {
    if (undo.seconds <= 0) {
      setUndo(null);
      return;
    }
    let n = undo.seconds;
    const t = setInterval(() => {
      n -= 1;
      setLeft(n);
      if (n <= 0) {
        clearInterval(t);
        // Only this bar: a newer send has a bar of its own.
        if (useMailStore.getState().undoSend === undo) setUndo(null);
      }
    }, 1000);
    return () => clearInterval(t);
  }, [undo, setUndo]);

  const cancel = () => {
    setUndo(null);
    invoke<boolean>("compose_cancel", { outboxId: undo.outboxId })
      .then((cancelled) => {
        if (cancelled === false) useMailStore.getState().pushToast("error", "Не удалось отменить: письмо уже отправляется");
      })
      .catch(() => {});
  };

  if (undo.seconds <= 0) return null;
  return (
    <div role="status" data-testid="undo-bar" className="pointer-events-auto flex items-center gap-4 rounded-lg bg-slate-800 py-2 pl-4 pr-2 text-[13px] text-white shadow-xl dark:bg-zinc-700">
      <Send size={15} className="text-sky-300" />
      <span>Письмо отправляется…</span>
      <button
        type="button"
        data-testid="undo-send"
        onClick={cancel}
        className="h-7 rounded-md px-2.5 font-semibold tabular-nums text-sky-300 hover:bg-white/10 hover:text-sky-200"
      >
        {`Отменить (${left})`}
      </button>
    </div>
  );
}

// The failed message back in the composer, from the copy the outbox kept, to mend and send again.
async function reopen(outboxId: number) {
  const st = useMailStore.getState();
  try {
    const draft = await invoke<Parameters<typeof requestFromDraft>[0]>("compose_reopen", { outboxId });
    st.setSendStatus(null);
    st.openComposer(requestFromDraft(draft));
  } catch (e) {
    st.pushToast("error", errorText(e) || "Не удалось открыть письмо");
  }
}

function SendResultBar({ status }: { status: SendStatus }) {
  const setSendStatus = useMailStore((s) => s.setSendStatus);
  const sent = status.status === "sent";
  const queued = status.status === "queued";
  useEffect(() => {
    // A message waiting for its next try stays on screen until its next result.
    if (queued) return;
    const t = setTimeout(() => {
      if (useMailStore.getState().sendStatus === status) setSendStatus(null);
    }, sent ? SENT_BAR_MS : FAILED_BAR_MS);
    return () => clearTimeout(t);
  }, [status, sent, queued, setSendStatus]);
  const Icon = sent ? CircleCheck : queued ? Clock : CircleAlert;
  return (
    <div
      role={sent || queued ? "status" : "alert"}
      data-testid="send-result"
      data-status={status.status}
      className={`pointer-events-auto flex max-w-xl items-center gap-2.5 rounded-lg border px-4 py-2 text-[13px] font-medium shadow-xl ${
        BAR_COLOURS[status.status] ?? BAR_COLOURS.failed
      }`}
    >
      <Icon size={16} className="shrink-0" />
      <span>{sendResultText(status)}</span>
      {status.status === "failed" && typeof status.id === "number" && (
        <button
          type="button"
          data-testid="send-reopen"
          onClick={() => void reopen(status.id!)}
          className="shrink-0 rounded-md px-2 py-1 font-semibold text-red-800 hover:bg-red-100 dark:text-red-100 dark:hover:bg-red-900"
        >
          Открыть снова
        </button>
      )}
    </div>
  );
}

export function SendBars() {
  const undo = useMailStore((s) => s.undoSend);
  const status = useMailStore((s) => s.sendStatus);
  if (!undo && !status) return null;
  return (
    <div className={`pointer-events-none fixed inset-x-0 bottom-16 ${LAYER.bars} flex flex-col items-center gap-2 px-4`}>
      {undo && <UndoBar key={undo.outboxId} undo={undo} />}
      {status && <SendResultBar status={status} />}
    </div>
  );
}
