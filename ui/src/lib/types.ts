// The back end's records as the commands send them.

export interface Account {
  id: number;
  email: string;
  displayName: string | null;
  provider: string;
  imapHost: string | null;
  imapPort: number | null;
  smtpHost: string | null;
  smtpPort: number | null;
  authType: string;
  createdAt: number;
  lastSyncAt: number | null;
  smtpSavesSent: boolean;
}

export interface Folder {
  id: number;
  accountId: number;
  name: string;
  role: string | null;
  uidvalidity: number | null;
  lastSeenUid: number;
  historyComplete: boolean;
}

export interface MessageSummary {
  id: number;
  folderId: number;
  accountId: number;
  uid: number;
  messageId: string | null;
  threadKey: string | null;
  subject: string | null;
  fromAddr: string | null;
  fromName: string | null;
  toAddrs: string | null;
  ccAddrs: string | null;
  dateUtc: number | null;
  flags: string | null;
  snippet: string | null;
  hasAttachments: boolean;
  sizeBytes: number | null;
  bodyDownloaded: boolean;
  snoozedUntil: number | null;
  references: string | null;
}

export type Theme = "light" | "dark" | "system";

export interface Settings {
  language: string;
  theme: Theme;
  syncIntervalSecs: number;
  undoSendSecs: number;
  notificationsEnabled: boolean;
  downloadDir: string | null;
  messageListDensity: "comfortable" | "compact";
  unifiedInbox: boolean;
  threadsEnabled: boolean;
  minimizeToTray: boolean;
}

export const DEFAULT_SETTINGS: Settings = {
  language: "ru",
  theme: "system",
  syncIntervalSecs: 300,
  undoSendSecs: 10,
  notificationsEnabled: true,
  downloadDir: null,
  messageListDensity: "comfortable",
  unifiedInbox: false,
  threadsEnabled: true,
  minimizeToTray: true,
};

export type ConnectionState = "online" | "offline" | "reauth";

// "ops:failed": a queued change the server refused for good; kind is "flag", "move" or "delete", and
// messageId none when the message is gone or its UID may name another one now.
export interface OpsFailedEvent {
  accountId: number;
  messageId: number | null;
  kind: string;
  error: string;
}

// "outbox:status": a queued message sent, failed, or put off until retryAt (Unix seconds, "queued" only).
export interface OutboxStatusEvent {
  id: number;
  status: string;
  error: string | null;
  appendFailed: boolean;
  retryAt?: number;
}
export type View = "unified" | "unread" | "attachments" | "snoozed";

export interface Contact {
  id: number;
  email: string;
  name: string | null;
  note: string | null;
  source: string;
  nameLocked: boolean;
  timesSeen: number;
  lastSeenAt: number | null;
}

export interface Rule {
  id: number;
  name: string;
  field: string;
  value: string;
  action: string;
  actionArg: string | null;
  enabled: boolean;
  sortOrder: number;
}

export interface ConnectionTestResult {
  imapOk: boolean;
  smtpOk: boolean;
  imapError: string | null;
  smtpError: string | null;
}
