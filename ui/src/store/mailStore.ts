// The central store: every screen reads and changes the client's state through it.
import { create } from "zustand";
import { invoke } from "../host";
import { errorText } from "../lib/errors";
import {
  DEFAULT_SETTINGS,
  type Account,
  type ConnectionState,
  type Folder,
  type MessageSummary,
  type OpsFailedEvent,
  type OutboxStatusEvent,
  type Settings,
  type View,
} from "../lib/types";
import { parseFlags } from "../lib/flags";
import { buildReply, type OpenedBody } from "../lib/replies";

export { parseFlags };

export type ToastKind = "error" | "info" | "success";

export interface Composer {
  to: string;
  cc: string;
  subject: string;
  body: string;
  inReplyTo?: string;
  references?: string;
  // The account that received the message replied to; the composer sends from it.
  accountId?: number;
  // A message whose sending failed, opened again: it brings its files, and its body has the signature.
  attachments?: { filename: string; mimeType: string; content: string; size: number }[];
  reopened?: boolean;
}

// The last send result; id is the outbox row's, for opening a failed message again. A "queued" one
// waits for its next try at retryAt (Unix seconds).
export interface SendStatus {
  id?: number;
  status: string;
  error: string | null;
  retryAt?: number;
}

// What an "outbox:status" event shows: sent, failed, or queued with the time of the next try; null
// for anything else (a "queued" without that time included).
export function sendStatusOf(p: OutboxStatusEvent | null | undefined): SendStatus | null {
  if (!p) return null;
  if (p.status === "sent" || p.status === "failed") return { id: p.id, status: p.status, error: p.error ?? null };
  if (p.status === "queued" && typeof p.retryAt === "number") return { id: p.id, status: p.status, error: p.error ?? null, retryAt: p.retryAt };
  return null;
}

export interface UndoSend {
  outboxId: number;
  seconds: number;
}

export interface Confirm {
  text: string;
  onConfirm: () => void;
  confirmLabel?: string;
  danger?: boolean;
}

export interface MailState {
  accounts: Account[];
  // Whether accounts_list has answered; until then no screen may say that there is no account.
  accountsLoaded: boolean;
  folders: Folder[];
  messages: MessageSummary[];
  activeAccountId: number | null;
  activeFolderId: number | null;
  activeView: View | null;
  selectedMessageId: number | null;
  loading: boolean;
  loadingMore: boolean;
  hasMore: boolean;
  syncing: boolean;
  accountStates: Record<number, ConnectionState>;
  unreadCounts: Record<number, number>;
  settings: Settings;
  composer: Composer | null;
  undoSend: UndoSend | null;
  sendStatus: SendStatus | null;
  toast: { kind: ToastKind; text: string } | null;
  confirm: Confirm | null;
  // The list's search: its text, the results shown instead of messages (null while none), which
  // search runs, whether the server was asked for the current text, and why the local search of
  // it failed (a query past the box's bounds is refused with a text that says so).
  searchText: string;
  searchResults: MessageSummary[] | null;
  searching: "local" | "server" | null;
  serverSearchDone: boolean;
  searchError: string | null;
  // The body the reader shows, for replies made from the keyboard.
  openedBody: OpenedBody | null;
  // A new value whenever the list comes to show another folder, view or search result; the list then
  // starts at the top.
  shownListSerial: number;

  initApp(): Promise<void>;
  loadAccounts(): Promise<void>;
  selectAccount(id: number): Promise<void>;
  selectFolder(id: number): Promise<void>;
  selectVirtual(view: View): Promise<void>;
  selectMessage(id: number | null): void;
  selectNext(): void;
  selectPrev(): void;
  markSeenLocal(id: number): void;
  setFlagLocal(id: number, flag: string, on: boolean): void;
  removeMessagesLocal(ids: number[]): void;
  leaveFolderLocal(ids: number[], targetFolderId: number | null): void;
  folderIdByRole(role: string): number | null;
  loadUnreadCounts(accountId: number): Promise<void>;
  archiveSelected(): Promise<void>;
  trashSelected(): void;
  replySelected(): void;
  setAccountState(id: number, state: ConnectionState): void;
  loadSettings(): Promise<void>;
  updateSettings(changes: Partial<Settings>): Promise<void>;
  openComposer(init?: Partial<Composer>): void;
  closeComposer(): void;
  setUndo(v: UndoSend | null): void;
  setSendStatus(v: SendStatus | null): void;
  pushToast(kind: ToastKind, text: string): void;
  dismissToast(): void;
  askConfirm(text: string, onConfirm: () => void, options?: { confirmLabel?: string; danger?: boolean }): void;
  closeConfirm(): void;
  requestDelete(ids: number[], rows?: MessageSummary[]): Promise<void>;
  setSearchText(text: string): void;
  searchOnServer(): Promise<void>;
  moveToRole(row: MessageSummary, role: "archive" | "spam"): Promise<void>;
  resync(): Promise<void>;
  setOpenedBody(body: OpenedBody | null): void;
  refreshCurrentList(): Promise<void>;
  loadMore(): Promise<void>;
  syncAccount(id: number): Promise<void>;
}

export const PAGE_SIZE = 100;
export const TOAST_MS = 5000;
export const SEARCH_DELAY_MS = 250;

// Beside the store, not in its state.
let generation = 0;
let runningSyncs = 0;
const unreadByAccount = new Map<number, Map<number, number>>();
let toastSerial = 0;
let settingsInFlight: Promise<void> | null = null;
let settingsDirty = false;
// The folders of every account seen so far, for rows of other accounts than the one last opened.
const foldersByAccount = new Map<number, Folder[]>();
// The last search wins: every change of the text or a server search moves it on.
let searchSerial = 0;
let searchTimer: ReturnType<typeof setTimeout> | null = null;
// The body of the message being opened, asked for by the action that opens it, so that it travels
// while the reader renders; the reader takes it (takeBodyRequest).
let bodyRequest: { id: number; body: Promise<OpenedBody> } | null = null;

function requestBody(id: number): void {
  const body = invoke<OpenedBody>("messages_get_body", { messageId: id });
  body.catch(() => {}); // a request nobody takes fails silently; the taker still sees the failure
  bodyRequest = { id, body };
}

// The reader's ask for a message's body: the request its opening started, once; else a new one.
export function takeBodyRequest(id: number): Promise<OpenedBody> {
  const started = bodyRequest?.id === id ? bodyRequest.body : null;
  bodyRequest = null;
  return started ?? invoke<OpenedBody>("messages_get_body", { messageId: id });
}

// The rows in the order the list shows them, for j and k; a message folded into a collapsed thread
// stands at its thread's line. None while no list is on screen.
let shownOrder: { ids: number[]; lineOf: Map<number, number> } | null = null;
// How far a refresh reads on to find a selected message that new mail pushed below the page.
const MAX_EXTRA_PAGES = 5;

export function setShownOrder(order: { ids: number[]; lineOf: Map<number, number> } | null): void {
  shownOrder = order;
}

export function currentGeneration(): number {
  return generation;
}

function mergedUnread(): Record<number, number> {
  const out: Record<number, number> = {};
  for (const m of unreadByAccount.values()) for (const [folder, n] of m) out[folder] = n;
  return out;
}

// The counts follow a change on screen at once; the next folders_unread_counts replaces them.
function shiftUnread(accountId: number, folderId: number, delta: number): void {
  let counts = unreadByAccount.get(accountId);
  if (!counts) unreadByAccount.set(accountId, (counts = new Map()));
  counts.set(folderId, Math.max(0, (counts.get(folderId) ?? 0) + delta));
}

// Spam and trash keep no unread count (the back end leaves them out).
const COUNTLESS_ROLES = ["spam", "trash"];

function viewCommand(view: View): string {
  switch (view) {
    case "unified":
      return "messages_unified";
    case "unread":
      return "messages_unread";
    case "attachments":
      return "messages_with_attachments";
    default:
      return "messages_snoozed";
  }
}

async function accountFolders(accountId: number, shown: Folder[]): Promise<Folder[]> {
  if (shown.some((f) => f.accountId === accountId)) return shown;
  const known = foldersByAccount.get(accountId);
  if (known) return known;
  const list = await invoke<Folder[]>("folders_list", { accountId });
  foldersByAccount.set(accountId, list);
  return list;
}

// The id of the account's folder with the role; null when it has none or its folders cannot be read.
async function roleFolderId(accountId: number, role: string, shown: Folder[]): Promise<number | null> {
  try {
    return (await accountFolders(accountId, shown)).find((f) => f.role === role)?.id ?? null;
  } catch {
    return null;
  }
}

function isTrashMissing(e: unknown): boolean {
  if (typeof e === "object" && e !== null) return (e as { code?: unknown }).code === "TRASH_NOT_FOUND";
  const t = String(e);
  return t.includes("TRASH_NOT_FOUND") || t.includes("Корзина не найдена");
}

export const useMailStore = create<MailState>()((set, get) => {
  // The rows of the current source: the view's command or the active folder's list.
  const fetchPage = (offset: number, limit: number): Promise<MessageSummary[]> | null => {
    const { activeView, activeFolderId } = get();
    if (activeView) return invoke<MessageSummary[]>(viewCommand(activeView), { offset, limit });
    if (activeFolderId !== null) return invoke<MessageSummary[]>("messages_list", { folderId: activeFolderId, offset, limit });
    return null;
  };

  // A newly selected message's body is asked for before the reader renders it.
  const openMessage = (id: number | null) => {
    if (id !== null && id !== get().selectedMessageId) requestBody(id);
    set({ selectedMessageId: id });
  };

  // After a failed change: the server's state again.
  const resync = async () => {
    const { activeAccountId, accounts } = get();
    if (activeAccountId !== null) await get().syncAccount(activeAccountId);
    else await Promise.all(accounts.map((a) => get().syncAccount(a.id)));
    await get().refreshCurrentList();
  };

  // The role of a row's own folder, or null when its folder is not known: only a known trash folder
  // makes a delete permanent.
  const folderRole = async (row: MessageSummary): Promise<string | null> => {
    try {
      const f = (await accountFolders(row.accountId, get().folders)).find((x) => x.id === row.folderId);
      return f?.role ?? null;
    } catch {
      return null;
    }
  };

  const shownRow = (id: number): MessageSummary | undefined =>
    get().messages.find((m) => m.id === id) ?? get().searchResults?.find((m) => m.id === id);

  // A folder's role among the folders seen so far, without asking the back end.
  const knownRole = (folderId: number): string | null | undefined => {
    const f = get().folders.find((x) => x.id === folderId) ?? [...foldersByAccount.values()].flat().find((x) => x.id === folderId);
    return f ? f.role : undefined;
  };

  const deleteIds = async (ids: number[], expunge: boolean) => {
    try {
      await invoke("messages_delete", { ids, expunge });
      get().leaveFolderLocal(ids, null);
    } catch (e) {
      if (!expunge && isTrashMissing(e)) {
        get().askConfirm(
          ids.length === 1
            ? "Корзина не найдена на сервере. Удалить письмо безвозвратно?"
            : "Корзина не найдена на сервере. Удалить письма безвозвратно?",
          () => void deleteIds(ids, true),
          { confirmLabel: "Удалить навсегда", danger: true },
        );
        return;
      }
      get().pushToast("error", "Не удалось удалить письмо");
    }
  };

  // j and k: one row down or up among the rows as shown, clamped; from nothing to the first row.
  const step = (by: 1 | -1) => {
    const { messages, selectedMessageId: sel } = get();
    const ids = shownOrder?.ids ?? messages.map((m) => m.id);
    if (ids.length === 0) return;
    let i = sel === null ? -1 : ids.indexOf(sel);
    if (i < 0 && sel !== null) i = shownOrder?.lineOf.get(sel) ?? -1;
    const to = i < 0 ? 0 : Math.min(Math.max(i + by, 0), ids.length - 1);
    openMessage(ids[to]);
  };

  const sendSettings = async () => {
    // One settings_set at a time; changes made meanwhile go out together after it.
    while (settingsDirty) {
      settingsDirty = false;
      try {
        await invoke("settings_set", { settings: get().settings });
      } catch {
        get().pushToast("error", "Не удалось сохранить настройки");
      }
    }
  };

  return {
    accounts: [],
    accountsLoaded: false,
    folders: [],
    messages: [],
    activeAccountId: null,
    activeFolderId: null,
    activeView: null,
    selectedMessageId: null,
    loading: false,
    loadingMore: false,
    hasMore: true,
    syncing: false,
    accountStates: {},
    unreadCounts: {},
    settings: { ...DEFAULT_SETTINGS },
    composer: null,
    undoSend: null,
    sendStatus: null,
    toast: null,
    confirm: null,
    searchText: "",
    searchResults: null,
    searching: null,
    serverSearchDone: false,
    searchError: null,
    openedBody: null,
    shownListSerial: 0,

    async initApp() {
      await get().loadSettings();
      await get().loadAccounts();
      await openStartView();
    },

    async loadAccounts() {
      set({ loading: true });
      try {
        const accounts = await invoke<Account[]>("accounts_list");
        set({ accounts: Array.isArray(accounts) ? accounts : [], accountsLoaded: true });
      } catch {
        get().pushToast("error", "Не удалось загрузить список аккаунтов");
      }
      // Nothing else clears it when there is no account to select.
      set({ loading: false });
    },

    async selectAccount(id) {
      const gen = ++generation;
      set({ activeAccountId: id, activeFolderId: null, activeView: null, messages: [], loading: true });
      try {
        const folders = await invoke<Folder[]>("folders_list", { accountId: id });
        if (gen !== generation || get().activeAccountId !== id) return;
        foldersByAccount.set(id, folders);
        set({ folders, loading: false });
        void get().loadUnreadCounts(id);
        const inbox = folders.find((f) => f.role === "inbox" || f.name.toLowerCase() === "inbox");
        if (inbox) await get().selectFolder(inbox.id);
      } catch {
        if (gen !== generation) return;
        set({ loading: false });
        get().pushToast("error", "Не удалось загрузить папки аккаунта");
      }
    },

    async selectFolder(id) {
      const gen = ++generation;
      set({ activeFolderId: id, activeView: null, selectedMessageId: null, loading: true, hasMore: true, loadingMore: false });
      try {
        const rows = await invoke<MessageSummary[]>("messages_list", { folderId: id, offset: 0, limit: PAGE_SIZE });
        if (gen !== generation || get().activeFolderId !== id) return;
        set((s) => ({ messages: rows, loading: false, shownListSerial: s.shownListSerial + 1 }));
      } catch {
        if (gen !== generation) return;
        set({ loading: false });
        get().pushToast("error", "Не удалось загрузить письма");
      }
    },

    async selectVirtual(view) {
      const gen = ++generation;
      set({
        activeView: view,
        activeFolderId: null,
        activeAccountId: null,
        selectedMessageId: null,
        messages: [],
        loading: true,
        hasMore: true,
        loadingMore: false,
      });
      try {
        const rows = await invoke<MessageSummary[]>(viewCommand(view), { offset: 0, limit: PAGE_SIZE });
        if (gen !== generation || get().activeView !== view) return;
        set((s) => ({ messages: rows, loading: false, shownListSerial: s.shownListSerial + 1 }));
      } catch {
        if (gen !== generation) return;
        set({ loading: false });
        get().pushToast("error", "Не удалось загрузить письма");
      }
    },

    selectMessage(id) {
      openMessage(id);
    },

    selectNext() {
      step(1);
    },

    selectPrev() {
      step(-1);
    },

    markSeenLocal(id) {
      get().setFlagLocal(id, "seen", true);
    },

    setFlagLocal(id, flag, on) {
      const before = shownRow(id);
      const counted = before !== undefined && !COUNTLESS_ROLES.includes(knownRole(before.folderId) ?? "");
      if (flag === "seen" && before && counted && parseFlags(before.flags).includes("seen") !== on) {
        shiftUnread(before.accountId, before.folderId, on ? -1 : 1);
        set({ unreadCounts: mergedUnread() });
      }
      const change = (m: MessageSummary) => {
        if (m.id !== id) return m;
        const flags = parseFlags(m.flags);
        const has = flags.includes(flag);
        if (has === on) return m;
        return { ...m, flags: JSON.stringify(on ? [...flags, flag] : flags.filter((f) => f !== flag)) };
      };
      set((s) => ({ messages: s.messages.map(change), searchResults: s.searchResults?.map(change) ?? null }));
    },

    removeMessagesLocal(ids) {
      const drop = new Set(ids);
      set((s) => ({
        messages: s.messages.filter((m) => !drop.has(m.id)),
        searchResults: s.searchResults?.filter((m) => !drop.has(m.id)) ?? null,
        selectedMessageId: s.selectedMessageId !== null && drop.has(s.selectedMessageId) ? null : s.selectedMessageId,
      }));
    },

    // Rows that leave their folder (moved, or deleted with targetFolderId null): their unread ones leave
    // its count and join the target's.
    leaveFolderLocal(ids, targetFolderId) {
      const targetRole = targetFolderId === null ? undefined : knownRole(targetFolderId);
      for (const id of new Set(ids)) {
        const row = shownRow(id);
        if (!row || parseFlags(row.flags).includes("seen")) continue;
        shiftUnread(row.accountId, row.folderId, -1);
        if (targetFolderId !== null && targetRole !== undefined && !COUNTLESS_ROLES.includes(targetRole ?? ""))
          shiftUnread(row.accountId, targetFolderId, 1);
      }
      set({ unreadCounts: mergedUnread() });
      get().removeMessagesLocal(ids);
    },

    folderIdByRole(role) {
      return get().folders.find((f) => f.role === role)?.id ?? null;
    },

    async loadUnreadCounts(accountId) {
      try {
        const pairs = await invoke<[number, number][]>("folders_unread_counts", { accountId });
        unreadByAccount.set(accountId, new Map(pairs.map(([f, n]) => [f, n])));
        set({ unreadCounts: mergedUnread() });
      } catch {
        // a background refresh
      }
    },

    async archiveSelected() {
      const { selectedMessageId: id, messages, searchResults } = get();
      const row = [...(searchResults ?? []), ...messages].find((m) => m.id === id);
      if (!row) return;
      const target = await roleFolderId(row.accountId, "archive", get().folders);
      if (target === null) return;
      get().leaveFolderLocal([row.id], target);
      try {
        await invoke("messages_move", { ids: [row.id], targetFolderId: target });
      } catch {
        get().pushToast("error", "Не удалось архивировать письмо");
        await get().refreshCurrentList();
      }
    },

    // Archive and spam go to the folder of that role in the row's own account.
    async moveToRole(row, role) {
      const target = await roleFolderId(row.accountId, role, get().folders);
      if (target === null) return;
      get().leaveFolderLocal([row.id], target);
      try {
        await invoke("messages_move", { ids: [row.id], targetFolderId: target });
      } catch {
        await get().resync();
      }
    },

    resync,

    setOpenedBody(body) {
      set({ openedBody: body });
    },

    trashSelected() {
      const id = get().selectedMessageId;
      if (id !== null) get().requestDelete([id]);
    },

    // The reader's reply, so ids travel in angle brackets and the References chain is kept.
    replySelected() {
      const { messages, searchResults, selectedMessageId, openedBody } = get();
      const m = [...(searchResults ?? []), ...messages].find((x) => x.id === selectedMessageId);
      if (!m) return;
      get().openComposer({ ...buildReply(m, openedBody?.messageId === m.id ? openedBody : null), accountId: m.accountId });
    },

    setAccountState(id, state) {
      set((s) => ({ accountStates: { ...s.accountStates, [id]: state } }));
    },

    async loadSettings() {
      try {
        const settings = await invoke<Settings>("settings_get");
        if (settings && typeof settings === "object") set({ settings: { ...DEFAULT_SETTINGS, ...settings } });
      } catch {
        // the defaults stay
      }
    },

    async updateSettings(changes) {
      set((s) => ({ settings: { ...s.settings, ...changes } }));
      settingsDirty = true;
      if (!settingsInFlight) {
        settingsInFlight = sendSettings().finally(() => {
          settingsInFlight = null;
        });
      }
      await settingsInFlight;
    },

    openComposer(init) {
      set({ composer: { to: "", cc: "", subject: "", body: "", ...init } });
    },

    closeComposer() {
      set({ composer: null });
    },

    setUndo(v) {
      set({ undoSend: v });
    },

    setSendStatus(v) {
      set({ sendStatus: v });
    },

    pushToast(kind, text) {
      const serial = ++toastSerial;
      set({ toast: { kind, text } });
      setTimeout(() => {
        if (serial === toastSerial) set({ toast: null });
      }, TOAST_MS);
    },

    dismissToast() {
      toastSerial++;
      set({ toast: null });
    },

    askConfirm(text, onConfirm, options) {
      set({ confirm: { text, onConfirm, confirmLabel: options?.confirmLabel, danger: options?.danger } });
    },

    closeConfirm() {
      set({ confirm: null });
    },

    // Decided by each row's own folder: the back end expunges whatever already lies in a trash folder.
    async requestDelete(ids, rows) {
      if (ids.length === 0) return;
      const { activeFolderId, folders, messages, searchResults } = get();
      const known = new Map([...messages, ...(searchResults ?? []), ...(rows ?? [])].map((m) => [m.id, m]));
      let inTrash = false;
      for (const id of ids) {
        const row = known.get(id);
        const role = row ? await folderRole(row) : folders.find((f) => f.id === activeFolderId)?.role;
        if (role === "trash") inTrash = true;
      }
      if (inTrash) {
        get().askConfirm(
          ids.length === 1 ? "Удалить письмо навсегда? Действие необратимо." : "Удалить письма навсегда? Действие необратимо.",
          () => void deleteIds(ids, true),
          { confirmLabel: "Удалить навсегда", danger: true },
        );
        return;
      }
      await deleteIds(ids, false);
    },

    setSearchText(raw) {
      const text = raw.trim();
      const serial = ++searchSerial;
      if (searchTimer) clearTimeout(searchTimer);
      searchTimer = null;
      if (text === "") {
        set((s) => ({
          searchText: "",
          searchResults: null,
          searching: null,
          serverSearchDone: false,
          searchError: null,
          shownListSerial: s.searchResults === null ? s.shownListSerial : s.shownListSerial + 1,
        }));
        return;
      }
      set({ searchText: text, searching: "local", serverSearchDone: false, searchError: null });
      searchTimer = setTimeout(() => {
        searchTimer = null;
        void (async () => {
          let rows: MessageSummary[];
          let error: string | null = null;
          try {
            rows = await invoke<MessageSummary[]>("search", { query: text, accountId: null, folderId: null });
          } catch (e) {
            rows = [];
            error = errorText(e);
          }
          if (serial !== searchSerial) return;
          set((s) => ({
            searchResults: Array.isArray(rows) ? rows : [],
            searching: null,
            searchError: error,
            shownListSerial: s.shownListSerial + 1,
          }));
        })();
      }, SEARCH_DELAY_MS);
    },

    async searchOnServer() {
      const { searchText, activeAccountId, activeFolderId } = get();
      if (searchText === "" || activeAccountId === null || activeFolderId === null) return;
      const serial = ++searchSerial;
      if (searchTimer) clearTimeout(searchTimer);
      searchTimer = null;
      set({ searching: "server" });
      try {
        const rows = await invoke<MessageSummary[]>("search_server", {
          query: searchText,
          accountId: activeAccountId,
          folderId: activeFolderId,
        });
        if (serial !== searchSerial) return;
        set((s) => ({
          searchResults: Array.isArray(rows) ? rows : [],
          searching: null,
          serverSearchDone: true,
          shownListSerial: s.shownListSerial + 1,
        }));
      } catch (e) {
        if (serial !== searchSerial) return;
        set({ searching: null, serverSearchDone: true, searchResults: get().searchResults ?? [] });
        get().pushToast("error", `Поиск на сервере не удался: ${errorText(e)}`);
      }
    },

    async refreshCurrentList() {
      const gen = generation;
      const count = Math.max(PAGE_SIZE, get().messages.length);
      const page = fetchPage(0, count);
      if (!page) return;
      try {
        let rows = await page;
        if (gen !== generation) return;
        const sel = get().selectedMessageId;
        const inSearch = get().searchResults?.some((m) => m.id === sel) ?? false;
        if (sel !== null && !inSearch && !rows.some((m) => m.id === sel)) {
          // New mail may have pushed it below the page: read on while pages come full, before calling it gone.
          const wanted = shownRow(sel);
          const byDate = get().activeView !== "snoozed";
          let full = rows.length >= count;
          for (let extra = 0; full && extra < MAX_EXTRA_PAGES && !rows.some((m) => m.id === sel); extra++) {
            const last = rows[rows.length - 1];
            if (byDate && wanted?.dateUtc != null && last?.dateUtc != null && last.dateUtc < wanted.dateUtc) break;
            const more = await fetchPage(rows.length, PAGE_SIZE);
            if (gen !== generation || !more) return;
            const shown = new Set(rows.map((m) => m.id));
            rows = [...rows, ...more.filter((m) => !shown.has(m.id))];
            full = more.length >= PAGE_SIZE;
          }
          if (!rows.some((m) => m.id === sel)) {
            set({ selectedMessageId: null });
            get().pushToast("info", "Письмо удалено на сервере");
          }
        }
        set({ messages: rows });
      } catch {
        if (gen !== generation) return;
        get().pushToast("error", "Не удалось обновить список писем");
      }
    },

    async loadMore() {
      const s = get();
      if (s.loadingMore || s.loading || !s.hasMore) return;
      const gen = generation;
      set({ loadingMore: true });
      const append = (rows: MessageSummary[]) => {
        const shown = new Set(get().messages.map((m) => m.id));
        const fresh = rows.filter((m) => !shown.has(m.id));
        set({ messages: [...get().messages, ...fresh] });
        return fresh.length;
      };
      const page = fetchPage(s.messages.length, PAGE_SIZE);
      if (!page) {
        set({ loadingMore: false, hasMore: false });
        return;
      }
      try {
        const rows = await page;
        if (gen !== generation) return set({ loadingMore: false });
        if (rows.length > 0) {
          append(rows);
          return set({ loadingMore: false });
        }
        const folderId = get().activeFolderId;
        if (get().activeView || folderId === null) return set({ loadingMore: false, hasMore: false });
        const older = await invoke<{ loaded: number }>("messages_load_older", { folderId });
        if (gen !== generation) return set({ loadingMore: false });
        if (!older || older.loaded === 0) return set({ loadingMore: false, hasMore: false });
        const more = await invoke<MessageSummary[]>("messages_list", {
          folderId,
          offset: get().messages.length,
          limit: PAGE_SIZE,
        });
        if (gen !== generation) return set({ loadingMore: false });
        const added = append(more);
        set({ loadingMore: false, hasMore: added > 0 });
      } catch {
        if (gen !== generation) return set({ loadingMore: false });
        set({ loadingMore: false });
        get().pushToast("error", "Не удалось догрузить письма");
      }
    },

    async syncAccount(id) {
      runningSyncs++;
      set({ syncing: true });
      try {
        await invoke("sync_now", { accountId: id });
      } catch {
        // a background refresh
      } finally {
        runningSyncs = Math.max(0, runningSyncs - 1);
        if (runningSyncs === 0) set({ syncing: false });
      }
    },
  };
});

// Step 3 of the start-up, also the periodic synchronisation: every known account at once.
export async function syncAllAndRefresh(): Promise<void> {
  const st = useMailStore.getState();
  const accounts = st.accounts;
  if (accounts.length === 0) return;
  await Promise.all(accounts.map((a) => st.syncAccount(a.id)));
  await st.refreshCurrentList();
  await Promise.all(accounts.map((a) => st.loadUnreadCounts(a.id)));
}

// The title bar's "Обновить" and the tray's "Проверить почту".
export async function refreshShown(): Promise<void> {
  const st = useMailStore.getState();
  const { activeAccountId, activeView, accounts } = st;
  if (activeAccountId !== null) {
    await st.syncAccount(activeAccountId);
    await st.loadUnreadCounts(activeAccountId);
  } else if (activeView) {
    await Promise.all(accounts.map((a) => st.syncAccount(a.id)));
    await Promise.all(accounts.map((a) => st.loadUnreadCounts(a.id)));
  }
  await st.refreshCurrentList();
}

// "ops:failed": the back end has already put its cache back in step with the server, so the views are
// read again without a synchronisation. The toast comes after the list, whose own notice of a vanished
// selection would otherwise replace it.
export async function changeRefused(p: OpsFailedEvent | null | undefined): Promise<void> {
  if (!p || typeof p.accountId !== "number" || typeof p.error !== "string") return;
  const st = useMailStore.getState();
  await st.refreshCurrentList();
  st.pushToast("error", `Не удалось применить изменение на сервере: ${p.error}`);
  await st.loadUnreadCounts(p.accountId);
}

// A click on an account in the sidebar.
export async function openAccount(id: number): Promise<void> {
  const st = useMailStore.getState();
  await st.selectAccount(id);
  await st.syncAccount(id);
  await st.refreshCurrentList();
  await st.loadUnreadCounts(id);
}

// A message dropped on a folder.
export async function moveMessageTo(messageId: number, folderId: number): Promise<void> {
  const st = useMailStore.getState();
  st.leaveFolderLocal([messageId], folderId);
  try {
    await invoke("messages_move", { ids: [messageId], targetFolderId: folderId });
  } catch {
    const active = useMailStore.getState().activeAccountId;
    if (active !== null) await st.syncAccount(active);
    await st.refreshCurrentList();
  }
}

// "Удалить аккаунт": asks first, since removing drops the account's unsent mail and credentials.
export function confirmRemoveAccount(account: Account): void {
  const st = useMailStore.getState();
  st.askConfirm(
    `Удалить аккаунт ${account.email}? Неотправленные письма этого ящика будут потеряны.`,
    () => {
      void (async () => {
        try {
          await invoke("accounts_remove", { id: account.id });
        } catch {
          // the reloaded list shows whether it is gone
        }
        await useMailStore.getState().loadAccounts();
        await forgetRemovedAccount(account.id);
      })();
    },
    { confirmLabel: "Удалить", danger: true },
  );
}

// An account the reloaded list no longer holds leaves the screen: its folders, rows, counts and
// state. When it was the one shown, the next account (or the unified view) is opened as at start.
export async function forgetRemovedAccount(id: number): Promise<void> {
  const st = useMailStore.getState();
  if (st.accounts.some((a) => a.id === id)) return;
  unreadByAccount.delete(id);
  foldersByAccount.delete(id);
  const wasActive = st.activeAccountId === id;
  // Answers still on their way for it are dropped.
  if (wasActive) generation++;
  const gone = (m: MessageSummary) => m.accountId === id;
  const accountStates = { ...st.accountStates };
  delete accountStates[id];
  useMailStore.setState((s) => {
    const messages = wasActive ? [] : s.messages.filter((m) => !gone(m));
    const searchResults = s.searchResults?.filter((m) => !gone(m)) ?? null;
    const kept = (mid: number | null) => mid !== null && [...messages, ...(searchResults ?? [])].some((m) => m.id === mid);
    return {
      accountStates,
      unreadCounts: mergedUnread(),
      folders: s.folders.some((f) => f.accountId === id) ? [] : s.folders,
      messages,
      searchResults,
      selectedMessageId: kept(s.selectedMessageId) ? s.selectedMessageId : null,
      ...(wasActive ? { activeAccountId: null, activeFolderId: null, loading: false } : {}),
    };
  });
  if (!wasActive) return;
  await openStartView();
}

// The view the program opens with: the unified view when it is on, else the first account.
async function openStartView(): Promise<void> {
  const st = useMailStore.getState();
  if (st.settings.unifiedInbox) await st.selectVirtual("unified");
  else if (st.accounts.length > 0) await st.selectAccount(st.accounts[0].id);
}

// For tests: a fresh store and fresh module state.
export function resetMailStoreForTests(): void {
  generation = 0;
  runningSyncs = 0;
  unreadByAccount.clear();
  foldersByAccount.clear();
  searchSerial = 0;
  shownOrder = null;
  if (searchTimer) clearTimeout(searchTimer);
  searchTimer = null;
  settingsInFlight = null;
  settingsDirty = false;
  bodyRequest = null;
  useMailStore.setState(useMailStore.getInitialState(), true);
}
