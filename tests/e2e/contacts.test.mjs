// The address book's vCard files through the page's bridge, the real back end and the test host's
// scripted file dialogs: export compared byte for byte, import of what was exported and of a file
// from elsewhere, and the dialog's other answers.
import assert from "node:assert/strict";
import { readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { invokeInPage, startSession } from "./host.mjs";

let session, host, page;

before(async () => {
  session = await startSession();
  ({ host, page } = session);
});

after(() => session?.stop());

async function value(cmd, args = {}) {
  const r = await invokeInPage(page, cmd, args);
  assert.equal(r.kind, "value", `${cmd}: ${JSON.stringify(r)}`);
  return r.value;
}

async function answerNextDialog(answer) {
  assert.equal((await host.control("/__astel/test/dialog", answer)).status, 200);
}

async function clearBook() {
  for (const c of await value("contacts_list")) await value("contacts_delete", { id: c.id });
}

const EXPECTED_EXPORT =
  "BEGIN:VCARD\r\nVERSION:3.0\r\n" +
  "FN:C:\\\\Users\\\\anna\r\nN:C:\\\\Users\\\\anna;;;;\r\n" +
  "EMAIL;TYPE=INTERNET:c.path@example.ru\r\nNOTE:line one\\nline two\r\nEND:VCARD\r\n" +
  "BEGIN:VCARD\r\nVERSION:3.0\r\n" +
  "FN:Doe\\, John\\; Jr.\r\nN:Doe\\, John\\; Jr.;;;;\r\n" +
  "EMAIL;TYPE=INTERNET:doe@example.ru\r\nEND:VCARD\r\n" +
  "BEGIN:VCARD\r\nVERSION:3.0\r\n" +
  "FN:Анна\r\nN:Анна;;;;\r\nEMAIL;TYPE=INTERNET:anna@example.ru\r\nEND:VCARD\r\n";

describe("contacts and vCard files", () => {
  test("an empty address book is not exported and no dialog opens", async () => {
    await host.control("/__astel/test/clear", {});
    const r = await invokeInPage(page, "contacts_export_vcf", {});
    assert.deepEqual(r, { kind: "error", value: { code: "EMPTY", message: "Адресная книга пуста" }, type: "object" });
    const rec = await (await host.control("/__astel/test/recorded")).json();
    assert.equal(rec.dialogs.length, 0);
  });

  test("export writes the exact file, and importing it gives the book back", async () => {
    await value("contacts_save", { email: " Anna@Example.RU ", name: "Анна" });
    await value("contacts_save", { email: "c.path@example.ru", name: "C:\\Users\\anna", note: "line one\nline two" });
    await value("contacts_save", { email: "doe@example.ru", name: "Doe, John; Jr.", note: "  " });
    const file = join(host.appdata, "Контакты.vcf");
    writeFileSync(file, "old contents that must go");
    await answerNextDialog({ kind: "picked", path: file });
    assert.equal(await value("contacts_export_vcf"), file);
    assert.equal(readFileSync(file, "utf8"), EXPECTED_EXPORT);

    await clearBook();
    await answerNextDialog({ kind: "picked", path: file });
    assert.equal(await value("contacts_import_vcf"), 3);
    const book = (await value("contacts_list")).map(({ email, name, note, source, nameLocked }) => ({
      email, name, note, source, nameLocked,
    }));
    assert.deepEqual(book, [
      { email: "c.path@example.ru", name: "C:\\Users\\anna", note: "line one line two", source: "manual", nameLocked: true },
      { email: "doe@example.ru", name: "Doe, John; Jr.", note: null, source: "manual", nameLocked: true },
      { email: "anna@example.ru", name: "Анна", note: null, source: "manual", nameLocked: true },
    ]);

    const rec = await (await host.control("/__astel/test/recorded")).json();
    const dialogs = rec.dialogs.map(({ dialog, title, suggestedName, filter, answer }) => ({
      dialog, title, suggestedName, filter, answer,
    }));
    assert.deepEqual(dialogs, [
      { dialog: "pick_save_file", title: "", suggestedName: "astel-contacts.vcf",
        filter: { name: "Контакты vCard", extensions: ["vcf"] }, answer: "picked" },
      { dialog: "pick_open_file", title: "", suggestedName: undefined,
        filter: { name: "Контакты vCard", extensions: ["vcf", "vcard"] }, answer: "picked" },
    ]);
  });

  test("a file from another program: BOM, LF-only, folding, quoted-printable, one address twice", async () => {
    await clearBook();
    const file = join(host.appdata, "other.vcard");
    writeFileSync(
      file,
      "\ufeffBEGIN:VCARD\nVERSION:2.1\nN:Петров;Иван;;;\nitem1.EMAIL;type=INTERNET:Ivan@Example.RU\n" +
        "NOTE;ENCODING=QUOTED-PRINTABLE:=D0=9F=D1=80=D0=B8\n  вет\nEND:VCARD\n" +
        "BEGIN:VCARD\nFN:Ваня\nEMAIL:ivan@example.ru\nEND:VCARD\n" +
        "BEGIN:VCARD\nFN:Без конца\nEMAIL:lost@example.ru\n",
    );
    await answerNextDialog({ kind: "picked", path: file });
    assert.equal(await value("contacts_import_vcf"), 2);  // the same address twice, saved twice
    const book = await value("contacts_list");
    assert.equal(book.length, 1);
    assert.equal(book[0].email, "ivan@example.ru");
    assert.equal(book[0].name, "Ваня");  // the second card wins, and it has no note
    assert.equal(book[0].note, null);
  });

  test("cancel, a dialog that goes away, a choice that is no local file, a file that vanished", async () => {
    await value("contacts_save", { email: "x@example.ru" });
    const cases = [
      ["contacts_export_vcf", { kind: "cancelled" }, { kind: "value", value: null }],
      ["contacts_import_vcf", { kind: "cancelled" }, { kind: "value", value: 0 }],
      ["contacts_export_vcf", { kind: "closed", error: "channel closed" },
        { kind: "error", value: { code: "DIALOG", message: "Диалог закрылся: channel closed" }, type: "object" }],
      ["contacts_import_vcf", { kind: "closed", error: "channel closed" },
        { kind: "error", value: { code: "DIALOG", message: "Диалог закрылся: channel closed" }, type: "object" }],
      ["contacts_import_vcf", { kind: "notLocal", error: "The URI “sftp://h/x.vcf” is not an absolute URI using the “file” scheme" },
        { kind: "error", value: { code: "DIALOG",
          message: "Некорректный путь: The URI “sftp://h/x.vcf” is not an absolute URI using the “file” scheme" }, type: "object" }],
      ["contacts_import_vcf", { kind: "picked", path: join(host.appdata, "gone.vcf") },
        { kind: "error", value: { code: "IO_ERROR", message: "Ошибка файловой системы" }, type: "object" }],
      ["contacts_export_vcf", { kind: "picked", path: join(host.appdata, "no-such-folder", "a.vcf") },
        { kind: "error", value: { code: "IO_ERROR", message: "Ошибка файловой системы" }, type: "object" }],
    ];
    for (const [cmd, answer, expected] of cases) {
      await answerNextDialog(answer);
      assert.deepEqual(await invokeInPage(page, cmd, {}), expected, `${cmd} ${answer.kind}`);
    }
  });
});
