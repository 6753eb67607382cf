// Dovecot for the browser tests: build/tests/astel-e2e-dovecot, driven line by line over its stdin.
import { spawn } from "node:child_process";
import { join, resolve } from "node:path";
import { createInterface } from "node:readline";
import { WAIT_MS } from "./host.mjs";

const root = resolve(new URL("../..", import.meta.url).pathname);
const buildDir = process.env.ASTEL_BUILD_DIR ? resolve(process.env.ASTEL_BUILD_DIR) : join(root, "build");

export async function startDovecot() {
  const child = spawn(join(buildDir, "tests", "astel-e2e-dovecot"), [], { stdio: ["pipe", "pipe", "inherit"] });
  const lines = createInterface({ input: child.stdout });
  const waiting = [];
  lines.on("line", (l) => waiting.shift()?.(l));
  const next = () =>
    new Promise((ok, fail) => {
      const timer = setTimeout(() => fail(new Error(`the Dovecot peer did not answer in ${WAIT_MS} ms`)), WAIT_MS);
      waiting.push((l) => {
        clearTimeout(timer);
        ok(JSON.parse(l));
      });
    });
  const { port, ca } = await next();
  return {
    host: "127.0.0.1",
    port,
    ca,
    async request(req) {
      const answer = next();
      child.stdin.write(JSON.stringify(req) + "\n");
      const a = await answer;
      if (!a.ok) throw new Error(a.error);
      return a.value;
    },
    async stop() {
      child.stdin.end();
      await new Promise((r) => (child.exitCode !== null ? r() : child.once("exit", r)));
    },
  };
}

// A small RFC 5322 message; contentType: a body of another type, written as it is (8bit).
export function rawMessage({
  from = "Игорь <igor@example.test>", to = "me@example.test", subject = "Привет", body = "Текст письма", date = new Date(),
  contentType = "text/plain; charset=utf-8",
} = {}) {
  const enc = (s) => `=?UTF-8?B?${Buffer.from(s).toString("base64")}?=`;
  return [
    `From: ${from.replace(/^([^<]+)</, (_, n) => `${enc(n.trim())} <`)}`,
    `To: ${to}`,
    `Subject: ${enc(subject)}`,
    `Date: ${date.toUTCString()}`,
    `Message-ID: <${Math.random().toString(36).slice(2)}@example.test>`,
    "MIME-Version: 1.0",
    `Content-Type: ${contentType}`,
    "Content-Transfer-Encoding: 8bit",
    "",
    body,
    "",
  ].join("\r\n");
}

// A message with any of: an HTML part, attachments of given sizes, Cc, Message-ID and References.
export function mimeMessage({
  from = "Игорь <igor@example.test>", to = "me@example.test", cc = null, subject = "Привет", text = "Текст письма",
  html = null, attachments = [], date = new Date(), messageId = null, references = null,
} = {}) {
  const enc = (s) => `=?UTF-8?B?${Buffer.from(s).toString("base64")}?=`;
  const id = messageId ?? `<${Math.random().toString(36).slice(2)}@example.test>`;
  const head = [
    `From: ${from.replace(/^([^<]+)</, (_, n) => `${enc(n.trim())} <`)}`,
    `To: ${to}`,
    ...(cc ? [`Cc: ${cc}`] : []),
    `Subject: ${enc(subject)}`,
    `Date: ${date.toUTCString()}`,
    `Message-ID: ${id}`,
    ...(references ? [`References: ${references}`, `In-Reply-To: ${references.split(/\s+/).pop()}`] : []),
    "MIME-Version: 1.0",
  ];
  const b64 = (buf) => buf.toString("base64").replace(/.{76}/g, "$&\r\n");
  const textPart = html
    ? ["Content-Type: text/html; charset=utf-8", "Content-Transfer-Encoding: base64", "", b64(Buffer.from(html))]
    : ["Content-Type: text/plain; charset=utf-8", "Content-Transfer-Encoding: base64", "", b64(Buffer.from(text))];
  if (attachments.length === 0) return [...head, ...textPart, ""].join("\r\n");
  const boundary = "b-" + Math.random().toString(36).slice(2);
  const parts = [textPart.join("\r\n")];
  for (const a of attachments) {
    parts.push([
      `Content-Type: application/octet-stream; name="${a.name}"`,
      `Content-Disposition: attachment; filename="${a.name}"`,
      "Content-Transfer-Encoding: base64",
      "",
      b64(Buffer.alloc(a.size, 0x61)),
    ].join("\r\n"));
  }
  return [
    ...head,
    `Content-Type: multipart/mixed; boundary="${boundary}"`,
    "",
    ...parts.map((p) => `--${boundary}\r\n${p}`),
    `--${boundary}--`,
    "",
  ].join("\r\n");
}
