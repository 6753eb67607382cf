import { useEffect } from "react";
import { isTyping, shortcutAction } from "./lib/shortcuts";
import { Sidebar } from "./screens/sidebar/Sidebar";
import { MessageList } from "./screens/list/MessageList";
import { Reader } from "./screens/reader/Reader";
import { TitleBar } from "./screens/titlebar/TitleBar";
import { Composer } from "./screens/composer/Composer";
import { SendBars } from "./screens/composer/SendBars";
import { ConfirmDialog, Dialogs, ShortcutHelp, Toast, UpdateBanner } from "./screens/overlays/Overlays";
import { useMailStore } from "./store/mailStore";
import { startRuntime } from "./store/runtime";
import { useUiStore } from "./store/ui";

function onKeyDown(e: KeyboardEvent) {
  if (e.ctrlKey || e.altKey || e.metaKey) return;
  const ui = useUiStore.getState();
  if (e.key === "Escape") {
    if (ui.helpOpen) ui.setHelp(false);
    return;
  }
  const typing = isTyping(e.target);
  if (e.key === "?") {
    if (!typing) ui.setHelp(!ui.helpOpen);
    return;
  }
  const st = useMailStore.getState();
  if (typing || st.composer || document.querySelector('[role="dialog"]')) return;
  const action = shortcutAction(e);
  if (!action) return;
  e.preventDefault();
  switch (action) {
    case "compose":
      return st.openComposer();
    case "next":
      return st.selectNext();
    case "prev":
      return st.selectPrev();
    case "reply":
      return st.replySelected();
    case "archive":
      return void st.archiveSelected();
    case "trash":
      return st.trashSelected();
    case "search":
      window.dispatchEvent(new Event("astel:focus-search"));
  }
}

export default function App() {
  useEffect(() => {
    const stop = startRuntime();
    window.addEventListener("keydown", onKeyDown);
    return () => {
      stop();
      window.removeEventListener("keydown", onKeyDown);
    };
  }, []);

  return (
    <div className="flex h-screen flex-col overflow-hidden bg-surface text-fg">
      <TitleBar />
      <main className="flex min-h-0 flex-1">
        <Sidebar />
        <MessageList />
        <Reader />
      </main>
      <UpdateBanner />
      <Composer />
      <SendBars />
      <Dialogs />
      <ConfirmDialog />
      <ShortcutHelp />
      <Toast />
    </div>
  );
}
