// The document of a message's sandboxed frame: its own strict policy with a fresh nonce, the style
// block, the body, and the link script.
import { LINK_SCRIPT } from "./linkScript";

export function frameNonce(): string {
  const bytes = new Uint8Array(16);
  crypto.getRandomValues(bytes);
  return btoa(String.fromCharCode(...bytes));
}

export function frameCsp(nonce: string): string {
  return `default-src 'none'; img-src cid: data:; style-src 'unsafe-inline'; script-src 'nonce-${nonce}'; font-src data:;`;
}

const STYLE = `html{overflow-x:auto}body{font-family:system-ui,-apple-system,"Segoe UI","Noto Sans","DejaVu Sans",Roboto,"Helvetica Neue",Arial,sans-serif;font-size:14px;line-height:1.62;margin:0;padding:0;color:#1b2127;word-wrap:break-word;overflow-wrap:anywhere}a{color:#3d6db3}img{max-width:100%;height:auto}img:not([src^="data:" i]):not([src^="cid:" i]){visibility:hidden}blockquote{margin:0 0 0 .6em;padding-left:.9em;border-left:3px solid #d5dbe3;color:#4a5561}pre{white-space:pre-wrap}table{max-width:100%}`;

// Remote images are there when an img's src (quoted or not, after spaces) starts with http: or https:,
// the form the back end writes every remote address in. The style hides every image that is not the
// message's own (data: or cid:), whatever form its address has.
export function hasRemoteImages(html: string): boolean {
  return /<img\b[^>]*\ssrc\s*=\s*["']?\s*https?:/i.test(html);
}

// A meta refresh would navigate the frame away from the message (the page's policy blocks the load,
// leaving an error page). Renaming every meta tag makes it an inert unknown element; inserting
// characters can never form a new "<meta".
export function disarmMeta(html: string): string {
  return html.replace(/<meta/gi, "<x-meta");
}

export function buildFrameDocument(html: string, nonce: string = frameNonce()): string {
  return (
    "<!DOCTYPE html>" +
    '<html><head><meta charset="utf-8">' +
    `<meta http-equiv="Content-Security-Policy" content="${frameCsp(nonce)}">` +
    `<style>${STYLE}</style></head>` +
    `<body>${disarmMeta(html)}<script nonce="${nonce}">${LINK_SCRIPT}</script></body></html>`
  );
}
