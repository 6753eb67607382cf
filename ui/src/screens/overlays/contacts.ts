// The address book's filter and initials.
import type { Contact } from "../../lib/types";

export function filterContacts(list: readonly Contact[], text: string): Contact[] {
  const q = text.trim().toLowerCase();
  if (q === "") return [...list];
  return list.filter((c) => c.email.toLowerCase().includes(q) || (c.name ?? "").toLowerCase().includes(q));
}

export function contactInitials(c: Pick<Contact, "name" | "email">): string {
  const source = c.name?.trim() ? c.name.trim() : c.email;
  return Array.from(source).slice(0, 2).join("").toUpperCase();
}
