// "Настройки": every choice applies at once.
import { useEffect, useRef, useState, type KeyboardEvent, type ReactNode } from "react";
import { invoke } from "../../host";
import type { Settings, Theme } from "../../lib/types";
import { useMailStore } from "../../store/mailStore";
import { useUiStore } from "../../store/ui";
import { Modal } from "./Modal";

// Empty unless the build names one (ASTEL_FEEDBACK_ADDRESS); the composer then opens without a recipient.
export const FEEDBACK_ADDRESS: string = import.meta.env.VITE_ASTEL_FEEDBACK_ADDRESS ?? "";
export const FEEDBACK_SUBJECT = "Astel — замечание / предложение";
export const FEEDBACK_BODY = "\n\n—\nОтправлено из Astel. Опишите замечание или предложение выше.";

type Choice<T> = [label: string, value: T];

const ON_OFF: Choice<boolean>[] = [
  ["Вкл", true],
  ["Выкл", false],
];

// Arrow keys step through the choices, wrapping around, and choose at once.
const STEP: Record<string, number> = { ArrowRight: 1, ArrowDown: 1, ArrowLeft: -1, ArrowUp: -1 };

// A radio group: one Tab stop (the chosen item), the arrow keys move the choice within it.
function Segmented<T>(props: { title: string; choices: Choice<T>[]; value: T; onChange: (v: T) => void }) {
  const group = useRef<HTMLDivElement>(null);
  const chosen = Math.max(0, props.choices.findIndex(([, v]) => v === props.value));
  const onKeyDown = (e: KeyboardEvent) => {
    const step = STEP[e.key];
    if (step === undefined) return;
    e.preventDefault();
    const n = props.choices.length;
    const next = (chosen + step + n) % n;
    props.onChange(props.choices[next][1]);
    group.current?.querySelectorAll<HTMLElement>("[role=radio]")[next]?.focus();
  };
  return (
    <div ref={group} role="radiogroup" aria-label={props.title} onKeyDown={onKeyDown} className="inline-flex shrink-0 rounded-lg bg-slate-100 p-0.5 dark:bg-zinc-900">
      {props.choices.map(([label, v], i) => {
        const active = v === props.value;
        return (
          <button
            key={label}
            type="button"
            role="radio"
            aria-checked={active}
            tabIndex={i === chosen ? 0 : -1}
            onClick={() => props.onChange(v)}
            className={`h-7 rounded-md px-2.5 text-[12.5px] font-medium transition-colors ${
              active
                ? "bg-white text-sky-700 shadow-sm ring-1 ring-slate-200 dark:bg-zinc-700 dark:text-sky-300 dark:ring-zinc-600"
                : "text-slate-600 hover:text-slate-900 dark:text-zinc-400 dark:hover:text-zinc-100"
            }`}
          >
            {label}
          </button>
        );
      })}
    </div>
  );
}

function Row({ title, children, sub }: { title: string; children: ReactNode; sub?: ReactNode }) {
  return (
    <div data-testid="settings-row" className="flex min-h-[44px] items-center gap-4 py-1.5">
      <div className="min-w-0 flex-1">
        <div className="text-[13px] text-slate-800 dark:text-zinc-100">{title}</div>
        {sub}
      </div>
      {children}
    </div>
  );
}

const linkButton =
  "h-7 shrink-0 rounded-md border border-slate-300 bg-white px-3 text-[12.5px] font-medium text-slate-700 hover:bg-slate-50 dark:border-zinc-600 dark:bg-zinc-700 dark:text-zinc-100 dark:hover:bg-zinc-600";

function Group({ title, children }: { title: string; children: ReactNode }) {
  return (
    <section className="py-2">
      <h3 className="pb-1 text-[11px] font-semibold uppercase tracking-wider text-slate-500 dark:text-zinc-400">{title}</h3>
      <div className="divide-y divide-slate-100 dark:divide-zinc-700/60">{children}</div>
    </section>
  );
}

export function SettingsDialog({ onClose }: { onClose: () => void }) {
  const settings = useMailStore((s) => s.settings);
  const update = useMailStore((s) => s.updateSettings);
  const theme = useUiStore((s) => s.theme);
  const setTheme = useUiStore((s) => s.setTheme);
  const openDialog = useUiStore((s) => s.openDialog);
  const [autostart, setAutostart] = useState(false);

  useEffect(() => {
    let live = true;
    invoke<boolean>("autostart_is_enabled")
      .then((on) => live && setAutostart(on === true))
      .catch(() => live && setAutostart(false));
    return () => {
      live = false;
    };
  }, []);

  const change = (c: Partial<Settings>) => void update(c);

  const chooseAutostart = (on: boolean) => {
    const was = autostart;
    setAutostart(on);
    invoke("autostart_set", { enabled: on }).catch(() => setAutostart(was));
  };

  const pickFolder = async () => {
    try {
      const dir = await invoke<string | null>("settings_pick_download_dir");
      if (typeof dir === "string" && dir !== "") change({ downloadDir: dir });
    } catch {
      // nothing chosen
    }
  };

  const feedback = () => {
    onClose();
    useMailStore.getState().openComposer({ to: FEEDBACK_ADDRESS, subject: FEEDBACK_SUBJECT, body: FEEDBACK_BODY });
  };

  return (
    <Modal title="Настройки" onClose={onClose} testId="dialog-settings" width="w-[600px]" footer={<span className="mr-auto text-[12px] text-slate-500 dark:text-zinc-400">Настройки сохраняются автоматически.</span>}>
      <div className="-my-2 divide-y divide-slate-200 dark:divide-zinc-700">
        <Group title="Внешний вид">
          <Row title="Тема оформления">
            <Segmented<Theme>
              title="Тема оформления"
              choices={[
                ["Светлая", "light"],
                ["Тёмная", "dark"],
                ["Системная", "system"],
              ]}
              value={theme}
              onChange={(t) => {
                setTheme(t);
                change({ theme: t });
              }}
            />
          </Row>
          <Row title="Объединённый inbox (все ящики вместе)">
            <Segmented title="Объединённый inbox (все ящики вместе)" choices={ON_OFF} value={settings.unifiedInbox} onChange={(v) => change({ unifiedInbox: v })} />
          </Row>
          <Row title="Группировать письма в цепочки">
            <Segmented title="Группировать письма в цепочки" choices={ON_OFF} value={settings.threadsEnabled} onChange={(v) => change({ threadsEnabled: v })} />
          </Row>
          <Row title="Плотность списка писем">
            <Segmented<Settings["messageListDensity"]>
              title="Плотность списка писем"
              choices={[
                ["Обычная", "comfortable"],
                ["Плотная", "compact"],
              ]}
              value={settings.messageListDensity}
              onChange={(v) => change({ messageListDensity: v })}
            />
          </Row>
        </Group>
        <Group title="Почта">
          <Row title="Интервал синхронизации">
            <Segmented
              title="Интервал синхронизации"
              choices={[
                ["1 мин", 60],
                ["5 мин", 300],
                ["15 мин", 900],
                ["30 мин", 1800],
              ]}
              value={settings.syncIntervalSecs}
              onChange={(v) => change({ syncIntervalSecs: v })}
            />
          </Row>
          <Row title="Отмена отправки письма">
            <Segmented
              title="Отмена отправки письма"
              choices={[
                ["Сразу", 0],
                ["5 с", 5],
                ["10 с", 10],
                ["30 с", 30],
              ]}
              value={settings.undoSendSecs}
              onChange={(v) => change({ undoSendSecs: v })}
            />
          </Row>
          <Row title="Уведомления о новых письмах">
            <Segmented title="Уведомления о новых письмах" choices={ON_OFF} value={settings.notificationsEnabled} onChange={(v) => change({ notificationsEnabled: v })} />
          </Row>
        </Group>
        <Group title="Система">
          <Row title="Запускать вместе с системой">
            <Segmented title="Запускать вместе с системой" choices={ON_OFF} value={autostart} onChange={chooseAutostart} />
          </Row>
          <Row title="При закрытии сворачивать в трей">
            <Segmented title="При закрытии сворачивать в трей" choices={ON_OFF} value={settings.minimizeToTray} onChange={(v) => change({ minimizeToTray: v })} />
          </Row>
          <Row
            title="Папка для вложений"
            sub={
              <div data-testid="download-dir" title={settings.downloadDir ?? "Системная папка «Загрузки»"} className="truncate text-[12px] text-slate-500 dark:text-zinc-400">
                {settings.downloadDir ?? "Загрузки (системная)"}
              </div>
            }
          >
            <div className="flex shrink-0 gap-1.5">
              <button type="button" className={linkButton} onClick={() => void pickFolder()}>
                Выбрать
              </button>
              {settings.downloadDir && (
                <button type="button" className={linkButton} onClick={() => change({ downloadDir: null })}>
                  Сбросить
                </button>
              )}
            </div>
          </Row>
        </Group>
        <Group title="Ещё">
          <Row title="Контакты (адресная книга)">
            <button type="button" className={linkButton} onClick={() => openDialog("contacts")}>
              Открыть
            </button>
          </Row>
          <Row title="Правила фильтрации входящих">
            <button type="button" className={linkButton} onClick={() => openDialog("rules")}>
              Открыть
            </button>
          </Row>
          <Row title="Обратная связь (замечания и предложения)">
            <button type="button" className={linkButton} onClick={feedback}>
              Написать
            </button>
          </Row>
          <Row title="О программе и обновления">
            <button type="button" className={linkButton} onClick={() => openDialog("about")}>
              Открыть
            </button>
          </Row>
        </Group>
      </div>
    </Modal>
  );
}
