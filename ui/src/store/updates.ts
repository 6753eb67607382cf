// The update offer: the banner's state and the check that feeds it.
import { create } from "zustand";
import * as host from "../host";
import { errorText } from "../lib/errors";
import { useMailStore } from "./mailStore";

export const FIRST_CHECK_MS = 4000;
export const CHECK_EVERY_MS = 2 * 60 * 60 * 1000;

interface UpdateState {
  update: host.UpdateInfo | null;
  bannerVisible: boolean;
  installing: boolean;
  hide(): void;
  install(): Promise<void>;
}

let lastNotified: string | null = null;

export const useUpdateStore = create<UpdateState>()((set, get) => ({
  update: null,
  bannerVisible: false,
  installing: false,
  hide() {
    set({ bannerVisible: false });
  },
  async install() {
    if (get().installing) return;
    set({ installing: true });
    try {
      await host.downloadAndInstall();
      await host.relaunch();
    } catch (e) {
      useMailStore.getState().pushToast("error", errorText(e));
      set({ installing: false });
    }
  },
}));

async function notifyOnce(version: string): Promise<void> {
  if (version === lastNotified) return;
  lastNotified = version;
  if (!useMailStore.getState().settings.notificationsEnabled) return;
  try {
    let granted = await host.isPermissionGranted();
    if (!granted) granted = (await host.requestPermission()) === "granted";
    if (granted) await host.sendNotification("Astel", `Доступна новая версия ${version}. Нажмите «Обновить» в приложении.`);
  } catch {
    // notifications are a courtesy
  }
}

export async function checkForUpdate(): Promise<void> {
  let found: host.UpdateInfo | null;
  try {
    found = await host.checkUpdate();
  } catch {
    return;
  }
  if (!found) return;
  useUpdateStore.setState({ update: found, bannerVisible: true });
  await notifyOnce(found.version);
}

export function resetUpdatesForTests(): void {
  lastNotified = null;
  useUpdateStore.setState(useUpdateStore.getInitialState(), true);
}
