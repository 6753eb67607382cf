// A recipients field (To, Cc) with suggestions from the address book under it.
import { useEffect, useId, useRef, useState, type KeyboardEvent, type RefObject } from "react";
import { invoke } from "../../host";
import type { Contact } from "../../lib/types";
import { MIN_TOKEN, suggestionToken, takeSuggestion } from "./draft";

export const SUGGEST_DELAY_MS = 120;
export const SUGGEST_LIMIT = 8;

export function RecipientField(props: {
  label: string;
  value: string;
  placeholder: string;
  onChange: (v: string) => void;
  inputRef?: RefObject<HTMLInputElement | null>;
  testId: string;
}) {
  const [items, setItems] = useState<Contact[]>([]);
  const [open, setOpen] = useState(false);
  const [highlight, setHighlight] = useState(0);
  const wrap = useRef<HTMLDivElement>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const asked = useRef(0);
  const listId = useId();

  useEffect(() => {
    const onPress = (e: MouseEvent) => {
      if (!wrap.current?.contains(e.target as Node)) setOpen(false);
    };
    document.addEventListener("mousedown", onPress);
    return () => {
      document.removeEventListener("mousedown", onPress);
      if (timer.current) clearTimeout(timer.current);
    };
  }, []);

  const change = (text: string) => {
    props.onChange(text);
    if (timer.current) clearTimeout(timer.current);
    timer.current = null;
    const token = suggestionToken(text);
    const serial = ++asked.current;
    if (token.length < MIN_TOKEN) {
      setItems([]);
      setOpen(false);
      return;
    }
    timer.current = setTimeout(() => {
      timer.current = null;
      invoke<Contact[]>("contacts_suggest", { query: token, limit: SUGGEST_LIMIT })
        .then((found) => {
          // Only the answer to the latest text counts.
          if (serial !== asked.current) return;
          const list = Array.isArray(found) ? found : [];
          setItems(list);
          setHighlight(0);
          setOpen(list.length > 0);
        })
        .catch(() => {});
    }, SUGGEST_DELAY_MS);
  };

  const take = (c: Contact) => {
    asked.current++;
    props.onChange(takeSuggestion(props.value, c.email));
    setItems([]);
    setOpen(false);
  };

  const onKeyDown = (e: KeyboardEvent<HTMLInputElement>) => {
    if (!open || items.length === 0) return;
    const n = items.length;
    if (e.key === "ArrowDown" || e.key === "ArrowUp") {
      e.preventDefault();
      setHighlight((h) => (e.key === "ArrowDown" ? (h + 1) % n : (h - 1 + n) % n));
    } else if (e.key === "Enter" || e.key === "Tab") {
      e.preventDefault();
      take(items[Math.min(highlight, n - 1)]);
    } else if (e.key === "Escape") {
      // The list closes and nothing else hears the key.
      e.preventDefault();
      e.stopPropagation();
      e.nativeEvent.stopImmediatePropagation();
      setOpen(false);
    }
  };

  const shown = open && items.length > 0;
  return (
    <div ref={wrap} className="relative flex min-w-0 flex-1 items-center">
      <label className="sr-only" htmlFor={`${listId}-input`}>
        {props.label}
      </label>
      <input
        id={`${listId}-input`}
        ref={props.inputRef}
        data-testid={props.testId}
        role="combobox"
        aria-autocomplete="list"
        aria-expanded={shown}
        aria-controls={shown ? listId : undefined}
        aria-activedescendant={shown ? `${listId}-${highlight}` : undefined}
        autoComplete="off"
        spellCheck={false}
        value={props.value}
        placeholder={props.placeholder}
        onChange={(e) => change(e.target.value)}
        onKeyDown={onKeyDown}
        onFocus={() => items.length > 0 && setOpen(true)}
        className="h-9 w-full min-w-0 bg-transparent text-[13.5px] text-slate-900 outline-none placeholder:text-muted dark:text-zinc-100"
      />
      {shown && (
        <ul
          id={listId}
          role="listbox"
          data-testid="suggestions"
          className="absolute left-0 top-full z-20 mt-0.5 max-h-72 w-full max-w-md overflow-y-auto rounded-lg border border-slate-200 bg-white py-1 shadow-xl dark:border-zinc-700 dark:bg-zinc-800"
        >
          {items.map((c, i) => (
            <li
              key={c.id}
              id={`${listId}-${i}`}
              role="option"
              aria-selected={i === highlight}
              data-testid="suggestion"
              onMouseEnter={() => setHighlight(i)}
              onMouseDown={(e) => {
                e.preventDefault();
                take(c);
              }}
              className={`flex cursor-default flex-col px-3 py-1.5 leading-tight ${
                i === highlight ? "bg-sky-50 dark:bg-sky-500/15" : ""
              }`}
            >
              {c.name && <span className="truncate text-[13px] font-medium text-slate-900 dark:text-zinc-100">{c.name}</span>}
              <span className="truncate text-[12.5px] text-slate-500 dark:text-zinc-400">{c.email}</span>
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}
