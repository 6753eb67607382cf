// A modal layer: a dimmed backdrop (a click on it closes) and a centred panel with the dialog role.
import { X } from "lucide-react";
import { useEffect, useRef, type ReactNode } from "react";

export function Modal(props: { title: string; onClose: () => void; children?: ReactNode; width?: string; testId?: string; footer?: ReactNode }) {
  const panel = useRef<HTMLDivElement>(null);
  useEffect(() => {
    // Focus moves into the dialog so the keyboard works there at once.
    const first = panel.current?.querySelector<HTMLElement>("[data-autofocus]") ?? panel.current;
    first?.focus();
  }, []);
  return (
    <div
      className="fixed inset-0 z-40 flex items-center justify-center bg-slate-900/30 p-6 backdrop-blur-[1px] dark:bg-black/50"
      onMouseDown={(e) => {
        if (e.target === e.currentTarget) props.onClose();
      }}
    >
      <div
        ref={panel}
        role="dialog"
        aria-modal="true"
        aria-label={props.title}
        tabIndex={-1}
        data-testid={props.testId}
        onKeyDown={(e) => {
          if (e.key === "Escape") props.onClose();
        }}
        className={`flex max-h-full flex-col overflow-hidden rounded-xl border border-slate-200 bg-white shadow-2xl outline-none dark:border-zinc-700 dark:bg-zinc-800 ${props.width ?? "w-[420px]"}`}
      >
        <div className="flex items-center gap-3 border-b border-slate-200 px-5 py-3.5 dark:border-zinc-700">
          <h2 className="flex-1 text-[15px] font-semibold text-slate-900 dark:text-zinc-50">{props.title}</h2>
          <button
            type="button"
            aria-label="Закрыть"
            title="Закрыть"
            onClick={props.onClose}
            className="flex h-7 w-7 items-center justify-center rounded-md text-slate-500 hover:bg-slate-100 hover:text-slate-800 dark:text-zinc-400 dark:hover:bg-zinc-700 dark:hover:text-zinc-100"
          >
            <X size={16} />
          </button>
        </div>
        {props.children && <div className="min-h-0 overflow-y-auto px-5 py-4">{props.children}</div>}
        {props.footer && <div className="flex justify-end gap-2 border-t border-slate-200 px-5 py-3 dark:border-zinc-700">{props.footer}</div>}
      </div>
    </div>
  );
}

export const buttonClass = {
  plain:
    "h-8 rounded-md border border-slate-300 bg-white px-3.5 text-[13px] font-medium text-slate-700 hover:bg-slate-50 dark:border-zinc-600 dark:bg-zinc-700 dark:text-zinc-100 dark:hover:bg-zinc-600",
  primary: "h-8 rounded-md bg-sky-600 px-3.5 text-[13px] font-semibold text-white hover:bg-sky-700 disabled:opacity-60",
  danger: "h-8 rounded-md bg-red-600 px-3.5 text-[13px] font-semibold text-white hover:bg-red-700",
};
