// The middle pane: the title, the count and the rows of the folder or view, with the empty states.
import { Inbox, Paperclip, Star } from "lucide-react";
import { decodeMailboxName } from "../../lib/mailbox";
import { accountColor } from "../../lib/people";
import type { MessageSummary, View } from "../../lib/types";
import { parseFlags, useMailStore } from "../../store/mailStore";
import { MESSAGE_DRAG_TYPE, dragging } from "../../store/ui";

const VIEW_TITLES: Record<View, string> = {
  unified: "Все входящие",
  unread: "Непрочитанные",
  attachments: "С вложениями",
  snoozed: "Отложенные",
};

const ROLE_TITLES: Record<string, string> = {
  inbox: "Входящие",
  sent: "Отправленные",
  drafts: "Черновики",
  trash: "Корзина",
  spam: "Спам",
  archive: "Архив",
  snoozed: "Отложенные",
};

function useTitle(): string {
  const activeView = useMailStore((s) => s.activeView);
  const folder = useMailStore((s) => s.folders.find((f) => f.id === s.activeFolderId));
  const activeFolderId = useMailStore((s) => s.activeFolderId);
  if (activeView) return VIEW_TITLES[activeView];
  if (activeFolderId === null) return "Все входящие";
  if (!folder) return "Письма";
  return (folder.role && ROLE_TITLES[folder.role]) || decodeMailboxName(folder.name);
}

const timeFormat = new Intl.DateTimeFormat("ru", { hour: "2-digit", minute: "2-digit" });
const dayFormat = new Intl.DateTimeFormat("ru", { day: "numeric", month: "short" });

function timeText(dateUtc: number | null): string {
  if (dateUtc === null) return "";
  const d = new Date(dateUtc * 1000);
  const today = new Date();
  if (d.toDateString() === today.toDateString()) return timeFormat.format(d);
  const yesterday = new Date(today.getFullYear(), today.getMonth(), today.getDate() - 1);
  if (d.toDateString() === yesterday.toDateString()) return "Вчера";
  return dayFormat.format(d);
}

function Row({ m, selected, color, comfortable }: { m: MessageSummary; selected: boolean; color: string; comfortable: boolean }) {
  const flags = parseFlags(m.flags);
  const unread = !flags.includes("seen");
  const name = m.fromName?.trim() || m.fromAddr || "Без отправителя";
  return (
    <div
      role="option"
      aria-selected={selected}
      tabIndex={-1}
      data-testid="message-row"
      data-message-id={m.id}
      draggable
      onDragStart={(e) => {
        e.dataTransfer.setData(MESSAGE_DRAG_TYPE, String(m.id));
        e.dataTransfer.effectAllowed = "move";
        dragging.messageId = m.id;
        dragging.accountId = m.accountId;
      }}
      onDragEnd={() => {
        dragging.messageId = null;
        dragging.accountId = null;
      }}
      onClick={() => useMailStore.getState().selectMessage(m.id)}
      className={`relative cursor-default border-b border-slate-100 py-2.5 pl-4 pr-3 dark:border-zinc-800/70 ${
        selected ? "bg-sky-50 dark:bg-sky-500/10" : "hover:bg-slate-50 dark:hover:bg-zinc-800/50"
      }`}
    >
      <span className="absolute inset-y-0 left-0 w-1" style={{ backgroundColor: color }} />
      {selected && <span className="absolute inset-y-0 left-1 w-0.5 bg-sky-500" />}
      <div className="flex items-baseline gap-2">
        {unread && <span className="h-2 w-2 shrink-0 translate-y-[-1px] rounded-full bg-sky-500" aria-label="Не прочитано" />}
        <span className={`min-w-0 flex-1 truncate text-[13px] ${unread ? "font-semibold text-slate-900 dark:text-zinc-50" : "text-slate-700 dark:text-zinc-300"}`}>
          {name}
        </span>
        <span className={`shrink-0 text-[11.5px] tabular-nums ${unread ? "font-semibold text-sky-700 dark:text-sky-400" : "text-slate-500 dark:text-zinc-500"}`}>
          {timeText(m.dateUtc)}
        </span>
      </div>
      <div className="mt-0.5 flex items-center gap-1.5">
        <span className={`min-w-0 flex-1 truncate text-[12.5px] ${unread ? "text-slate-800 dark:text-zinc-200" : "text-slate-600 dark:text-zinc-400"}`}>
          {m.subject?.trim() || "(без темы)"}
        </span>
        {m.hasAttachments && <Paperclip size={13} className="shrink-0 text-slate-400" />}
        {flags.includes("flagged") && <Star size={13} className="shrink-0 fill-amber-400 text-amber-500" />}
      </div>
      {comfortable && m.snippet && (
        <div className="mt-0.5 truncate text-[12px] text-slate-500 dark:text-zinc-500">{m.snippet}</div>
      )}
    </div>
  );
}

function Empty() {
  const loading = useMailStore((s) => s.loading || s.syncing);
  const noAccounts = useMailStore((s) => s.accounts.length === 0);
  let title = "Писем нет";
  let hint: string | null = null;
  if (loading) title = "Загрузка писем…";
  else if (noAccounts) {
    title = "Нет аккаунтов";
    hint = "Добавьте почтовый ящик в боковой панели";
  }
  return (
    <div data-testid="list-empty" className="flex flex-1 flex-col items-center justify-center gap-2 px-6 text-center">
      <Inbox size={36} strokeWidth={1.5} className="text-slate-300 dark:text-zinc-700" />
      <div className="text-[13.5px] font-medium text-slate-600 dark:text-zinc-400">{title}</div>
      {hint && <div className="text-[12.5px] text-slate-500 dark:text-zinc-500">{hint}</div>}
    </div>
  );
}

export function MessageList() {
  const title = useTitle();
  const messages = useMailStore((s) => s.messages);
  const accounts = useMailStore((s) => s.accounts);
  const selected = useMailStore((s) => s.selectedMessageId);
  const comfortable = useMailStore((s) => s.settings.messageListDensity === "comfortable");
  const unread = messages.filter((m) => !parseFlags(m.flags).includes("seen")).length;
  return (
    <section
      data-testid="message-list"
      aria-label="Письма"
      className="flex w-[360px] shrink-0 flex-col border-r border-slate-200 bg-white max-[960px]:w-[300px] dark:border-zinc-800 dark:bg-zinc-900/60"
    >
      <div className="flex h-14 shrink-0 items-center gap-3 border-b border-slate-200 px-4 dark:border-zinc-800">
        <h2 data-testid="list-title" className="min-w-0 flex-1 truncate text-[15px] font-semibold text-slate-900 dark:text-zinc-50">
          {title}
        </h2>
        <span data-testid="list-count" className="shrink-0 text-[12px] text-slate-500 dark:text-zinc-500">
          {unread} непрочитанных
        </span>
      </div>
      {messages.length === 0 ? (
        <Empty />
      ) : (
        <div role="listbox" aria-label={title} className="min-h-0 flex-1 overflow-y-auto">
          {messages.map((m) => (
            <Row key={m.id} m={m} selected={m.id === selected} color={accountColor(accounts, m.accountId)} comfortable={comfortable} />
          ))}
        </div>
      )}
    </section>
  );
}
