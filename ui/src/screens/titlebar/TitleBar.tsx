import { Mail, Minus, Monitor, Moon, RefreshCw, Settings, Square, Sun, X } from "lucide-react";
import type { MouseEvent, ReactNode } from "react";
import { invoke } from "../../host";
import { THEME_TITLES, nextTheme } from "../../lib/theme";
import type { Theme } from "../../lib/types";
import { refreshShown, useMailStore } from "../../store/mailStore";
import { useUiStore } from "../../store/ui";

// Window commands answer a text when the window operation fails; there is nothing to show for it.
const windowCommand = (name: string) => void invoke(name).catch(() => {});

// The buttons keep their presses and double clicks from the bar, so they never start a drag.
const keep = (e: MouseEvent) => e.stopPropagation();

function BarButton(props: { label: string; onClick: () => void; disabled?: boolean; danger?: boolean; children: ReactNode; testId?: string; theme?: Theme }) {
  return (
    <button
      type="button"
      title={props.label}
      aria-label={props.label}
      data-testid={props.testId}
      data-theme={props.theme}
      disabled={props.disabled}
      onMouseDown={keep}
      onDoubleClick={keep}
      onClick={props.onClick}
      className={`flex h-full w-11 items-center justify-center text-slate-600 transition-colors disabled:opacity-40 dark:text-zinc-300 ${
        props.danger
          ? "hover:bg-red-600 hover:text-white dark:hover:bg-red-600"
          : "hover:bg-slate-200/80 disabled:hover:bg-transparent dark:hover:bg-zinc-700/70"
      }`}
    >
      {props.children}
    </button>
  );
}

const THEME_ICONS: Record<Theme, typeof Sun> = { light: Sun, dark: Moon, system: Monitor };

// Cycles light, dark, system; its tooltip names the theme in use. In the bar it covers nothing.
function ThemeButton() {
  const theme = useUiStore((s) => s.theme);
  const setTheme = useUiStore((s) => s.setTheme);
  const Icon = THEME_ICONS[theme];
  return (
    <BarButton label={THEME_TITLES[theme]} testId="theme-button" theme={theme} onClick={() => setTheme(nextTheme(theme))}>
      <Icon size={15} />
    </BarButton>
  );
}

export function TitleBar() {
  const syncing = useMailStore((s) => s.syncing);
  const hasAccounts = useMailStore((s) => s.accounts.length > 0);
  const openDialog = useUiStore((s) => s.openDialog);

  const onMouseDown = (e: MouseEvent) => {
    if (e.button === 0 && e.detail < 2) windowCommand("win_start_drag");
  };

  return (
    <header
      data-testid="titlebar"
      onMouseDown={onMouseDown}
      onDoubleClick={() => windowCommand("win_toggle_maximize")}
      className="flex h-10 shrink-0 select-none items-center border-b border-slate-200 bg-slate-100 pl-3 dark:border-zinc-800 dark:bg-zinc-950"
    >
      <div className="flex items-center gap-2">
        <span className="flex h-6 w-6 items-center justify-center rounded-md bg-sky-600 text-white shadow-sm">
          <Mail size={14} strokeWidth={2.25} />
        </span>
        <h1 className="text-[13px] font-semibold tracking-tight text-slate-800 dark:text-zinc-100">Astel</h1>
      </div>
      <div className="flex-1" />
      <div className="flex h-full items-stretch">
        <BarButton label="Обновить" testId="refresh" disabled={!hasAccounts || syncing} onClick={() => void refreshShown()}>
          <RefreshCw size={15} className={syncing ? "animate-spin" : ""} />
        </BarButton>
        <ThemeButton />
        <BarButton label="Настройки" testId="settings" onClick={() => openDialog("settings")}>
          <Settings size={15} />
        </BarButton>
        <span className="mx-1 my-2.5 w-px bg-slate-300 dark:bg-zinc-700" />
        <BarButton label="Свернуть" testId="minimize" onClick={() => windowCommand("win_minimize")}>
          <Minus size={16} />
        </BarButton>
        <BarButton label="Развернуть" testId="maximize" onClick={() => windowCommand("win_toggle_maximize")}>
          <Square size={12} />
        </BarButton>
        <BarButton label="Закрыть" testId="close" danger onClick={() => windowCommand("win_close")}>
          <X size={16} />
        </BarButton>
      </div>
    </header>
  );
}
