// The right-hand pane: the selected message's header; its body comes with the reader.
import { MailOpen } from "lucide-react";
import { useMailStore } from "../../store/mailStore";

const dateFormat = new Intl.DateTimeFormat("ru", { dateStyle: "long", timeStyle: "short" });

export function Reader() {
  const m = useMailStore((s) => s.messages.find((x) => x.id === s.selectedMessageId));
  return (
    <section data-testid="reader" aria-label="Письмо" className="flex min-w-0 flex-1 flex-col bg-white dark:bg-zinc-900">
      {m ? (
        <div className="flex min-h-0 flex-1 flex-col">
          <div className="border-b border-slate-200 px-6 py-4 dark:border-zinc-800">
            <h2 className="text-[18px] font-semibold leading-snug text-slate-900 dark:text-zinc-50">{m.subject?.trim() || "(без темы)"}</h2>
            <div className="mt-1.5 flex min-w-0 items-baseline gap-x-2 text-[12.5px] text-slate-600 dark:text-zinc-400">
              <span className="shrink-0 font-medium text-slate-800 dark:text-zinc-200">{m.fromName?.trim() || m.fromAddr || "Без отправителя"}</span>
              {m.fromName && m.fromAddr && <span className="truncate">&lt;{m.fromAddr}&gt;</span>}
            </div>
            {m.dateUtc !== null && (
              <div className="mt-0.5 text-[12px] text-slate-500 dark:text-zinc-500">{dateFormat.format(new Date(m.dateUtc * 1000))}</div>
            )}
          </div>
          <div className="px-6 py-4 text-[13.5px] leading-relaxed text-slate-700 dark:text-zinc-300">{m.snippet}</div>
        </div>
      ) : (
        <div className="flex flex-1 flex-col items-center justify-center gap-2 text-center">
          <MailOpen size={44} strokeWidth={1.25} className="text-slate-300 dark:text-zinc-700" />
          <div className="text-[14px] font-medium text-slate-600 dark:text-zinc-400">Письмо не выбрано</div>
          <div className="text-[12.5px] text-slate-500 dark:text-zinc-500">Выберите письмо из списка</div>
        </div>
      )}
    </section>
  );
}
