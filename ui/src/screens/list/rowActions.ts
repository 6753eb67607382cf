// What the row buttons and the row menu do. The rows change on screen first; a failure brings the
// server's state back (resync).
import { invoke } from "../../host";
import type { MessageSummary } from "../../lib/types";
import { useMailStore } from "../../store/mailStore";

const st = () => useMailStore.getState();

// One flag on several rows, in one request.
export async function setRowsFlag(rows: readonly MessageSummary[], flag: "seen" | "flagged", value: boolean): Promise<void> {
  if (rows.length === 0) return;
  for (const r of rows) st().setFlagLocal(r.id, flag, value);
  try {
    await invoke("messages_set_flags", { ids: rows.map((r) => r.id), flag, value });
  } catch {
    await st().resync();
  }
}

export const setRowFlag = (row: MessageSummary, flag: "seen" | "flagged", value: boolean) => setRowsFlag([row], flag, value);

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
