// The middle pane: the search field, the title and count, and the rows of the folder, view or search,
// grouped by day and by conversation in a virtualised list.
import { Inbox, LoaderCircle, RefreshCw, Search, SearchX, Server, X } from "lucide-react";
import { useCallback, useEffect, useMemo, useRef, useState, type MouseEvent } from "react";
import { GroupedVirtuoso, type GroupedVirtuosoHandle } from "react-virtuoso";
import { decodeMailboxName } from "../../lib/mailbox";
import { accountColor } from "../../lib/people";
import { buildThreads, groupLines, highlightWords, toListRow, type ListLine } from "../../lib/listRows";
import { parseFlags } from "../../lib/flags";
import { foundCountText, unreadCountText } from "../../lib/text";
import type { View } from "../../lib/types";
import { refreshShown, setShownOrder, useMailStore } from "../../store/mailStore";
import { MessageRow } from "./MessageRow";
import { RowMenu, type MenuAt } from "./RowMenu";

const VIEW_TITLES: Record<View, string> = {
  unified: "Все входящие",
  unread: "Непрочитанные",
  attachments: "С вложениями",
  snoozed: "Отложенные",
};

const ROLE_TITLES: Record<string, string> = {
  inbox: "Входящие",
  sent: "Отправленные",
  drafts: "Черновики",
  trash: "Корзина",
  spam: "Спам",
  archive: "Архив",
  snoozed: "Отложенные",
};

function useTitle(searching: boolean): string {
  const activeView = useMailStore((s) => s.activeView);
  const folder = useMailStore((s) => s.folders.find((f) => f.id === s.activeFolderId));
  const activeFolderId = useMailStore((s) => s.activeFolderId);
  if (searching) return "Результаты поиска";
  if (activeView) return VIEW_TITLES[activeView];
  if (activeFolderId === null) return "Все входящие";
  if (!folder) return "Письма";
  return (folder.role && ROLE_TITLES[folder.role]) || decodeMailboxName(folder.name);
}

function SearchField() {
  const ref = useRef<HTMLInputElement>(null);
  const [value, setValue] = useState(() => useMailStore.getState().searchText);
  useEffect(() => {
    const focus = () => {
      ref.current?.focus();
      ref.current?.select();
    };
    window.addEventListener("astel:focus-search", focus);
    return () => window.removeEventListener("astel:focus-search", focus);
  }, []);
  const change = (v: string) => {
    setValue(v);
    useMailStore.getState().setSearchText(v);
  };
  return (
    <div className="relative">
      <Search size={15} strokeWidth={1.75} className="pointer-events-none absolute left-2.5 top-1/2 -translate-y-1/2 text-muted" />
      <input
        ref={ref}
        type="search"
        data-testid="search"
        value={value}
        placeholder="Поиск в почте"
        aria-label="Поиск в почте"
        onChange={(e) => change(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === "Escape" && value !== "") {
            e.stopPropagation();
            change("");
          }
        }}
        className="h-8 w-full rounded-lg border border-transparent bg-slate-100 pl-8 pr-8 text-[13px] text-slate-800 outline-none transition-colors placeholder:text-muted focus:border-sky-400 focus:bg-white focus:ring-2 focus:ring-sky-500/20 dark:bg-zinc-800 dark:text-zinc-100 dark:focus:border-sky-500 dark:focus:bg-zinc-900 [&::-webkit-search-cancel-button]:hidden"
      />
      {value !== "" ? (
        <button
          type="button"
          title="Очистить"
          aria-label="Очистить"
          onClick={() => {
            change("");
            ref.current?.focus();
          }}
          className="absolute right-1.5 top-1/2 flex h-5 w-5 -translate-y-1/2 items-center justify-center rounded text-slate-400 hover:bg-slate-200 hover:text-slate-700 dark:hover:bg-zinc-700 dark:hover:text-zinc-200"
        >
          <X size={13} />
        </button>
      ) : (
        <kbd className="pointer-events-none absolute right-2 top-1/2 -translate-y-1/2 rounded border border-slate-300 bg-white px-1 font-sans text-[10.5px] leading-4 text-slate-500 dark:border-zinc-600 dark:bg-zinc-900 dark:text-zinc-400">
          /
        </kbd>
      )}
    </div>
  );
}

function ServerSearchButton({ big = false }: { big?: boolean }) {
  const running = useMailStore((s) => s.searching === "server");
  return (
    <button
      type="button"
      data-testid={big ? "search-server-empty" : "search-server"}
      title="Искать на сервере (включая незагруженные письма)"
      disabled={running}
      onClick={() => void useMailStore.getState().searchOnServer()}
      className={
        big
          ? "mt-1 inline-flex h-8 items-center gap-1.5 rounded-lg bg-sky-600 px-3 text-[12.5px] font-medium text-white shadow-sm transition-colors hover:bg-sky-700 disabled:opacity-60"
          : "inline-flex h-6 shrink-0 items-center gap-1 rounded-md border border-slate-200 px-2 text-[11.5px] font-medium text-slate-600 transition-colors hover:border-sky-300 hover:bg-sky-50 hover:text-sky-800 disabled:opacity-60 dark:border-zinc-700 dark:text-zinc-300 dark:hover:border-sky-500/50 dark:hover:bg-sky-500/10 dark:hover:text-sky-200"
      }
    >
      <Server size={big ? 14 : 12} strokeWidth={1.75} />
      {running ? "Ищем…" : big ? "Искать на сервере" : "На сервере"}
    </button>
  );
}

function Empty({ inFolder }: { inFolder: boolean }) {
  const searching = useMailStore((s) => s.searching);
  const loading = useMailStore((s) => s.loading || s.syncing);
  const noAccounts = useMailStore((s) => s.accounts.length === 0);
  const accountsLoaded = useMailStore((s) => s.accountsLoaded);
  const searchText = useMailStore((s) => s.searchText);
  const serverDone = useMailStore((s) => s.serverSearchDone);
  const searchError = useMailStore((s) => s.searchError);
  let title = "Писем нет";
  let hint: string | null = null;
  let Icon = Inbox;
  let spin = false;
  if (searching === "server") [title, spin] = ["Ищем на сервере…", true];
  else if (searching === "local") [title, spin] = ["Поиск…", true];
  else if (loading) [title, spin] = ["Загрузка писем…", true];
  // Before the back end has listed the accounts (or when it could not) the pane says nothing.
  else if (noAccounts && !accountsLoaded) return <div data-testid="list-empty" className="flex-1" />;
  else if (noAccounts) [title, hint] = ["Нет аккаунтов", "Добавьте почтовый ящик в боковой панели"];
  else if (searchError !== null) [title, Icon] = [searchError, SearchX];
  else if (searchText !== "") [title, Icon] = ["Ничего не найдено", SearchX];
  // The server is offered what the local search could read, never a text it refused.
  const offerServer = searchText !== "" && inFolder && searching === null && searchError === null;
  return (
    <div data-testid="list-empty" className="flex flex-1 flex-col items-center justify-center gap-2 px-8 text-center">
      {spin ? (
        <LoaderCircle size={28} strokeWidth={1.5} className="animate-spin text-slate-300 dark:text-zinc-600" />
      ) : (
        <Icon size={36} strokeWidth={1.25} className="text-slate-300 dark:text-zinc-700" />
      )}
      <div className="text-[13.5px] font-medium text-slate-600 dark:text-zinc-400">{title}</div>
      {hint && <div className="text-[12.5px] text-muted">{hint}</div>}
      {offerServer &&
        (serverDone ? (
          <div className="text-[12.5px] text-muted">На сервере тоже ничего не найдено</div>
        ) : (
          <>
            <div className="text-[12.5px] text-muted">Локально ищем только по загруженным письмам</div>
            <ServerSearchButton big />
          </>
        ))}
    </div>
  );
}

function Footer() {
  const loadingMore = useMailStore((s) => s.loadingMore);
  const allShown = useMailStore((s) => s.searchResults === null && !s.hasMore);
  return (
    <div data-testid="list-footer" className="flex h-12 items-center justify-center gap-2 text-[12px] text-muted">
      {loadingMore ? (
        <>
          <LoaderCircle size={13} className="animate-spin" /> Загружаю ещё письма…
        </>
      ) : allShown ? (
        "Это все письма"
      ) : null}
    </div>
  );
}

export function MessageList() {
  const messages = useMailStore((s) => s.messages);
  const results = useMailStore((s) => s.searchResults);
  const searchText = useMailStore((s) => s.searchText);
  const accounts = useMailStore((s) => s.accounts);
  const selected = useMailStore((s) => s.selectedMessageId);
  const threadsEnabled = useMailStore((s) => s.settings.threadsEnabled);
  const comfortable = useMailStore((s) => s.settings.messageListDensity === "comfortable");
  const activeFolder = useMailStore((s) => s.folders.find((f) => f.id === s.activeFolderId));
  const inFolder = useMailStore((s) => s.activeAccountId !== null && s.activeFolderId !== null);
  const serverDone = useMailStore((s) => s.serverSearchDone);
  const searchFailed = useMailStore((s) => s.searchError !== null);
  const canRefresh = useMailStore((s) => s.accounts.length > 0 && !s.syncing);
  const syncing = useMailStore((s) => s.syncing);
  // Until the accounts and the first rows are in, a count of 0 would be a false one.
  const countKnown = useMailStore((s) => s.accountsLoaded && !(s.loading && s.messages.length === 0));
  const shownListSerial = useMailStore((s) => s.shownListSerial);
  const showingSearch = results !== null;
  const title = useTitle(showingSearch);
  const source = results ?? messages;

  const [expanded, setExpanded] = useState<ReadonlySet<string>>(() => new Set());
  const [menu, setMenu] = useState<MenuAt | null>(null);
  const virtuoso = useRef<GroupedVirtuosoHandle>(null);

  const sentOrDrafts = activeFolder?.role === "sent" || activeFolder?.role === "drafts";
  const threads = useMemo(() => {
    const now = new Date();
    const rows = source.map((m) => toListRow(m, accountColor(accounts, m.accountId), sentOrDrafts, now));
    return buildThreads(rows, threadsEnabled);
  }, [source, accounts, sentOrDrafts, threadsEnabled]);
  const { groups, lines } = useMemo(() => groupLines(threads, expanded), [threads, expanded]);
  const words = useMemo(() => (showingSearch ? highlightWords(searchText) : []), [showingSearch, searchText]);
  const count = showingSearch ? source.length : source.filter((m) => !parseFlags(m.flags).includes("seen")).length;

  const toggleThread = useCallback((key: string) => {
    setExpanded((old) => {
      const next = new Set(old);
      if (!next.delete(key)) next.add(key);
      return next;
    });
  }, []);
  const openMenu = useCallback((e: MouseEvent, line: ListLine) => {
    e.preventDefault();
    setMenu({ x: e.clientX, y: e.clientY, line });
  }, []);
  const closeMenu = useCallback(() => setMenu(null), []);

  // j and k walk these lines; a message inside a collapsed thread stands at its thread's line.
  useEffect(() => {
    const lineOf = new Map<number, number>();
    lines.forEach((l, i) => {
      if (!l.member && !expanded.has(l.thread.key)) for (const m of l.thread.members.slice(1)) lineOf.set(m.id, i);
    });
    setShownOrder({ ids: lines.map((l) => l.row.id), lineOf });
  }, [lines, expanded]);
  useEffect(() => () => setShownOrder(null), []);

  // Keep the selected row in view when the keyboard moves it.
  useEffect(() => {
    if (selected === null) return;
    const index = lines.findIndex((l) => l.row.id === selected);
    if (index >= 0) virtuoso.current?.scrollIntoView({ index, behavior: "auto" });
    // Only when the selection changes, not when rows arrive.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [selected]);

  const showServerButton = showingSearch && inFolder && !serverDone && !searchFailed;

  return (
    <section
      data-testid="message-list"
      aria-label="Письма"
      className="relative flex w-[380px] shrink-0 flex-col border-r border-slate-200 bg-surface max-[1100px]:w-[330px] max-[960px]:w-[290px] max-[900px]:w-[252px] dark:border-zinc-800"
    >
      <div className="shrink-0 border-b border-slate-200 px-3 pb-2.5 pt-3 dark:border-zinc-800">
        <SearchField />
        {/* The count goes under the title in the narrow list and beside the server button; the buttons wrap
            when even that does not fit. */}
        <div className="mt-2.5 flex flex-wrap items-center gap-x-1.5 gap-y-1 px-1">
          <div
            className={`flex min-w-0 ${
              showServerButton ? "flex-col items-start" : "items-center gap-2 max-[960px]:flex-col max-[960px]:items-start max-[960px]:gap-0"
            }`}
          >
            <h2 data-testid="list-title" className="min-w-0 max-w-full truncate text-[15px] font-semibold tracking-tight text-slate-900 dark:text-zinc-50">
              {title}
            </h2>
            <span data-testid="list-count" className="shrink-0 text-[12px] tabular-nums text-muted">
              {/* A refused search found nothing because it did not run: no count then. */}
              {showingSearch ? (searchFailed ? null : foundCountText(count)) : countKnown ? unreadCountText(count) : null}
            </span>
          </div>
          <span className="ml-auto flex shrink-0 items-center gap-1.5">
            {showServerButton && <ServerSearchButton />}
            <button
              type="button"
              data-testid="list-refresh"
              title="Обновить"
              aria-label="Обновить"
              disabled={!canRefresh}
              onClick={() => void refreshShown()}
              className="flex h-7 w-7 shrink-0 items-center justify-center rounded-md text-slate-500 transition-colors hover:bg-slate-100 hover:text-slate-800 disabled:opacity-40 disabled:hover:bg-transparent dark:text-zinc-400 dark:hover:bg-zinc-800 dark:hover:text-zinc-100"
            >
              <RefreshCw size={14} strokeWidth={1.75} className={syncing ? "animate-spin" : ""} />
            </button>
          </span>
        </div>
      </div>
      {lines.length === 0 ? (
        <Empty inFolder={inFolder} />
      ) : (
        <GroupedVirtuoso
          // Another folder, view or search result starts at the top.
          key={shownListSerial}
          ref={virtuoso}
          role="listbox"
          aria-label={title}
          data-testid="message-scroller"
          className="peer min-h-0 flex-1 focus-visible:outline-none"
          increaseViewportBy={400}
          // The first rows render before the list has measured itself, so a page that is not painting
          // yet (a background tab) still shows them.
          initialItemCount={Math.min(lines.length, 20)}
          groupCounts={groups.map((g) => g.count)}
          groupContent={(i) => (
            <div
              data-testid="day-group"
              className="border-b border-slate-100 bg-surface/95 px-4 pb-1 pt-2.5 text-[11px] font-semibold uppercase tracking-wider text-muted backdrop-blur dark:border-zinc-800/80"
            >
              {groups[i].title}
            </div>
          )}
          computeItemKey={(i) => `${lines[i]?.member ? "m" : "t"}${lines[i]?.row.id ?? `x${i}`}`}
          itemContent={(i) => {
            const line = lines[i];
            if (!line) return null;
            return (
              <MessageRow
                line={line}
                selected={line.row.id === selected}
                menuOpen={menu?.line.row.id === line.row.id}
                expanded={expanded.has(line.thread.key)}
                comfortable={comfortable}
                words={words}
                onToggleThread={toggleThread}
                onMenu={openMenu}
              />
            );
          }}
          endReached={() => {
            if (!showingSearch) void useMailStore.getState().loadMore();
          }}
          components={{ Footer }}
        />
      )}
      {/* The rows and their sticky headings would paint over the scroller's own outline, so keyboard
          focus on the list is drawn over the whole pane. */}
      <div aria-hidden data-testid="list-focus-mark" className="pointer-events-none absolute inset-0 z-20 hidden ring-2 ring-inset ring-sky-500 peer-focus-visible:block" />
      {menu && <RowMenu at={menu} onClose={closeMenu} />}
    </section>
  );
}
