// A modal layer: a dimmed backdrop (a click on it closes, unless the dialog says otherwise) and a
// centred panel with the dialog role. Focus moves in, stays inside while Tab cycles, and goes back to
// where it was when the dialog closes.
import { X } from "lucide-react";
import { useEffect, useRef, type KeyboardEvent, type ReactNode } from "react";
import { LAYER } from "../../lib/layers";

// The open dialogs, innermost last: Escape closes the top one wherever the focus is (also on the page
// behind, when the element that had it went away).
const openDialogs: { current: () => void }[] = [];

function onEscape(e: globalThis.KeyboardEvent) {
  if (e.key !== "Escape" || e.defaultPrevented || openDialogs.length === 0) return;
  e.preventDefault();
  openDialogs[openDialogs.length - 1].current();
}

const FOCUSABLE = 'button:not([disabled]), input:not([disabled]):not([type="hidden"]), select:not([disabled]), textarea:not([disabled]), a[href], [tabindex]:not([tabindex="-1"])';

export function Modal(props: {
  title: string;
  onClose: () => void;
  children?: ReactNode;
  width?: string;
  testId?: string;
  footer?: ReactNode;
  // What the footer's buttons brought about (an error, a check's result): shown above them, outside the
  // scrolling body, so it is in sight however tall the dialog and small the window.
  notice?: ReactNode;
  // false: a click outside does not close it (its close button still does).
  closeOnBackdrop?: boolean;
  // While true nothing closes it (a running add must not lose its dialog).
  busy?: boolean;
}) {
  const close = () => {
    if (!props.busy) props.onClose();
  };
  const panel = useRef<HTMLDivElement>(null);
  const closeNow = useRef(close);
  closeNow.current = close;
  useEffect(() => {
    const entry = { current: () => closeNow.current() };
    openDialogs.push(entry);
    if (openDialogs.length === 1) window.addEventListener("keydown", onEscape);
    return () => {
      openDialogs.splice(openDialogs.indexOf(entry), 1);
      if (openDialogs.length === 0) window.removeEventListener("keydown", onEscape);
    };
  }, []);
  useEffect(() => {
    const before = document.activeElement as HTMLElement | null;
    // Focus moves into the dialog so the keyboard works there at once.
    const first = panel.current?.querySelector<HTMLElement>("[data-autofocus]") ?? panel.current;
    first?.focus();
    return () => {
      // Back where it was, unless what opened next (the composer) has taken it already.
      const now = document.activeElement;
      if (before && document.contains(before) && (now === null || now === document.body)) before.focus();
    };
  }, []);

  const onKeyDown = (e: KeyboardEvent) => {
    if (e.key !== "Tab" || !panel.current) return;
    const items = Array.from(panel.current.querySelectorAll<HTMLElement>(FOCUSABLE)).filter((el) => el.offsetParent !== null && el.tabIndex >= 0);
    if (items.length === 0) return;
    const first = items[0];
    const last = items[items.length - 1];
    const at = document.activeElement;
    if (e.shiftKey && (at === first || at === panel.current)) {
      e.preventDefault();
      last.focus();
    } else if (!e.shiftKey && at === last) {
      e.preventDefault();
      first.focus();
    }
  };

  return (
    <div
      className={`fixed inset-0 ${LAYER.dialog} flex items-center justify-center bg-slate-900/30 p-6 backdrop-blur-[1px] dark:bg-black/50`}
      onMouseDown={(e) => {
        if (e.target === e.currentTarget && props.closeOnBackdrop !== false) close();
      }}
    >
      <div
        ref={panel}
        role="dialog"
        aria-modal="true"
        aria-label={props.title}
        tabIndex={-1}
        data-testid={props.testId}
        onKeyDown={onKeyDown}
        className={`flex max-h-full max-w-full flex-col overflow-hidden rounded-xl border border-slate-200 bg-raised shadow-2xl outline-none dark:border-zinc-700 ${props.width ?? "w-[420px]"}`}
      >
        <div className="flex items-center gap-3 border-b border-slate-200 px-5 py-3.5 dark:border-zinc-700">
          <h2 className="flex-1 text-[15px] font-semibold text-slate-900 dark:text-zinc-50">{props.title}</h2>
          <button
            type="button"
            aria-label="Закрыть"
            title="Закрыть"
            disabled={props.busy}
            onClick={close}
            className="flex h-7 w-7 items-center justify-center rounded-md text-slate-500 disabled:opacity-40 hover:bg-slate-100 hover:text-slate-800 dark:text-zinc-400 dark:hover:bg-zinc-700 dark:hover:text-zinc-100"
          >
            <X size={16} />
          </button>
        </div>
        {props.children && <div className="min-h-0 flex-1 overflow-y-auto px-5 py-4">{props.children}</div>}
        {props.footer && (
          <div className="border-t border-slate-200 px-5 py-3 dark:border-zinc-700">
            {props.notice && <div className="mb-3 space-y-2">{props.notice}</div>}
            <div className="flex items-center justify-end gap-2">{props.footer}</div>
          </div>
        )}
      </div>
    </div>
  );
}

export const buttonClass = {
  plain:
    "h-8 rounded-md border border-slate-300 bg-white px-3.5 text-[13px] font-medium text-slate-700 hover:bg-slate-50 disabled:opacity-50 dark:border-zinc-600 dark:bg-zinc-700 dark:text-zinc-100 dark:hover:bg-zinc-600",
  primary: "h-8 rounded-md bg-sky-600 px-3.5 text-[13px] font-semibold text-white hover:bg-sky-700 disabled:opacity-60",
  danger: "h-8 rounded-md bg-red-600 px-3.5 text-[13px] font-semibold text-white hover:bg-red-700",
};

// Form parts shared by the dialogs.
export const inputClass =
  "h-9 w-full rounded-md border border-slate-300 bg-white px-3 text-[13.5px] text-slate-900 outline-none transition-shadow placeholder:text-muted focus:border-sky-500 focus:ring-2 focus:ring-sky-500/25 disabled:bg-slate-50 disabled:text-slate-500 dark:border-zinc-600 dark:bg-zinc-900 dark:text-zinc-100 dark:disabled:bg-zinc-800 dark:disabled:text-zinc-400";

export function Field(props: { label: string; children: ReactNode; hint?: ReactNode; className?: string }) {
  return (
    <label className={`block ${props.className ?? ""}`}>
      <span className="mb-1 block text-[12.5px] font-medium text-slate-700 dark:text-zinc-300">{props.label}</span>
      {props.children}
      {props.hint}
    </label>
  );
}

export function ErrorBox({ text, testId }: { text: string; testId?: string }) {
  if (!text) return null;
  return (
    <div role="alert" data-testid={testId} className="rounded-md border border-red-200 bg-red-50 px-3 py-2 text-[12.5px] text-red-700 dark:border-red-500/30 dark:bg-red-500/10 dark:text-red-300">
      {text}
    </div>
  );
}
