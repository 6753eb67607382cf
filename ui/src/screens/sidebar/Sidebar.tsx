import {
  AlarmClock,
  Archive,
  BookUser,
  FileText,
  Folder as FolderIcon,
  Inbox,
  LoaderCircle,
  Mail,
  Paperclip,
  Plus,
  Send,
  ShieldAlert,
  SquarePen,
  Trash2,
  TriangleAlert,
  WifiOff,
  type LucideIcon,
} from "lucide-react";
import { useCallback, useEffect, useMemo, useState, type DragEvent, type ReactNode } from "react";
import { decodeMailboxName, folderLabel, sortFolders } from "../../lib/mailbox";
import { accountColor, accountName, initials } from "../../lib/people";
import type { Account, Folder, View } from "../../lib/types";
import { confirmRemoveAccount, moveMessageTo, openAccount, useMailStore } from "../../store/mailStore";
import { MESSAGE_DRAG_TYPE, dragging, useUiStore } from "../../store/ui";
import { LAYER } from "../../lib/layers";

const ROLE_ICONS: Record<string, LucideIcon> = {
  inbox: Inbox,
  sent: Send,
  drafts: FileText,
  trash: Trash2,
  spam: ShieldAlert,
  archive: Archive,
  snoozed: AlarmClock,
};

const SMART_VIEWS: { view: View; label: string; icon: LucideIcon }[] = [
  { view: "unread", label: "Непрочитанные", icon: Mail },
  { view: "attachments", label: "С вложениями", icon: Paperclip },
  { view: "snoozed", label: "Отложенные", icon: AlarmClock },
];

function Separator() {
  return <div role="separator" className="mx-3 my-2 h-px bg-slate-200 dark:bg-zinc-800" />;
}

function Heading({ children }: { children: ReactNode }) {
  return (
    <div className="px-4 pb-1 pt-2 text-[11px] font-semibold uppercase tracking-wider text-muted">
      {children}
    </div>
  );
}

const itemClass = (active: boolean, dropping = false) =>
  `group mx-2 flex h-8 w-[calc(100%-1rem)] items-center gap-2.5 rounded-md px-2.5 text-left text-[13px] transition-colors ${
    dropping
      ? "bg-sky-100 ring-2 ring-sky-500 ring-inset dark:bg-sky-900/40"
      : active
        ? "bg-sky-100 font-medium text-sky-900 dark:bg-sky-500/15 dark:text-sky-100"
        : "text-slate-700 hover:bg-slate-200/70 dark:text-zinc-300 dark:hover:bg-zinc-800"
  }`;

function NavItem(props: {
  icon: LucideIcon;
  label: string;
  active?: boolean;
  count?: number;
  title?: string;
  onClick: () => void;
  testId?: string;
}) {
  const Icon = props.icon;
  return (
    <button
      type="button"
      data-testid={props.testId}
      title={props.title}
      aria-current={props.active ? "page" : undefined}
      onClick={props.onClick}
      className={itemClass(!!props.active)}
    >
      <Icon size={16} className="shrink-0 opacity-80" />
      <span className="min-w-0 flex-1 truncate">{props.label}</span>
      {props.count !== undefined && props.count > 0 && <Count n={props.count} active={!!props.active} />}
    </button>
  );
}

function Count({ n, active }: { n: number; active: boolean }) {
  return (
    <span
      data-testid="unread-count"
      className={`min-w-[1.5rem] rounded-full px-1.5 text-center text-[11px] font-semibold tabular-nums ${
        active ? "bg-sky-600 text-white" : "bg-slate-200 text-slate-700 dark:bg-zinc-700 dark:text-zinc-200"
      }`}
    >
      {n}
    </span>
  );
}

function FolderRow({ folder, active, count }: { folder: Folder; active: boolean; count: number }) {
  const [over, setOver] = useState(false);
  const Icon = (folder.role && ROLE_ICONS[folder.role]) || FolderIcon;
  const label = folderLabel(folder);
  // A folder of another account is no drop target: the back end refuses moves across accounts.
  const accepts = (e: DragEvent) =>
    e.dataTransfer.types.includes(MESSAGE_DRAG_TYPE) &&
    (dragging.accountId === null || dragging.accountId === folder.accountId);

  const onDrop = (e: DragEvent) => {
    setOver(false);
    if (!accepts(e)) return;
    e.preventDefault();
    const text = e.dataTransfer.getData(MESSAGE_DRAG_TYPE);
    if (!/^\d+$/.test(text.trim())) return;
    const id = Number(text.trim());
    const row = useMailStore.getState().messages.find((m) => m.id === id);
    if (row && row.accountId !== folder.accountId) return;
    void moveMessageTo(id, folder.id);
  };

  return (
    <button
      type="button"
      data-testid="folder"
      data-folder-id={folder.id}
      title={decodeMailboxName(folder.name)}
      aria-current={active ? "page" : undefined}
      onClick={() => void useMailStore.getState().selectFolder(folder.id)}
      onDragOver={(e) => {
        if (!accepts(e)) return;
        e.preventDefault();
        e.dataTransfer.dropEffect = "move";
        setOver(true);
      }}
      onDragLeave={() => setOver(false)}
      onDrop={onDrop}
      className={itemClass(active, over)}
    >
      <Icon size={16} className="shrink-0 opacity-80" />
      <span className="min-w-0 flex-1 truncate">{label}</span>
      {count > 0 && <Count n={count} active={active} />}
    </button>
  );
}

type Menu = { x: number; y: number; account: Account };

function AccountRow(props: { account: Account; color: string; onMenu: (m: Menu) => void }) {
  const { account, color } = props;
  const state = useMailStore((s) => s.accountStates[account.id]);
  const active = useMailStore((s) => s.activeAccountId === account.id);
  const syncing = useMailStore((s) => s.syncing);
  const openDialog = useUiStore((s) => s.openDialog);

  const openSettings = (e: { stopPropagation(): void }) => {
    e.stopPropagation();
    openDialog("accountSettings", account.id);
  };

  let sub: ReactNode = <span className="truncate text-muted">{account.email}</span>;
  if (state === "offline") sub = <span className="text-muted">Оффлайн</span>;
  if (state === "reauth") sub = <span className="font-medium text-amber-600 dark:text-amber-400">Требуется вход</span>;

  let mark: ReactNode = null;
  if (syncing && active) mark = <LoaderCircle data-testid="account-spinner" size={15} className="animate-spin text-sky-600 dark:text-sky-400" />;
  else if (state === "offline") mark = <WifiOff data-testid="account-offline" size={14} className="text-slate-400" />;
  else if (state === "reauth")
    mark = (
      <button
        type="button"
        data-testid="account-reauth"
        title="Требуется вход — открыть настройки аккаунта"
        aria-label="Требуется вход — открыть настройки аккаунта"
        onClick={openSettings}
        className="flex h-6 w-6 items-center justify-center rounded-md text-amber-600 hover:bg-amber-100 dark:text-amber-400 dark:hover:bg-amber-500/20"
      >
        <TriangleAlert size={15} />
      </button>
    );

  return (
    <div
      data-testid="account"
      data-account-id={account.id}
      aria-current={active ? "true" : undefined}
      onContextMenu={(e) => {
        e.preventDefault();
        e.stopPropagation();
        props.onMenu({ x: e.clientX, y: e.clientY, account });
      }}
      className={`mx-2 flex w-[calc(100%-1rem)] items-center rounded-md pr-1.5 transition-colors ${
        active ? "bg-slate-200/80 dark:bg-zinc-800" : "hover:bg-slate-200/60 dark:hover:bg-zinc-800/70"
      }`}
    >
      <button
        type="button"
        onClick={() => void openAccount(account.id)}
        className="flex min-w-0 flex-1 items-center gap-2.5 rounded-md py-1.5 pl-2.5 text-left"
      >
        <span data-testid="account-dot" className="h-2.5 w-2.5 shrink-0 rounded-full" style={{ backgroundColor: color }} />
        <span className="flex min-w-0 flex-1 flex-col leading-tight">
          <span className="truncate text-[13px] font-medium text-slate-800 dark:text-zinc-100">{accountName(account)}</span>
          <span data-testid="account-status" className="truncate text-[11.5px]">
            {sub}
          </span>
        </span>
      </button>
      {mark && <span className="flex shrink-0 items-center pl-1">{mark}</span>}
    </div>
  );
}

function AccountMenu({ menu, onClose }: { menu: Menu; onClose: () => void }) {
  const openDialog = useUiStore((s) => s.openDialog);
  useEffect(() => {
    const close = () => onClose();
    // Any click or right click elsewhere closes the menu.
    window.addEventListener("click", close);
    window.addEventListener("contextmenu", close);
    window.addEventListener("blur", close);
    return () => {
      window.removeEventListener("click", close);
      window.removeEventListener("contextmenu", close);
      window.removeEventListener("blur", close);
    };
  }, [onClose]);
  const x = Math.min(menu.x, window.innerWidth - 210);
  const y = Math.min(menu.y, window.innerHeight - 100);
  const item = "flex w-full items-center px-3 py-1.5 text-left text-[13px] hover:bg-slate-100 dark:hover:bg-zinc-700";
  return (
    <div
      role="menu"
      data-testid="account-menu"
      style={{ left: x, top: y }}
      onClick={(e) => e.stopPropagation()}
      className={`fixed ${LAYER.menu} w-52 overflow-hidden rounded-lg border border-slate-200 bg-white py-1 shadow-lg dark:border-zinc-700 dark:bg-zinc-800`}
    >
      <button
        role="menuitem"
        type="button"
        className={`${item} text-slate-800 dark:text-zinc-100`}
        onClick={() => {
          onClose();
          openDialog("accountSettings", menu.account.id);
        }}
      >
        Настройки ящика
      </button>
      <div role="separator" className="my-1 h-px bg-slate-200 dark:bg-zinc-700" />
      <button
        role="menuitem"
        type="button"
        className={`${item} text-red-600 dark:text-red-400`}
        onClick={() => {
          onClose();
          confirmRemoveAccount(menu.account);
        }}
      >
        Удалить аккаунт
      </button>
    </div>
  );
}

export function Sidebar() {
  const accounts = useMailStore((s) => s.accounts);
  const accountsLoaded = useMailStore((s) => s.accountsLoaded);
  const folders = useMailStore((s) => s.folders);
  const activeAccountId = useMailStore((s) => s.activeAccountId);
  const activeFolderId = useMailStore((s) => s.activeFolderId);
  const activeView = useMailStore((s) => s.activeView);
  const unreadCounts = useMailStore((s) => s.unreadCounts);
  const unified = useMailStore((s) => s.settings.unifiedInbox);
  const openComposer = useMailStore((s) => s.openComposer);
  const openDialog = useUiStore((s) => s.openDialog);
  const [menu, setMenu] = useState<Menu | null>(null);
  const closeMenu = useCallback(() => setMenu(null), []);
  const sorted = useMemo(() => sortFolders(folders), [folders]);
  const first = accounts[0];
  // The footer names the first account; it stays blank until the back end has said whether there is one.
  const firstName = first ? first.displayName?.trim() || first.email : null;
  const [ownerInitials, ownerName] = firstName
    ? [initials(firstName), firstName]
    : accountsLoaded
      ? ["?", "Нет аккаунта"]
      : ["", ""];

  return (
    <nav
      data-testid="sidebar"
      aria-label="Папки и аккаунты"
      className="flex w-60 shrink-0 flex-col border-r border-slate-200 bg-sidebar max-[960px]:w-52 max-[900px]:w-48 dark:border-zinc-800"
    >
      <div className="p-3">
        <button
          type="button"
          data-testid="compose"
          onClick={() => openComposer()}
          className="flex h-9 w-full items-center justify-center gap-2 rounded-lg bg-sky-600 text-[13px] font-semibold text-white shadow-sm transition-colors hover:bg-sky-700 active:bg-sky-800"
        >
          <SquarePen size={16} />
          Написать
        </button>
      </div>

      <div className="min-h-0 flex-1 overflow-y-auto pb-2">
        {unified && (
          <NavItem
            icon={Inbox}
            label="Все входящие"
            testId="view-unified"
            active={activeView === "unified"}
            onClick={() => void useMailStore.getState().selectVirtual("unified")}
          />
        )}

        {activeAccountId !== null && folders.length === 0 && (
          <div className="px-4 py-2 text-[12.5px] text-muted">Папки не загружены</div>
        )}

        {folders.length > 0 && (
          <>
            {unified && <Separator />}
            <Heading>Папки</Heading>
            <div data-testid="folders" className="space-y-px">
              {sorted.map((f) => (
                <FolderRow key={f.id} folder={f} active={f.id === activeFolderId} count={unreadCounts[f.id] ?? 0} />
              ))}
            </div>
          </>
        )}

        {unified && (
          <>
            <Separator />
            <Heading>Смарт-папки</Heading>
            {SMART_VIEWS.map((v) => (
              <NavItem
                key={v.view}
                icon={v.icon}
                label={v.label}
                testId={`view-${v.view}`}
                active={activeView === v.view}
                onClick={() => void useMailStore.getState().selectVirtual(v.view)}
              />
            ))}
          </>
        )}

        <Separator />
        <NavItem icon={BookUser} label="Контакты" testId="contacts" onClick={() => openDialog("contacts")} />

        <Separator />
        <Heading>Аккаунты</Heading>
        {accounts.length === 0 ? (
          accountsLoaded && <div className="px-4 py-1 text-[12.5px] text-muted">Нет аккаунтов</div>
        ) : (
          <div data-testid="accounts" className="space-y-px">
            {accounts.map((a) => (
              <AccountRow key={a.id} account={a} color={accountColor(accounts, a.id)} onMenu={setMenu} />
            ))}
          </div>
        )}
        <button
          type="button"
          data-testid="add-account"
          onClick={() => openDialog("addAccount")}
          className="mx-2 mt-1 flex h-8 w-[calc(100%-1rem)] items-center gap-2.5 rounded-md px-2.5 text-[13px] text-slate-600 hover:bg-slate-200/70 dark:text-zinc-400 dark:hover:bg-zinc-800"
        >
          <Plus size={16} className="shrink-0" />
          <span className="truncate">Добавить аккаунт</span>
        </button>
      </div>

      <div data-testid="sidebar-footer" className="flex items-center gap-2.5 border-t border-slate-200 px-3 py-2.5 dark:border-zinc-800">
        <span className="flex h-8 w-8 shrink-0 items-center justify-center rounded-full bg-slate-300 text-[12px] font-semibold text-slate-700 dark:bg-zinc-700 dark:text-zinc-200">
          {ownerInitials}
        </span>
        <span className="min-w-0 flex-1 truncate text-[12.5px] text-slate-600 dark:text-zinc-400">
          {ownerName}
        </span>
      </div>

      {menu && <AccountMenu menu={menu} onClose={closeMenu} />}
    </nav>
  );
}
