// The page's only way to the back end and the desktop: commands by name, named events, and the shell
// services (application version, updates, relaunch, notifications).
//
// Both hosts answer every command with an envelope {ok, value}. A failed command's value is either an
// ErrorPayload object {code, message} (a command body failed) or a plain string (the host's own texts:
// unknown command, bad argument, window and autostart failures). invoke() rejects with that value as is,
// so callers can tell the kinds apart with failureKind().

export interface ErrorPayload {
  code: string;
  message: string;
}

export interface Envelope {
  ok: boolean;
  value: unknown;
}

export type FailureKind = "error" | "text";

type Listener = (payload: unknown) => void;

// What a host puts at window.__astel (the desktop's user script), or what the HTTP transport builds.
export interface HostBridge {
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>;
  listen(event: string, cb: Listener): () => void;
}

declare global {
  interface Window {
    __astel?: HostBridge;
  }
}

export function isErrorPayload(x: unknown): x is ErrorPayload {
  if (typeof x !== "object" || x === null || Array.isArray(x)) return false;
  const o = x as Record<string, unknown>;
  return typeof o.code === "string" && typeof o.message === "string";
}

// Which kind of failure a rejected invoke() carries.
export function failureKind(reason: unknown): FailureKind {
  return isErrorPayload(reason) ? "error" : "text";
}

// Turns an envelope into the value, or throws the failure (ErrorPayload or string, never anything else).
export function unwrapEnvelope(reply: unknown): unknown {
  if (typeof reply !== "object" || reply === null || typeof (reply as Envelope).ok !== "boolean") {
    throw "Некорректный ответ моста";
  }
  const env = reply as Envelope;
  if (env.ok) return env.value === undefined ? null : env.value;
  if (isErrorPayload(env.value)) throw { code: env.value.code, message: env.value.message };
  if (typeof env.value === "string") throw env.value;
  throw JSON.stringify(env.value ?? null);
}

class ListenerTable {
  private byName = new Map<string, Set<Listener>>();

  add(event: string, cb: Listener): () => void {
    let set = this.byName.get(event);
    if (!set) this.byName.set(event, (set = new Set()));
    set.add(cb);
    return () => {
      set!.delete(cb);
    };
  }

  deliver(event: string, payload: unknown): void {
    for (const cb of [...(this.byName.get(event) ?? [])]) {
      try {
        cb(payload);
      } catch (e) {
        console.error(`listener of ${event} failed`, e);
      }
    }
  }
}

// The test host: POST /__astel/invoke with the key header, events over Server-Sent Events.
// The key comes from the page address (?key=...), which the test host prints at start.
export function httpBridge(key: string, base = ""): HostBridge {
  const table = new ListenerTable();
  let source: EventSource | null = null;
  const open = () => {
    if (source) return;
    source = new EventSource(`${base}/__astel/events?key=${encodeURIComponent(key)}`);
    source.onmessage = (m) => {
      try {
        const { event, payload } = JSON.parse(m.data) as { event: string; payload: unknown };
        table.deliver(event, payload);
      } catch (e) {
        console.error("bad event frame", e);
      }
    };
  };
  return {
    async invoke(cmd, args) {
      let res: Response;
      try {
        res = await fetch(`${base}/__astel/invoke`, {
          method: "POST",
          headers: { "Content-Type": "application/json", "X-Astel-Key": key },
          body: JSON.stringify({ cmd, args }),
        });
      } catch (e) {
        return { ok: false, value: `Мост недоступен: ${String(e)}` };
      }
      if (!res.ok) return { ok: false, value: `Мост ответил ${res.status}: ${await res.text()}` };
      return res.json();
    },
    listen(event, cb) {
      open();
      return table.add(event, cb);
    },
  };
}

function pickHost(): HostBridge {
  if (typeof window !== "undefined" && window.__astel) return window.__astel;
  const key = typeof location !== "undefined" ? new URLSearchParams(location.search).get("key") : null;
  return httpBridge(key ?? "");
}

let host: HostBridge | null = null;
function current(): HostBridge {
  return (host ??= pickHost());
}

// Calls a command; resolves with its value, rejects with an ErrorPayload or a string.
export async function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  let reply: unknown;
  try {
    reply = await current().invoke(cmd, args);
  } catch (e) {
    throw `Мост недоступен: ${String(e)}`;
  }
  return unwrapEnvelope(reply) as T;
}

// Listens to a back-end event; returns the function that stops listening.
export function listen<T = unknown>(event: string, cb: (payload: T) => void): () => void {
  return current().listen(event, cb as Listener);
}

// For tests: use another host (for example a fake).
export function setHostBridge(b: HostBridge | null): void {
  host = b;
}

// Shell services travel over the same bridge. Their names hold a ":", which no command name can.
export const SHELL = {
  version: "shell:app_version",
  updatesEnabled: "shell:updates_enabled",
  updateCheck: "shell:update_check",
  updateInstall: "shell:update_install",
  relaunch: "shell:relaunch",
  notifyPermission: "shell:notification_permission",
  notify: "shell:notify",
} as const;

export interface UpdateInfo {
  version: string;
}

export function appVersion(): Promise<string> {
  return invoke<string>(SHELL.version);
}

// False in a build that has no update server: there is nothing to check.
export async function updatesEnabled(): Promise<boolean> {
  return (await invoke<boolean>(SHELL.updatesEnabled)) !== false;
}

// The newer version on offer, or null when there is none.
export async function checkUpdate(): Promise<UpdateInfo | null> {
  const r = await invoke<{ version?: unknown } | null>(SHELL.updateCheck);
  return r && typeof r.version === "string" ? { version: r.version } : null;
}

// Downloads, verifies and installs the update found by the last check.
export async function downloadAndInstall(): Promise<void> {
  await invoke(SHELL.updateInstall);
}

export async function relaunch(): Promise<void> {
  await invoke(SHELL.relaunch);
}

export async function isPermissionGranted(): Promise<boolean> {
  return (await invoke<boolean>(SHELL.notifyPermission)) === true;
}

export async function requestPermission(): Promise<"granted" | "denied"> {
  return (await invoke<boolean>(SHELL.notifyPermission, { request: true })) === true ? "granted" : "denied";
}

export async function sendNotification(title: string, body: string): Promise<void> {
  await invoke(SHELL.notify, { title, body });
}
