// Opening hostile HTML through the test host: a message of each shape that once made gumbo's stack
// grow without bound is delivered to a real Dovecot, astel-testhost syncs the folder, and each
// message is opened once with messages_get_body (fetched, parsed, sanitised and stored), timed from
// request to reply, beside flat <p>x</p> markup of the same size. Goal: every shape within 4x the
// flat control of its size, at 256 KiB and 1 MiB.
// A shape is a one-tag unit repeated to the size of the HTML (sent base64 in one part); the joined
// parts are a multipart/mixed message of that size made of 8bit HTML parts, each one unit, which
// the reader joins into one document.
// Usage: ninja -C build astel-testhost astel-e2e-dovecot && node bench/open_hostile_html.mjs
//   (ASTEL_BUILD_DIR selects the build folder)
import { startHost } from "../tests/e2e/host.mjs";
import { mimeMessage, rawMessage, startDovecot } from "../tests/e2e/peers.mjs";

const USER = "bench@example.test";
const PASSWORD = "bench-secret";
const KiB = 1024;
const SIZES = [256 * KiB, 1024 * KiB];
const PARTS_UNIT = "<html><body><div><div>part</body></html>";

const repeated = (unit, size) => unit.repeat(Math.ceil(size / unit.length));
const SHAPES = [
  { name: "<p>x</p> (control)", html: (size) => repeated("<p>x</p>", size) },
  ...["<span><div></span>", "<ins><center>a</ins>", "<option><div></option>", "<rt><dir></rt>", "<x><listing></x>"].map(
    (unit) => ({ name: unit, html: (size) => repeated(unit, size) }),
  ),
  { name: "<body> 200 <div> </body>", html: (size) => repeated(`<body>${"<div>".repeat(200)}</body>`, size) },
  { name: "<html><div></html>", html: (size) => repeated("<html><div></html>", size) },
  { name: "<form><div></form>", html: (size) => repeated("<form><div></form>", size) },
  { name: "joined parts", parts: true },
];

// The multipart of one unit per part, as many parts as fill the size.
function joinedPartsMessage(subject, size) {
  const boundary = "bench-parts";
  const part = `--${boundary}\r\nContent-Type: text/html; charset=utf-8\r\n\r\n${PARTS_UNIT}\r\n`;
  const count = Math.ceil(size / part.length);
  const body = part.repeat(count) + `--${boundary}--`;
  return { raw: rawMessage({ subject, body, contentType: `multipart/mixed; boundary="${boundary}"` }), parts: count };
}

function messagesToOpen() {
  const list = [{ subject: "bench warm-up", raw: mimeMessage({ subject: "bench warm-up", html: "<p>x</p>" }) }];
  for (const size of SIZES) {
    SHAPES.forEach((shape, i) => {
      const subject = `bench ${size / KiB} KiB shape ${i}`;
      const entry = { subject, size, shape };
      if (shape.parts) Object.assign(entry, joinedPartsMessage(subject, size));
      else entry.raw = mimeMessage({ subject, html: shape.html(size) });
      list.push(entry);
    });
  }
  return list;
}

async function call(host, cmd, args) {
  const reply = await host.invoke(cmd, args);
  if (!reply.ok) throw new Error(`${cmd}: ${JSON.stringify(reply.value)}`);
  return reply.value;
}

const messages = messagesToOpen();
const dovecot = await startDovecot();
let host;
try {
  await dovecot.request({ op: "add_user", user: USER, password: PASSWORD });
  for (const m of messages) await dovecot.request({ op: "inject", user: USER, mailbox: "INBOX", raw: m.raw });

  host = await startHost({ keyring: true, env: { ASTEL_TEST_CA: dovecot.ca } });
  const account = await call(host, "accounts_add_password", {
    params: {
      email: USER, displayName: "Bench", provider: "imap_generic",
      imapHost: dovecot.host, imapPort: dovecot.port, smtpHost: dovecot.host, smtpPort: 465, password: PASSWORD,
    },
  });
  await call(host, "sync_now", { accountId: account.id });
  const inbox = (await call(host, "folders_list", { accountId: account.id })).find((f) => f.role === "inbox");
  const rows = await call(host, "messages_list", { folderId: inbox.id, offset: 0, limit: messages.length + 10 });
  const idOf = new Map(rows.map((r) => [r.subject, r.id]));

  // Opened in order, the warm-up first (it logs in and selects the folder), each size's control
  // before its shapes.
  for (const m of messages) {
    const messageId = idOf.get(m.subject);
    if (messageId === undefined) throw new Error(`not synced: ${m.subject}`);
    const start = process.hrtime.bigint();
    const body = await call(host, "messages_get_body", { messageId });
    m.seconds = Number(process.hrtime.bigint() - start) / 1e9;
    m.htmlOut = body.htmlSanitized?.length ?? 0;
  }

  const rowsOut = [["size", "shape", "open s", "x control", "raw KiB", "html out KiB"]];
  for (const size of SIZES) {
    const ofSize = messages.filter((m) => m.size === size);
    const control = ofSize[0].seconds;
    for (const m of ofSize) {
      const name = m.parts ? `${m.shape.name} (${m.parts} parts)` : m.shape.name;
      rowsOut.push([`${size / KiB} KiB`, name, m.seconds.toFixed(3), (m.seconds / control).toFixed(2),
        (m.raw.length / KiB).toFixed(0), (m.htmlOut / KiB).toFixed(0)]);
    }
  }
  const widths = rowsOut[0].map((_, c) => Math.max(...rowsOut.map((r) => r[c].length)));
  for (const r of rowsOut) console.log(r.map((cell, c) => (c === 1 ? cell.padEnd(widths[c]) : cell.padStart(widths[c]))).join("  "));
} finally {
  await host?.stop();
  await dovecot.stop();
}
