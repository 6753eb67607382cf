// What the row buttons and the row menu do. The rows change on screen first; a failure brings the
// server's state back (resync).
import { invoke } from "../../host";
import type { MessageSummary } from "../../lib/types";
import { useMailStore } from "../../store/mailStore";

const st = () => useMailStore.getState();

export async function setRowFlag(row: MessageSummary, flag: "seen" | "flagged", value: boolean): Promise<void> {
  st().setFlagLocal(row.id, flag, value);
  try {
    await invoke("messages_set_flags", { ids: [row.id], flag, value });
  } catch {
    await st().resync();
  }
}

export async function snoozeRow(row: MessageSummary, untilTs: number): Promise<void> {
  st().removeMessagesLocal([row.id]);
  try {
    await invoke("messages_snooze", { ids: [row.id], untilTs });
  } catch {
    await st().resync();
  }
}

export function deleteRow(row: MessageSummary): void {
  void st().requestDelete([row.id], [row]);
}
