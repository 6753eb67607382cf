// Which of the floating screens is open: the dialogs (their contents come with the dialogs) and the
// shortcut help.
import { create } from "zustand";
import { applyTheme, readTheme, writeTheme } from "../lib/theme";
import type { Theme } from "../lib/types";

export type DialogKind = "settings" | "contacts" | "addAccount" | "accountSettings" | "rules" | "about";

interface UiState {
  dialog: { kind: DialogKind; accountId?: number } | null;
  helpOpen: boolean;
  theme: Theme;
  // Writes local storage and applies the theme (the theme button and the settings dialog).
  setTheme(theme: Theme): void;
  openDialog(kind: DialogKind, accountId?: number): void;
  closeDialog(): void;
  setHelp(open: boolean): void;
}

export const useUiStore = create<UiState>()((set) => ({
  dialog: null,
  helpOpen: false,
  theme: readTheme(),
  setTheme: (theme) => {
    writeTheme(theme);
    applyTheme(theme);
    set({ theme });
  },
  openDialog: (kind, accountId) => set({ dialog: { kind, accountId } }),
  closeDialog: () => set({ dialog: null }),
  setHelp: (open) => set({ helpOpen: open }),
}));

// The row being dragged from the list, so folders of another account can refuse it while it hovers.
export const dragging: { messageId: number | null; accountId: number | null } = { messageId: null, accountId: null };

export const MESSAGE_DRAG_TYPE = "text/astel-message";
