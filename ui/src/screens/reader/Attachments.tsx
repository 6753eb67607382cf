// The opened message's attachments: cards with a type badge, name and size; a click opens, the button
// downloads; a file that may run asks first.
import { Download, TriangleAlert } from "lucide-react";
import { useState } from "react";
import { invoke } from "../../host";
import { attachmentBadge, attachmentCountText, isRiskyFile, sizeText } from "../../lib/attachments";
import { errorText } from "../../lib/errors";
import { Modal, buttonClass } from "../overlays/Modal";

export interface AttachmentInfo {
  id: number;
  filename: string | null;
  sizeBytes: number | null;
  mimeType?: string | null;
}

type Kind = "open" | "download";

const BADGE_COLORS: [RegExp, string][] = [
  [/^(PDF)$/, "bg-red-100 text-red-700 dark:bg-red-500/15 dark:text-red-300"],
  [/^(DOC|DOCX|ODT|RTF|TXT)$/, "bg-blue-100 text-blue-700 dark:bg-blue-500/15 dark:text-blue-300"],
  [/^(XLS|XLSX|ODS|CSV)$/, "bg-emerald-100 text-emerald-700 dark:bg-emerald-500/15 dark:text-emerald-300"],
  [/^(PNG|JPG|JPEG|GIF|WEBP|SVG|HEIC|BMP)$/, "bg-violet-100 text-violet-700 dark:bg-violet-500/15 dark:text-violet-300"],
  [/^(ZIP|RAR|7Z|GZ|TAR|XZ|BZ2)$/, "bg-amber-100 text-amber-800 dark:bg-amber-500/15 dark:text-amber-300"],
];

const badgeColor = (b: string) =>
  BADGE_COLORS.find(([re]) => re.test(b))?.[1] ?? "bg-slate-100 text-slate-600 dark:bg-zinc-700 dark:text-zinc-300";

export function Attachments({ items }: { items: AttachmentInfo[] }) {
  const [note, setNote] = useState<string | null>(null);
  const [busy, setBusy] = useState<Set<number>>(() => new Set());
  const [asking, setAsking] = useState<{ item: AttachmentInfo; kind: Kind } | null>(null);

  const run = async (item: AttachmentInfo, kind: Kind) => {
    if (kind === "download") setBusy((b) => new Set(b).add(item.id));
    try {
      if (kind === "open") await invoke("attachments_open", { attachmentId: item.id });
      else {
        const path = await invoke<string>("attachments_download", { attachmentId: item.id });
        setNote(`Сохранено: ${path}`);
      }
    } catch (e) {
      setNote(errorText(e) || "Не удалось обработать вложение");
    } finally {
      if (kind === "download")
        setBusy((b) => {
          const n = new Set(b);
          n.delete(item.id);
          return n;
        });
    }
  };
  const request = (item: AttachmentInfo, kind: Kind) => {
    if (isRiskyFile(item.filename)) setAsking({ item, kind });
    else void run(item, kind);
  };

  if (items.length === 0) return null;
  return (
    <div data-testid="attachments" className="mt-5">
      <div className="mb-2 text-[12px] font-semibold text-slate-500 dark:text-zinc-400">{attachmentCountText(items.length)}</div>
      <div className="flex flex-wrap gap-2">
        {items.map((a) => {
          const badge = attachmentBadge(a.filename);
          return (
            <div
              key={a.id}
              data-testid="attachment"
              role="button"
              tabIndex={0}
              title="Открыть вложение"
              onClick={() => request(a, "open")}
              onKeyDown={(e) => {
                if (e.key === "Enter" || e.key === " ") {
                  e.preventDefault();
                  request(a, "open");
                }
              }}
              className="group flex w-[228px] cursor-default items-center gap-2.5 rounded-lg border border-slate-200 bg-white px-2.5 py-2 transition-colors hover:border-slate-300 hover:bg-slate-50 dark:border-zinc-700 dark:bg-zinc-800/60 dark:hover:border-zinc-600 dark:hover:bg-zinc-800"
            >
              <span
                data-testid="attachment-badge"
                className={`flex h-9 w-9 shrink-0 items-center justify-center rounded-md text-[10px] font-bold tracking-wide ${badgeColor(badge)}`}
              >
                {badge}
              </span>
              <span className="min-w-0 flex-1">
                <span data-testid="attachment-name" className="block truncate text-[12.5px] font-medium text-slate-800 dark:text-zinc-100" title={a.filename ?? undefined}>
                  {a.filename || "без имени"}
                </span>
                <span data-testid="attachment-size" className="block text-[11.5px] tabular-nums text-muted">
                  {sizeText(a.sizeBytes)}
                </span>
              </span>
              <button
                type="button"
                data-testid="attachment-download"
                title="Скачать в Загрузки"
                aria-label="Скачать в Загрузки"
                disabled={busy.has(a.id)}
                onClick={(e) => {
                  e.stopPropagation();
                  request(a, "download");
                }}
                className="flex h-7 w-7 shrink-0 items-center justify-center rounded-md text-slate-500 transition-colors hover:bg-slate-200 hover:text-slate-800 disabled:animate-pulse dark:text-zinc-400 dark:hover:bg-zinc-700 dark:hover:text-zinc-100"
              >
                <Download size={15} strokeWidth={1.75} />
              </button>
            </div>
          );
        })}
      </div>
      {note && (
        <div data-testid="attachment-note" className="mt-2 break-all text-[12px] text-slate-500 dark:text-zinc-400">
          {note}
        </div>
      )}
      {asking && (
        <Modal
          title="Потенциально опасный файл"
          testId="risky-file"
          onClose={() => setAsking(null)}
          footer={
            <>
              <button type="button" data-autofocus className={buttonClass.plain} onClick={() => setAsking(null)}>
                Отмена
              </button>
              <button
                type="button"
                className={buttonClass.danger}
                onClick={() => {
                  const a = asking;
                  setAsking(null);
                  void run(a.item, a.kind);
                }}
              >
                {asking.kind === "open" ? "Всё равно открыть" : "Всё равно скачать"}
              </button>
            </>
          }
        >
          <p className="flex gap-3 text-[13.5px] leading-relaxed text-slate-700 dark:text-zinc-200">
            <TriangleAlert size={20} className="mt-0.5 shrink-0 text-amber-500" />
            <span>Файл {asking.item.filename || "без имени"} может быть исполняемым. Открывайте его только если доверяете отправителю.</span>
          </p>
        </Modal>
      )}
    </div>
  );
}
