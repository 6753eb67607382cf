// "О программе": the version, the update check and install, and the licence.
import { ArrowLeft, LoaderCircle, Mail, RefreshCw } from "lucide-react";
import { useEffect, useMemo, useRef, useState } from "react";
import licence from "../../../../LICENSE?raw";
import { appVersion } from "../../host";
import { Modal, buttonClass } from "./Modal";
import { updateFlow, type UpdateFlowState } from "./about";

function Status({ state }: { state: UpdateFlowState }) {
  switch (state.kind) {
    case "off":
      return <>Обновления в этой сборке отключены</>;
    case "idle":
      return null;
    case "checking":
      return <>Проверяем обновления…</>;
    case "latest":
      return <>У вас последняя версия</>;
    case "available":
      return (
        <>
          Доступна версия <b>{state.version}</b>
        </>
      );
    case "downloading":
      return <>Загрузка и установка…</>;
    case "installed":
      return <>Установлено. Перезапуск…</>;
    case "error":
      return <span className="text-red-600 dark:text-red-400">{`Не удалось проверить обновления. ${state.text}`}</span>;
  }
}

export function AboutDialog({ onClose }: { onClose: () => void }) {
  const [version, setVersion] = useState("");
  const [state, setState] = useState<UpdateFlowState>({ kind: "idle" });
  const [showLicence, setShowLicence] = useState(false);
  // Whether the build has updates at all is known before any check is offered.
  const [asked, setAsked] = useState(false);
  const flow = useMemo(() => updateFlow(setState), []);
  const back = useRef<HTMLButtonElement>(null);
  const licenceLink = useRef<HTMLButtonElement>(null);

  useEffect(() => {
    let live = true;
    appVersion()
      .then((v) => live && setVersion(typeof v === "string" && v !== "" ? v : "?"))
      .catch(() => live && setVersion("?"));
    void flow.findOut().then(() => live && setAsked(true));
    return () => {
      live = false;
    };
  }, [flow]);

  // The button that had the focus is gone with the page it was on; the new page's own button takes it.
  const shown = useRef(showLicence);
  useEffect(() => {
    if (shown.current === showLicence) return;
    shown.current = showLicence;
    (showLicence ? back : licenceLink).current?.focus();
  }, [showLicence]);

  const busy = state.kind === "checking" || state.kind === "downloading" || state.kind === "installed";
  const offersInstall = state.kind === "available" || state.kind === "downloading" || state.kind === "installed";

  return (
    <Modal title="О программе" onClose={onClose} testId="dialog-about" width={showLicence ? "w-[600px]" : "w-[400px]"}>
      {showLicence ? (
        <div className="space-y-3">
          <button type="button" ref={back} className={`${buttonClass.plain} flex items-center gap-1.5`} onClick={() => setShowLicence(false)}>
            <ArrowLeft size={14} /> Назад
          </button>
          <pre data-testid="licence" className="max-h-[50vh] overflow-y-auto whitespace-pre-wrap rounded-lg bg-slate-50 p-3 font-mono text-[11.5px] leading-relaxed text-slate-700 dark:bg-zinc-900 dark:text-zinc-300">
            {licence}
          </pre>
        </div>
      ) : (
        <div className="flex flex-col items-center gap-1 py-2 text-center">
          <span className="mb-2 flex h-14 w-14 items-center justify-center rounded-2xl bg-sky-600 text-white shadow-md">
            <Mail size={28} strokeWidth={2} />
          </span>
          <div className="text-[18px] font-semibold text-slate-900 dark:text-zinc-50">Astel</div>
          <div className="text-[13px] text-slate-600 dark:text-zinc-400">Кроссплатформенный почтовый клиент</div>
          <div data-testid="about-version" className="text-[12.5px] tabular-nums text-muted">
            {`Версия ${version}`}
          </div>
          <div data-testid="update-status" data-state={state.kind} className="mt-3 min-h-[20px] text-[13px] text-slate-700 dark:text-zinc-300">
            <Status state={state} />
          </div>
          {asked && state.kind !== "off" && (
            <button
              type="button"
              data-testid="update-button"
              disabled={busy}
              onClick={() => void (offersInstall ? flow.install() : flow.check())}
              className={`${buttonClass.primary} mt-2 flex items-center gap-2`}
            >
              {state.kind === "checking" && <RefreshCw size={14} className="animate-spin" />}
              {state.kind === "downloading" && <LoaderCircle size={14} className="animate-spin" />}
              {offersInstall ? "Установить обновление" : "Проверить обновления"}
            </button>
          )}
          <button type="button" ref={licenceLink} data-testid="licence-link" onClick={() => setShowLicence(true)} className="mt-4 text-[12.5px] text-sky-700 hover:underline dark:text-sky-400">
            Лицензионное соглашение
          </button>
        </div>
      )}
    </Modal>
  );
}
