import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setHostBridge, type HostBridge } from "../src/host";
import {
  changeRefused,
  confirmRemoveAccount,
  resetMailStoreForTests,
  setShownOrder,
  takeBodyRequest,
  useMailStore,
} from "../src/store/mailStore";
import type { Account, Folder, MessageSummary } from "../src/lib/types";
import { DEFAULT_SETTINGS } from "../src/lib/types";

// A host whose every command waits until the test releases it, so answers can arrive in any order.
class DelayedHost implements HostBridge {
  calls: { cmd: string; args: Record<string, unknown>; release: (value: unknown, ok?: boolean) => void }[] = [];
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown> {
    return new Promise((resolve) => {
      this.calls.push({ cmd, args, release: (value, ok = true) => resolve({ ok, value }) });
    });
  }
  listen() {
    return () => {};
  }
  named(cmd: string) {
    return this.calls.filter((c) => c.cmd === cmd);
  }
}

const flush = () => new Promise((r) => setTimeout(r, 0));

const row = (id: number, extra: Partial<MessageSummary> = {}): MessageSummary => ({
  id,
  folderId: 10,
  accountId: 1,
  uid: id,
  messageId: `m${id}@x`,
  threadKey: null,
  subject: `S${id}`,
  fromAddr: "a@x",
  fromName: null,
  toAddrs: null,
  ccAddrs: null,
  dateUtc: 1000 - id,
  flags: "[]",
  snippet: null,
  hasAttachments: false,
  sizeBytes: null,
  bodyDownloaded: false,
  snoozedUntil: null,
  references: null,
  ...extra,
});

const account = (id: number, email: string): Account => ({
  id,
  email,
  displayName: null,
  provider: "imap_generic",
  imapHost: null,
  imapPort: null,
  smtpHost: null,
  smtpPort: null,
  authType: "password",
  createdAt: 0,
  lastSyncAt: null,
  smtpSavesSent: false,
});

const folder = (id: number, accountId: number, role: string | null): Folder => ({
  id, accountId, name: `F${id}`, role, uidvalidity: 1, lastSeenUid: 0, historyComplete: false,
});

let host: DelayedHost;
beforeEach(() => {
  resetMailStoreForTests();
  host = new DelayedHost();
  setHostBridge(host);
});
afterEach(() => {
  setHostBridge(null);
  vi.useRealTimers();
});

describe("the generation guard", () => {
  it("drops the answer of a folder that is no longer active", async () => {
    const st = useMailStore.getState();
    const first = st.selectFolder(10);
    const second = st.selectFolder(11);
    const [a, b] = host.named("messages_list");
    expect(a.args).toEqual({ folderId: 10, offset: 0, limit: 100 });
    b.release([row(2)]);
    await second;
    a.release([row(1)]); // the older answer arrives last
    await first;
    expect(useMailStore.getState().messages.map((m) => m.id)).toEqual([2]);
    expect(useMailStore.getState().activeFolderId).toBe(11);
    expect(useMailStore.getState().loading).toBe(false);
  });

  it("drops a refresh that was overtaken by a selection", async () => {
    useMailStore.setState({ activeFolderId: 10, messages: [row(1)] });
    const refresh = useMailStore.getState().refreshCurrentList();
    const select = useMailStore.getState().selectVirtual("unified");
    host.named("messages_unified")[0].release([row(5)]);
    await select;
    host.named("messages_list")[0].release([row(1), row(2)]);
    await refresh;
    expect(useMailStore.getState().messages.map((m) => m.id)).toEqual([5]);
  });

  it("drops the folders of an account that is no longer active", async () => {
    const first = useMailStore.getState().selectAccount(1);
    const second = useMailStore.getState().selectAccount(2);
    const [a, b] = host.named("folders_list");
    const inbox = (id: number, accountId: number): Folder => ({
      id, accountId, name: "INBOX", role: null, uidvalidity: 1, lastSeenUid: 0, historyComplete: false,
    });
    b.release([inbox(20, 2)]);
    await flush();
    a.release([inbox(10, 1)]);
    await first;
    expect(useMailStore.getState().folders.map((f) => f.id)).toEqual([20]);
    // The inbox by name in any letter case is selected.
    expect(host.named("messages_list").map((c) => c.args.folderId)).toEqual([20]);
    host.named("messages_list")[0].release([]);
    host.named("folders_unread_counts")[0].release([]);
    await second;
  });

  it("a refresh reads on past the page for a selected message that new mail pushed down", async () => {
    const page = Array.from({ length: 100 }, (_, i) => row(i + 1));
    useMailStore.setState({ activeFolderId: 10, messages: page, selectedMessageId: 100 });
    const refresh = useMailStore.getState().refreshCurrentList();
    // Three new messages on top: the selected one is now the 103rd.
    host.named("messages_list")[0].release([row(-3), row(-2), row(-1), ...page.slice(0, 97)]);
    await flush();
    expect(host.named("messages_list")[1].args).toEqual({ folderId: 10, offset: 100, limit: 100 });
    host.named("messages_list")[1].release(page.slice(97));
    await refresh;
    const s = useMailStore.getState();
    expect(s.selectedMessageId).toBe(100);
    expect(s.toast).toBeNull();
    expect(s.messages.map((m) => m.id).slice(-4)).toEqual([97, 98, 99, 100]);
  });

  it("a message gone from a full page is looked for only down to its date", async () => {
    const page = Array.from({ length: 100 }, (_, i) => row(i + 1));
    useMailStore.setState({ activeFolderId: 10, messages: page, selectedMessageId: 50 });
    const refresh = useMailStore.getState().refreshCurrentList();
    // Row 50 is gone; the page ends with rows older than it: no further page is asked for.
    host.named("messages_list")[0].release([...page.filter((m) => m.id !== 50), row(101)]);
    await refresh;
    expect(host.named("messages_list")).toHaveLength(1);
    expect(useMailStore.getState().selectedMessageId).toBeNull();
    expect(useMailStore.getState().toast).toEqual({ kind: "info", text: "Письмо удалено на сервере" });
  });

  it("a refresh asks for as many rows as are shown and reports a vanished selection", async () => {
    vi.useFakeTimers();
    useMailStore.setState({ activeFolderId: 10, messages: Array.from({ length: 250 }, (_, i) => row(i + 1)), selectedMessageId: 7 });
    const refresh = useMailStore.getState().refreshCurrentList();
    const call = host.named("messages_list")[0];
    expect(call.args).toEqual({ folderId: 10, offset: 0, limit: 250 });
    call.release([row(1)]);
    await refresh;
    expect(useMailStore.getState().selectedMessageId).toBeNull();
    expect(useMailStore.getState().toast).toEqual({ kind: "info", text: "Письмо удалено на сервере" });
  });
});

describe("start-up", () => {
  it("with no account, loading ends and nothing is selected", async () => {
    const init = useMailStore.getState().initApp();
    host.named("settings_get")[0].release({ ...DEFAULT_SETTINGS });
    await flush();
    expect(useMailStore.getState().loading).toBe(true);
    host.named("accounts_list")[0].release([]);
    await init;
    expect(useMailStore.getState().loading).toBe(false);
    expect(host.calls.map((c) => c.cmd)).toEqual(["settings_get", "accounts_list"]);
  });

  it("a failed account list shows its toast and still ends loading", async () => {
    const init = useMailStore.getState().initApp();
    host.named("settings_get")[0].release({ code: "DB_ERROR", message: "x" }, false);
    await flush();
    host.named("accounts_list")[0].release({ code: "INVALID_OP", message: "Команда ещё не реализована: accounts_list" }, false);
    await init;
    expect(useMailStore.getState().loading).toBe(false);
    expect(useMailStore.getState().toast).toEqual({ kind: "error", text: "Не удалось загрузить список аккаунтов" });
    expect(useMailStore.getState().settings).toEqual(DEFAULT_SETTINGS);
  });

  it("the accounts count as known only once accounts_list has answered, and a failed reload keeps them known", async () => {
    const cases: { answer: unknown; ok: boolean; loaded: boolean }[] = [
      { answer: [], ok: true, loaded: true },
      { answer: [account(4, "a@x")], ok: true, loaded: true },
      { answer: { code: "DB_ERROR", message: "x" }, ok: false, loaded: false },
    ];
    for (const c of cases) {
      resetMailStoreForTests();
      host.calls = [];
      const load = useMailStore.getState().loadAccounts();
      expect(useMailStore.getState().accountsLoaded).toBe(false);
      host.named("accounts_list")[0].release(c.answer, c.ok);
      await load;
      expect(useMailStore.getState().accountsLoaded, JSON.stringify(c.answer)).toBe(c.loaded);
    }
    host.calls = [];
    const reload = useMailStore.getState().loadAccounts();
    host.named("accounts_list")[0].release([account(4, "a@x")]);
    await reload;
    const again = useMailStore.getState().loadAccounts();
    host.named("accounts_list")[1].release({ code: "DB_ERROR", message: "x" }, false);
    await again;
    expect(useMailStore.getState().accountsLoaded).toBe(true);
    expect(useMailStore.getState().accounts.map((a) => a.id)).toEqual([4]);
  });

  it("opens the unified view when unifiedInbox is on, else the first account", async () => {
    for (const unifiedInbox of [true, false]) {
      resetMailStoreForTests();
      host.calls = [];
      const init = useMailStore.getState().initApp();
      host.named("settings_get")[0].release({ ...DEFAULT_SETTINGS, unifiedInbox });
      await flush();
      host.named("accounts_list")[0].release([account(4, "a@x"), account(5, "b@x")]);
      await flush();
      if (unifiedInbox) {
        expect(host.named("messages_unified")[0].args).toEqual({ offset: 0, limit: 100 });
        expect(host.named("folders_list")).toHaveLength(0);
        host.named("messages_unified")[0].release([]);
      } else {
        expect(host.named("folders_list")[0].args).toEqual({ accountId: 4 });
        host.named("folders_list")[0].release([]);
      }
      await init;
      expect(useMailStore.getState().activeView).toBe(unifiedInbox ? "unified" : null);
      expect(useMailStore.getState().activeAccountId).toBe(unifiedInbox ? null : 4);
    }
  });
});

describe("settings", () => {
  it("keeps one settings_set in flight and sends the latest merged object after it", async () => {
    const st = useMailStore.getState();
    const a = st.updateSettings({ theme: "dark" });
    const b = st.updateSettings({ syncIntervalSecs: 60 });
    const c = st.updateSettings({ unifiedInbox: true });
    expect(host.named("settings_set")).toHaveLength(1);
    expect(host.named("settings_set")[0].args).toEqual({ settings: { ...DEFAULT_SETTINGS, theme: "dark" } });
    host.named("settings_set")[0].release(null);
    await flush();
    expect(host.named("settings_set")).toHaveLength(2);
    expect(host.named("settings_set")[1].args).toEqual({
      settings: { ...DEFAULT_SETTINGS, theme: "dark", syncIntervalSecs: 60, unifiedInbox: true },
    });
    host.named("settings_set")[1].release(null);
    await Promise.all([a, b, c]);
    expect(host.named("settings_set")).toHaveLength(2);
  });

  it("a failed save keeps the merged value and tells the user", async () => {
    const p = useMailStore.getState().updateSettings({ threadsEnabled: false });
    host.named("settings_set")[0].release({ code: "DB_ERROR", message: "Ошибка базы данных" }, false);
    await p;
    expect(useMailStore.getState().settings.threadsEnabled).toBe(false);
    expect(useMailStore.getState().toast).toEqual({ kind: "error", text: "Не удалось сохранить настройки" });
  });
});

describe("selection, flags and toasts", () => {
  it("j and k move in the back end's order, clamped, from nothing to the first row", () => {
    const st = useMailStore.getState();
    st.selectNext();
    expect(useMailStore.getState().selectedMessageId).toBeNull();
    useMailStore.setState({ messages: [row(3), row(1), row(2)] });
    st.selectNext();
    expect(useMailStore.getState().selectedMessageId).toBe(3);
    st.selectNext();
    st.selectNext();
    st.selectNext();
    expect(useMailStore.getState().selectedMessageId).toBe(2);
    st.selectPrev();
    expect(useMailStore.getState().selectedMessageId).toBe(1);
    useMailStore.setState({ selectedMessageId: null });
    st.selectPrev();
    expect(useMailStore.getState().selectedMessageId).toBe(3);
  });

  it("opening a message asks for its body at once; the reader takes that request once, then asks anew", async () => {
    useMailStore.setState({ messages: [row(1), row(2)] });
    const st = useMailStore.getState();
    const asked = () => host.named("messages_get_body").map((c) => c.args.messageId);
    st.selectMessage(1);
    expect(asked()).toEqual([1]); // before the action returns, so before any render
    st.selectMessage(1);
    expect(asked()).toEqual([1]); // already open
    st.selectNext();
    expect(asked()).toEqual([1, 2]);
    const body = takeBodyRequest(2);
    expect(asked()).toEqual([1, 2]);
    host.named("messages_get_body")[1].release({ messageId: 2, textPlain: "тело", htmlSanitized: null });
    expect(await body).toEqual({ messageId: 2, textPlain: "тело", htmlSanitized: null });
    void takeBodyRequest(2); // a retry
    void takeBodyRequest(1); // its request gave way to the later opening
    expect(asked()).toEqual([1, 2, 2, 1]);
    st.selectPrev();
    st.selectMessage(null);
    expect(asked()).toEqual([1, 2, 2, 1, 1]);
    const failed = takeBodyRequest(1);
    host.named("messages_get_body")[4].release({ code: "NOT_FOUND", message: "нет" }, false);
    await expect(failed).rejects.toEqual({ code: "NOT_FOUND", message: "нет" });
  });

  it("j and k walk the rows as the list shows them; a message folded into a thread stands at its line", () => {
    const st = useMailStore.getState();
    useMailStore.setState({ messages: [row(1), row(2), row(3), row(4)] });
    // The list shows a search result 9, then 4, and a collapsed thread of 3 and 1 at its line.
    setShownOrder({ ids: [9, 4, 3], lineOf: new Map([[1, 2]]) });
    st.selectNext();
    expect(useMailStore.getState().selectedMessageId).toBe(9);
    st.selectNext();
    st.selectNext();
    st.selectNext();
    expect(useMailStore.getState().selectedMessageId).toBe(3);
    useMailStore.setState({ selectedMessageId: 1 });
    st.selectPrev();
    expect(useMailStore.getState().selectedMessageId).toBe(4);
    // Without a list on screen: the store's own order.
    setShownOrder(null);
    useMailStore.setState({ selectedMessageId: 2 });
    st.selectNext();
    expect(useMailStore.getState().selectedMessageId).toBe(3);
  });

  it("unread counts follow reading, unreading, moving and deleting at once", async () => {
    const st = useMailStore.getState();
    useMailStore.setState({
      activeAccountId: 1,
      activeFolderId: 10,
      folders: [folder(10, 1, "inbox"), folder(11, 1, "archive"), folder(12, 1, "trash"), folder(13, 1, "spam")],
      messages: [row(1), row(2), row(3, { flags: '["seen"]' }), row(4), row(5)],
      searchResults: [row(1)],
    });
    const counts = st.loadUnreadCounts(1);
    host.named("folders_unread_counts")[0].release([[10, 4], [11, 2]]);
    await counts;
    const unread = () => useMailStore.getState().unreadCounts;
    // A row shown twice (list and search) counts once; a flag already set changes nothing.
    st.markSeenLocal(1);
    st.markSeenLocal(1);
    expect(unread()).toEqual({ 10: 3, 11: 2 });
    st.setFlagLocal(3, "seen", false);
    expect(unread()).toEqual({ 10: 4, 11: 2 });
    st.setFlagLocal(3, "flagged", true);
    expect(unread()).toEqual({ 10: 4, 11: 2 });
    st.leaveFolderLocal([2], 11);
    expect(unread()).toEqual({ 10: 3, 11: 3 });
    // Into the trash or spam: they keep no count.
    st.leaveFolderLocal([4], 13);
    expect(unread()).toEqual({ 10: 2, 11: 3 });
    void st.requestDelete([5]);
    await flush();
    host.named("messages_delete")[0].release(null);
    await flush();
    expect(unread()).toEqual({ 10: 1, 11: 3 });
    // Unreading in the trash counts nowhere.
    useMailStore.setState({ messages: [...useMailStore.getState().messages, row(6, { folderId: 12, flags: '["seen"]' })] });
    st.setFlagLocal(6, "seen", false);
    expect(unread()).toEqual({ 10: 1, 11: 3 });
    // A read row leaves no count behind.
    st.leaveFolderLocal([1], 11);
    expect(unread()).toEqual({ 10: 1, 11: 3 });
    expect(useMailStore.getState().messages.map((m) => m.id)).toEqual([3, 6]);
  });

  it("flags change only their row; an unreadable flags text counts as empty", () => {
    const other = row(2);
    useMailStore.setState({ messages: [row(1, { flags: "not json" }), other] });
    useMailStore.getState().markSeenLocal(1);
    useMailStore.getState().setFlagLocal(2, "seen", false);
    const [a, b] = useMailStore.getState().messages;
    expect(a.flags).toBe('["seen"]');
    expect(b).toBe(other);
  });

  it("a second toast stays its full five seconds", () => {
    vi.useFakeTimers();
    const st = useMailStore.getState();
    st.pushToast("info", "one");
    vi.advanceTimersByTime(4000);
    st.pushToast("error", "two");
    vi.advanceTimersByTime(4000);
    expect(useMailStore.getState().toast).toEqual({ kind: "error", text: "two" });
    vi.advanceTimersByTime(1000);
    expect(useMailStore.getState().toast).toBeNull();
  });

  it("reply takes the sender, one Re: and the id in angle brackets, quoting the opened body", () => {
    useMailStore.setState({
      messages: [row(1, { subject: "Re: Отчёт" }), row(2, { subject: "Отчёт", references: "<r@x>", dateUtc: null })],
      selectedMessageId: 2,
      openedBody: { messageId: 2, textPlain: "тело", htmlSanitized: null },
    });
    useMailStore.getState().replySelected();
    expect(useMailStore.getState().composer).toEqual({
      to: "a@x", cc: "", subject: "Re: Отчёт", body: "<p></p><p>a@x пишет:</p><blockquote><p>тело</p></blockquote>",
      inReplyTo: "<m2@x>", references: "<r@x> <m2@x>", accountId: 1,
    });
    useMailStore.setState({ selectedMessageId: 1 });
    useMailStore.getState().replySelected();
    expect(useMailStore.getState().composer?.subject).toBe("Re: Отчёт");
  });
});

describe("removing an account", () => {
  it("asks first, then removes and reloads the list", async () => {
    confirmRemoveAccount(account(3, "anna@example.test"));
    expect(host.calls).toHaveLength(0);
    const c = useMailStore.getState().confirm!;
    expect(c.text).toBe("Удалить аккаунт anna@example.test? Неотправленные письма этого ящика будут потеряны.");
    expect(c.confirmLabel).toBe("Удалить");
    expect(c.danger).toBe(true);
    c.onConfirm();
    expect(host.named("accounts_remove")[0].args).toEqual({ id: 3 });
    host.named("accounts_remove")[0].release({ code: "INVALID_OP", message: "x" }, false);
    await flush();
    expect(host.named("accounts_list")).toHaveLength(1);
  });

  // Two accounts on screen: account 1's folders (10, 11) and rows 1 and 2, account 2's row 3.
  const twoAccounts = (shown: { activeAccountId: number | null; activeView: "unified" | null; selectedMessageId: number }) => {
    useMailStore.setState({
      accounts: [account(1, "a@x"), account(2, "b@x")],
      folders: [folder(10, 1, "inbox"), folder(11, 1, "inbox")],
      messages: [row(1), row(2), row(3, { accountId: 2, folderId: 20 })],
      accountStates: { 1: "reauth", 2: "online" },
      activeFolderId: shown.activeAccountId === null ? null : 10,
      ...shown,
    });
  };
  const removeAccount1 = async (listAfter: Account[]) => {
    confirmRemoveAccount(account(1, "a@x"));
    useMailStore.getState().confirm!.onConfirm();
    host.named("accounts_remove")[0].release(null);
    await flush();
    host.named("accounts_list")[0].release(listAfter);
    await flush();
  };

  it("the active account's folders, rows, counts and state leave the screen, and the next account opens", async () => {
    twoAccounts({ activeAccountId: 1, activeView: null, selectedMessageId: 2 });
    const counted = [useMailStore.getState().loadUnreadCounts(1), useMailStore.getState().loadUnreadCounts(2)];
    host.named("folders_unread_counts")[0].release([[10, 4]]);
    host.named("folders_unread_counts")[1].release([[20, 1]]);
    await Promise.all(counted);
    expect(useMailStore.getState().unreadCounts).toEqual({ 10: 4, 20: 1 });
    await removeAccount1([account(2, "b@x")]);
    const st = useMailStore.getState();
    expect(st).toMatchObject({ folders: [], messages: [], selectedMessageId: null, activeFolderId: null });
    expect(st.unreadCounts).toEqual({ 20: 1 });
    expect(st.accountStates).toEqual({ 2: "online" });
    expect(host.named("folders_list").map((c) => c.args)).toEqual([{ accountId: 2 }]);
    expect(st.activeAccountId).toBe(2);
  });

  it("in a view across accounts only that account's rows go; the view stays", async () => {
    twoAccounts({ activeAccountId: null, activeView: "unified", selectedMessageId: 1 });
    await removeAccount1([account(2, "b@x")]);
    const st = useMailStore.getState();
    expect(st.messages.map((m) => m.id)).toEqual([3]);
    expect(st.selectedMessageId).toBeNull();
    expect(st.folders).toEqual([]);
    expect(st.activeView).toBe("unified");
    expect(host.named("folders_list")).toHaveLength(0);
  });

  it("a removal that failed changes nothing on screen", async () => {
    twoAccounts({ activeAccountId: 1, activeView: null, selectedMessageId: 2 });
    await removeAccount1([account(1, "a@x"), account(2, "b@x")]);
    const st = useMailStore.getState();
    expect(st.messages.map((m) => m.id)).toEqual([1, 2, 3]);
    expect(st.folders.map((f) => f.id)).toEqual([10, 11]);
    expect(st).toMatchObject({ activeAccountId: 1, selectedMessageId: 2 });
  });
});

describe("synchronisation", () => {
  it("syncing stays on until the last of several synchronisations ends", async () => {
    const st = useMailStore.getState();
    const a = st.syncAccount(1);
    const b = st.syncAccount(2);
    expect(useMailStore.getState().syncing).toBe(true);
    host.named("sync_now")[0].release(null);
    await a;
    expect(useMailStore.getState().syncing).toBe(true);
    host.named("sync_now")[1].release({ code: "NETWORK_ERROR", message: "x" }, false);
    await b;
    expect(useMailStore.getState().syncing).toBe(false);
  });

  it("unread counts of several accounts are merged", async () => {
    const st = useMailStore.getState();
    const a = st.loadUnreadCounts(1);
    host.named("folders_unread_counts")[0].release([[10, 3], [11, 0]]);
    await a;
    const b = st.loadUnreadCounts(2);
    host.named("folders_unread_counts")[1].release([[20, 5]]);
    await b;
    expect(useMailStore.getState().unreadCounts).toEqual({ 10: 3, 11: 0, 20: 5 });
    const c = st.loadUnreadCounts(1);
    host.named("folders_unread_counts")[2].release([[10, 1]]);
    await c;
    expect(useMailStore.getState().unreadCounts).toEqual({ 10: 1, 20: 5 });
  });
});

describe("a change the server refused", () => {
  const REFUSED = "UIDVALIDITY папки «INBOX» изменился (1 → 2): UID 7 адресует другое письмо, операция отменена";

  it("reads the list and the account's counts again without a synchronisation, then shows the red toast", async () => {
    useMailStore.setState({ activeAccountId: 1, activeFolderId: 10, messages: [row(1)], selectedMessageId: 1 });
    const done = changeRefused({ accountId: 1, messageId: null, kind: "delete", error: REFUSED });
    await flush();
    expect(host.calls.map((c) => [c.cmd, c.args])).toEqual([["messages_list", { folderId: 10, offset: 0, limit: 100 }]]);
    // The folder came back under new ids: the selection is gone, and the list's notice of that gives
    // way to the refusal.
    host.named("messages_list")[0].release([row(4), row(5)]);
    await flush();
    expect(useMailStore.getState().messages.map((m) => m.id)).toEqual([4, 5]);
    expect(useMailStore.getState().toast).toEqual({ kind: "error", text: `Не удалось применить изменение на сервере: ${REFUSED}` });
    expect(host.named("folders_unread_counts").map((c) => c.args)).toEqual([{ accountId: 1 }]);
    host.named("folders_unread_counts")[0].release([[10, 2]]);
    await done;
    expect(useMailStore.getState().unreadCounts).toEqual({ 10: 2 });
    expect(host.named("sync_now")).toEqual([]);
  });

  it("a payload without its account or its error changes nothing", async () => {
    const bad = [null, { accountId: 1, messageId: 3, kind: "flag" }, { accountId: "1", messageId: null, kind: "flag", error: "x" }];
    for (const p of bad) await changeRefused(p as never);
    expect(host.calls).toEqual([]);
    expect(useMailStore.getState().toast).toBeNull();
  });
});

describe("deleting", () => {
  const withFolders = () =>
    useMailStore.setState({
      activeAccountId: 1,
      activeFolderId: 10,
      folders: [folder(10, 1, "inbox"), folder(11, 1, "trash")],
      messages: [row(1), row(2, { folderId: 11 })],
    });

  it("asks before deleting for good by the row's own folder, not by the one shown", async () => {
    withFolders();
    const st = useMailStore.getState();
    void st.requestDelete([1]);
    await flush();
    expect(host.named("messages_delete")[0].args).toEqual({ ids: [1], expunge: false });
    expect(useMailStore.getState().confirm).toBeNull();
    // A trashed message found by a search, shown while the inbox is active.
    await st.requestDelete([2]);
    expect(useMailStore.getState().confirm).toMatchObject({ text: "Удалить письмо навсегда? Действие необратимо.", confirmLabel: "Удалить навсегда", danger: true });
    expect(host.named("messages_delete")).toHaveLength(1);
    useMailStore.getState().confirm!.onConfirm();
    expect(host.named("messages_delete")[1].args).toEqual({ ids: [2], expunge: true });
  });

  it("a row of another account asks that account's folders; only a known trash folder deletes for good", async () => {
    withFolders();
    const other = row(7, { accountId: 2, folderId: 20 });
    const lost = row(8, { accountId: 2, folderId: 99 });
    const first = useMailStore.getState().requestDelete([7], [other]);
    await flush();
    const ask = host.named("folders_list");
    expect(ask.map((c) => c.args)).toEqual([{ accountId: 2 }]);
    ask[0].release([folder(20, 2, "inbox"), folder(21, 2, "trash")]);
    await flush();
    host.named("messages_delete")[0].release(null);
    await first;
    expect(host.named("messages_delete")[0].args).toEqual({ ids: [7], expunge: false });
    // Known now: no second folders_list. A folder the account does not list is no trash: a plain delete.
    const unknown = useMailStore.getState().requestDelete([8], [lost]);
    await flush();
    expect(host.named("folders_list")).toHaveLength(1);
    expect(useMailStore.getState().confirm).toBeNull();
    expect(host.named("messages_delete")[1].args).toEqual({ ids: [8], expunge: false });
    host.named("messages_delete")[1].release(null);
    await unknown;
    // Folders that cannot be read: a plain delete too.
    const third = row(9, { accountId: 3, folderId: 30 });
    const failed = useMailStore.getState().requestDelete([9], [third]);
    await flush();
    host.named("folders_list")[1].release({ code: "DB_ERROR", message: "Ошибка базы данных" }, false);
    await flush();
    expect(useMailStore.getState().confirm).toBeNull();
    expect(host.named("messages_delete")[2].args).toEqual({ ids: [9], expunge: false });
    host.named("messages_delete")[2].release(null);
    await failed;
  });

  it("a missing trash asks again, as an error payload and as a text; other failures tell", async () => {
    withFolders();
    for (const failure of [{ code: "TRASH_NOT_FOUND", message: "Корзина не найдена" }, "Ошибка: TRASH_NOT_FOUND", "Корзина не найдена на сервере"]) {
      useMailStore.setState({ confirm: null, messages: [row(1)] });
      host.calls = [];
      void useMailStore.getState().requestDelete([1]);
      await flush();
      host.named("messages_delete")[0].release(failure, false);
      await flush();
      expect(useMailStore.getState().confirm?.text).toBe("Корзина не найдена на сервере. Удалить письмо безвозвратно?");
      expect(useMailStore.getState().messages).toHaveLength(1);
      useMailStore.getState().confirm!.onConfirm();
      const again = host.named("messages_delete")[1];
      expect(again.args).toEqual({ ids: [1], expunge: true });
      again.release(null);
      await flush();
      expect(useMailStore.getState().messages).toHaveLength(0);
    }
    useMailStore.setState({ confirm: null, messages: [row(1)] });
    host.calls = [];
    void useMailStore.getState().requestDelete([1]);
    await flush();
    host.named("messages_delete")[0].release({ code: "IMAP_ERROR", message: "нет" }, false);
    await flush();
    expect(useMailStore.getState().confirm).toBeNull();
    expect(useMailStore.getState().toast).toEqual({ kind: "error", text: "Не удалось удалить письмо" });
  });

  it("several messages are named in the plural", async () => {
    useMailStore.setState({ folders: [folder(11, 1, "trash")], activeFolderId: 11, messages: [row(1, { folderId: 11 }), row(2, { folderId: 11 })] });
    await useMailStore.getState().requestDelete([1, 2]);
    expect(useMailStore.getState().confirm?.text).toBe("Удалить письма навсегда? Действие необратимо.");
  });
});

describe("archive and spam", () => {
  it("go to the folder of that role in the row's own account", async () => {
    useMailStore.setState({ activeAccountId: null, activeView: "unified", folders: [folder(10, 1, "inbox"), folder(12, 1, "archive")] });
    useMailStore.setState({ messages: [row(1), row(2, { accountId: 2, folderId: 20 })] });
    void useMailStore.getState().moveToRole(row(1), "archive");
    await flush();
    expect(host.named("messages_move")[0].args).toEqual({ ids: [1], targetFolderId: 12 });
    const spam = useMailStore.getState().moveToRole(row(2, { accountId: 2, folderId: 20 }), "spam");
    await flush();
    host.named("folders_list")[0].release([folder(20, 2, "inbox"), folder(23, 2, "spam")]);
    await flush();
    host.named("messages_move")[1]?.release(null);
    await spam;
    expect(host.named("messages_move")[1].args).toEqual({ ids: [2], targetFolderId: 23 });
    expect(useMailStore.getState().messages).toEqual([]);
  });

  it("do nothing without such a folder", async () => {
    useMailStore.setState({ folders: [folder(10, 1, "inbox")], messages: [row(1)] });
    await useMailStore.getState().moveToRole(row(1), "spam");
    expect(host.named("messages_move")).toHaveLength(0);
    expect(useMailStore.getState().messages).toHaveLength(1);
  });
});

describe("search", () => {
  it("waits 250 ms after the last change; the last search wins; empty text ends it", async () => {
    vi.useFakeTimers();
    const st = useMailStore.getState();
    st.setSearchText(" от");
    vi.advanceTimersByTime(200);
    st.setSearchText("отчёт ");
    expect(useMailStore.getState()).toMatchObject({ searchText: "отчёт", searching: "local" });
    vi.advanceTimersByTime(249);
    expect(host.named("search")).toHaveLength(0);
    vi.advanceTimersByTime(1);
    expect(host.named("search").map((c) => c.args)).toEqual([{ query: "отчёт", accountId: null, folderId: null }]);
    st.setSearchText("отчёт к");
    vi.advanceTimersByTime(250);
    const [slow, fast] = host.named("search");
    fast.release([row(2)]);
    await vi.advanceTimersByTimeAsync(0);
    slow.release([row(1)]);
    await vi.advanceTimersByTimeAsync(0);
    expect(useMailStore.getState().searchResults?.map((m) => m.id)).toEqual([2]);
    expect(useMailStore.getState().searching).toBeNull();
    st.setSearchText("  ");
    expect(useMailStore.getState()).toMatchObject({ searchText: "", searchResults: null, searching: null });
  });

  it("a failed local search shows no rows and keeps its reason until the text changes", async () => {
    vi.useFakeTimers();
    const refusal = "Слишком длинный запрос: не больше 500 символов";
    useMailStore.getState().setSearchText("x".repeat(501));
    vi.advanceTimersByTime(250);
    host.named("search")[0].release({ code: "INVALID", message: refusal }, false);
    await vi.advanceTimersByTimeAsync(0);
    expect(useMailStore.getState()).toMatchObject({ searchResults: [], searching: null, searchError: refusal });
    useMailStore.getState().setSearchText("x");
    expect(useMailStore.getState()).toMatchObject({ searching: "local", searchError: null });
    vi.advanceTimersByTime(250);
    host.named("search")[1].release([row(3)]);
    await vi.advanceTimersByTimeAsync(0);
    expect(useMailStore.getState()).toMatchObject({ searching: null, searchError: null });
    useMailStore.getState().setSearchText("y");
    vi.advanceTimersByTime(250);
    host.named("search")[2].release({ code: "DB_ERROR", message: "Ошибка базы данных" }, false);
    await vi.advanceTimersByTimeAsync(0);
    expect(useMailStore.getState()).toMatchObject({ searchResults: [], searchError: "Ошибка базы данных" });
    useMailStore.getState().setSearchText("");
    expect(useMailStore.getState()).toMatchObject({ searchResults: null, searchError: null });
  });

  it("the server search needs an account's folder, replaces the results and is marked done", async () => {
    vi.useFakeTimers();
    const st = useMailStore.getState();
    st.setSearchText("x");
    await st.searchOnServer();
    expect(host.named("search_server")).toHaveLength(0);
    useMailStore.setState({ activeAccountId: 1, activeFolderId: 10 });
    const run = st.searchOnServer();
    expect(useMailStore.getState().searching).toBe("server");
    // The local search that was still waiting is dropped.
    vi.advanceTimersByTime(300);
    expect(host.named("search")).toHaveLength(0);
    host.named("search_server")[0].release([row(5)]);
    await run;
    expect(host.named("search_server")[0].args).toEqual({ query: "x", accountId: 1, folderId: 10 });
    expect(useMailStore.getState()).toMatchObject({ serverSearchDone: true, searching: null });
    expect(useMailStore.getState().searchResults?.map((m) => m.id)).toEqual([5]);
    const failed = st.searchOnServer();
    host.named("search_server")[1].release({ code: "IMAP_ERROR", message: "Ошибка IMAP" }, false);
    await failed;
    expect(useMailStore.getState().toast).toEqual({ kind: "error", text: "Поиск на сервере не удался: Ошибка IMAP" });
    // Typing again clears the mark.
    st.setSearchText("xy");
    expect(useMailStore.getState().serverSearchDone).toBe(false);
  });

  it("flags and removals reach the search results, and a refresh keeps a selected result", async () => {
    useMailStore.setState({ activeFolderId: 10, searchResults: [row(5)], messages: [row(1)], selectedMessageId: 5 });
    const st = useMailStore.getState();
    st.setFlagLocal(5, "flagged", true);
    expect(useMailStore.getState().searchResults?.[0].flags).toBe('["flagged"]');
    const refresh = st.refreshCurrentList();
    host.named("messages_list")[0].release([row(1)]);
    await refresh;
    expect(useMailStore.getState().selectedMessageId).toBe(5);
    expect(useMailStore.getState().toast).toBeNull();
    st.removeMessagesLocal([5]);
    expect(useMailStore.getState()).toMatchObject({ searchResults: [], selectedMessageId: null });
  });
});
