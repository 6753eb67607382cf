// The row's context menu: read and star, snooze (or back to the inbox in the snoozed view), archive,
// spam and delete.
import { Archive, AlarmClock, Inbox, Mail, MailOpen, ShieldAlert, Star, StarOff, Trash2, type LucideIcon } from "lucide-react";
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { parseFlags } from "../../lib/flags";
import { readAction, snoozeChoices, type ListLine } from "../../lib/listRows";
import { useMailStore } from "../../store/mailStore";
import { deleteRow, setRowFlag, setRowsFlag, snoozeRow } from "./rowActions";
import { LAYER } from "../../lib/layers";

export interface MenuAt {
  x: number;
  y: number;
  // The line the menu was opened on: a thread's line reads and marks as the whole thread.
  line: ListLine;
}

function Item({ icon: Icon, label, hint, danger, onClick }: { icon: LucideIcon; label: string; hint?: string; danger?: boolean; onClick: () => void }) {
  return (
    <button
      type="button"
      role="menuitem"
      onClick={onClick}
      className={`flex h-8 w-full items-center gap-2.5 rounded-md px-2.5 text-left text-[13px] transition-colors ${
        danger
          ? "text-red-600 hover:bg-red-50 dark:text-red-400 dark:hover:bg-red-500/10"
          : "text-slate-700 hover:bg-slate-100 dark:text-zinc-200 dark:hover:bg-zinc-700/60"
      }`}
    >
      <Icon size={15} strokeWidth={1.75} className="shrink-0 opacity-80" />
      <span className="flex-1 whitespace-nowrap">{label}</span>
      {hint && <span className="text-[11.5px] tabular-nums text-muted">{hint}</span>}
    </button>
  );
}

const clock = new Intl.DateTimeFormat("ru", { hour: "2-digit", minute: "2-digit" });
const dayClock = new Intl.DateTimeFormat("ru", { weekday: "short", hour: "2-digit", minute: "2-digit" });

// When a snooze ends, as a hint beside its item: the time today, else the weekday too.
function whenText(untilTs: number): string {
  const d = new Date(untilTs * 1000);
  return d.toDateString() === new Date().toDateString() ? clock.format(d) : dayClock.format(d);
}

const Sep = () => <div role="separator" className="mx-1 my-1 h-px bg-slate-200 dark:bg-zinc-700" />;

export function RowMenu({ at, onClose }: { at: MenuAt; onClose: () => void }) {
  const ref = useRef<HTMLDivElement>(null);
  const [pos, setPos] = useState({ left: at.x, top: at.y });
  const snoozedView = useMailStore((s) => s.activeView === "snoozed");
  // Computed once, when the menu opens.
  const choices = useMemo(() => snoozeChoices(new Date()), []);
  const row = at.line.row.source;
  const flags = parseFlags(row.flags);
  const read = readAction(at.line);
  const seen = !read.value;
  const starred = flags.includes("flagged");

  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    const r = el.getBoundingClientRect();
    setPos({
      left: Math.max(4, Math.min(at.x, window.innerWidth - r.width - 4)),
      top: Math.max(4, Math.min(at.y, window.innerHeight - r.height - 4)),
    });
  }, [at.x, at.y]);

  useEffect(() => {
    const away = (e: MouseEvent) => {
      if (!ref.current?.contains(e.target as Node)) onClose();
    };
    const esc = (e: KeyboardEvent) => e.key === "Escape" && onClose();
    window.addEventListener("mousedown", away, true);
    window.addEventListener("contextmenu", away, true);
    window.addEventListener("keydown", esc);
    window.addEventListener("blur", onClose);
    return () => {
      window.removeEventListener("mousedown", away, true);
      window.removeEventListener("contextmenu", away, true);
      window.removeEventListener("keydown", esc);
      window.removeEventListener("blur", onClose);
    };
  }, [onClose]);

  const act = (f: () => void) => () => {
    onClose();
    f();
  };
  return (
    <div
      ref={ref}
      role="menu"
      data-testid="row-menu"
      style={{ left: pos.left, top: pos.top }}
      className={`fixed ${LAYER.menu} w-max min-w-56 rounded-lg border border-slate-200 bg-raised p-1 shadow-xl shadow-slate-900/10 dark:border-zinc-700 dark:shadow-black/40`}
      onContextMenu={(e) => e.preventDefault()}
    >
      <Item icon={seen ? Mail : MailOpen} label={seen ? "Отметить непрочитанным" : "Отметить прочитанным"} onClick={act(() => void setRowsFlag(read.rows, "seen", read.value))} />
      <Item icon={starred ? StarOff : Star} label={starred ? "Убрать из избранного" : "В избранное"} onClick={act(() => void setRowFlag(row, "flagged", !starred))} />
      <Sep />
      {snoozedView ? (
        <Item icon={Inbox} label="Вернуть во «Входящие»" onClick={act(() => void snoozeRow(row, 0))} />
      ) : (
        <>
          <div className="px-2.5 pb-0.5 pt-1.5 text-[11px] font-semibold uppercase tracking-wider text-muted">Отложить</div>
          {choices.map((c) => (
            <Item key={c.label} icon={AlarmClock} label={c.label} hint={whenText(c.untilTs)} onClick={act(() => void snoozeRow(row, c.untilTs))} />
          ))}
        </>
      )}
      <Sep />
      <Item icon={Archive} label="Архивировать" onClick={act(() => void useMailStore.getState().moveToRole(row, "archive"))} />
      <Item icon={ShieldAlert} label="В спам" onClick={act(() => void useMailStore.getState().moveToRole(row, "spam"))} />
      <Item icon={Trash2} label="Удалить" danger onClick={act(() => deleteRow(row))} />
    </div>
  );
}
