import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";
import type { Plugin } from "vite";
import { LINK_SCRIPT } from "./src/screens/reader/linkScript.ts";

// A message frame is a srcdoc document and inherits the page's script-src, so the page's policy also
// allows the frame's one script by its hash; the frame's own policy still asks for its nonce.
function frameScriptHash(): Plugin {
  return {
    name: "astel-frame-script-hash",
    async transformIndexHtml(html) {
      const digest = await crypto.subtle.digest("SHA-256", new TextEncoder().encode(LINK_SCRIPT));
      const hash = btoa(String.fromCharCode(...new Uint8Array(digest)));
      const out = html.replace("script-src 'self';", `script-src 'self' 'sha256-${hash}';`);
      if (out === html) throw new Error("index.html has no script-src 'self'; to extend");
      return out;
    },
  };
}

// The host serves index.html, assets/index.js and assets/index.css from memory under a strict CSP:
// one script, one style sheet, fixed names, nothing inline, no eval.
export default defineConfig({
  base: "/",
  plugins: [react(), tailwindcss(), frameScriptHash()],
  build: {
    outDir: "dist",
    emptyOutDir: true,
    cssCodeSplit: false,
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
    sourcemap: false,
    // One script by design (the host serves fixed names); its size is not a warning.
    chunkSizeWarningLimit: 1500,
    rolldownOptions: {
      output: {
        codeSplitting: false,
        entryFileNames: "assets/index.js",
        assetFileNames: (info) =>
          info.names.some((n) => n.endsWith(".css")) ? "assets/index.css" : "assets/[name][extname]",
      },
    },
  },
  test: {
    include: ["tests/**/*.test.ts"],
    environment: "node",
  },
});
