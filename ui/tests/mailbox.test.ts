import { describe, expect, it } from "vitest";
import { decodeMailboxName, folderLabel, sortFolders } from "../src/lib/mailbox";
import type { Folder } from "../src/lib/types";

describe("decodeMailboxName", () => {
  const cases: [string, string, string][] = [
    ["plain name", "INBOX", "INBOX"],
    ["Cyrillic run", "&BB4EQgQ,BEAEMAQyBDsENQQ9BD0ESwQ1-", "Отправленные"],
    ["&- is an ampersand", "Work&-Life", "Work&Life"],
    ["run after a hierarchy separator", "INBOX/&BBAEQARFBDgEMg-", "INBOX/Архив"],
    ["a stray & without - stays", "Tom & Jerry", "Tom & Jerry"],
    ["a stray & at the end stays", "Sales&", "Sales&"],
    ["a run that is no base64 stays as written", "A&*!-B", "A&*!-B"],
    ["a run of an impossible length stays as written", "A&B-B", "A&B-B"],
    ["a surrogate pair forms one character", "&2D3eAA-", "😀"],
    ["two runs", "&BBA--&BBE-", "А-Б"],
    ["a lone last byte is dropped", "&BBAE-", "А"],
  ];
  for (const [name, input, want] of cases) {
    it(name, () => expect(decodeMailboxName(input)).toBe(want));
  }
});

const folder = (id: number, name: string, role: string | null): Folder => ({
  id,
  accountId: 1,
  name,
  role,
  uidvalidity: 1,
  lastSeenUid: 0,
  historyComplete: false,
});

describe("folder order and labels", () => {
  it("sorts by role order, other roles, then folders without role", () => {
    const sorted = sortFolders([
      folder(1, "Plain", null),
      folder(2, "All", "all"),
      folder(3, "Trash", "trash"),
      folder(4, "INBOX", "inbox"),
      folder(5, "Sent", "sent"),
      folder(6, "Snoozed", "snoozed"),
    ]);
    expect(sorted.map((f) => f.id)).toEqual([4, 6, 5, 3, 2, 1]);
  });

  it("orders folders of one rank by decoded name in Russian collation (Cyrillic first)", () => {
    const sorted = sortFolders([
      folder(1, "&BC8EMQQ7BD4EOgQ+-", null), // Яблоко
      folder(2, "Zeta", null),
      folder(3, "&BDAEQARFBDgEMg-", null), // архив
      folder(4, "&BBEEMAQ9BDo-", null), // Банк
      folder(5, "alpha", null),
    ]);
    expect(sorted.map((f) => decodeMailboxName(f.name))).toEqual(["архив", "Банк", "Яблоко", "alpha", "Zeta"]);
  });

  it("labels the inbox, and other folders by their last segment", () => {
    expect(folderLabel(folder(1, "INBOX", "inbox"))).toBe("Входящие");
    expect(folderLabel(folder(2, "INBOX/&BBAEQARFBDgEMg-", null))).toBe("Архив");
    expect(folderLabel(folder(3, "&BB4EQgQ,BEAEMAQyBDsENQQ9BD0ESwQ1-", "sent"))).toBe("Отправленные");
    expect(folderLabel(folder(4, "Projects/2024/Q1", null))).toBe("Q1");
  });
});
