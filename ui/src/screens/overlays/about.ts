// The update check of "О программе": idle → checking → latest | available → downloading → installed
// (the restart follows 800 ms later), or error from any step; off in a build without an update server,
// which offers no check at all.
import * as host from "../../host";
import { errorText } from "../../lib/errors";

export const RESTART_AFTER_MS = 800;

export type UpdateFlowState =
  | { kind: "off" }
  | { kind: "idle" }
  | { kind: "checking" }
  | { kind: "latest" }
  | { kind: "available"; version: string }
  | { kind: "downloading"; version: string }
  | { kind: "installed" }
  | { kind: "error"; text: string };

export function updateFlow(onChange: (s: UpdateFlowState) => void) {
  let state: UpdateFlowState = { kind: "idle" };
  const go = (s: UpdateFlowState) => {
    state = s;
    onChange(s);
  };
  return {
    get state() {
      return state;
    },
    // Asks once, when the dialog opens; a failed question leaves the check on offer.
    async findOut() {
      try {
        if (!(await host.updatesEnabled())) go({ kind: "off" });
      } catch {
        // the check itself will tell
      }
    },
    async check() {
      if (state.kind === "off" || state.kind === "checking" || state.kind === "downloading") return;
      go({ kind: "checking" });
      try {
        const found = await host.checkUpdate();
        go(found ? { kind: "available", version: found.version } : { kind: "latest" });
      } catch (e) {
        go({ kind: "error", text: errorText(e) });
      }
    },
    async install() {
      if (state.kind !== "available") return;
      go({ kind: "downloading", version: state.version });
      try {
        await host.downloadAndInstall();
      } catch (e) {
        go({ kind: "error", text: errorText(e) });
        return;
      }
      go({ kind: "installed" });
      setTimeout(() => void host.relaunch().catch(() => {}), RESTART_AFTER_MS);
    },
  };
}
