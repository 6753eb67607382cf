// A message's HTML in a sandboxed frame (scripts only, for the link script; no same origin), and the
// page's side of the frame's messages: links go to the desktop browser or the composer.
import { useEffect, useMemo, useRef } from "react";
import { invoke } from "../../host";
import { useMailStore } from "../../store/mailStore";
import { buildFrameDocument } from "./frameDocument";

// The address of a mailto: link up to its first "?", percent-decoded.
export function mailtoAddress(href: string): string {
  const rest = href.slice("mailto:".length);
  const cut = rest.indexOf("?");
  const raw = cut >= 0 ? rest.slice(0, cut) : rest;
  try {
    return decodeURIComponent(raw);
  } catch {
    return raw;
  }
}

export async function followLink(raw: string): Promise<void> {
  const href = raw.trim();
  if (href === "") return;
  const st = useMailStore.getState();
  if (/^https?:\/\//i.test(href)) {
    try {
      await invoke("shell_open_url", { url: href });
    } catch {
      st.pushToast("error", "Не удалось открыть ссылку");
    }
    return;
  }
  if (/^mailto:/i.test(href)) st.openComposer({ to: mailtoAddress(href) });
  // Any other scheme is ignored.
}

export function MessageFrame({ html, onHover }: { html: string; onHover: (href: string) => void }) {
  const frame = useRef<HTMLIFrameElement>(null);
  // A new nonce for every document.
  const doc = useMemo(() => buildFrameDocument(html), [html]);
  const hovering = useRef(false);
  useEffect(() => {
    const hover = (href: string) => {
      hovering.current = href !== "";
      onHover(href);
    };
    const onMessage = (e: MessageEvent) => {
      if (!frame.current || e.source !== frame.current.contentWindow) return;
      const data = e.data as unknown;
      if (typeof data !== "object" || data === null) return;
      const { type, href } = data as { type?: unknown; href?: unknown };
      const text = typeof href === "string" ? href : "";
      if (type === "astel:link-hover") hover(text);
      else if (type === "astel:link") void followLink(text);
    };
    // The frame's "pointer out" never comes when the pointer leaves the frame straight from a link:
    // the page sees the pointer only outside the frame, so any move it sees ends the hover.
    const onPageMove = () => {
      if (hovering.current) hover("");
    };
    hover("");
    window.addEventListener("message", onMessage);
    window.addEventListener("mousemove", onPageMove);
    return () => {
      window.removeEventListener("message", onMessage);
      window.removeEventListener("mousemove", onPageMove);
    };
  }, [doc, onHover]);
  // Bodies are written for white paper, also in the dark theme.
  return (
    <div className="rounded-lg bg-white dark:p-4">
    <iframe
      ref={frame}
      title="Письмо"
      data-testid="message-frame"
      sandbox="allow-scripts"
      srcDoc={doc}
      className="block w-full rounded-md border-0 bg-white"
      style={{ height: "clamp(280px, 55vh, 820px)" }}
    />
    </div>
  );
}
