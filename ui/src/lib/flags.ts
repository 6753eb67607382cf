// Flags are a JSON text array of lower-case names; an unreadable one counts as empty.
export function parseFlags(flags: string | null | undefined): string[] {
  if (!flags) return [];
  try {
    const v = JSON.parse(flags);
    return Array.isArray(v) ? v.filter((x): x is string => typeof x === "string") : [];
  } catch {
    return [];
  }
}
