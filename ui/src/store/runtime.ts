// What runs while the window lives: the start-up, the back end's events, the periodic synchronisation
// and the update check.
import { listen } from "../host";
import { applyTheme, readTheme } from "../lib/theme";
import type { ConnectionState, OpsFailedEvent, OutboxStatusEvent } from "../lib/types";
import { changeRefused, refreshShown, sendStatusOf, syncAllAndRefresh, useMailStore } from "./mailStore";
import { CHECK_EVERY_MS, FIRST_CHECK_MS, checkForUpdate } from "./updates";

export const MIN_SYNC_INTERVAL_SECS = 30;

function listenToEvents(): () => void {
  const st = () => useMailStore.getState();
  const offs = [
    listen<number>("mail:sync", (accountId) => {
      if (typeof accountId !== "number") return;
      void (async () => {
        await st().syncAccount(accountId);
        await st().refreshCurrentList();
        await st().loadUnreadCounts(accountId);
      })();
    }),
    listen<{ accountId: number; state: ConnectionState }>("account:connection_state", (p) => {
      if (p && typeof p.accountId === "number" && typeof p.state === "string") st().setAccountState(p.accountId, p.state);
    }),
    listen<OutboxStatusEvent>("outbox:status", (p) => {
      const status = sendStatusOf(p);
      if (!status) return;
      st().setSendStatus(status);
      if (p.status === "sent" && p.appendFailed === true) {
        st().pushToast("info", "Письмо отправлено, но копия в «Отправленные» не сохранена");
      }
    }),
    listen<OpsFailedEvent>("ops:failed", (p) => void changeRefused(p)),
    listen("tray:compose", () => st().openComposer()),
    listen("tray:check", () => void refreshShown()),
  ];
  return () => offs.forEach((off) => off());
}

// The periodic synchronisation follows settings.syncIntervalSecs; a change restarts it.
function runSyncTimer(): () => void {
  let timer: ReturnType<typeof setInterval> | null = null;
  let period = -1;
  const arm = (secs: number) => {
    if (secs === period) return;
    period = secs;
    if (timer) clearInterval(timer);
    timer = null;
    if (Number.isFinite(secs) && secs >= MIN_SYNC_INTERVAL_SECS) timer = setInterval(() => void syncAllAndRefresh(), secs * 1000);
  };
  arm(useMailStore.getState().settings.syncIntervalSecs);
  const unsub = useMailStore.subscribe((s) => arm(s.settings.syncIntervalSecs));
  return () => {
    unsub();
    if (timer) clearInterval(timer);
  };
}

function runUpdateTimer(): () => void {
  let every: ReturnType<typeof setInterval> | null = null;
  const first = setTimeout(() => {
    void checkForUpdate();
    every = setInterval(() => void checkForUpdate(), CHECK_EVERY_MS);
  }, FIRST_CHECK_MS);
  return () => {
    clearTimeout(first);
    if (every) clearInterval(every);
  };
}

// Starts everything once; the returned function stops it (when the page goes).
export function startRuntime(): () => void {
  applyTheme(readTheme());
  const stops = [listenToEvents(), runUpdateTimer()];
  let stopped = false;
  let stopSync: (() => void) | null = null;
  void (async () => {
    await useMailStore.getState().initApp();
    if (stopped) return;
    // The timer starts once the stored settings are known, so it never runs on the defaults alone.
    stopSync = runSyncTimer();
    await syncAllAndRefresh();
  })();
  return () => {
    stopped = true;
    stops.forEach((s) => s());
    stopSync?.();
  };
}
