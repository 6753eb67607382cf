// The text shown for a failed command.
export function errorText(error: unknown): string {
  if (typeof error === "object" && error !== null) {
    const m = (error as { message?: unknown }).message;
    if (typeof m === "string" && m.trim() !== "") return m;
    if (typeof m === "string") return m;
  }
  if (error instanceof Error) return error.message;
  return String(error);
}
