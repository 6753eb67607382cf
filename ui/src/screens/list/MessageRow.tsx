// One line of the list: a conversation's newest message, or one of its other messages when expanded.
import { Archive, CornerUpLeft, Mail, MailOpen, Paperclip, Star, Trash2, type LucideIcon } from "lucide-react";
import { memo, useState, type MouseEvent } from "react";
import { highlightPieces, readAction, type ListLine } from "../../lib/listRows";
import { senderInitials } from "../../lib/people";
import { useMailStore } from "../../store/mailStore";
import { MESSAGE_DRAG_TYPE, dragging } from "../../store/ui";
import { deleteRow, setRowFlag, setRowsFlag } from "./rowActions";

function Marked({ text, words }: { text: string; words: readonly string[] }) {
  if (words.length === 0) return <>{text}</>;
  return (
    <>
      {highlightPieces(text, words).map((p, i) =>
        p.hit ? (
          <mark key={i} className="rounded-[3px] bg-amber-200/80 px-px text-inherit dark:bg-amber-400/30">
            {p.text}
          </mark>
        ) : (
          <span key={i}>{p.text}</span>
        ),
      )}
    </>
  );
}

function HoverButton({ icon: Icon, label, onClick, testId }: { icon: LucideIcon; label: string; onClick: () => void; testId: string }) {
  return (
    <button
      type="button"
      title={label}
      aria-label={label}
      data-testid={testId}
      onClick={(e) => {
        e.stopPropagation();
        onClick();
      }}
      className="flex h-7 w-7 items-center justify-center rounded-md text-slate-500 transition-colors hover:bg-slate-200/80 hover:text-slate-800 dark:text-zinc-400 dark:hover:bg-zinc-700 dark:hover:text-zinc-100"
    >
      <Icon size={15} strokeWidth={1.75} />
    </button>
  );
}

interface Props {
  line: ListLine;
  selected: boolean;
  // The row menu is open for this row: it stays marked while the pointer is on the menu.
  menuOpen: boolean;
  expanded: boolean;
  comfortable: boolean;
  words: readonly string[];
  onToggleThread: (key: string) => void;
  onMenu: (e: MouseEvent, line: ListLine) => void;
}

export const MessageRow = memo(function MessageRow({ line, selected, menuOpen, expanded, comfortable, words, onToggleThread, onMenu }: Props) {
  const { row, thread, member } = line;
  // A conversation's line shows what holds for any of its messages.
  const unread = member ? row.unread : thread.unread;
  const starred = member ? row.starred : thread.starred;
  const attachment = member ? row.hasAttachment : thread.hasAttachment;
  const m = row.source;
  // The hover buttons exist only under the pointer: a long list scrolls without them.
  const [hot, setHot] = useState(false);
  return (
    <div
      onMouseEnter={() => setHot(true)}
      onMouseLeave={() => setHot(false)}
      role="option"
      aria-selected={selected}
      tabIndex={-1}
      data-testid="message-row"
      data-message-id={row.id}
      data-unread={unread || undefined}
      data-menu-open={menuOpen || undefined}
      draggable
      onDragStart={(e) => {
        e.dataTransfer.setData(MESSAGE_DRAG_TYPE, String(row.id));
        e.dataTransfer.effectAllowed = "move";
        dragging.messageId = row.id;
        dragging.accountId = m.accountId;
      }}
      onDragEnd={() => {
        dragging.messageId = null;
        dragging.accountId = null;
      }}
      onClick={() => useMailStore.getState().selectMessage(row.id)}
      onContextMenu={(e) => onMenu(e, line)}
      className={`group relative flex cursor-default select-none gap-3 border-b border-slate-100 pr-3 dark:border-zinc-800/80 ${
        comfortable ? "py-2.5" : "py-1.5"
      } ${member ? "pl-12" : "pl-4"} ${selected ? "bg-row-selected" : menuOpen ? "bg-row-hover" : "hover:bg-row-hover"} ${
        menuOpen ? "shadow-[inset_0_0_0_1px_var(--astel-row-mark)]" : ""
      }`}
    >
      <span className="absolute inset-y-0 left-0 w-[3px]" style={{ backgroundColor: row.color }} />
      {selected && <span data-testid="selected-bar" className="absolute inset-y-0 left-[3px] w-[3px] bg-row-mark" />}
      <span className="relative mt-0.5 shrink-0">
        <span
          aria-hidden
          className={`flex items-center justify-center rounded-full font-semibold text-white ${
            comfortable ? "h-8 w-8 text-[12px]" : "h-6 w-6 text-[10px]"
          } ${unread ? "" : "opacity-85"}`}
          style={{ backgroundColor: row.color }}
        >
          {senderInitials(row.name) || "?"}
        </span>
        {unread && (
          <span
            data-testid="unread-dot"
            aria-label="Не прочитано"
            className="absolute -left-1 -top-0.5 h-2.5 w-2.5 rounded-full border-2 border-white bg-sky-500 dark:border-zinc-900"
          />
        )}
      </span>
      {/* Under the pointer the buttons take the time's place, and every line ends before them. */}
      <div className={`min-w-0 flex-1 ${hot ? (comfortable ? "pr-[126px]" : "pr-[114px]") : ""}`}>
        <div className="flex items-center gap-1.5">
          <span
            data-testid="row-name"
            className={`min-w-0 flex-1 truncate text-[13px] ${
              unread ? "font-semibold text-slate-900 dark:text-zinc-50" : "text-slate-700 dark:text-zinc-300"
            }`}
          >
            <Marked text={row.name} words={words} />
          </span>
          {row.replied && <CornerUpLeft size={12} aria-label="Отвечено" className="shrink-0 text-muted" />}
          {!member && thread.count > 1 && (
            <button
              type="button"
              data-testid="thread-toggle"
              title={expanded ? "Свернуть цепочку" : "Развернуть цепочку"}
              onClick={(e) => {
                e.stopPropagation();
                onToggleThread(thread.key);
              }}
              className={`shrink-0 rounded-full border px-1.5 text-[10.5px] font-semibold leading-4 tabular-nums transition-colors ${
                expanded
                  ? "border-sky-300 bg-sky-100 text-sky-800 dark:border-sky-500/40 dark:bg-sky-500/20 dark:text-sky-200"
                  : "border-slate-200 bg-slate-100 text-slate-600 hover:bg-slate-200 dark:border-zinc-700 dark:bg-zinc-800 dark:text-zinc-300"
              }`}
            >
              {thread.count}
            </button>
          )}
          {!hot && (
            <span
              className={`shrink-0 text-[11.5px] tabular-nums ${
                unread ? "font-semibold text-accent" : "text-muted"
              }`}
            >
              {row.timeText}
            </span>
          )}
        </div>
        <div className="mt-px flex items-center gap-1.5">
          <span
            data-testid="row-subject"
            className={`min-w-0 flex-1 truncate text-[12.5px] ${
              unread ? "font-medium text-slate-800 dark:text-zinc-200" : "text-slate-600 dark:text-zinc-400"
            }`}
          >
            <Marked text={row.subject} words={words} />
          </span>
          {attachment && <Paperclip size={13} aria-label="Есть вложения" className="shrink-0 text-muted" />}
          {starred && <Star size={13} aria-label="В избранном" className="shrink-0 fill-amber-400 text-amber-500" />}
        </div>
        {comfortable && row.snippet && (
          <div className="mt-px truncate text-[12px] leading-[18px] text-muted">
            <Marked text={row.snippet} words={words} />
          </div>
        )}
      </div>
      {hot && (
      <div
        className={`absolute right-2 top-1/2 flex -translate-y-1/2 items-center gap-0.5 rounded-lg border border-slate-200 bg-white p-0.5 shadow-sm dark:border-zinc-700 dark:bg-zinc-800 ${
          comfortable ? "" : "origin-right scale-90"
        }`}
      >
        <HoverButton icon={Archive} label="Архивировать" testId="row-archive" onClick={() => void useMailStore.getState().moveToRole(m, "archive")} />
        <HoverButton
          icon={unread ? MailOpen : Mail}
          label={unread ? "Отметить прочитанным" : "Отметить непрочитанным"}
          testId="row-read"
          onClick={() => {
            const { rows, value } = readAction(line);
            void setRowsFlag(rows, "seen", value);
          }}
        />
        <HoverButton
          icon={Star}
          label={row.starred ? "Снять отметку" : "В избранное"}
          testId="row-star"
          onClick={() => void setRowFlag(m, "flagged", !row.starred)}
        />
        <HoverButton icon={Trash2} label="Удалить" testId="row-delete" onClick={() => deleteRow(m)} />
      </div>
      )}
    </div>
  );
});
